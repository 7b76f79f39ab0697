// Date and time conventions: the settings that decide how dates and times
// become text and back, the packed forms of Date, Time and DateTime values,
// and their text conversions.
//
// One default set of settings is made at kernel start; each database keeps
// a copy of its own and makes it current before its date fields convert. The
// conversions use the current settings unless given others.
#pragma once

#include <cstdint>

class KNL_DateSettings {
 public:
  enum Order : uint8_t { kMonthDayYear = 0, kDayMonthYear = 1, kYearMonthDay = 2 };

  uint8_t order = kMonthDayYear;
  char dateSeparator = '/';
  char timeSeparator = ':';
  // Two-digit years above the bound get the first century, those up to the
  // bound the second; a bound of 0 turns the rule off.
  int32_t centuryAboveBound = 1900;
  int32_t centuryUpToBound = 2000;
  uint16_t bound = 20;

  KNL_DateSettings() = default;
  KNL_DateSettings(const KNL_DateSettings& other) = default;
  KNL_DateSettings& operator=(const KNL_DateSettings& other) = default;
  // A current copy that goes away hands the role back to the default, so the
  // current settings never point at a deleted database's copy.
  ~KNL_DateSettings();

  void MakeCurrent();
  bool IsCurrent() const;

  // The current settings: the last made current and still alive, else the
  // default, else the built-in values (order 0, "/", ":", 1900, 2000, 20).
  static const KNL_DateSettings& Current();
  // The process-wide default; null before InitDateFormat.
  static KNL_DateSettings* GetDefault();

  // Settings read from a date format and a time format of the strftime kind
  // ("%d.%m.%Y", "%H:%M:%S"): the order of day, month and year, and the first
  // character after the first field of each as the separator. Parts that
  // cannot be read keep the built-in values. Null formats are skipped.
  static KNL_DateSettings FromFormats(const char* dateFormat, const char* timeFormat);
};

// Makes the default settings from the time locale of the environment
// (LC_ALL, LC_TIME, LANG) without touching the process locale, and makes them
// current. Nothing when they already exist.
void InitDateFormat();
// Deletes the default settings; the built-in values serve after it.
void ShutdownDateFormat();

// ---------------------------------------------------------------- packed values

// Date = year << 9 | month << 5 | day; a negative year keeps its sign in the
// upper bits.
int32_t PackDate(int32_t year, uint32_t month, uint32_t day);
void UnpackDate(int32_t date, int32_t& year, uint16_t& month, uint16_t& day);
// Time = hour << 12 | minute << 6 | second.
uint32_t PackTime(uint32_t hour, uint32_t minute, uint32_t second);
void UnpackTime(uint32_t time, uint16_t& hour, uint16_t& minute, uint16_t& second);

// The largest year magnitude that a packed Date holds.
constexpr int32_t kMaxDateYear = (1 << 22) - 1;

// ---------------------------------------------------------------- text

// Reads a date in the settings' order: three numbers, each pair separated by
// any one character; a leading "-" (or a "-" on the year itself) makes the
// year negative; then the two-digit rule. Month must be 1 to 12 and day a day
// of that month. Text that does not read so gives 0, 0, 0 and false; every
// output is assigned either way.
bool ParseDate(const char* text, int32_t& year, uint16_t& month, uint16_t& day,
               const KNL_DateSettings& settings = KNL_DateSettings::Current());
// Reads hour, any one character, minute and, when present, another character
// and the second (0 when absent). Hour 0 to 23, minute and second 0 to 59;
// anything else gives 0, 0, 0 and false.
bool ParseTime(const char* text, uint16_t& hour, uint16_t& minute, uint16_t& second,
               const KNL_DateSettings& settings = KNL_DateSettings::Current());
// A date, any one character and a time (the time may be left out, it is then
// 0:00:00). Text that does not read gives all zeros and false.
bool ParseDateTime(const char* text, int32_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                   uint16_t& minute, uint16_t& second,
                   const KNL_DateSettings& settings = KNL_DateSettings::Current());

// Writes the date in the settings' order with the date separator: two-digit
// month and day, a year of at least four digits (with its sign when
// negative). At most size - 1 characters and a NUL; returns the length.
uint32_t DateToText(char* out, uint32_t size, int32_t year, uint32_t month, uint32_t day,
                    const KNL_DateSettings& settings = KNL_DateSettings::Current());
// "hh:mm:ss" with the time separator; returns the length.
uint32_t TimeToText(char* out, uint32_t size, uint32_t hour, uint32_t minute, uint32_t second,
                    const KNL_DateSettings& settings = KNL_DateSettings::Current());
// The date, a blank and the time.
uint32_t DateTimeToText(char* out, uint32_t size, int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                        uint32_t minute, uint32_t second,
                        const KNL_DateSettings& settings = KNL_DateSettings::Current());
