/*
 * Converts dates and times between text, separate numbers and packed integers, under settings that
 * fix the field order and the separators. Reading runs through small cursor functions that advance
 * a pointer and report failure; the public parsers copy their results out only after everything
 * has been checked. Writing goes through one bounded formatter. The settings in force are found
 * through two shared pointers, the chosen object first and then the default, so InitDateFormat has
 * to run before the environment's conventions apply.
 */
#include "kernel/base/datetime.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/base/cp1252.h"

namespace {

const KNL_DateSettings kBuiltIn{};
// g_default owns its object; g_current only points at one owned elsewhere, and null means that
// nothing has been chosen.
KNL_DateSettings* g_default = nullptr;
const KNL_DateSettings* g_current = nullptr;

// ---------------------------------------------------------------- reading

// Numbers above this are out of range for every part of a date or time; the
// reader stops growing there so that long digit runs cannot overflow.
constexpr int64_t kNumberCeiling = int64_t{1} << 40;

void SkipSpace(const char*& p) {
  while (cp1252::IsSpace(static_cast<uint8_t>(*p))) ++p;
}

// White space, an optional "+" (or "-" when allowed), then at least one digit.
bool ReadNumber(const char*& p, int64_t& value, bool allowMinus) {
  // On failure `value` is left unassigned, but `p` may already have moved past blanks or a sign; a
  // caller that must keep its place passes a copy.
  SkipSpace(p);
  bool negative = false;
  if (allowMinus && *p == '-') {
    negative = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  if (!cp1252::IsDigit(static_cast<uint8_t>(*p))) return false;
  int64_t v = 0;
  while (cp1252::IsDigit(static_cast<uint8_t>(*p))) {
    // The test comes before the multiplication, so v stays below about 1.1e13. Further digits are
    // still consumed, and the oversized value fails the caller's range check.
    if (v < kNumberCeiling) v = v * 10 + (*p - '0');
    ++p;
  }
  value = negative ? -v : v;
  return true;
}

// Any one character separates two numbers; the end of the text does not.
bool ReadSeparator(const char*& p) {
  if (*p == '\0') return false;
  ++p;
  return true;
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must already be 1 to 12, since it indexes the array. By the leap rule February has 29
// days in 2000 and 28 in 1900.
int64_t DaysInMonth(int64_t year, int64_t month) {
  static const int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

struct DateParts {
  int64_t year = 0, month = 0, day = 0;
};

// Reads the three numbers of a date in the settings' order and checks them;
// `p` is left after the year.
bool ReadDate(const char*& p, DateParts& d, const KNL_DateSettings& s) {
  // A minus at the very start belongs to the year wherever the year stands: "-3/4/50" in
  // month-day-year order is the year -50. Once it is taken, a second sign on the year is refused.
  SkipSpace(p);
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int64_t first = 0, second = 0, third = 0;
  bool yearFirst = s.order == KNL_DateSettings::kYearMonthDay;
  // The year may carry its own sign (a negative year written by DateToText),
  // unless the text already began with one.
  if (!ReadNumber(p, first, yearFirst && !negative) || !ReadSeparator(p) || !ReadNumber(p, second, false) ||
      !ReadSeparator(p) || !ReadNumber(p, third, !yearFirst && !negative)) {
    return false;
  }
  switch (s.order) {
    case KNL_DateSettings::kDayMonthYear:
      d = {third, second, first};
      break;
    case KNL_DateSettings::kYearMonthDay:
      d = {first, second, third};
      break;
    default:
      d = {third, first, second};
      break;
  }
  if (negative) d.year = -d.year;
  // With the built-in bound of 20, 20 becomes 2020 and 21 becomes 1921. The value counts, not the
  // number of digits, so "0005" becomes 2005 as well; negative years are left alone.
  if (s.bound != 0 && d.year >= 0 && d.year <= 99) {
    d.year += d.year <= s.bound ? s.centuryUpToBound : s.centuryAboveBound;
  }
  // This check makes the later narrowing to int32_t lossless and also catches numbers that stopped
  // growing at the ceiling.
  if (d.year > kMaxDateYear || d.year < -kMaxDateYear) return false;
  // Must precede DaysInMonth, which would otherwise index outside its array.
  if (d.month < 1 || d.month > 12) return false;
  return d.day >= 1 && d.day <= DaysInMonth(d.year, d.month);
}

struct TimeParts {
  int64_t hour = 0, minute = 0, second = 0;
};

bool ReadTime(const char*& p, TimeParts& t) {
  if (!ReadNumber(p, t.hour, false) || !ReadSeparator(p) || !ReadNumber(p, t.minute, false)) return false;
  t.second = 0;
  if (*p != '\0') {
    // Seconds are tried on a copy of the cursor. In "12:30 pm" no number follows the blank, so `p`
    // stays behind the minutes, the second stays 0 and the time is still accepted.
    const char* q = p + 1;
    if (ReadNumber(q, t.second, false)) p = q;
  }
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// ---------------------------------------------------------------- writing

uint32_t Written(int n, uint32_t size) {
  // snprintf returns the length it wanted to write, not what fitted: a result of 10 in a buffer of
  // 8 is reported as 7.
  if (size == 0 || n < 0) return 0;
  return static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

// snprintf into a buffer that may be of size 0.
template <class... Args>
uint32_t Format(char* out, uint32_t size, const char* format, Args... args) {
  // With size 0 nothing is written, not even a NUL, so `out` is not touched.
  if (size == 0) return 0;
  return Written(std::snprintf(out, size, format, args...), size);
}

uint32_t WriteDate(char* out, uint32_t size, int32_t year, uint32_t month, uint32_t day,
                   const KNL_DateSettings& s) {
  char sep = s.dateSeparator;
  // The default branch takes month first for every other order value, just as ReadDate does, so
  // both directions agree. The precision pads the digits without counting the sign: -5 is written
  // as "-0005".
  switch (s.order) {
    case KNL_DateSettings::kDayMonthYear:
      return Format(out, size, "%.2u%c%.2u%c%.4d", day, sep, month, sep, static_cast<int>(year));
    case KNL_DateSettings::kYearMonthDay:
      return Format(out, size, "%.4d%c%.2u%c%.2u", static_cast<int>(year), sep, month, sep, day);
    default:
      return Format(out, size, "%.2u%c%.2u%c%.4d", month, sep, day, sep, static_cast<int>(year));
  }
}

// ---------------------------------------------------------------- locale formats

enum class DatePart { kNone, kDay, kMonth, kYear, kOther };

// Conversions that are no part of a date, such as a weekday name, still count as fields and take
// up a position.
DatePart PartOf(char conversion) {
  switch (conversion) {
    case 'd':
    case 'e':
      return DatePart::kDay;
    case 'm':
    case 'b':
    case 'B':
    case 'h':
      return DatePart::kMonth;
    case 'y':
    case 'Y':
    case 'C':
    case 'G':
    case 'g':
      return DatePart::kYear;
    default:
      return DatePart::kOther;
  }
}

// The composite conversions that stand for a whole date or time.
const char* Expansion(char conversion) {
  switch (conversion) {
    case 'D':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'T':
      return "%H:%M:%S";
    case 'R':
      return "%H:%M";
    case 'r':
      return "%I:%M:%S %p";
    default:
      return nullptr;
  }
}

// Walks a format: the kinds of its first fields and the literal character
// that follows the first field.
struct FormatScan {
  // For "%d.%m.%Y" the parts become day, month, year and the separator '.'. Only a literal
  // directly behind the first field counts; in "%d%m.%Y" the separator stays NUL.
  DatePart parts[3] = {DatePart::kNone, DatePart::kNone, DatePart::kNone};
  int count = 0;
  char separator = '\0';
  bool afterFirst = false;

  void Field(DatePart part) {
    // `count` goes on past 3 while only the first three kinds are stored, so readers of `parts`
    // must bound their index by both.
    if (count < 3) parts[count] = part;
    ++count;
    afterFirst = count == 1;
  }
  void Literal(char c) {
    if (afterFirst && separator == '\0') separator = c;
    afterFirst = false;
  }
  void Scan(const char* format, int depth = 0) {
    for (const char* p = format; *p; ++p) {
      if (*p != '%') {
        Literal(*p);
        continue;
      }
      // The test for NUL in the next loop is needed because strchr also finds the terminator of
      // its own string.
      ++p;
      while (*p && std::strchr("EO_-0^#", *p)) ++p;  // flags and modifiers
      // A format ending inside a conversion stops here; otherwise the loop's increment would step
      // over the terminator.
      if (!*p) break;
      if (*p == '%') {
        Literal('%');
      } else if (const char* expanded = Expansion(*p); expanded && depth == 0) {
        Scan(expanded, 1);
      } else {
        Field(PartOf(*p));
      }
    }
  }
};

// A digit would run into the numbers when the text is read back. NUL, meaning that no separator
// was found, is refused too, so the built-in one stays.
bool UsableSeparator(char c) {
  auto b = static_cast<uint8_t>(c);
  return b >= 0x20 && b < 0x7F && !cp1252::IsDigit(b) && c != '%';
}

}  // namespace

// ---------------------------------------------------------------- KNL_DateSettings

KNL_DateSettings::~KNL_DateSettings() {
  // The role is tied to the address: destroying a mere copy of the current settings changes
  // nothing.
  if (g_current == this) g_current = nullptr;
}

void KNL_DateSettings::MakeCurrent() { g_current = this; }

// Also true for the default object when nothing has been chosen.
bool KNL_DateSettings::IsCurrent() const { return &Current() == this; }

const KNL_DateSettings& KNL_DateSettings::Current() {
  if (g_current) return *g_current;
  if (g_default) return *g_default;
  return kBuiltIn;
}

KNL_DateSettings* KNL_DateSettings::GetDefault() { return g_default; }

KNL_DateSettings KNL_DateSettings::FromFormats(const char* dateFormat, const char* timeFormat) {
  KNL_DateSettings s;
  if (dateFormat) {
    FormatScan scan;
    scan.Scan(dateFormat);
    int day = -1, month = -1, year = -1;
    for (int i = 0; i < 3 && i < scan.count; ++i) {
      if (scan.parts[i] == DatePart::kDay && day < 0) day = i;
      if (scan.parts[i] == DatePart::kMonth && month < 0) month = i;
      if (scan.parts[i] == DatePart::kYear && year < 0) year = i;
    }
    // All three parts must be among the first three fields. "%a %d.%m.%Y" has its year in fourth
    // place, so order and separator both keep their built-in values.
    if (day >= 0 && month >= 0 && year >= 0) {
      if (year < day && year < month) {
        s.order = kYearMonthDay;
      } else {
        s.order = day < month ? kDayMonthYear : kMonthDayYear;
      }
      if (UsableSeparator(scan.separator)) s.dateSeparator = scan.separator;
    }
  }
  if (timeFormat) {
    FormatScan scan;
    scan.Scan(timeFormat);
    // With a single field, the literal behind it separates nothing.
    if (scan.count >= 2 && UsableSeparator(scan.separator)) s.timeSeparator = scan.separator;
  }
  return s;
}

void InitDateFormat() {
  if (g_default) return;
  KNL_DateSettings made;
  // "" takes the time locale named by the environment; the process locale
  // stays as the host set it.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc != static_cast<locale_t>(nullptr)) {
    // The format strings belong to the locale object, so they are read before it is freed; the
    // settings keep only single characters from them. If no locale could be made, the built-in
    // values remain.
    made = KNL_DateSettings::FromFormats(nl_langinfo_l(D_FMT, loc), nl_langinfo_l(T_FMT, loc));
    freelocale(loc);
  }
  g_default = new KNL_DateSettings(made);
  g_default->MakeCurrent();
}

void ShutdownDateFormat() {
  // If another object is current at this point it stays current, since the destructor clears the
  // pointer only for itself.
  delete g_default;  // its destructor hands the current role back
  g_default = nullptr;
}

// ---------------------------------------------------------------- packed values

int32_t PackDate(int32_t year, uint32_t month, uint32_t day) {
  // The shift is done unsigned so that a negative year is well defined, and the masks keep month
  // and day out of their neighbours' bits. 2024-05-17 gives 1036288 + 160 + 17 = 1036465. Packed
  // dates compare in calendar order.
  return static_cast<int32_t>(static_cast<uint32_t>(year) << 9 | (month & 15u) << 5 | (day & 31u));
}

void UnpackDate(int32_t date, int32_t& year, uint16_t& month, uint16_t& day) {
  // The right shift carries the sign down: year -1, month 1, day 1 is packed as -479 and comes
  // back as -1, 1, 1.
  year = date >> 9;
  month = static_cast<uint16_t>((date >> 5) & 15);
  day = static_cast<uint16_t>(date & 31);
}

uint32_t PackTime(uint32_t hour, uint32_t minute, uint32_t second) {
  // The hour is not masked. 12:30:15 gives 49152 + 1920 + 15 = 51087.
  return hour << 12 | (minute & 63u) << 6 | (second & 63u);
}

void UnpackTime(uint32_t time, uint16_t& hour, uint16_t& minute, uint16_t& second) {
  hour = static_cast<uint16_t>(time >> 12);
  minute = static_cast<uint16_t>((time >> 6) & 63);
  second = static_cast<uint16_t>(time & 63);
}

// ---------------------------------------------------------------- text

bool ParseDate(const char* text, int32_t& year, uint16_t& month, uint16_t& day, const KNL_DateSettings& s) {
  year = 0;
  month = day = 0;
  DateParts d;
  const char* p = text;
  // Whatever follows the third number is not looked at.
  if (!p || !ReadDate(p, d, s)) return false;
  year = static_cast<int32_t>(d.year);
  month = static_cast<uint16_t>(d.month);
  day = static_cast<uint16_t>(d.day);
  return true;
}

bool ParseTime(const char* text, uint16_t& hour, uint16_t& minute, uint16_t& second,
               const KNL_DateSettings&) {
  // The settings play no part, because any character is accepted as separator.
  hour = minute = second = 0;
  TimeParts t;
  const char* p = text;
  if (!p || !ReadTime(p, t)) return false;
  hour = static_cast<uint16_t>(t.hour);
  minute = static_cast<uint16_t>(t.minute);
  second = static_cast<uint16_t>(t.second);
  return true;
}

bool ParseDateTime(const char* text, int32_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                   uint16_t& minute, uint16_t& second, const KNL_DateSettings& s) {
  year = 0;
  month = day = hour = minute = second = 0;
  const char* p = text;
  DateParts d;
  if (!p || !ReadDate(p, d, s)) return false;
  TimeParts t;
  // Looks ahead on a copy: trailing blanks alone mean that there is no time, while `p` must stay
  // on the separating character for the step below.
  const char* rest = p;
  SkipSpace(rest);
  if (*rest != '\0') {
    ++p;  // the one character between date and time
    if (!ReadTime(p, t)) return false;
  }
  year = static_cast<int32_t>(d.year);
  month = static_cast<uint16_t>(d.month);
  day = static_cast<uint16_t>(d.day);
  hour = static_cast<uint16_t>(t.hour);
  minute = static_cast<uint16_t>(t.minute);
  second = static_cast<uint16_t>(t.second);
  return true;
}

uint32_t DateToText(char* out, uint32_t size, int32_t year, uint32_t month, uint32_t day,
                    const KNL_DateSettings& s) {
  return WriteDate(out, size, year, month, day, s);
}

uint32_t TimeToText(char* out, uint32_t size, uint32_t hour, uint32_t minute, uint32_t second,
                    const KNL_DateSettings& s) {
  char sep = s.timeSeparator;
  return Format(out, size, "%.2u%c%.2u%c%.2u", hour, sep, minute, sep, second);
}

uint32_t DateTimeToText(char* out, uint32_t size, int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                        uint32_t minute, uint32_t second, const KNL_DateSettings& s) {
  uint32_t n = WriteDate(out, size, year, month, day, s);
  // Room is needed for the blank and a NUL. A ten-character date in a buffer of 11 is returned
  // alone; with 12 the blank is added and an empty time follows.
  if (n + 1 >= size) return n;
  out[n++] = ' ';
  // The blank replaced the date's NUL; at least one byte is left here, so the call always
  // terminates the text again.
  return n + TimeToText(out + n, size - n, hour, minute, second, s);
}
