// Builds Document trees from libyaml's event API.
#include "config/yaml_node.h"

#include <yaml.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "config/errors.h"

namespace hux::config::yaml {

namespace {

std::string Text(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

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

bool Node::IsNull() const {
  if (kind != NodeKind::kScalar) return false;
  if (tag == "tag:yaml.org,2002:null") return true;
  if (!tag.empty() || style != ScalarStyle::kPlain) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

std::string_view Node::KindName() const {
  switch (kind) {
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

Parser::Parser(std::string_view input) : parser_(std::make_unique<yaml_parser_t>()) {
  if (!yaml_parser_initialize(parser_.get())) {
    failed_ = NewError("yaml: out of memory");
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
  // Collections still open, innermost last.
  std::vector<Node*> open;
  // Anchors of complete nodes; a later definition of a name replaces an earlier one.
  std::unordered_map<std::string, const Node*> anchors;

  auto fail = [&](Error err) {
    failed_ = std::move(err);
    return failed_;
  };

  // Attaches a complete or newly opened node to its parent, or makes it the root.
  auto attach = [&](Node* n) {
    if (open.empty()) {
      doc->root_ = n;
    } else {
      open.back()->items.push_back(n);
    }
  };

  // Refuses a mapping that holds one scalar key twice.
  auto check_keys = [&](const Node* m) -> Error {
    std::unordered_map<std::string_view, const Node*> seen;
    for (size_t i = 0; i + 1 < m->items.size(); i += 2) {
      const Node* key = m->items[i]->Resolve();
      if (!key->IsScalar()) continue;
      auto [it, inserted] = seen.emplace(key->value, m->items[i]);
      if (!inserted) {
        return Errorf("line %d: mapping key %q already defined at line %d", m->items[i]->line,
                      key->value, it->second->line);
      }
    }
    return Error();
  };

  for (;;) {
    if (Error err = next_event()) return err;
    EventGuard g{&event};
    const int line = static_cast<int>(event.start_mark.line) + 1;
    const int column = static_cast<int>(event.start_mark.column) + 1;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        Node* n = doc->NewNode();
        n->kind = NodeKind::kScalar;
        n->style = StyleOf(event.data.scalar.style);
        n->tag = Text(event.data.scalar.tag);
        n->anchor = Text(event.data.scalar.anchor);
        n->value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                        event.data.scalar.length);
        n->line = line;
        n->column = column;
        attach(n);
        if (!n->anchor.empty()) anchors[n->anchor] = n;
        break;
      }
      case YAML_ALIAS_EVENT: {
        Node* n = doc->NewNode();
        n->kind = NodeKind::kAlias;
        n->value = Text(event.data.alias.anchor);
        n->line = line;
        n->column = column;
        for (const Node* o : open) {
          if (o->anchor == n->value) {
            return fail(Errorf("line %d: anchor %q value contains itself", line, n->value));
          }
        }
        auto it = anchors.find(n->value);
        if (it == anchors.end()) {
          return fail(Errorf("line %d: unknown anchor %q referenced", line, n->value));
        }
        n->target = it->second;
        attach(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (static_cast<int>(open.size()) >= kMaxDepth) {
          return fail(Errorf("line %d: nesting deeper than %d levels", line, kMaxDepth));
        }
        Node* n = doc->NewNode();
        const bool seq = event.type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? NodeKind::kSequence : NodeKind::kMapping;
        n->tag = Text(seq ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        n->anchor = Text(seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor);
        n->line = line;
        n->column = column;
        attach(n);
        open.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node* n = open.back();
        open.pop_back();
        if (n->kind == NodeKind::kMapping) {
          if (Error err = check_keys(n)) return fail(err);
        }
        if (!n->anchor.empty()) anchors[n->anchor] = n;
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
