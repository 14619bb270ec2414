// A small YAML document tree built from libyaml's event stream.
//
// It keeps what a strict unit-file decoder needs and general-purpose YAML
// libraries drop: the scalar's quoting style (plain or quoted), its tag as
// written (a local tag such as !DEBUG stays "!DEBUG"), aliases as nodes of
// their own that point at the anchored node, and the line of every node.
//
// Guarantees of a parsed Document:
//   - no mapping holds the same scalar key twice (a file that repeats a key
//     is refused rather than one value silently winning);
//   - nesting is at most kMaxDepth collections deep;
//   - every alias points at a complete node defined earlier in the same
//     document, so the graph has no cycles;
//   - its memory is in proportion to the input: a node costs 16 bytes and
//     its place in its parent 4, and every text (values, anchors, each
//     distinct tag once) lives in one buffer, which may outgrow the input by
//     no more than half again and kTextSlack (only tags that %TAG
//     directives expand could).
// A Node is a small handle into its Document, valid while the Document lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct yaml_parser_s;

namespace hux::config::yaml {

enum class NodeKind : uint8_t { kScalar, kSequence, kMapping, kAlias };
enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// Collections nested deeper than this are refused.
inline constexpr int kMaxDepth = 64;

// How far the texts of a document may outgrow its input, beyond the half
// again that an input in UTF-16 may take as UTF-8: room for the ordinary
// tags (!!str reads tag:yaml.org,2002:str), not for tags multiplied by %TAG.
inline constexpr size_t kTextSlack = 64 << 10;

class Document;

class Node {
 public:
  Node() = default;  // no node
  explicit operator bool() const { return doc_ != nullptr; }
  bool operator==(const Node& o) const { return doc_ == o.doc_ && index_ == o.index_; }

  NodeKind kind() const;
  ScalarStyle style() const;       // scalars only
  int line() const;                // 1-based
  std::string_view value() const;  // a scalar's text, or an alias's anchor name
  // As resolved by the reader: "!DEBUG", "tag:yaml.org,2002:str"; "" if none.
  std::string_view tag() const;
  std::string_view anchor() const;  // "" if none
  // A sequence's items; a mapping's keys and values, alternating.
  size_t size() const;
  Node item(size_t i) const;
  Node target() const;  // an alias's anchored node

  bool IsScalar() const { return kind() == NodeKind::kScalar; }
  bool IsAlias() const { return kind() == NodeKind::kAlias; }
  bool IsQuoted() const {
    return style() == ScalarStyle::kSingleQuoted || style() == ScalarStyle::kDoubleQuoted;
  }
  // A plain, untagged ~, null, Null, NULL or empty scalar, or one tagged !!null.
  bool IsNull() const;
  // A tag of the form !NAME (one exclamation mark and a name).
  bool HasLocalTag() const {
    const std::string_view t = tag();
    return t.size() > 1 && t[0] == '!' && t[1] != '!';
  }
  // The node an alias stands for (this node for every other kind).
  Node Resolve() const { return IsAlias() ? target() : *this; }
  // "scalar", "sequence", "mapping" or "alias", for messages.
  std::string_view KindName() const;

 private:
  friend class Document;
  friend class Parser;
  Node(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
};

class Document {
 public:
  Node root() const { return has_root_ ? Node(this, root_) : Node(); }

  // The representation, which only Node and Parser work with.
  // A piece of text_.
  struct Span {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // One node, in 12 bytes. A scalar's or alias's a and b are its value's
  // span. A collection's are its first item and the number of its items:
  // when its items are the slots right after it (none of them a collection
  // with items of its own, as in a list of texts), a is that slot and no
  // index is kept; otherwise a is their first entry in items_.
  struct Slot {
    uint32_t kind : 2;        // a NodeKind
    uint32_t style : 3;       // a ScalarStyle
    uint32_t has_extra : 1;   // a tag, an anchor or an alias target in extras_
    uint32_t contiguous : 1;  // a collection whose items follow it
    uint32_t line : 25;       // 1-based; a line beyond the field's range reads as its last
    uint32_t a;
    uint32_t b;
  };
  static_assert(sizeof(Slot) == 12);
  // What few nodes have, kept apart so that the rest stay small. Sorted by
  // node, as nodes are made in order.
  struct Extra {
    uint32_t node = 0;
    Span tag;
    Span anchor;
    uint32_t target = 0;  // aliases only
  };

 private:
  friend class Node;
  friend class Parser;

  const Slot& slot(uint32_t i) const { return slots_[i]; }
  const Extra* extra(uint32_t i) const;
  std::string_view text(Span s) const { return std::string_view(text_).substr(s.offset, s.length); }

  std::vector<Slot> slots_;
  std::vector<uint32_t> items_;
  std::vector<Extra> extras_;
  std::string text_;
  uint32_t root_ = 0;
  bool has_root_ = false;
};

// Reads the documents of one YAML stream in order. The input must outlive
// the parser.
class Parser {
 public:
  explicit Parser(std::string_view input);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document. At the end of the stream the error is ErrEOF().
  // Syntax errors read "line L, column C: <problem>"; after any error the
  // parser stays failed.
  Result<std::unique_ptr<Document>> Next();

 private:
  Error SyntaxError() const;

  std::unique_ptr<yaml_parser_s> parser_;
  size_t input_size_ = 0;
  bool started_ = false;
  bool ended_ = false;
  Error failed_;
};

}  // namespace hux::config::yaml
