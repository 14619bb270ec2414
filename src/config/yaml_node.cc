// Builds Document trees from libyaml's event API.
#include "config/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "config/errors.h"

namespace hux::config::yaml {

namespace {

ScalarStyle StyleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// Frees a libyaml event on every way out of a scope.
struct EventGuard {
  yaml_event_t* e;
  ~EventGuard() { yaml_event_delete(e); }
};

}  // namespace

NodeKind Node::kind() const { return static_cast<NodeKind>(doc_->slot(index_).kind); }

ScalarStyle Node::style() const { return static_cast<ScalarStyle>(doc_->slot(index_).style); }

int Node::line() const { return static_cast<int>(doc_->slot(index_).line); }

std::string_view Node::value() const {
  const Document::Slot& s = doc_->slot(index_);
  const auto k = static_cast<NodeKind>(s.kind);
  if (k != NodeKind::kScalar && k != NodeKind::kAlias) return {};
  return doc_->text({s.a, s.b});
}

std::string_view Node::tag() const {
  const Document::Extra* e = doc_->extra(index_);
  return e ? doc_->text(e->tag) : std::string_view();
}

std::string_view Node::anchor() const {
  const Document::Extra* e = doc_->extra(index_);
  return e ? doc_->text(e->anchor) : std::string_view();
}

size_t Node::size() const {
  const Document::Slot& s = doc_->slot(index_);
  const auto k = static_cast<NodeKind>(s.kind);
  return k == NodeKind::kSequence || k == NodeKind::kMapping ? s.b : 0;
}

Node Node::item(size_t i) const {
  const Document::Slot& s = doc_->slot(index_);
  const size_t at = s.a + i;
  return Node(doc_, s.contiguous ? static_cast<uint32_t>(at) : doc_->items_[at]);
}

Node Node::target() const {
  const Document::Extra* e = doc_->extra(index_);
  return IsAlias() && e ? Node(doc_, e->target) : Node();
}

bool Node::IsNull() const {
  if (kind() != NodeKind::kScalar) return false;
  const std::string_view t = tag();
  if (t == "tag:yaml.org,2002:null") return true;
  if (!t.empty() || style() != ScalarStyle::kPlain) return false;
  const std::string_view v = value();
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::string_view Node::KindName() const {
  switch (kind()) {
    case NodeKind::kScalar:
      return "scalar";
    case NodeKind::kSequence:
      return "sequence";
    case NodeKind::kMapping:
      return "mapping";
    case NodeKind::kAlias:
      return "alias";
  }
  return "node";
}

const Document::Extra* Document::extra(uint32_t i) const {
  if (!slots_[i].has_extra) return nullptr;
  auto it = std::lower_bound(extras_.begin(), extras_.end(), i,
                             [](const Extra& e, uint32_t n) { return e.node < n; });
  return &*it;
}

namespace {

// The most a node's line field holds.
constexpr uint32_t kLastLine = (uint32_t{1} << 25) - 1;

// The texts of a document as they are copied out of libyaml's events, within
// the document's bound.
class TextBuffer {
 public:
  TextBuffer(std::string* text, size_t input_size)
      : text_(text), limit_(input_size + input_size / 2 + kTextSlack) {
    text_->reserve(input_size);
  }

  // Appends s (null: the empty text) at a node of the given line.
  Result<Document::Span> Add(const yaml_char_t* s, size_t n, int line) {
    if (s == nullptr || n == 0) return Document::Span{};
    if (n > limit_ - text_->size()) {
      return Errorf("line %d: the texts of the document exceed %d bytes", line,
                    static_cast<int64_t>(limit_));
    }
    Document::Span span{static_cast<uint32_t>(text_->size()), static_cast<uint32_t>(n)};
    text_->append(reinterpret_cast<const char*>(s), n);
    return span;
  }
  Result<Document::Span> Add(const yaml_char_t* s, int line) {
    return Add(s, s ? std::strlen(reinterpret_cast<const char*>(s)) : 0, line);
  }

 private:
  std::string* text_;
  size_t limit_;
};

}  // namespace

Parser::Parser(std::string_view input)
    : parser_(std::make_unique<yaml_parser_t>()), input_size_(input.size()) {
  if (!yaml_parser_initialize(parser_.get())) {
    failed_ = NewError("yaml: out of memory");
    return;
  }
  // Offsets into a document's texts are 32-bit.
  if (input.size() > std::numeric_limits<uint32_t>::max() / 2 - kTextSlack) {
    failed_ = NewError("yaml: input too large");
    return;
  }
  yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
}

Parser::~Parser() { yaml_parser_delete(parser_.get()); }

Error Parser::SyntaxError() const {
  const yaml_parser_t& p = *parser_;
  const std::string problem = p.problem ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return NewError("yaml: out of memory");
    case YAML_READER_ERROR:
      if (p.problem_value != -1) {
        return Errorf("offset %d: %s (byte 0x%x)", static_cast<int64_t>(p.problem_offset), problem,
                      p.problem_value);
      }
      return Errorf("offset %d: %s", static_cast<int64_t>(p.problem_offset), problem);
    default: {
      std::string text =
          Format("line %d, column %d: %s", static_cast<int64_t>(p.problem_mark.line) + 1,
                 static_cast<int64_t>(p.problem_mark.column) + 1, problem);
      if (p.context) {
        text += Format(" %s at line %d", p.context, static_cast<int64_t>(p.context_mark.line) + 1);
      }
      return NewError(std::move(text));
    }
  }
}

Result<std::unique_ptr<Document>> Parser::Next() {
  if (failed_) return failed_;
  if (ended_) return ErrEOF();

  yaml_event_t event;
  auto next_event = [&]() -> Error {
    if (!yaml_parser_parse(parser_.get(), &event)) {
      failed_ = SyntaxError();
      return failed_;
    }
    return Error();
  };

  if (!started_) {
    if (Error err = next_event()) return err;
    EventGuard g{&event};
    started_ = true;
    if (event.type != YAML_STREAM_START_EVENT)
      return failed_ = NewError("yaml: stream start expected");
  }

  if (Error err = next_event()) return err;
  {
    EventGuard g{&event};
    if (event.type == YAML_STREAM_END_EVENT) {
      ended_ = true;
      return ErrEOF();
    }
    if (event.type != YAML_DOCUMENT_START_EVENT) {
      return failed_ = NewError("yaml: document start expected");
    }
  }

  auto doc = std::make_unique<Document>();
  TextBuffer texts(&doc->text_, input_size_);
  // Collections still open, innermost last, each with where its items start
  // in pending.
  struct Open {
    uint32_t node;
    size_t first_pending;
  };
  std::vector<Open> open;
  // The items of the open collections, in order; a collection's move to
  // doc->items_ when it closes (unless they follow it), so that each
  // collection's items are contiguous there.
  std::vector<uint32_t> pending;
  // Room for as many nodes as a dense input holds ("[a,a,a]" makes one in
  // two bytes), taken once: growing by doubling would leave the smaller
  // copies behind in the heap. Pages never written cost nothing.
  const size_t expected_nodes = input_size_ / 2 + 16;
  doc->slots_.reserve(expected_nodes);
  pending.reserve(expected_nodes);
  // Anchors of complete nodes; a later definition of a name replaces an
  // earlier one. The names are copies: the buffer they come from may move.
  std::unordered_map<std::string, uint32_t> anchors;

  auto fail = [&](Error err) {
    failed_ = std::move(err);
    return failed_;
  };

  // A new node at the end of the document, attached to its parent (or made
  // the root). extra, when given, holds its tag, anchor and alias target.
  auto add = [&](Document::Slot slot, const Document::Extra* extra) -> uint32_t {
    const uint32_t index = static_cast<uint32_t>(doc->slots_.size());
    slot.has_extra = extra != nullptr;
    doc->slots_.push_back(slot);
    if (extra != nullptr) {
      doc->extras_.push_back(*extra);
      doc->extras_.back().node = index;
    }
    if (open.empty()) {
      doc->root_ = index;
      doc->has_root_ = true;
    } else {
      pending.push_back(index);
    }
    return index;
  };

  // Each distinct tag is kept once: a file may tag every value !!str.
  std::unordered_map<std::string, Document::Span> tags;

  // Tag and anchor of a node being made; null when it has neither.
  auto extra_of = [&](const yaml_char_t* tag, const yaml_char_t* anchor, int line,
                      Document::Extra* out) -> Result<const Document::Extra*> {
    if ((tag == nullptr || *tag == 0) && (anchor == nullptr || *anchor == 0)) {
      return static_cast<const Document::Extra*>(nullptr);
    }
    if (tag != nullptr && *tag != 0) {
      std::string name(reinterpret_cast<const char*>(tag));
      auto it = tags.find(name);
      if (it == tags.end()) {
        Result<Document::Span> t = texts.Add(tag, name.size(), line);
        if (!t.ok()) return t.error();
        it = tags.emplace(std::move(name), *t).first;
      }
      out->tag = it->second;
    }
    Result<Document::Span> a = texts.Add(anchor, line);
    if (!a.ok()) return a.error();
    out->anchor = *a;
    return static_cast<const Document::Extra*>(out);
  };

  // Refuses a mapping that holds one scalar key twice, naming the first
  // repeat in document order and where its key was first defined.
  auto check_keys = [&](Node m) -> Error {
    std::vector<uint32_t> keys;  // pair numbers of the scalar keys
    keys.reserve(m.size() / 2);
    for (size_t i = 0; i + 1 < m.size(); i += 2) {
      if (m.item(i).Resolve().IsScalar()) keys.push_back(static_cast<uint32_t>(i / 2));
    }
    auto key_text = [&](uint32_t k) { return m.item(2 * k).Resolve().value(); };
    std::stable_sort(keys.begin(), keys.end(),
                     [&](uint32_t x, uint32_t y) { return key_text(x) < key_text(y); });
    std::optional<std::pair<uint32_t, uint32_t>> found;  // (repeat, first)
    for (size_t g = 0; g < keys.size();) {
      size_t end = g + 1;
      while (end < keys.size() && key_text(keys[end]) == key_text(keys[g])) ++end;
      if (end - g > 1 && (!found || keys[g + 1] < found->first)) found = {{keys[g + 1], keys[g]}};
      g = end;
    }
    if (!found) return Error();
    return Errorf("line %d: mapping key %q already defined at line %d",
                  m.item(2 * found->first).line(), key_text(found->first),
                  m.item(2 * found->second).line());
  };

  for (;;) {
    if (Error err = next_event()) return err;
    EventGuard g{&event};
    const int line = static_cast<int>(event.start_mark.line) + 1;
    Document::Slot slot{};
    slot.line = std::min<uint32_t>(static_cast<uint32_t>(line), kLastLine);
    Document::Extra extra_store;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& sc = event.data.scalar;
        Result<const Document::Extra*> extra = extra_of(sc.tag, sc.anchor, line, &extra_store);
        if (!extra.ok()) return fail(extra.error());
        Result<Document::Span> value = texts.Add(sc.value, sc.length, line);
        if (!value.ok()) return fail(value.error());
        slot.kind = static_cast<uint32_t>(NodeKind::kScalar);
        slot.style = static_cast<uint32_t>(StyleOf(sc.style));
        slot.a = value->offset;
        slot.b = value->length;
        const uint32_t n = add(slot, *extra);
        if (*extra != nullptr && extra_store.anchor.length > 0) {
          anchors[std::string(doc->text(extra_store.anchor))] = n;
        }
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string_view name =
            event.data.alias.anchor ? reinterpret_cast<const char*>(event.data.alias.anchor) : "";
        for (const Open& o : open) {
          if (Node(doc.get(), o.node).anchor() == name) {
            return fail(Errorf("line %d: anchor %q value contains itself", line, name));
          }
        }
        auto it = anchors.find(std::string(name));
        if (it == anchors.end()) {
          return fail(Errorf("line %d: unknown anchor %q referenced", line, name));
        }
        // The alias's text is the anchor's name, already in the buffer.
        const Document::Extra* target_extra = doc->extra(it->second);
        slot.kind = static_cast<uint32_t>(NodeKind::kAlias);
        slot.a = target_extra->anchor.offset;
        slot.b = target_extra->anchor.length;
        extra_store.target = it->second;
        add(slot, &extra_store);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (static_cast<int>(open.size()) >= kMaxDepth) {
          return fail(Errorf("line %d: nesting deeper than %d levels", line, kMaxDepth));
        }
        const bool seq = event.type == YAML_SEQUENCE_START_EVENT;
        Result<const Document::Extra*> extra =
            seq ? extra_of(event.data.sequence_start.tag, event.data.sequence_start.anchor, line,
                           &extra_store)
                : extra_of(event.data.mapping_start.tag, event.data.mapping_start.anchor, line,
                           &extra_store);
        if (!extra.ok()) return fail(extra.error());
        slot.kind = static_cast<uint32_t>(seq ? NodeKind::kSequence : NodeKind::kMapping);
        const uint32_t n = add(slot, *extra);
        open.push_back({n, pending.size()});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        const Open o = open.back();
        open.pop_back();
        Document::Slot& s = doc->slots_[o.node];
        const size_t count = pending.size() - o.first_pending;
        s.b = static_cast<uint32_t>(count);
        // Items are made in order: when the last follows the first by their
        // number, no collection's items lie between them.
        if (count == 0 || (pending[o.first_pending] == o.node + 1 &&
                           pending.back() - pending[o.first_pending] == count - 1)) {
          s.contiguous = 1;
          s.a = o.node + 1;
        } else {
          s.a = static_cast<uint32_t>(doc->items_.size());
          doc->items_.insert(doc->items_.end(),
                             pending.begin() + static_cast<ptrdiff_t>(o.first_pending),
                             pending.end());
        }
        pending.resize(o.first_pending);
        const Node n(doc.get(), o.node);
        if (n.kind() == NodeKind::kMapping) {
          if (Error err = check_keys(n)) return fail(err);
        }
        if (const std::string_view a = n.anchor(); !a.empty()) anchors[std::string(a)] = o.node;
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      default:
        return fail(NewError("yaml: unexpected event"));
    }
  }
}

}  // namespace hux::config::yaml
