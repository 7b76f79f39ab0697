/*
 * Exercises the conversions between calendar values, text and packed integers, along with the
 * settings that steer the text side. Local helpers build a settings object and gather the output
 * parameters into small comparable structs, so a table row can be checked with one comparison. The
 * parsing and formatting tests hand their settings in explicitly and so do not depend on
 * process-wide state. The fixture-based tests work on that shared state, the default and the
 * current settings, and shut it down before and after they run.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kernel/base/datetime.h"

namespace {

// Fills in only the order and the separators. The century fields keep the values of a
// default-constructed object, and the two-digit years in the tables below rely on them.
KNL_DateSettings Settings(uint8_t order, char dateSep, char timeSep = ':') {
  KNL_DateSettings s;
  s.order = order;
  s.dateSeparator = dateSep;
  s.timeSeparator = timeSep;
  return s;
}

struct Date {
  int32_t year;
  uint16_t month, day;
  bool operator==(const Date&) const = default;
};

// GoogleTest prints a failed comparison through this operator. It has to stay in the namespace of
// Date to be found by argument-dependent lookup; otherwise failures would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Date& d) {
  return os << d.year << "-" << d.month << "-" << d.day;
}

// The result is returned even when parsing fails, so callers can check that a failure overwrites
// the starting values with zeros.
Date Parse(const char* text, const KNL_DateSettings& s, bool* ok = nullptr) {
  Date d{-7, 77, 77};  // garbage that must be overwritten
  bool parsed = ParseDate(text, d.year, d.month, d.day, s);
  if (ok) *ok = parsed;
  return d;
}

std::string DateText(int32_t y, uint32_t m, uint32_t d, const KNL_DateSettings& s) {
  char out[32];
  uint32_t n = DateToText(out, sizeof out, y, m, d, s);
  // The returned count leaves out the terminating null, so it must equal the string length
  // whenever the text fits.
  EXPECT_EQ(n, std::strlen(out));
  return out;
}

// Order 0 reads month, day, year; order 1 reads day, month, year; order 2 reads year, month, day.
struct ParseCase {
  uint8_t order;
  const char* text;
  Date expected;  // {0, 0, 0} when the text must not read
};

TEST(ParseDate, ReadsEachOrderWithAnySeparator) {
  // The settings passed below always name '/' as separator, so rows with '.', '-' or blanks show
  // that reading does not insist on the configured one. With the default bound of 20, "31.12.99"
  // gives 1900 + 99 = 1999 and "1.1.20" gives 2000 + 20 = 2020, while 100 is past the two-digit
  // range and stays 100.
  const ParseCase cases[] = {
      {0, "12/31/1999", {1999, 12, 31}},
      {0, "12-31-1999", {1999, 12, 31}},
      {0, "12 31 1999", {1999, 12, 31}},
      {0, "  1/2/2003", {2003, 1, 2}},
      {0, "1/ 2/ 2003", {2003, 1, 2}},
      {0, "1/2/2003 trailing text", {2003, 1, 2}},
      {1, "31.12.1999", {1999, 12, 31}},
      {1, "31.12.99", {1999, 12, 31}},
      {1, "1.1.21", {1921, 1, 1}},
      {1, "1.1.20", {2020, 1, 1}},
      {1, "1.1.0", {2000, 1, 1}},
      {1, "1.1.099", {1999, 1, 1}},  // the rule goes by the number, not its digits
      {1, "1.1.100", {100, 1, 1}},
      {2, "1999/12/31", {1999, 12, 31}},
      {2, "1999-12-31", {1999, 12, 31}},
      {2, "05-6-7", {2005, 6, 7}},
      {2, "-500/1/1", {-500, 1, 1}},
      {2, " -44.3.15", {-44, 3, 15}},
      {0, "-3/15/44", {-44, 3, 15}},    // a leading "-" belongs to the year wherever it stands
      {0, "3/15/-0044", {-44, 3, 15}},  // as DateToText writes a negative year
      {1, "15.3.-44", {-44, 3, 15}},
      {0, "+1/+2/+2003", {2003, 1, 2}},  // a "+" sign is allowed before any part
      // Calendar checks.
      {0, "2/29/2000", {2000, 2, 29}},
      {0, "2/29/2004", {2004, 2, 29}},
      {0, "2/29/2001", {0, 0, 0}},
      {0, "2/29/1900", {0, 0, 0}},
      {0, "4/31/2000", {0, 0, 0}},
      {0, "13/1/2000", {0, 0, 0}},
      {0, "0/1/2000", {0, 0, 0}},
      {0, "1/0/2000", {0, 0, 0}},
      {0, "1/32/2000", {0, 0, 0}},
      {2, "2000/12/32", {0, 0, 0}},
      {2, "99999999/1/1", {0, 0, 0}},  // beyond the packed year
      {2, "123456789012345678901234567890/1/1", {0, 0, 0}},
      {0, "70000/1/2000", {0, 0, 0}},  // a month that a 16-bit read would wrap to 4464
      // Text that does not read.
      {0, "", {0, 0, 0}},
      {0, "abc", {0, 0, 0}},
      {0, "12/31", {0, 0, 0}},
      {0, "12/31/", {0, 0, 0}},
      {0, "12", {0, 0, 0}},
      {0, "12//1999", {0, 0, 0}},
      {0, "-", {0, 0, 0}},
      {0, "12/-3/1999", {0, 0, 0}},
      {2, "--500/1/1", {0, 0, 0}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("order ") + std::to_string(c.order) + ": \"" + c.text + "\"");
    bool ok = false;
    Date d = Parse(c.text, Settings(c.order, '/'), &ok);
    EXPECT_EQ(d, c.expected);
    // Month 0 and day 0 can't occur in a date that reads, so the all-zero date can stand for
    // failure without a separate flag in the table.
    EXPECT_EQ(ok, !(c.expected == Date{0, 0, 0}));
  }
  // A null text counts as unreadable: the outputs are zeroed just as for a malformed string.
  Date d = Parse(nullptr, Settings(0, '/'));
  EXPECT_EQ(d, (Date{0, 0, 0}));
}

TEST(ParseDate, CenturyRuleFollowsTheSettings) {
  struct Case {
    uint16_t bound;
    int32_t above, upTo;
    const char* text;
    int32_t year;
  };
  // A year from 0 to 99 gets centuryUpToBound added if it is at most the bound, else
  // centuryAboveBound: with bound 30, 29 becomes 2100 + 29 = 2129 and 31 becomes 1800 + 31 = 1831.
  // Bound 0 switches the rule off, so 5 and 99 stay as they are. Negative years are left alone.
  const Case cases[] = {
      {20, 1900, 2000, "1/1/20", 2020}, {20, 1900, 2000, "1/1/21", 1921}, {50, 1900, 2000, "1/1/50", 2050},
      {50, 1900, 2000, "1/1/51", 1951}, {0, 1900, 2000, "1/1/5", 5},      {0, 1900, 2000, "1/1/99", 99},
      {30, 1800, 2100, "1/1/29", 2129}, {30, 1800, 2100, "1/1/31", 1831}, {20, 1900, 2000, "1/1/-5", -5},
      {99, 1900, 2000, "1/1/99", 2099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::string(" bound ") + std::to_string(c.bound));
    KNL_DateSettings s = Settings(0, '/');
    s.bound = c.bound;
    s.centuryAboveBound = c.above;
    s.centuryUpToBound = c.upTo;
    EXPECT_EQ(Parse(c.text, s).year, c.year);
  }
}

TEST(DateToText, WritesEachOrderAndSeparator) {
  struct Case {
    uint8_t order;
    char sep;
    int32_t y;
    uint32_t m, d;
    const char* text;
  };
  // Month and day are padded to two digits and the year to four. The minus sign comes on top of
  // the padding, so -500 is written as -0500, and a year with more digits is not shortened.
  const Case cases[] = {
      {0, '/', 1999, 12, 31, "12/31/1999"},   {1, '.', 1999, 12, 31, "31.12.1999"},
      {2, '-', 1999, 12, 31, "1999-12-31"},   {0, '/', 2005, 1, 2, "01/02/2005"},
      {1, '/', 5, 1, 2, "02/01/0005"},        {2, '.', 12345, 6, 7, "12345.06.07"},
      {0, '/', -500, 1, 1, "01/01/-0500"},    {2, '/', -500, 1, 1, "-0500/01/01"},
      {1, ' ', -12345, 3, 4, "04 03 -12345"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateText(c.y, c.m, c.d, Settings(c.order, c.sep)), c.text);
  }
}

TEST(DateToText, StaysWithinTheBuffer) {
  char out[6];
  std::memset(out, 'x', sizeof out);
  // Six bytes hold five characters and the terminator, so "12/31/1999" is cut to "12/31". The
  // return value counts what was written, not what the full text would need.
  EXPECT_EQ(DateToText(out, 6, 1999, 12, 31, Settings(0, '/')), 5u);
  EXPECT_STREQ(out, "12/31");
  EXPECT_EQ(DateToText(out, 0, 1999, 12, 31, Settings(0, '/')), 0u);
  // The '1' is left over from the first call, so this check depends on the order of the two calls.
  EXPECT_EQ(out[0], '1') << "a buffer of size 0 is not touched";
}

TEST(DateText, RoundTripsInEveryOrder) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(1103);
  std::uniform_int_distribution<int32_t> year(-kMaxDateYear, kMaxDateYear);
  // Days stop at 28 so that any month and year drawn makes a valid date.
  std::uniform_int_distribution<uint32_t> month(1, 12), day(1, 28);
  for (uint8_t order = 0; order < 3; ++order) {
    // With '-' as separator a negative year puts two dashes in a row, as in "01-02--0500". The
    // first must be read as the separator and the second as the sign.
    for (char sep : {'/', '.', '-', ' '}) {
      KNL_DateSettings s = Settings(order, sep);
      for (int i = 0; i < 200; ++i) {
        int32_t y = year(rng);
        // Negative years need no such exception, since the century rule does not touch them.
        if (y >= 0 && y <= 99) continue;  // two-digit years take a century on the way back
        uint32_t m = month(rng), d = day(rng);
        std::string text = DateText(y, m, d, s);
        ASSERT_EQ(Parse(text.c_str(), s), (Date{y, static_cast<uint16_t>(m), static_cast<uint16_t>(d)}))
            << "seed 1103, text " << text << " order " << int(order);
      }
    }
  }
}

struct Time {
  uint16_t h, m, s;
  bool operator==(const Time&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.h << ":" << t.m << ":" << t.s; }

TEST(ParseTime, ReadsHoursMinutesAndOptionalSeconds) {
  struct Case {
    const char* text;
    Time expected;
    // Needed as a column of its own because midnight and a failed read both leave {0, 0, 0}.
    bool ok;
  };
  // Minutes are required but seconds are not: "10:30:" reads with zero seconds, while "10:" fails.
  // Text after the time is ignored, so "10:30 PM" stays at hour 10 and is not turned into 22.
  const Case cases[] = {
      {"10:30:15", {10, 30, 15}, true}, {"10.30.15", {10, 30, 15}, true}, {" 1:2:3", {1, 2, 3}, true},
      {"23:59:59", {23, 59, 59}, true}, {"00:00:00", {0, 0, 0}, true},    {"10:30", {10, 30, 0}, true},
      {"10:30 PM", {10, 30, 0}, true},  {"10:30:", {10, 30, 0}, true},    {"24:00:00", {0, 0, 0}, false},
      {"10:60:00", {0, 0, 0}, false},   {"10:30:60", {0, 0, 0}, false},   {"10", {0, 0, 0}, false},
      {"10:", {0, 0, 0}, false},        {"", {0, 0, 0}, false},           {"abc", {0, 0, 0}, false},
      {"-1:00:00", {0, 0, 0}, false},   {"99999:0:0", {0, 0, 0}, false},  {"+10:+30:+5", {10, 30, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No field may hold 77 after a read, so an output that was left unwritten shows up.
    Time t{77, 77, 77};
    EXPECT_EQ(ParseTime(c.text, t.h, t.m, t.s), c.ok);
    EXPECT_EQ(t, c.expected);
  }
  Time t{77, 77, 77};
  EXPECT_FALSE(ParseTime(nullptr, t.h, t.m, t.s));
  EXPECT_EQ(t, (Time{0, 0, 0}));
}

TEST(TimeToText, UsesTheTimeSeparator) {
  char out[16];
  TimeToText(out, sizeof out, 9, 5, 3, Settings(0, '/', ':'));
  EXPECT_STREQ(out, "09:05:03");
  TimeToText(out, sizeof out, 23, 59, 0, Settings(0, '/', '.'));
  EXPECT_STREQ(out, "23.59.00");
}

TEST(ParseDateTime, DateAndOptionalTime) {
  struct Case {
    uint8_t order;
    const char* text;
    Date date;
    Time time;
    bool ok;
  };
  // Blanks or a 'T' may stand between date and time. Blanks alone after the date mean midnight,
  // but other text there has to read as a time, whereas ParseDate alone ignores what follows. A
  // bad time also zeroes a date that was read correctly, so no half result gets out.
  const Case cases[] = {
      {0, "12/31/1999 23:59:58", {1999, 12, 31}, {23, 59, 58}, true},
      {1, "31.12.99 8:05", {1999, 12, 31}, {8, 5, 0}, true},
      {2, "1999-12-31T07:08:09", {1999, 12, 31}, {7, 8, 9}, true},
      {2, "-500/1/1 12:00:00", {-500, 1, 1}, {12, 0, 0}, true},
      {0, "12/31/1999", {1999, 12, 31}, {0, 0, 0}, true},
      {0, "12/31/1999   ", {1999, 12, 31}, {0, 0, 0}, true},
      {0, "12/31/1999 25:00:00", {0, 0, 0}, {0, 0, 0}, false},
      {0, "12/31/1999 noon", {0, 0, 0}, {0, 0, 0}, false},
      {0, "2/30/1999 10:00:00", {0, 0, 0}, {0, 0, 0}, false},
      {0, "garbage", {0, 0, 0}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Date d{-7, 77, 77};
    Time t{77, 77, 77};
    EXPECT_EQ(ParseDateTime(c.text, d.year, d.month, d.day, t.h, t.m, t.s, Settings(c.order, '/')), c.ok);
    EXPECT_EQ(d, c.date);
    EXPECT_EQ(t, c.time);
  }
}

TEST(DateTimeToText, SignedYearInEveryOrder) {
  char out[40];
  DateTimeToText(out, sizeof out, 1999, 12, 31, 23, 59, 58, Settings(0, '/', ':'));
  EXPECT_STREQ(out, "12/31/1999 23:59:58");
  DateTimeToText(out, sizeof out, 1999, 12, 31, 1, 2, 3, Settings(1, '.', '.'));
  EXPECT_STREQ(out, "31.12.1999 01.02.03");
  DateTimeToText(out, sizeof out, -500, 1, 2, 3, 4, 5, Settings(2, '-', ':'));
  EXPECT_STREQ(out, "-0500-01-02 03:04:05");
  // Twelve bytes leave room for eleven characters: the ten of the date and the blank after it.
  DateTimeToText(out, 12, 1999, 12, 31, 23, 59, 58, Settings(0, '/', ':'));
  EXPECT_STREQ(out, "12/31/1999 ") << "cut to the buffer";
}

TEST(PackedValues, DatesKeepTheSignOfTheYear) {
  struct Case {
    int32_t year;
    uint16_t month, day;
  };
  const Case cases[] = {{1999, 12, 31},       {0, 1, 1}, {-1, 1, 1}, {-500, 6, 15}, {kMaxDateYear, 12, 31},
                        {-kMaxDateYear, 1, 1}};
  for (const Case& c : cases) {
    int32_t packed = PackDate(c.year, c.month, c.day);
    // The sign of the packed value alone tells whether the year is negative; month and day must
    // not disturb it, even for year 0 or -1.
    EXPECT_EQ(packed < 0, c.year < 0);
    int32_t y;
    uint16_t m, d;
    UnpackDate(packed, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
  // The day takes the low five bits, the month the next four and the year the rest: 1023488 + 384
  // + 31 = 1023903.
  EXPECT_EQ(PackDate(1999, 12, 31), 1999 << 9 | 12 << 5 | 31);
  // Packed dates order as the dates do.
  EXPECT_LT(PackDate(-1, 12, 31), PackDate(0, 1, 1));
  // These are neighbouring days across a year's end, 1023903 against 1024033. Because the year
  // sits in the highest bits, plain integer comparison sorts dates.
  EXPECT_LT(PackDate(1999, 12, 31), PackDate(2000, 1, 1));
}

TEST(PackedValues, Times) {
  // Seconds and minutes take six bits each, with the hour above them: 94208 + 3776 + 58 = 98042.
  EXPECT_EQ(PackTime(23, 59, 58), 23u << 12 | 59u << 6 | 58u);
  uint16_t h, m, s;
  UnpackTime(PackTime(23, 59, 58), h, m, s);
  EXPECT_EQ(Time({h, m, s}), (Time{23, 59, 58}));
  UnpackTime(0x7FFu << 12, h, m, s);
  EXPECT_EQ(h, 0x7FF) << "the hour is every bit from 12 up";
}

// Each test leaves the process-wide settings as it found them.
class DateSettingsTest : public ::testing::Test {
 protected:
  // Shutting down here as well clears whatever ran earlier in the process. The call therefore has
  // to work when no default exists.
  void SetUp() override { ShutdownDateFormat(); }
  void TearDown() override { ShutdownDateFormat(); }
};

TEST_F(DateSettingsTest, BuiltInValuesServeBeforeTheDefaultExists) {
  EXPECT_EQ(KNL_DateSettings::GetDefault(), nullptr);
  // Current() gives a usable object even while GetDefault() is null, so conversions work before
  // InitDateFormat() has run.
  const KNL_DateSettings& s = KNL_DateSettings::Current();
  EXPECT_EQ(s.order, 0);
  EXPECT_EQ(s.dateSeparator, '/');
  EXPECT_EQ(s.timeSeparator, ':');
  EXPECT_EQ(s.centuryAboveBound, 1900);
  EXPECT_EQ(s.centuryUpToBound, 2000);
  EXPECT_EQ(s.bound, 20);
}

TEST_F(DateSettingsTest, ADeletedCopyNeverStaysCurrent) {
  InitDateFormat();
  KNL_DateSettings* def = KNL_DateSettings::GetDefault();
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->IsCurrent());
  // Year-first order marks the default, so the later parse can tell which settings are in force.
  def->order = 2;

  auto database = std::make_unique<KNL_DateSettings>(*def);  // as a database copies the default
  EXPECT_FALSE(database->IsCurrent()) << "a copy is not current by being copied";
  database->order = 1;
  database->dateSeparator = '.';
  database->MakeCurrent();
  int32_t y;
  uint16_t m, d;
  // With no settings argument the conversion takes the current ones, here day first with '.'.
  ParseDate("31.12.1999", y, m, d);
  EXPECT_EQ(y, 1999) << "conversions use the current copy";

  // Destroying the current object has to hand the role back to the default, or Current() would
  // refer to freed memory.
  database.reset();
  EXPECT_EQ(&KNL_DateSettings::Current(), def);
  // This text reads only with the year first. Under the destroyed copy's day-first order 1999
  // would be taken as a day, and the month would come back as 0.
  ParseDate("1999/12/31", y, m, d);
  EXPECT_EQ(m, 12);

  // The default going away hands over to the built-in values.
  ShutdownDateFormat();
  EXPECT_EQ(KNL_DateSettings::Current().order, 0);
}

TEST_F(DateSettingsTest, DefaultComesFromTheEnvironmentWithoutChangingTheProcessLocale) {
  // A null locale only queries the setting. The name is copied because a later setlocale call may
  // overwrite the returned string.
  std::string before = std::setlocale(LC_ALL, nullptr);
  const char* saved = std::getenv("LC_ALL");
  // Copied before setenv, which may invalidate the pointer from getenv. After that, saved only
  // tells whether the variable was set at all.
  std::string savedValue = saved ? saved : "";
  // LC_ALL outranks the other locale variables, so the result does not depend on the machine's own
  // setup.
  setenv("LC_ALL", "C", 1);
  InitDateFormat();
  // Restored before the assertions, since a failing ASSERT_NE returns at once and would leave the
  // changed variable to later tests. A variable that was unset is removed again, not set to an
  // empty string.
  if (saved) {
    setenv("LC_ALL", savedValue.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  KNL_DateSettings* def = KNL_DateSettings::GetDefault();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->order, 0);  // the C locale writes %m/%d/%y
  EXPECT_EQ(def->dateSeparator, '/');
  EXPECT_EQ(def->timeSeparator, ':');
  EXPECT_EQ(def->bound, 20);
  EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));

  // A second start keeps the settings it has.
  def->order = 1;
  // The same object must survive with its edits, so pointers to the default stay valid over a
  // repeated start.
  InitDateFormat();
  EXPECT_EQ(KNL_DateSettings::GetDefault(), def);
  EXPECT_EQ(def->order, 1);
}

TEST(DateSettingsFormats, OrderAndSeparatorsOfLocaleFormats) {
  struct Case {
    const char* date;
    const char* time;
    uint8_t order;
    char dateSep, timeSep;
  };
  // The order follows the sequence of the day, month and year fields. Shorthands count as what
  // they stand for, so %D acts like %m/%d/%y and %F like %Y-%m-%d, and the E and O modifiers are
  // skipped. Where the fields touch, a part is absent or the format is null, the built-in order 0,
  // '/' and ':' fill the gap.
  const Case cases[] = {
      {"%m/%d/%y", "%H:%M:%S", 0, '/', ':'},
      {"%d.%m.%Y", "%H.%M.%S", 1, '.', '.'},
      {"%Y-%m-%d", "%T", 2, '-', ':'},
      {"%D", "%r", 0, '/', ':'},
      {"%F", "%R", 2, '-', ':'},
      {"%e/%m/%Y", "%H:%M", 1, '/', ':'},
      {"%d %B %Y", "%Hh%M", 1, ' ', 'h'},
      {"%Ey/%m/%d", "%OH:%OM", 2, '/', ':'},
      {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", "%H\xE6\x99\x82%M", 2, '/',
       ':'},  // no one-byte separator
      {"%A", "", 0, '/', ':'},
      {"", "%H", 0, '/', ':'},
      {nullptr, nullptr, 0, '/', ':'},
      {"%d%m%Y", "%H%M%S", 1, '/', ':'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date ? c.date : "(null)");
    KNL_DateSettings s = KNL_DateSettings::FromFormats(c.date, c.time);
    EXPECT_EQ(s.order, c.order);
    EXPECT_EQ(s.dateSeparator, c.dateSep);
    EXPECT_EQ(s.timeSeparator, c.timeSep);
    // The formats have no say in the century rule: the bound is 20 for both %y and %Y.
    EXPECT_EQ(s.bound, 20);
  }
}

}  // namespace
