// Formula functions over numbers, dates and times.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel/base/datetime.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/base/valuetext.h"
#include "kernel/fields/field.h"
#include "objects/formula.h"

namespace {

using Args = KNL_Array<ENT_Item*>;

// ---------------------------------------------------------------- numbers

// A real function of one argument, NULL outside its domain.
class ENT_Item_Func_Math : public ENT_Item_Func_Double {
 public:
  // A null domain means that every argument is passed to the function.
  ENT_Item_Func_Math(Args& args, double (*f)(double), bool (*domain)(double))
      : ENT_Item_Func_Double(args), f_(f), domain_(domain) {}
  double GetDouble(uint32_t recID) override {
    const double x = args_[0]->GetDouble(recID);
    // The argument is evaluated first and asked for NULL second, because its flag describes its
    // latest evaluation. The other functions here keep the same order.
    if ((null_ = args_[0]->IsNull())) return 0;
    if (domain_ && !domain_(x)) {
      null_ = true;
      return 0;
    }
    return f_(x);
  }

 private:
  double (*f_)(double);
  bool (*domain_)(double);
};

// ABS and SQUARE: each form from the argument's same form.
class ENT_Item_Func_Abs : public ENT_Item_Func_Double {
 public:
  // The integer forms don't go through the real as in the base class, so large 64-bit arguments
  // keep all their digits.
  ENT_Item_Func_Abs(Args& args, bool square) : ENT_Item_Func_Double(args), square_(square) {}
  int32_t GetLong(uint32_t recID) override {
    const int32_t v = args_[0]->GetLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    // Unsigned arithmetic wraps where signed overflow would be undefined. The square of 65536 is 0
    // in this form, while GetDouble gives 4294967296.
    const uint32_t u = static_cast<uint32_t>(v);
    if (square_) return static_cast<int32_t>(u * u);
    return v < 0 ? static_cast<int32_t>(0u - u) : v;  // the most negative value stays itself
  }
  int64_t GetLLong(uint32_t recID) override {
    const int64_t v = args_[0]->GetLLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    const uint64_t u = static_cast<uint64_t>(v);
    if (square_) return static_cast<int64_t>(u * u);
    return v < 0 ? static_cast<int64_t>(0u - u) : v;
  }
  double GetDouble(uint32_t recID) override {
    const double v = args_[0]->GetDouble(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    return square_ ? v * v : std::fabs(v);
  }

 private:
  bool square_;
};

class ENT_Item_Func_Sign : public ENT_Item_Func_Int {
 public:
  using ENT_Item_Func_Int::ENT_Item_Func_Int;
  int32_t GetLong(uint32_t recID) override {
    const int32_t v = args_[0]->GetLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    return v < 0 ? -1 : 1;
  }
  // Overrides the widened GetLong, which would judge only 32 bits: an integer field holding
  // 3000000000 reads as -1294967296 there and would give -1 instead of 1.
  int64_t GetLLong(uint32_t recID) override {
    const int64_t v = args_[0]->GetLLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    return v < 0 ? -1 : 1;
  }
};

class ENT_Item_Func_Pow : public ENT_Item_Func_Double {
 public:
  using ENT_Item_Func_Double::ENT_Item_Func_Double;
  double GetDouble(uint32_t recID) override {
    const double x = args_[0]->GetDouble(recID);
    // The assignment takes the whole condition, so a base of 0 gives NULL as well, and the
    // exponent is then not evaluated.
    if ((null_ = args_[0]->IsNull() || x == 0)) return 0;
    const double y = args_[1]->GetDouble(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    return std::pow(x, y);
  }
};

class ENT_Item_Func_Round : public ENT_Item_Func_Double {
 public:
  ENT_Item_Func_Round(Args& args, bool truncate) : ENT_Item_Func_Double(args), truncate_(truncate) {}
  double GetDouble(uint32_t recID) override {
    const double x = args_[0]->GetDouble(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    int32_t d = 0;
    // Without a second argument the value is rounded to a whole number.
    if (count_ > 1) {
      d = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(args_[1]->GetLLong(recID))));
      if ((null_ = args_[1]->IsNull())) return 0;
    }
    // Negating as unsigned also covers the most negative count, whose magnitude 2147483648 does
    // not fit a signed 32-bit integer.
    const uint32_t magnitude = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    // The power table is indexed from 0 to 31; larger magnitudes are calculated.
    const double p = magnitude <= 31 ? KNL_PowersOfTen[magnitude] : std::pow(10.0, static_cast<double>(magnitude));
    // Adding the half before the floor sends halves upwards: 2.5 gives 3 and -2.5 gives -2.
    const double half = truncate_ ? 0.0 : 0.5;
    if (d >= 0) return std::floor(x * p + half) / p;
    // A negative count rounds to the left of the decimal point: 1234 with -2 has p = 100,
    // floor(12.34 + 0.5) = 12, and the result is 1200.
    return p * std::floor(x / p + half);
  }

 private:
  bool truncate_;
};

// Comparisons with NaN are false, so this test and the next turn a NaN argument into NULL.
bool Positive(double x) { return x > 0; }
bool NotNegative(double x) { return x >= 0; }
double Radians(double x) { return x * (1.0 / 180.0) * 3.141592653589793; }
double ATan(double x) { return std::atan2(x, 1.0); }
// These wrappers have one signature each and can be named as template arguments of MakeMath, where
// the standard names are overloaded.
double Sqrt(double x) { return std::sqrt(x); }
double Exp(double x) { return std::exp(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Ceil(double x) { return std::ceil(x); }
double Floor(double x) { return std::floor(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double ASin(double x) { return std::asin(x); }
double ACos(double x) { return std::acos(x); }
double Sinh(double x) { return std::sinh(x); }
double Cosh(double x) { return std::cosh(x); }
double Tanh(double x) { return std::tanh(x); }

// Each pair of function and domain gives its own plain function, since a table entry holds just a
// pointer and no further data.
template <double (*F)(double), bool (*D)(double) = nullptr>
ENT_Item* MakeMath(Args& args) {
  return new ENT_Item_Func_Math(args, F, D);
}

// ---------------------------------------------------------------- dates

// The day number of a date.
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
  // Short years get a century: 0 to 69 become 2000 to 2069, and 70 to 199 become 1970 to 2099.
  if (y < 200) y += y >= 70 ? 1900 : 2000;
  // Every month first counts as 31 days, and the excess is taken off afterwards. For 2024-03-01:
  // 738760 + 62 + 1 = 738823, less 3 for February is 738820, plus 506 and less 15 is 739311.
  int64_t n = 365 * y + 31 * (m - 1) + d;
  // In January and February this year's leap day is still to come, so leap days are counted up to
  // the previous year.
  if (m == 1 || m == 2) --y;
  else n -= (4 * m + 23) / 10;
  // Adds a leap day for every fourth year and takes back those of the century years not divisible
  // by 400: the last term grows from 14 to 15 at 1900 and stays 15 at 2000.
  return n + y / 4 - ((y / 100 + 1) * 3) / 4;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The date of a day number; 0, 0, 0 outside 366 to 3652499.
void DateOfDay(int64_t n, int32_t& year, uint32_t& month, uint32_t& day) {
  year = 0;
  month = day = 0;
  if (n < 366 || n > 3652499) return;
  // A first guess at 365.25 days a year; the loops below correct it in either direction.
  int64_t y = n * 100 / 36525;
  // Walk to the year whose first day is at or before n.
  while (y > 1 && DayNumber(y, 1, 1) > n) --y;
  while (DayNumber(y + 1, 1, 1) <= n) ++y;
  // Day 739311 lies in 2024, whose first day is 739251, so the rest is 60. January leaves 29, the
  // leap February leaves 0, and the result is March 1.
  int64_t rest = n - DayNumber(y, 1, 1);
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint32_t m = 0;
  for (; m < 12; ++m) {
    const int len = kDays[m] + (m == 1 && IsLeap(y) ? 1 : 0);
    if (rest < len) break;
    rest -= len;
  }
  year = static_cast<int32_t>(y);
  month = m + 1;
  day = static_cast<uint32_t>(rest + 1);
}

struct DateParts {
  int32_t year = 0;
  uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

enum DateMode : uint8_t { kFromText = 0, kFromDate = 1, kFromTime = 2, kFromDateTime = 3 };

// Date and time functions with an integer result.
class ENT_Item_Func_DateTime : public ENT_Item_Func {
 public:
  ENT_Item_Func_DateTime(Args& args, bool wantsTime) : ENT_Item_Func(args), wantsTime_(wantsTime) {
    lengthKind_ = ENT_LENGTH_FIXED;
    length_ = 32;
    // Only a direct field node of a date or time type is read in its packed form. Any other
    // argument, such as a nested call or a text field, goes through its text.
    if (count_ && args_[0]->GetKind() == ENT_ITEM_FIELD) {
      source_ = ENT_FieldOfItem(args_[0]);
      switch (source_ ? source_->GetType() : 0) {
        case KNL_TYPE_DATE: mode_ = kFromDate; break;
        case KNL_TYPE_TIME: mode_ = kFromTime; break;
        case KNL_TYPE_DATETIME: mode_ = kFromDateTime; break;
        default: source_ = nullptr; break;
      }
    }
  }
  int64_t GetLLong(uint32_t recID) override { return GetLong(recID); }
  double GetDouble(uint32_t recID) override { return GetLong(recID); }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    const int32_t v = GetLong(recID);
    if (null_) return ENT_CopyText("", 0, buffer, size);
    return ENT_WriteLLong(v, buffer, size);
  }
  int32_t GetLong(uint32_t recID) override {
    DateParts p;
    if (!Read(recID, p)) {
      null_ = true;
      return 0;
    }
    // The flag is cleared before Compute, not after it, so that a subclass can still set NULL
    // there.
    null_ = false;
    return Compute(recID, p);
  }

 protected:
  virtual int32_t Compute(uint32_t recID, const DateParts& p) = 0;

 private:
  bool Read(uint32_t recID, DateParts& p) {
    if (mode_ == kFromText) {
      // At most 23 characters of the text take part, and the last byte is closed by hand before
      // parsing.
      char text[24];
      args_[0]->GetText(recID, text, sizeof text);
      text[sizeof text - 1] = '\0';
      if (args_[0]->IsNull()) return false;
      if (wantsTime_) ParseTime(text, p.hour, p.minute, p.second);
      else ParseDate(text, p.year, p.month, p.day);
      return true;
    }
    // A date field has no time of day and a time field has no date, so HOUR of a date field and
    // YEAR of a time field are NULL, without the record being read.
    if (wantsTime_ ? mode_ == kFromDate : mode_ == kFromTime) return false;
    if (!ENT_BringFieldRecord(args_[0], recID)) return false;
    const uint8_t* value = source_->GetValuePointer();
    if (!value) return false;
    // A part that the field doesn't store stays 0 and is unpacked as 0.
    uint32_t date = 0, time = 0;
    if (mode_ == kFromDate) std::memcpy(&date, value, 4);
    else if (mode_ == kFromTime) std::memcpy(&time, value, 4);
    else {
      uint64_t both;
      std::memcpy(&both, value, 8);
      // A date-time value holds the time in its low 32 bits and the packed date in its high 32
      // bits.
      time = static_cast<uint32_t>(both);
      date = static_cast<uint32_t>(both >> 32);
    }
    UnpackDate(static_cast<int32_t>(date), p.year, p.month, p.day);
    UnpackTime(time, p.hour, p.minute, p.second);
    return true;
  }

  bool wantsTime_;
  uint8_t mode_ = kFromText;
  KNL_BaseField* source_ = nullptr;
};

using DateFn = int32_t (*)(const DateParts&);

// The function sees just the parts, so it can't report NULL; functions that need more arguments
// derive their own class, as the week does.
class ENT_Item_Func_DatePart : public ENT_Item_Func_DateTime {
 public:
  ENT_Item_Func_DatePart(Args& args, bool wantsTime, DateFn f) : ENT_Item_Func_DateTime(args, wantsTime), f_(f) {}

 protected:
  int32_t Compute(uint32_t, const DateParts& p) override { return f_(p); }

 private:
  DateFn f_;
};

// Keeps the low 32 bits, so 4294967297 gives 1.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int64_t Days(const DateParts& p) { return DayNumber(p.year, p.month, p.day); }
int32_t Year(const DateParts& p) { return p.year; }
int32_t Month(const DateParts& p) { return p.month; }
int32_t DayOfMonth(const DateParts& p) { return p.day; }
// Whole division groups the months by three: 3 gives 5 / 3 = 1 and 4 gives 6 / 3 = 2. Month 0
// gives 0.
int32_t Quarter(const DateParts& p) { return (p.month + 2) / 3; }
// January 1 is day 1: 2024-03-01 gives 739311 - 739251 + 1 = 61.
int32_t DayOfYear(const DateParts& p) {
  return static_cast<uint16_t>(Low32(Days(p) - DayNumber(p.year, 1, 1) + 1));
}
// Monday is 0 and Sunday 6: for 2024-03-01, (739311 + 5) % 7 = 4, a Friday. The added 7 keeps the
// remainder from going negative. DAYOFWEEK counts from Sunday as 1 and gives 6 for the same day.
int32_t WeekDay(const DateParts& p) { return Low32(((Days(p) + 5) % 7 + 7) % 7); }
int32_t DayOfWeek(const DateParts& p) { return Low32(((Days(p) + 6) % 7 + 7) % 7 + 1); }
int32_t ToDays(const DateParts& p) { return Low32(Days(p)); }
int32_t Hour(const DateParts& p) { return p.hour; }
int32_t Minute(const DateParts& p) { return p.minute; }
int32_t Second(const DateParts& p) { return p.second; }
int32_t TimeToSec(const DateParts& p) { return p.hour * 3600 + p.minute * 60 + p.second; }

class ENT_Item_Func_Week : public ENT_Item_Func_DateTime {
 public:
  explicit ENT_Item_Func_Week(Args& args) : ENT_Item_Func_DateTime(args, false) {}

 protected:
  int32_t Compute(uint32_t recID, const DateParts& p) override {
    // Weeks begin on Sunday when the mode is missing or 0, and on Monday for any other mode.
    int32_t sunday = 1;
    if (count_ > 1) {
      const int32_t mode = args_[1]->GetLong(recID);
      if ((null_ = args_[1]->IsNull())) return 0;
      sunday = mode == 0 ? 1 : 0;
    }
    const int64_t f = DayNumber(p.year, 1, 1);
    // The position of January 1 in its week, 0 being the week's first day.
    const int64_t w = ((f + 5 + sunday) % 7 + 7) % 7;
    // When January 1 falls at position 4 or later, the days before the next week start belong to
    // week 0. In 2021 it was a Friday, position 5 with Sunday weeks, so January 1 and 2 give 0 and
    // January 3 starts week 1.
    if (p.month == 1 && w >= 4 && p.day <= 7 - w) return 0;
    // Otherwise week 1 starts at or before January 1. For 2024-03-01 with Sunday weeks, first is
    // 739250 and 61 / 7 + 1 = 9. Late December counts on up to 53 and does not turn into week 1.
    const int64_t first = w < 4 ? f - w : f + 7 - w;
    return Low32((Days(p) - first) / 7 + 1);
  }
};

// FROM_DAYS and SEC_TO_TIME: texts of a number.
class ENT_Item_Func_NumberText : public ENT_Item_Func_String {
 public:
  ENT_Item_Func_NumberText(Args& args, bool date) : ENT_Item_Func_String(args), date_(date) {
    lengthKind_ = ENT_LENGTH_FIXED;
    // A date of at most seven year digits, or a time of up to 21 digits of hours.
    length_ = date ? 20 : 28;
  }

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t) override {
    const int64_t n = args_[0]->GetLLong(recID);
    if (args_[0]->IsNull()) return false;
    char text[64];
    if (date_) {
      int32_t y;
      uint32_t m, d;
      DateOfDay(Low32(n), y, m, d);
      DateToText(text, sizeof text, y, m, d);
    } else {
      // The sign is written apart, and the unsigned negation covers the smallest 64-bit value too.
      // -3661 becomes 3661 and is written as "-01:01:01".
      const uint64_t a = n < 0 ? 0u - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      std::snprintf(text, sizeof text, "%s%02" PRIu64 ":%02u:%02u", n < 0 ? "-" : "", a / 3600,
                    static_cast<unsigned>((a % 3600) / 60), static_cast<unsigned>(a % 60));
    }
    out = text;
    return true;
  }
  // The default bound and kind come from the first argument, whose length says nothing about the
  // text made here.
  uint64_t LengthBound(uint32_t) override { return length_; }
  int32_t LengthKindOf() override { return ENT_LENGTH_FIXED; }

 private:
  bool date_;
};

// ---------------------------------------------------------------- periods

int64_t MonthsOf(int64_t period) {
  // A period is the year times 100 plus the month, and becomes a count of months with January as
  // 0: 202403 gives 2024 * 12 + 3 - 1 = 24290. Two-digit years get a century, so 7002 is February
  // 1970. 0 stays 0.
  if (period == 0) return 0;
  int64_t y = period / 100;
  const int64_t mm = period % 100;
  if (y < 70) y += 2000;
  else if (y < 100) y += 1900;
  return y * 12 + mm - 1;
}

// Undoes MonthsOf: 24290 / 12 = 2024 with 2 left over, which gives 202403. Small results pass
// through the same century rule.
int64_t PeriodOf(int64_t months) {
  if (months == 0) return 0;
  int64_t y = months / 12;
  if (y < 70) y += 2000;
  else if (y < 100) y += 1900;
  return y * 100 + months % 12 + 1;
}

class ENT_Item_Func_Period : public ENT_Item_Func_Int {
 public:
  ENT_Item_Func_Period(Args& args, bool add) : ENT_Item_Func_Int(args), add_(add) {}
  int32_t GetLong(uint32_t recID) override {
    const int32_t p = args_[0]->GetLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    // A period of 0 gives 0, not NULL, and the second argument is then not evaluated.
    if (p == 0) return 0;
    const int32_t n = args_[1]->GetLong(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    // The sum is taken in 64 bits. 202312 plus 3 is 24287 + 3 = 24290, hence 202403; the
    // difference of 202403 and 202312 is 3.
    if (add_) return Low32(PeriodOf(n + MonthsOf(p)));
    return Low32(MonthsOf(p) - MonthsOf(n));
  }

 private:
  bool add_;
};

// The extra template values become constructor arguments, so one class can serve two table
// entries, such as ABS and SQUARE.
template <typename T, auto... Extra>
ENT_Item* Make(Args& args) {
  return new T(args, Extra...);
}

template <DateFn F, bool kTime = false>
ENT_Item* MakeDate(Args& args) {
  return new ENT_Item_Func_DatePart(args, kTime, F);
}

}  // namespace

// The counts protect the classes: POW and the period functions read a second argument unchecked
// and so demand exactly two, while ROUND, TRUNCATE and WEEK allow one and test the count
// themselves. The last row ends the table and must stay last.
const ENT_FunctionEntry kNumberFunctions[] = {
    {"ABS", -1, 1, Make<ENT_Item_Func_Abs, false>},
    {"SIGN", -1, 1, Make<ENT_Item_Func_Sign>},
    {"SQUARE", -1, 1, Make<ENT_Item_Func_Abs, true>},
    {"SQRT", -1, 1, MakeMath<Sqrt, NotNegative>},
    {"POW", 2, 2, Make<ENT_Item_Func_Pow>},
    {"EXP", -1, 1, MakeMath<Exp>},
    {"LOG", -1, 1, MakeMath<Ln, Positive>},
    {"LOG10", -1, 1, MakeMath<Log10, Positive>},
    {"CEILING", -1, 1, MakeMath<Ceil>},
    {"FLOOR", -1, 1, MakeMath<Floor>},
    {"ROUND", 1, 2, Make<ENT_Item_Func_Round, false>},
    {"TRUNCATE", 1, 2, Make<ENT_Item_Func_Round, true>},
    {"RADIANS", -1, 1, MakeMath<Radians>},
    {"SIN", -1, 1, MakeMath<Sin>},
    {"COS", -1, 1, MakeMath<Cos>},
    {"TAN", -1, 1, MakeMath<Tan>},
    {"ASIN", -1, 1, MakeMath<ASin>},
    {"ACOS", -1, 1, MakeMath<ACos>},
    {"ATAN", -1, 1, MakeMath<ATan>},
    {"SINH", -1, 1, MakeMath<Sinh>},
    {"COSH", -1, 1, MakeMath<Cosh>},
    {"TANH", -1, 1, MakeMath<Tanh>},
    {"YEAR", -1, 1, MakeDate<Year>},
    {"MONTH", -1, 1, MakeDate<Month>},
    {"DAYOFMONTH", -1, 1, MakeDate<DayOfMonth>},
    {"DAYOFYEAR", -1, 1, MakeDate<DayOfYear>},
    {"WEEKDAY", -1, 1, MakeDate<WeekDay>},
    {"DAYOFWEEK", -1, 1, MakeDate<DayOfWeek>},
    {"QUARTER", -1, 1, MakeDate<Quarter>},
    {"WEEK", 1, 2, Make<ENT_Item_Func_Week>},
    {"TO_DAYS", -1, 1, MakeDate<ToDays>},
    {"FROM_DAYS", -1, 1, Make<ENT_Item_Func_NumberText, true>},
    {"HOUR", -1, 1, MakeDate<Hour, true>},
    {"MINUTE", -1, 1, MakeDate<Minute, true>},
    {"SECOND", -1, 1, MakeDate<Second, true>},
    {"TIME_TO_SEC", -1, 1, MakeDate<TimeToSec, true>},
    {"SEC_TO_TIME", -1, 1, Make<ENT_Item_Func_NumberText, false>},
    {"PERIOD_ADD", 2, 2, Make<ENT_Item_Func_Period, true>},
    {"PERIOD_DIFF", 2, 2, Make<ENT_Item_Func_Period, false>},
    {nullptr, 0, 0, nullptr},
};
