/*
 * Pins down the text forms and the record helpers that config/types.h declares. Table-driven cases
 * run duration and randomized-delay texts through the parsers, checking both the value and, for
 * refusals, which fixed error is wrapped and how the message reads. The remaining tests build
 * records by hand, apply defaults or clone them, and compare fields. No test touches the file
 * system or shares state with another, so they can run in any order.
 */
#include "config/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "config/errors.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;

// The sign check in ParseDurationText looks at the parsed count, not at the text: -0s parses to
// zero and is accepted, while -1s in the next test is refused.
TEST(DurationText, AcceptsUnitsFractionsSignAndLoneZero) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"30s", 30s}, {"1m30s", 90s}, {"1.5h", 90min}, {"250ms", 250ms},     {"0", 0s},   {"0s", 0s},
      {"+5s", 5s},  {"10us", 10us}, {"10µs", 10us},  {"3ns", Duration(3)}, {"-0s", 0s},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDurationText(c.text);
    // ASSERT rather than EXPECT, because the next line reads the value, which a failed result does
    // not hold.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(DurationText, Errors) {
  Result<Duration> d = ParseDurationText("30");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrInvalidDuration()));
  // The parser's own message follows the fixed prefix and the text, so this line also depends on
  // the exact wording of ParseDuration.
  EXPECT_EQ(d.error().Text(), "invalid duration: 30: time: missing unit in duration \"30\"");

  d = ParseDurationText("-1s");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrInvalidDuration()));
  // Here the parser succeeded and the sign check refused the value, so the message has no parser
  // part.
  EXPECT_EQ(d.error().Text(), "invalid duration: -1s must be non-negative");

  d = ParseDurationText("abc");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "invalid duration: abc: time: invalid duration \"abc\"");
}

TEST(RandomizedDelayText, PercentagesAndDurations) {
  Result<RandomizedDelay> r = ParseRandomizedDelay("");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->IsPercent);
  EXPECT_EQ(r->Duration, 0s);

  // The number follows ParseFloat's rules: a plus sign, an exponent and a missing digit on one
  // side of the point are all accepted. 1E-999 underflows to 0, and ParseFloat reports a range
  // error only for an infinite result, so the case passes as 0%.
  for (auto [text, want] : {std::pair{"0%", 0.0},
                            {"100%", 100.0},
                            {"12.5%", 12.5},
                            {"+5%", 5.0},
                            {"1e1%", 10.0},
                            {".5%", 0.5},
                            {"5.%", 5.0},
                            {"1E-999%", 0.0}}) {
    r = ParseRandomizedDelay(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Text();
    EXPECT_TRUE(r->IsPercent) << text;
    EXPECT_EQ(r->Percentage, want) << text;
  }

  // A written 0s gives the same result as the empty text, unlike 0%, which sets IsPercent.
  r = ParseRandomizedDelay("0s");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->IsPercent);
  EXPECT_EQ(r->Duration, 0s);

  r = ParseRandomizedDelay("90s");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Duration, 90s);

  // These texts are valid numbers, so ParseFloat accepts them and the 0 to 100 check refuses them.
  // NaN is caught there because it fails both comparisons.
  for (const char* text : {"101%", "-1%", "nan%", "inf%", "NaN(x1)%", "Infinity%"}) {
    r = ParseRandomizedDelay(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), ErrPercentageRange())) << text;
    EXPECT_EQ(r.error().Text(), std::string("percentage must be between 0 and 100: ") + text);
  }
  // These fail earlier, in ParseFloat, and so carry the other fixed error. Most break the syntax:
  // blanks, hexadecimal, a second sign, no digits. 1e999 is well formed but overflows to infinity,
  // which is why it is listed here while inf% is in the range list above.
  for (const char* text : {"%", "abc%", " 5%", "5 %", "1e999%", "0x10%", "0x1p4%", "--5%", "+-5%",
                           ".%", "1e%", "1e+%", "nan(%", "nan(a-b)%", "5\n%"}) {
    r = ParseRandomizedDelay(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), ErrInvalidPercentage())) << text;
    // rfind from position 0 can match only at the start, so this is a prefix test. The tail is
    // left open because it differs between a syntax error and an overflow.
    EXPECT_EQ(r.error().Text().rfind(std::string("invalid percentage value: ") + text + ": ", 0),
              0u)
        << r.error().Text();
  }
  // Without a percent sign the text goes to ParseDurationText, whose error is passed on unchanged.
  r = ParseRandomizedDelay("-5s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid duration: -5s must be non-negative");
}

TEST(Defaults, ServiceDefaultsFillOnlyUnsetFieldsAndAreIdempotent) {
  ServiceConfig s;
  s.ApplyDefaults();
  EXPECT_EQ(s.Restart, "never");
  EXPECT_EQ(s.StartTimeout, 30s);
  EXPECT_EQ(s.StopTimeout, 8s);
  EXPECT_EQ(s.NotifyType, "none");
  EXPECT_EQ(s.WatchdogTimeout, 30s);
  EXPECT_EQ(s.RestartDelay, 1s);
  EXPECT_EQ(s.RestartDelayMax, 60s);
  EXPECT_EQ(s.RestartDelayReset, 300s);
  EXPECT_EQ(s.LogLevel, "info");

  ServiceConfig t;
  t.Restart = "always";
  t.StopTimeout = 2s;
  t.LogLevel = "warn";
  t.ApplyDefaults();
  // The second call runs on a copy, so its result can be compared with the record that was
  // defaulted once.
  ServiceConfig again = t;
  again.ApplyDefaults();
  EXPECT_EQ(t.Restart, "always");
  EXPECT_EQ(t.StopTimeout, 2s);
  EXPECT_EQ(t.LogLevel, "warn");
  EXPECT_EQ(again.StartTimeout, t.StartTimeout);
  EXPECT_EQ(again.Restart, t.Restart);
}

TEST(Defaults, TimerDefaults) {
  TimerConfig t;
  t.ApplyDefaults();
  EXPECT_EQ(t.MaxInstances, 1);
  EXPECT_EQ(t.LogLevel, "info");
  EXPECT_TRUE(t.RandomizedDelayDefault);
  EXPECT_EQ(t.QueueDepth, 0);
  EXPECT_FALSE(t.Concurrent);

  // An explicit 0% turns the default jitter off.
  TimerConfig p;
  // The percentage itself stays 0, so this flag alone tells a written 0% from no delay at all.
  p.RandomizedDelayIsPercent = true;
  p.ApplyDefaults();
  EXPECT_FALSE(p.RandomizedDelayDefault);

  // ApplyDefaults never clears the flag.
  TimerConfig d;
  d.RandomizedDelayDefault = true;
  d.RandomizedDelayDuration = 5s;
  d.MaxInstances = 3;
  d.ApplyDefaults();
  EXPECT_TRUE(d.RandomizedDelayDefault);
  EXPECT_EQ(d.MaxInstances, 3);
}

TEST(Defaults, Environment) {
  EXPECT_EQ(DefaultEnv(), (std::map<std::string, std::string>{
                              {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}}));
  // The vector comparison also fixes the order, PATH before LANG, which the map comparison above
  // cannot show.
  EXPECT_EQ(DefaultEnvSlice(),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"}));
}

TEST(Clone, DeepCopyAndMissingRecord) {
  // The typed null picks the overload for const records. A bare nullptr would fit both overloads
  // and not compile.
  EXPECT_EQ(Clone(std::shared_ptr<const TimerConfig>()), nullptr);

  auto t = std::make_shared<TimerConfig>();
  t->OnCalendar = {"daily"};
  t->Args = {"a"};
  t->Env = {{"A", "1"}};
  t->PathExists = {"/x"};
  std::shared_ptr<TimerConfig> c = Clone(t);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c.get(), t.get());
  // Each container is changed in its own way through the copy, and the source must still hold its
  // first values. A shared list or map would show up in the checks below.
  c->OnCalendar.push_back("weekly");
  c->Args[0] = "b";
  c->Env["A"] = "2";
  c->PathExists.clear();
  EXPECT_EQ(t->OnCalendar, std::vector<std::string>{"daily"});
  EXPECT_EQ(t->Args[0], "a");
  EXPECT_EQ(t->Env.at("A"), "1");
  EXPECT_EQ(t->PathExists.size(), 1u);
}

}  // namespace
}  // namespace hux::config
