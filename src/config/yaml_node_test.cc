/*
 * Feeds small YAML texts through Parser and checks the tree, or the error text, that comes back.
 * Tests of accepted input take one document from MustParse and walk it from the root by item
 * index, while tests of refused input run the text through ParseError, which reads the stream to
 * its first error. The last tests call Next themselves, because they check what successive calls
 * return.
 */
#include "config/yaml_node.h"

#include <gtest/gtest.h>

#include <string>

#include "config/errors.h"

namespace hux::config::yaml {
namespace {

// Reads the first document only. On failure it records the error and returns null, so callers
// assert the pointer before using it. The tree is used after the parser and the text are gone,
// which works because a Document holds its own copy of every text.
std::unique_ptr<Document> MustParse(const std::string& text) {
  Parser p(text);
  Result<std::unique_ptr<Document>> d = p.Next();
  EXPECT_TRUE(d.ok()) << d.error().Text();
  return d.ok() ? std::move(*d) : nullptr;
}

// Reads on until Next fails, so an error in a later document is found too. A clean end of stream
// becomes an empty Error, which tests as false.
Error ParseError(const std::string& text) {
  Parser p(text);
  for (;;) {
    Result<std::unique_ptr<Document>> d = p.Next();
    if (!d.ok()) return Is(d.error(), ErrEOF()) ? Error() : d.error();
  }
}

TEST(YamlTree, ScalarsKeepStyleTagsAndLines) {
  auto doc = MustParse(
      "a: plain\n"
      "b: 'single'\n"
      "c: \"double\"\n"
      "d:\n"
      "  - !DEBUG\n"
      "  - !DEBUG=1\n"
      "  - \"!TRACE\"\n"
      "  - !!str 8080\n"
      "e: ~\n"
      "f:\n");
  ASSERT_NE(doc, nullptr);
  const Node root = doc->root();
  ASSERT_EQ(root.kind(), NodeKind::kMapping);
  // Six pairs make twelve items: pair i, from 0, has its key at 2i and its value at 2i+1, so the
  // list under "d" (i = 3) is item 7.
  ASSERT_EQ(root.size(), 12u);
  EXPECT_EQ(root.item(1).style(), ScalarStyle::kPlain);
  EXPECT_EQ(root.item(1).line(), 1);
  EXPECT_EQ(root.item(3).style(), ScalarStyle::kSingleQuoted);
  EXPECT_TRUE(root.item(3).IsQuoted());
  EXPECT_EQ(root.item(5).style(), ScalarStyle::kDoubleQuoted);
  EXPECT_EQ(root.item(5).value(), "double");
  EXPECT_EQ(root.item(5).line(), 3);

  const Node list = root.item(7);
  ASSERT_EQ(list.kind(), NodeKind::kSequence);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.item(0).tag(), "!DEBUG");
  EXPECT_EQ(list.item(0).value(), "");
  EXPECT_TRUE(list.item(0).HasLocalTag());
  // The text is empty, but the local tag keeps the scalar from counting as null.
  EXPECT_FALSE(list.item(0).IsNull());
  EXPECT_EQ(list.item(1).tag(), "!DEBUG=1");
  EXPECT_EQ(list.item(2).tag(), "");
  EXPECT_EQ(list.item(2).value(), "!TRACE");
  EXPECT_FALSE(list.item(2).HasLocalTag());
  EXPECT_EQ(list.item(3).tag(), "tag:yaml.org,2002:str");
  EXPECT_FALSE(list.item(3).HasLocalTag());
  EXPECT_EQ(list.item(3).line(), 8);

  EXPECT_TRUE(root.item(9).IsNull());
  EXPECT_TRUE(root.item(11).IsNull());
}

TEST(YamlTree, NullForms) {
  auto doc = MustParse("[~, null, Null, NULL, '', \"null\", !!null x, nil]");
  ASSERT_NE(doc, nullptr);
  const Node items = doc->root();
  // Quoting rules out null even for an empty text, whereas !!null makes any text null, here "x".
  const bool want[] = {true, true, true, true, false, false, true, false};
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items.item(i).IsNull(), want[i]) << i;
}

TEST(YamlTree, AliasesAreNodesOfTheirOwn) {
  auto doc = MustParse("a: &x [1, 2]\nb: *x\nc: &s text\nd: *s\n");
  ASSERT_NE(doc, nullptr);
  const Node root = doc->root();
  const Node b = root.item(3);
  EXPECT_EQ(b.kind(), NodeKind::kAlias);
  EXPECT_EQ(b.value(), "x");
  // Node equality compares document and index, so this demands the anchored node itself and not
  // one with equal content.
  EXPECT_EQ(b.target(), root.item(1));
  EXPECT_EQ(b.Resolve().kind(), NodeKind::kSequence);
  EXPECT_EQ(root.item(7).Resolve().value(), "text");
}

TEST(YamlTree, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string want;  // the start of the error
  } cases[] = {
      {"exec:\n  command: a\n  command: b\n",
       "line 3: mapping key \"command\" already defined at line 2"},
      // The first repeat in the document's order is named, whatever the keys.
      {"b: 1\na: 2\na: 3\nb: 4\n", "line 3: mapping key \"a\" already defined at line 2"},
      {"z: 1\nb: 1\nz: 2\nb: 2\nb: 3\n", "line 3: mapping key \"z\" already defined at line 1"},
      {"{a: 1, 'a': 2}", "line 1: mapping key \"a\" already defined at line 1"},
      {"&k a: 1\n*k : 2\n", "line 2: mapping key \"a\" already defined at line 1"},
      {"a: *nope\n", "line 1: unknown anchor \"nope\" referenced"},
      {"a: &x [*x]\n", "line 1: anchor \"x\" value contains itself"},
      {"a: b: c\n", "line 1, column 5: mapping values are not allowed in this context"},
      {"a: [1, 2\n", "line 2, column 1: did not find expected ',' or ']'"},
  };
  for (const Case& c : cases) {
    Error err = ParseError(c.text);
    ASSERT_TRUE(err) << c.text;
    // A search from position 0 can match only at the start, so the rest of the message is free to
    // change.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.text << " -> " << err.Text();
  }
}

// Covers both ways of storing items: [2, 3] and {h: i} have their items in the slots right after
// them, while the outer list and {b: c, d: [e]} contain filled collections and so go through the
// index.
TEST(YamlTree, NestedCollectionsKeepTheirOwnItems) {
  auto doc = MustParse("a: [1, [2, 3], {b: c, d: [e]}, 4]\nf: &g {h: i}\nj: *g\n");
  ASSERT_NE(doc, nullptr);
  const Node root = doc->root();
  ASSERT_EQ(root.size(), 6u);
  const Node a = root.item(1);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.item(0).value(), "1");
  ASSERT_EQ(a.item(1).size(), 2u);
  EXPECT_EQ(a.item(1).item(1).value(), "3");
  const Node m = a.item(2);
  ASSERT_EQ(m.kind(), NodeKind::kMapping);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.item(1).value(), "c");
  EXPECT_EQ(m.item(3).item(0).value(), "e");
  EXPECT_EQ(a.item(3).value(), "4");
  EXPECT_EQ(root.item(3).anchor(), "g");
  EXPECT_EQ(root.item(5).value(), "g");
  EXPECT_EQ(root.item(5).Resolve().item(1).value(), "i");
  EXPECT_EQ(root.item(4).value(), "j");
}

// Tags that a %TAG directive expands could make a small file hold far more
// text than it has bytes: the document's texts are bounded by its size.
TEST(YamlTree, TagsCannotMultiplyTheText) {
  std::string text = "%TAG !x! tag:" + std::string(4096, 'p') + ":\n---\n";
  // The number makes every tag distinct, so none is shared. Expanded, 200 tags of about 4,100
  // bytes come to some 820,000, against a bound near 75,000 for this input of about 6,400 bytes.
  for (int i = 0; i < 200; ++i) text += "- !x!a" + std::to_string(i) + " v\n";
  Error err = ParseError(text);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the texts of the document exceed"), std::string::npos) << err.Text();

  // Ordinary tags fit: a tag is kept once, however often it is written.
  std::string plain;
  // Stored once per use, the 21-byte expanded tag would take 420,000 bytes and break the bound of
  // 365,536 (half again of 200,000, plus 64 KiB).
  for (int i = 0; i < 20000; ++i) plain += "- !!str v\n";
  EXPECT_FALSE(ParseError(plain)) << ParseError(plain).Text();
}

TEST(YamlTree, NestingIsBounded) {
  // Exactly the limit, which must still be accepted.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_FALSE(ParseError(ok)) << ParseError(ok).Text();

  // Far deeper than any stack could take if the tree were built recursively.
  for (std::string open : {"[", "{a: "}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    Error err = ParseError(deep);
    ASSERT_TRUE(err);
    // The brackets are never closed, yet the depth is what gets reported: the limit stops the
    // reading long before the end of the input.
    EXPECT_EQ(err.Text(), "line 1: nesting deeper than 64 levels");
  }
}

TEST(YamlTree, DocumentsAndEndOfStream) {
  Parser empty("# only a comment\n");
  Result<std::unique_ptr<Document>> d = empty.Next();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrEOF()));

  Parser two("a: 1\n---\n");
  ASSERT_TRUE(two.Next().ok());
  d = two.Next();
  ASSERT_TRUE(d.ok());
  // A bare "---" opens a document with an empty root, which is distinct from the end of the
  // stream.
  EXPECT_TRUE((*d)->root().IsNull());
  d = two.Next();
  EXPECT_TRUE(Is(d.error(), ErrEOF()));

  // Text after the first document is only read when asked for.
  Parser bad("a: 1\n---\n[\n");
  ASSERT_TRUE(bad.Next().ok());
  d = bad.Next();
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(Is(d.error(), ErrEOF()));
}

TEST(YamlTree, InvalidEncodingIsAnError) {
  // The byte 0xff cannot occur in UTF-8, and after "a: " the pair is too late to be a byte order
  // mark.
  Error err = ParseError("a: \xff\xfe\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("offset"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace hux::config::yaml
