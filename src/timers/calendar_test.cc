/*
 * Checks the calendar parser and the trigger search against tables of expressions with known
 * results. Each parsed field is a list of numbers in which empty means "any value", so the parser
 * tests compare lists, and the error tests compare the whole message text. The trigger tests pass
 * an expression and a starting time to NextTrigger and compare the local time that comes back,
 * with the zero WallTime standing for "no match". MustParse and Show are shared by both halves,
 * and the last tests build expressions by hand or feed results back in.
 */
#include "timers/calendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "config/types.h"
#include "timers/test_support.h"

namespace hux::timers {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tables use dates far from any zone's offset change, so they hold in
// whatever zone the suite runs.
using testing::Local;

// Gives the zero time a name of its own, so a row that expects no trigger compares as text and a
// failure prints readable times on both sides.
std::string Show(WallTime t) { return t == WallTime{} ? "zero" : FormatRFC3339(t); }

// Reports a parse failure without stopping the test: the caller goes on with a default
// CalendarExpr, so a bad expression may bring further mismatches after the one that names its
// text. The error is read only when parsing failed.
CalendarExpr MustParse(const std::string& text) {
  Result<CalendarExpr> e = ParseCalendar(text);
  EXPECT_TRUE(e.ok()) << text << ": " << e.error().Text();
  return e.ok() ? *e : CalendarExpr{};
}

// "0..59" n times, then the single values 0 .. singles-1.
std::string ManyMinutes(int ranges, int singles) {
  // Yields 60 * ranges + singles values once expanded, for example 4 and 16 give 256. Call it with
  // at least one range, since each single value is written with a comma in front and would
  // otherwise open the list with an empty item.
  std::string s;
  for (int i = 0; i < ranges; ++i) s += s.empty() ? "0..59" : ",0..59";
  for (int i = 0; i < singles; ++i) {
    s += ',';
    s += std::to_string(i);
  }
  return s;
}

// A shorthand must expand to the same lists as a written expression, whatever its letter case and
// surrounding blanks. Seconds are fixed at 0 in all rows, so even "minutely" fires once a minute
// and not every second.
TEST(ParseCalendarTest, Shorthands) {
  struct Case {
    // An empty list in a row means the field is left open, not that nothing matches.
    const char* text;
    std::vector<int> dow, months, days, hours, minutes;
  };
  const Case cases[] = {
      {"minutely", {}, {}, {}, {}, {}},
      {"hourly", {}, {}, {}, {}, {0}},
      {"daily", {}, {}, {}, {0}, {0}},
      {"  Daily\t", {}, {}, {}, {0}, {0}},
      {"DAILY", {}, {}, {}, {0}, {0}},
      {"weekly", {1}, {}, {}, {0}, {0}},
      {"monthly", {}, {}, {1}, {0}, {0}},
      {"quarterly", {}, {1, 4, 7, 10}, {1}, {0}, {0}},
      {"semiannually", {}, {1, 7}, {1}, {0}, {0}},
      {"yearly", {}, {1}, {1}, {0}, {0}},
      {"annually", {}, {1}, {1}, {0}, {0}},
  };
  for (const Case& c : cases) {
    CalendarExpr e = MustParse(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(e.DaysOfWeek, c.dow);
    EXPECT_THAT(e.Years, IsEmpty());
    EXPECT_EQ(e.Months, c.months);
    EXPECT_EQ(e.Days, c.days);
    EXPECT_EQ(e.Hours, c.hours);
    EXPECT_EQ(e.Minutes, c.minutes);
    EXPECT_THAT(e.Seconds, ElementsAre(0));
  }
}

// Walks the grammar from weekdays through dates and times to steps, checking the exact lists.
// ElementsAre compares order as well as content, so these cases also fix that values stay in the
// order they were written.
TEST(ParseCalendarTest, FullExpressions) {
  EXPECT_EQ(MustParse("Mon 12:00"), MustParse("mon 12:00"));

  CalendarExpr e = MustParse("mon..fri 09:00");
  EXPECT_THAT(e.DaysOfWeek, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(e.Hours, ElementsAre(9));
  EXPECT_THAT(e.Minutes, ElementsAre(0));
  EXPECT_THAT(e.Seconds, ElementsAre(0));

  // Sunday is 0 and Saturday 6, so a range may run past the end of the week: fri..mon counts 5, 6,
  // then 0, 1. Equal ends give a single day, not a full week, while tue..mon gives all seven,
  // starting from Tuesday.
  EXPECT_THAT(MustParse("fri..mon 09:00").DaysOfWeek, ElementsAre(5, 6, 0, 1));
  EXPECT_THAT(MustParse("mon..mon 09:00").DaysOfWeek, ElementsAre(1));
  EXPECT_THAT(MustParse("tue..mon 09:00").DaysOfWeek, ElementsAre(2, 3, 4, 5, 6, 0, 1));
  EXPECT_THAT(MustParse("sat,mon..tue,sun 09:00").DaysOfWeek, ElementsAre(6, 1, 2, 0));

  e = MustParse("sat,sun *-*-* 10:00:00");
  EXPECT_THAT(e.DaysOfWeek, ElementsAre(6, 0));
  EXPECT_THAT(e.Years, IsEmpty());
  EXPECT_THAT(e.Months, IsEmpty());
  EXPECT_THAT(e.Days, IsEmpty());

  // A date alone fires at midnight; a time without seconds at second 0; only
  // "*" leaves a field open.
  e = MustParse("2024-06-01");
  EXPECT_THAT(e.Years, ElementsAre(2024));
  EXPECT_THAT(e.Months, ElementsAre(6));
  EXPECT_THAT(e.Days, ElementsAre(1));
  EXPECT_THAT(e.Hours, ElementsAre(0));
  EXPECT_THAT(e.Minutes, ElementsAre(0));
  EXPECT_THAT(e.Seconds, ElementsAre(0));
  e = MustParse("12:30:*");
  EXPECT_THAT(e.Hours, ElementsAre(12));
  EXPECT_THAT(e.Minutes, ElementsAre(30));
  EXPECT_THAT(e.Seconds, IsEmpty());
  EXPECT_THAT(MustParse("*-*-01").Days, ElementsAre(1));

  // Components: lists, ranges, repetitions from a start, "*" or a range.
  e = MustParse("2030,2024..2026-*/5-31 1..3,5,5:10..50/20,*/25:+7");
  EXPECT_THAT(e.Years, ElementsAre(2030, 2024, 2025, 2026));
  EXPECT_THAT(e.Months, ElementsAre(1, 6, 11));
  EXPECT_THAT(e.Days, ElementsAre(31));
  EXPECT_THAT(e.Hours, ElementsAre(1, 2, 3, 5, 5));
  EXPECT_THAT(e.Minutes, ElementsAre(10, 30, 50, 0, 25, 50));
  EXPECT_THAT(e.Seconds, ElementsAre(7));
  EXPECT_THAT(MustParse("*:0/15").Minutes, ElementsAre(0, 15, 30, 45));
  // A single start with a step runs to the top of the field: 20, 22, and then 24 would pass the
  // hour limit of 23.
  EXPECT_THAT(MustParse("20/2:00").Hours, ElementsAre(20, 22));
  // A step beyond 32 bits leaves the start alone.
  EXPECT_THAT(MustParse("*:5/3000000000").Minutes, ElementsAre(5));
  EXPECT_THAT(MustParse("*:1..9/3000000000").Minutes, ElementsAre(1));

  // 256 values pass, duplicates counted.
  e = MustParse("*:" + ManyMinutes(4, 16));
  // 4 * 60 + 16 = 256 is the largest accepted count. The error table holds the other side of the
  // limit, 4 * 60 + 17 = 257.
  EXPECT_EQ(e.Minutes.size(), 256u);
}

// Each message is a chain of layers, outermost first, and the rows pin the full text. Changing the
// wording or the nesting of any layer in the parser therefore fails here.
TEST(ParseCalendarTest, Errors) {
  // The prefix shows which part the parser took a field for. With two fields left, the first is
  // read as the date, so "12:00 2024-01-01" complains about the date "12:00". A lone field without
  // ":" or "-", such as "12", is neither date nor time and counts as missing.
  const std::string time = "parsing time component: invalid time format: ";
  const std::string date = "parsing date component: invalid date format: ";
  struct Case {
    // Held as std::string because many rows are joined at run time from a prefix and a tail; a
    // pointer into such a temporary would dangle once the table is built.
    std::string text, want;
  };
  // Messages quote the text after lowering its case and squeezing its blanks, so "Mon  Tue" ends
  // in "tue" and "a  b c" in "a b c". A first field that does not read as weekdays, such as
  // "monday" or "mon,xyz", is reported as a bad date; only a broken ".." range gets the
  // day-of-week message.
  const Case cases[] = {
      {"mon", "missing date-time in expression: mon"},
      {"", "missing date-time in expression: "},
      {"  \t ", "missing date-time in expression: "},
      {"Mon  Tue", "missing date-time in expression: tue"},
      {"12", "missing date-time in expression: 12"},
      {"a  b c", "missing date-time in expression: a b c"},
      {"monday 12:00", date + "monday"},
      {"mon tue 12:00", date + "tue"},
      {"mon,xyz 12:00", date + "mon,xyz"},
      {"12:00 2024-01-01", date + "12:00"},
      {"2024-01 12:00", date + "2024-01"},
      {"*-13-01 00:00", date + "value out of range: 13 not in [1, 12]"},
      {"1969-01-01", date + "value out of range: 1969 not in [1970, 2100]"},
      {"*-*-32", date + "value out of range: 32 not in [1, 31]"},
      {"mon..xyz 12:00",
       "parsing day-of-week: parse day range \"mon..xyz\": invalid day of week: mon..xyz"},
      {"mon..tue..wed 12:00",
       "parsing day-of-week: parse day range \"mon..tue..wed\": invalid day of week: "
       "mon..tue..wed"},
      {"25:00", time + "value out of range: 25 not in [0, 23]"},
      {"12:60", time + "value out of range: 60 not in [0, 59]"},
      {"12:00:60", time + "value out of range: 60 not in [0, 59]"},
      // Numbers beyond 32 bits are still numbers, out of the field's range.
      {"3000000000:00", time + "value out of range: 3000000000 not in [0, 23]"},
      {"3000000000/2:00", time + "invalid value: value out of range: 3000000000 not in [0, 23]"},
      {"1..3000000000:00", time + "invalid value: value out of range: 1..3000000000"},
      {"99999999999999999999:00", time + "invalid value: 99999999999999999999"},
      {"12:00:00:00", time + "12:00:00:00"},
      {"5..3:00", time + "invalid value: value out of range: 5..3"},
      {"*/0:00", time + "invalid value: invalid step: 0"},
      {"*/-2:00", date + "*/-2:00"},  // a "-" makes a lone field the date
      {"*-*-*/0", date + "invalid value: invalid step: 0"},
      {"1/x:00", time + "invalid value: invalid step: x"},
      {"1/2/3:00", time + "invalid value: invalid repetition: 1/2/3"},
      {"99/2:00", time + "invalid value: value out of range: 99 not in [0, 23]"},
      {"20..30/2:00", time + "invalid value: value out of range: 20..30"},
      {"1..2..3/2:00", time + "invalid value: invalid range in repetition: 1..2..3"},
      {"1..2..3:00", time + "invalid value: invalid range: 1..2..3"},
      {"x:00", time + "invalid value: x"},
      {"1,,2:00", time + "invalid value: "},
      {"*,1:00", time + "invalid value: *"},
      {"*:" + ManyMinutes(5, 0), time + "too many calendar values: 0..59,0..59,0..59,0..59,0..59"},
      {"*:" + ManyMinutes(4, 17), time + "too many calendar values: " + ManyMinutes(4, 17)},
  };
  for (const Case& c : cases) {
    Result<CalendarExpr> e = ParseCalendar(c.text);
    // Fatal on purpose: the next line reads the error, which exists only when parsing failed. The
    // first input wrongly accepted ends the test, and later rows do not run.
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().Text(), c.want) << c.text;
  }

  // The number parser's own wording is ours; only its place in the chain is fixed.
  for (const char* text : {"x..2:00", "1..y:00", "x/2:00"}) {
    Result<CalendarExpr> e = ParseCalendar(text);
    ASSERT_FALSE(e.ok()) << text;
    // Is() looks through the wrapped layers, so this holds although the invalid-value error sits
    // below the time-format one.
    EXPECT_TRUE(Is(e.error(), ErrInvalidValue())) << text;
  }
  EXPECT_THAT(ParseCalendar("x..2:00").error().Text(),
              ::testing::StartsWith(time + "invalid value: invalid range start: "));
  EXPECT_THAT(ParseCalendar("1..y:00").error().Text(),
              ::testing::StartsWith(time + "invalid value: invalid range end: "));
  EXPECT_THAT(ParseCalendar("x/2:00").error().Text(),
              ::testing::StartsWith(time + "invalid value: invalid start value: "));

  // The fixed parts are recognised by identity.
  Error err = ParseCalendar("25:00").error();
  // One error answers to several fixed errors at once: hour 25 is both a bad time format and a
  // value out of range. It must not answer to the date error, or callers could not tell the two
  // parts apart.
  EXPECT_TRUE(Is(err, ErrInvalidTimeFormat()));
  EXPECT_TRUE(Is(err, ErrValueOutOfRange()));
  EXPECT_FALSE(Is(err, ErrInvalidDateFormat()));
  EXPECT_TRUE(Is(ParseCalendar("mon").error(), ErrMissingDateTime()));
}

TEST(ValidateCalendarExprTest, WrapsTheParserError) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the expression
  // was accepted.
  EXPECT_FALSE(ValidateCalendarExpr("mon..fri 09:00"));
  Error err = ValidateCalendarExpr("25:00");
  EXPECT_EQ(err.Text(),
            "validate calendar expression: parsing time component: invalid time format: value "
            "out of range: 25 not in [0, 23]");
  EXPECT_TRUE(Is(err, ErrValueOutOfRange()));
  // It serves as the unit-file loader's validator as it is.
  const config::CalendarValidator validator = ValidateCalendarExpr;
  EXPECT_FALSE(validator("daily"));
  EXPECT_TRUE(validator("mon"));
}

// The search is strictly after the given time: asked at 12:30:00, "12:30" answers the next day,
// but at 12:29:59.999 it answers 12:30 the same day. When a field runs out, the next larger one
// advances and the smaller ones restart: "*:10..12:30" after 12:12:30 gives 13:10:30. Months too
// short for the day are passed over, so day 31 after 31 May lands on 31 July.
TEST(NextTriggerTest, Table) {
  struct Case {
    const char* expr;
    WallTime after, want;
  };
  // The result when no later match exists, as with a past year or a date that is in no calendar.
  const WallTime zero{};
  // 2024-05-17 is a Friday.
  const Case cases[] = {
      {"12:30", Local(2024, 5, 14, 12, 30), Local(2024, 5, 15, 12, 30)},
      {"12:30", Local(2024, 5, 14, 12, 29, 59) + milliseconds(999), Local(2024, 5, 14, 12, 30)},
      {"12:30", Local(2024, 5, 14, 12, 29, 59), Local(2024, 5, 14, 12, 30)},
      {"12:30:*", Local(2024, 5, 14, 12, 30, 5), Local(2024, 5, 14, 12, 30, 6)},
      {"12:30:*", Local(2024, 5, 14, 12, 30, 59), Local(2024, 5, 15, 12, 30, 0)},
      {"*:0/15", Local(2024, 5, 14, 12, 46), Local(2024, 5, 14, 13, 0)},
      {"*:0/15", Local(2024, 5, 14, 23, 50), Local(2024, 5, 15, 0, 0)},
      {"*:10..12:30", Local(2024, 5, 14, 12, 12, 30), Local(2024, 5, 14, 13, 10, 30)},
      {"*-*-01", Local(2024, 5, 14, 9), Local(2024, 6, 1)},
      {"*-*-31 00:00", Local(2024, 4, 1), Local(2024, 5, 31)},
      {"*-*-31 00:00", Local(2024, 5, 31), Local(2024, 7, 31)},
      {"*-02-29 00:00", Local(2024, 3, 1), Local(2028, 2, 29)},
      {"*-02-30 00:00", Local(2024, 3, 1), zero},
      {"2100-02-29", Local(2024, 3, 1), zero},
      {"2020-01-01 00:00", Local(2024, 3, 1), zero},
      {"2020,2031-01-01 00:00", Local(2024, 3, 1), Local(2031, 1, 1)},
      {"mon..fri 09:00", Local(2024, 5, 17, 10), Local(2024, 5, 20, 9)},
      {"mon..fri 09:00", Local(2024, 5, 17, 8), Local(2024, 5, 17, 9)},
      {"fri..mon 09:00", Local(2024, 5, 20, 10), Local(2024, 5, 24, 9)},
      {"fri..mon 09:00", Local(2024, 5, 18, 10), Local(2024, 5, 19, 9)},
      {"sat,sun *-*-* 10:00:00", Local(2024, 5, 19, 10), Local(2024, 5, 25, 10)},
      // Weekday and day of month must both match: Friday the 13th.
      {"fri *-*-13 00:00", Local(2024, 1, 1), Local(2024, 9, 13)},
      {"weekly", Local(2024, 5, 20), Local(2024, 5, 27)},
      {"monthly", Local(2024, 5, 14), Local(2024, 6, 1)},
      {"quarterly", Local(2024, 5, 14), Local(2024, 7, 1)},
      {"yearly", Local(2024, 12, 31, 23, 59, 59), Local(2025, 1, 1)},
      {"*-12-31 23:59:59", Local(2024, 12, 31, 23, 59, 59), Local(2025, 12, 31, 23, 59, 59)},
      {"2024-*-* 22:00", Local(2024, 12, 31, 23), zero},
  };
  for (const Case& c : cases) {
    CalendarExpr e = MustParse(c.expr);
    EXPECT_EQ(Show(e.NextTrigger(c.after)), Show(c.want)) << c.expr << " after " << Show(c.after);
  }
}

TEST(NextTriggerTest, HandBuiltExpressions) {
  // Lists that parsing would never produce: out-of-range values never match,
  // and a list of nothing but such values matches nothing.
  CalendarExpr e;
  // The list is unsorted and its first value is impossible, yet hour 7 must still be found. At
  // 08:00 today's 07:00 is already gone, so the answer is the following day.
  e.Hours = {25, 7};
  e.Minutes = {0};
  e.Seconds = {0};
  EXPECT_EQ(Show(e.NextTrigger(Local(2024, 5, 14, 8))), Show(Local(2024, 5, 15, 7)));
  e.Hours = {25};
  EXPECT_EQ(e.NextTrigger(Local(2024, 5, 14, 8)), WallTime{});
  // Years past the parser's bounds are searched up to the largest one.
  e = CalendarExpr{};
  // The parser accepts years up to 2100, so 2200 can only be set by hand. The repeated entry must
  // not disturb the search.
  e.Years = {2200, 2200};
  e.Months = {3};
  e.Days = {1};
  e.Hours = e.Minutes = e.Seconds = {0};
  EXPECT_EQ(Show(e.NextTrigger(Local(2024, 5, 14))), Show(Local(2200, 3, 1)));
}

TEST(NextTriggerTest, NeverMatchingEndsAtOnce) {
  // An empty list of years plus an impossible date costs one pass over the
  // horizon; a weekday list adds nothing that could match.
  for (const char* text : {"*-02-30 00:00", "*-04,06,09,11-31 12:00", "mon 2100-02-29"}) {
    // None of these dates exists: February never has a 30th, the four listed months end on the
    // 30th, and 2100 is no leap year, being divisible by 100 but not by 400.
    EXPECT_EQ(MustParse(text).NextTrigger(Local(2024, 1, 1)), WallTime{}) << text;
  }
}

TEST(NextTriggerTest, SuccessiveTriggersAdvance) {
  // Feeding each result back in walks the matches in order, none twice.
  CalendarExpr e = MustParse("mon,wed *-*-1..10 06,18:00:00");
  // 1 January 2024 is a Monday, so the walk starts at midnight of a matching day and its first
  // result is 06:00 that same day. After Wednesday the 3rd comes Monday the 8th, the next listed
  // weekday within days 1 to 10.
  WallTime t = Local(2024, 1, 1);
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    // Relies on the search being strictly after its argument; an inclusive one would return the
    // same time forever.
    t = e.NextTrigger(t);
    got.push_back(FormatLocalDateTime(t));
  }
  EXPECT_THAT(got,
              ElementsAre("2024-01-01 06:00:00", "2024-01-01 18:00:00", "2024-01-03 06:00:00",
                          "2024-01-03 18:00:00", "2024-01-08 06:00:00", "2024-01-08 18:00:00"));
}

}  // namespace
}  // namespace hux::timers
