/*
 * Checks option parsing, shadowing between option sets and the help table against literal expected
 * results. The table-driven tests build a fresh Opts for each case, so a value set by one case
 * cannot reach the next. Accepted cases compare the positional words and all four bound variables,
 * while failing cases compare the exact error text.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hux::cli {
namespace {

// The option set of a daemon-like command: a switch with a one-letter form,
// a second switch, a text option with and one without a one-letter form.
struct Opts {
  bool version = false;
  bool live = false;
  std::string config;
  std::string kind = "any";
  FlagSet set;
  // Holds pointers to options owned by set, which in turn write into the fields above, so all of
  // them must live together.
  FlagView view;
  Opts() {
    set.BoolVarP(&version, "version", 'v', false, "Print version information");
    set.BoolVarP(&live, "live", 'l', false, "Query");
    set.StringVar(&config, "config", "", "Config directory");
    set.StringVarP(&kind, "kind", 'k', "any", "Filter by kind");
    // Has to follow the definitions: the view copies the pointers that exist now and does not see
    // options defined later.
    view.AddAll(set);
  }
};

TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    // All four values are spelled out in each case, so an option that was set by mistake fails the
    // case as well.
    bool version, live;
    std::string config, kind;
  };
  // In "-vkhook" the switch v is set first and k then takes the rest, giving version true and kind
  // "hook". In "-vk", "hook" nothing is left after k, so the next word becomes the value.
  const Case cases[] = {
      {{}, {}, false, false, "", "any"},
      {{"--version"}, {}, true, false, "", "any"},
      {{"-v"}, {}, true, false, "", "any"},
      {{"-vl"}, {}, true, true, "", "any"},
      {{"--version=false", "-l=true"}, {}, false, true, "", "any"},
      {{"--config=/x"}, {}, false, false, "/x", "any"},
      {{"--config", "/x"}, {}, false, false, "/x", "any"},
      // An explicit empty value.
      {{"--config="}, {}, false, false, "", "any"},
      // The value may look like an option.
      {{"--config", "--live"}, {}, false, false, "--live", "any"},
      {{"-kservice"}, {}, false, false, "", "service"},
      {{"-k=timer"}, {}, false, false, "", "timer"},
      {{"-k", "hook"}, {}, false, false, "", "hook"},
      {{"-vk", "hook"}, {}, true, false, "", "hook"},
      {{"-vkhook"}, {}, true, false, "", "hook"},
      // Options and words mixed; the last value wins.
      {{"a", "--config", "/1", "b", "-v", "--config=/2", "c"},
       {"a", "b", "c"},
       true,
       false,
       "/2",
       "any"},
      // Everything after the first "--" is positional, a second "--" too.
      {{"-v", "--", "/bin/sh", "-c", "x", "--", "--live"},
       {"/bin/sh", "-c", "x", "--", "--live"},
       true,
       false,
       "",
       "any"},
      {{"--", "--", "/bin/true"}, {"--", "/bin/true"}, false, false, "", "any"},
      // "-" and "" are words.
      {{"-", ""}, {"-", ""}, false, false, "", "any"},
  };
  for (const Case& c : cases) {
    Opts o;
    auto r = ParseFlags(o.view, c.args);
    // ASSERT ends the test here on failure, because *r below needs a value; the EXPECT checks let
    // the remaining fields and cases run.
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args) << ": " << r.error().Text();
    EXPECT_EQ(*r, c.positional) << testing::PrintToString(c.args);
    EXPECT_EQ(o.version, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(o.live, c.live) << testing::PrintToString(c.args);
    EXPECT_EQ(o.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(o.kind, c.kind) << testing::PrintToString(c.args);
  }
}

TEST(ParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A letter is removed once handled, so the message for "-vxl" names only "-xl". In the last case
  // the valid "-v" is still parsed after the bad "--version=", yet the first error stays the
  // result.
  const Case cases[] = {
      {{"/bin/sh", "-c", "x"}, "unknown shorthand flag: 'c' in -c"},
      {{"-vxl"}, "unknown shorthand flag: 'x' in -xl"},
      {{"-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"--x"}, "unknown flag: --x"},
      {{"--x=1"}, "unknown flag: --x"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"a", "-k"}, "flag needs an argument: 'k' in -k"},
      {{"-vk"}, "flag needs an argument: 'k' in -k"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--live=yes"}, "invalid argument \"yes\" for \"-l, --live\" flag: invalid syntax"},
      {{"--version=", "-v"}, "invalid argument \"\" for \"-v, --version\" flag: invalid syntax"},
  };
  for (const Case& c : cases) {
    Opts o;
    auto r = ParseFlags(o.view, c.args);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Text(), c.error) << testing::PrintToString(c.args);
  }
}

TEST(ParseFlags, ChangedAndDefaults) {
  Opts o;
  // This is the same Flag object that the view points to, so the parse below shows up through it.
  Flag* kind = o.set.Lookup("kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_FALSE(kind->Changed());
  EXPECT_EQ(kind->DefValue(), "any");
  // "--kind=" replaces the default "any" with an empty text and must still count as given.
  ASSERT_TRUE(ParseFlags(o.view, std::vector<std::string>{"--kind="}).ok());
  EXPECT_TRUE(kind->Changed());
  EXPECT_EQ(o.kind, "");
}

TEST(FlagView, FirstDefinitionWins) {
  FlagSet own, inherited;
  std::string mine, theirs;
  own.StringVar(&mine, "config", "", "own");
  inherited.StringVarP(&theirs, "config", 'c', "", "inherited");
  FlagView v;
  // The order matters: own goes in first, so its config takes the name and the inherited one is
  // skipped.
  v.AddAll(own);
  v.AddAll(inherited);
  ASSERT_TRUE(ParseFlags(v, std::vector<std::string>{"--config=/a"}).ok());
  EXPECT_EQ(mine, "/a");
  // The shadowed option keeps its default, since the view no longer leads to it.
  EXPECT_EQ(theirs, "");
  // The shadowed option's one-letter form is gone with it.
  auto r = ParseFlags(v, std::vector<std::string>{"-c", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unknown shorthand flag: 'c' in -c");
}

TEST(FlagUsages, AlignsAndSorts) {
  FlagSet set;
  bool v = false, on = true;
  std::string config, kind;
  set.BoolVarP(&v, "version", 'v', false, "Print version information");
  // The "(default /etc/hux" part belongs to the usage text itself; an empty default adds nothing,
  // whereas kind below gets (default "any").
  set.StringVar(&config, "config", "", "Config directory (default /etc/hux, env HUX_CONFIG_DIR)");
  set.StringVar(&kind, "kind", "any", "Filter by kind");
  set.BoolVar(&on, "color", true, "Colour output");
  // Defined as version, config, kind, color, but expected in name order. The widest left part is
  // 21 characters, so each usage text starts at column 24.
  EXPECT_EQ(FlagUsages(set.All()),
            "      --color           Colour output (default true)\n"
            "      --config string   Config directory (default /etc/hux, env HUX_CONFIG_DIR)\n"
            "      --kind string     Filter by kind (default \"any\")\n"
            "  -v, --version         Print version information\n");
}

}  // namespace
}  // namespace hux::cli
