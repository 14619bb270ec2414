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
//     document, so the graph has no cycles.
// Nodes live in the Document's arena and are freed with it, without recursion.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct yaml_parser_s;

namespace hux::config::yaml {

enum class NodeKind { kScalar, kSequence, kMapping, kAlias };
enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// Collections nested deeper than this are refused.
inline constexpr int kMaxDepth = 64;

struct Node {
  NodeKind kind = NodeKind::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;  // scalars only
  std::string tag;     // as resolved by the reader: "!DEBUG", "tag:yaml.org,2002:str"; "" if none
  std::string anchor;  // "" if none
  std::string value;   // a scalar's text, or an alias's anchor name
  int line = 0;        // 1-based
  int column = 0;      // 1-based
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<Node*> items;
  const Node* target = nullptr;  // an alias's anchored node

  bool IsScalar() const { return kind == NodeKind::kScalar; }
  bool IsAlias() const { return kind == NodeKind::kAlias; }
  bool IsQuoted() const {
    return style == ScalarStyle::kSingleQuoted || style == ScalarStyle::kDoubleQuoted;
  }
  // A plain, untagged ~, null, Null, NULL or empty scalar, or one tagged !!null.
  bool IsNull() const;
  // A tag of the form !NAME (one exclamation mark and a name).
  bool HasLocalTag() const { return tag.size() > 1 && tag[0] == '!' && tag[1] != '!'; }
  // The node an alias stands for (this node for every other kind).
  const Node* Resolve() const { return kind == NodeKind::kAlias ? target : this; }
  // "scalar", "sequence", "mapping" or "alias", for messages.
  std::string_view KindName() const;
};

class Document {
 public:
  const Node* root() const { return root_; }

 private:
  friend class Parser;
  Node* NewNode() { return &arena_.emplace_back(); }
  std::deque<Node> arena_;
  Node* root_ = nullptr;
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
  bool started_ = false;
  bool ended_ = false;
  Error failed_;
};

}  // namespace hux::config::yaml
