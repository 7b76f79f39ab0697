/*
 * Tests the conversion of typed values to text and back, the type names, the table of powers of
 * ten and the hexadecimal dump and parser. Read and Text wrap the two converters with pre-filled
 * buffers, so that the reported length can be checked against what was really written.
 * ExpectRoundTrip joins both directions for reals and also limits how long the text may be. Random
 * tests use fixed seeds, so a failure can be repeated. Dates and times depend on settings that
 * must be made current before anything is converted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel/base/datetime.h"
#include "kernel/base/hex.h"
#include "kernel/base/valuetext.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The value bytes that TextToValue writes, from a buffer pre-filled with 0xAA.
Bytes Read(uint8_t type, const char* text, uint32_t maxLength = 16) {
  uint8_t buffer[64];
  std::memset(buffer, 0xAA, sizeof buffer);
  // Only the returned count decides how many bytes are compared, so a byte that is counted but not
  // written shows up as 0xAA. maxLength must not exceed the 64 bytes of the buffer.
  uint32_t n = TextToValue(buffer, type, maxLength, text);
  return Bytes(buffer, buffer + n);
}

// Gives the value's bytes in the machine's own order, the form in which the converters read and
// write the wider types.
template <class T>
Bytes BytesOf(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Converts one value and checks that the returned pointer is at the terminator. The fill of 'x'
// makes sure that a zero found there was written by the call and was not left in the buffer by
// chance.
template <class T>
std::string Text(uint8_t type, T v, uint32_t maxLength = 64) {
  char out[128];
  std::memset(out, 'x', sizeof out);
  char* end = ValueToText(&v, type, out, maxLength);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(static_cast<size_t>(end - out), std::strlen(out));
  return out;
}

// The expected bytes also fix the width: comparing the vectors fails if the type writes more or
// fewer bytes than listed.
struct IntegerCase {
  uint8_t type;
  const char* text;
  Bytes value;
};

TEST(TextToValue, IntegersByTheDecimalRulesOfEachWidth) {
  // The widths overflow differently. One, two and three bytes keep the low bits: 300 - 256 = 44,
  // 70000 - 65536 = 4464, and 16777216 is 2 to the 24th, so three zero bytes remain. Four and
  // eight bytes stop at their limit instead. Reading ends at the first character that is not part
  // of the number, and no digits at all give 0.
  const IntegerCase cases[] = {
      {KNL_TYPE_BYTE, "200", {200}},
      {KNL_TYPE_BYTE, "300", {44}},  // the low byte
      {KNL_TYPE_BYTE, "-1", {255}},
      {KNL_TYPE_SHORT, "-2", BytesOf<int16_t>(-2)},
      {KNL_TYPE_SHORT, "70000", BytesOf<uint16_t>(70000 & 0xFFFF)},
      {KNL_TYPE_USHORT, "65535", BytesOf<uint16_t>(65535)},
      {KNL_TYPE_LONG, "  +7", BytesOf<int32_t>(7)},
      {KNL_TYPE_LONG, "12abc", BytesOf<int32_t>(12)},
      {KNL_TYPE_LONG, "abc", BytesOf<int32_t>(0)},
      {KNL_TYPE_LONG, "", BytesOf<int32_t>(0)},
      {KNL_TYPE_LONG, "-2147483648", BytesOf<int32_t>(INT32_MIN)},
      {KNL_TYPE_LONG, "99999999999", BytesOf<int32_t>(INT32_MAX)},  // saturated, not wrapped
      {KNL_TYPE_LONG, "-99999999999999999999999", BytesOf<int32_t>(INT32_MIN)},
      {KNL_TYPE_ULONG, "4294967295", BytesOf<uint32_t>(UINT32_MAX)},
      {KNL_TYPE_ULONG, "4294967296", BytesOf<uint32_t>(UINT32_MAX)},
      {KNL_TYPE_ULONG, "-1", BytesOf<uint32_t>(UINT32_MAX)},  // a sign wraps
      {KNL_TYPE_OBJECTPTR, "17", BytesOf<uint32_t>(17)},
      {KNL_TYPE_ID, "3000000000", BytesOf<uint32_t>(3000000000u)},
      {KNL_TYPE_MEDIUM, "-2", {0xFE, 0xFF, 0xFF}},
      {KNL_TYPE_MEDIUM, "8388607", {0xFF, 0xFF, 0x7F}},
      {KNL_TYPE_UMEDIUM, "8388608", {0x00, 0x00, 0x80}},
      {KNL_TYPE_UMEDIUM, "16777216", {0x00, 0x00, 0x00}},
      {KNL_TYPE_LLONG, "9223372036854775807", BytesOf<int64_t>(INT64_MAX)},
      {KNL_TYPE_LLONG, "-9223372036854775808", BytesOf<int64_t>(INT64_MIN)},
      {KNL_TYPE_LLONG, "9223372036854775808", BytesOf<int64_t>(INT64_MAX)},
      {KNL_TYPE_LLONG, "-42x", BytesOf<int64_t>(-42)},
      {KNL_TYPE_LLONG, "x", BytesOf<int64_t>(0)},
      {KNL_TYPE_ULLONG, "18446744073709551615", BytesOf<uint64_t>(UINT64_MAX)},
      {KNL_TYPE_ULLONG, "99999999999999999999", BytesOf<uint64_t>(UINT64_MAX)},
      {KNL_TYPE_ULLONG, "-1", BytesOf<uint64_t>(UINT64_MAX)},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " \"" + c.text + "\"");
    EXPECT_EQ(Read(c.type, c.text), c.value);
  }
}

TEST(TextToValue, Booleans) {
  // The word is compared without regard to case and may have more text behind it, as in "TrUe!",
  // but a space in front spoils it. The digit 1 has to stand alone: "10" is false.
  const std::pair<const char*, uint8_t> cases[] = {
      {"1", 1},  {"TRUE", 1}, {"true", 1}, {"TrUe!", 1}, {"yes", 0},
      {"10", 0}, {"0", 0},    {"", 0},     {"tru", 0},   {" true", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Read(KNL_TYPE_BOOLEAN, text), Bytes{expected});
  }
}

TEST(TextToValue, TextsAndBinaries) {
  // The maximum counts the terminator, so 6 leaves room for five characters and 1 for the
  // terminator only. With 0 not even that is written. A shorter text is not padded: "ab" takes
  // three bytes.
  EXPECT_EQ(Read(KNL_TYPE_STRING, "abcdefgh", 6), (Bytes{'a', 'b', 'c', 'd', 'e', 0}));
  EXPECT_EQ(Read(KNL_TYPE_VARCHAR, "ab", 6), (Bytes{'a', 'b', 0}));
  EXPECT_EQ(Read(KNL_TYPE_STRING, "ab", 1), (Bytes{0}));
  EXPECT_EQ(Read(KNL_TYPE_STRING, "ab", 0), Bytes{});
}

TEST(TextToValue, BinariesFromTheirHexadecimalText) {
  EXPECT_EQ(Read(KNL_TYPE_FIXEDBINARY, "0A FF 00 7B", 4), (Bytes{0x0A, 0xFF, 0x00, 0x7B})) << "no terminator";
  EXPECT_EQ(Read(KNL_TYPE_FIXEDBINARY, "0a ff 00 7b 11", 4), (Bytes{0x0A, 0xFF, 0x00, 0x7B}))
      << "lower case, cut to the buffer";
  EXPECT_EQ(Read(KNL_TYPE_VARBINARY, "01 2", 4), (Bytes{0x01})) << "a lone last digit is ignored";
  EXPECT_EQ(Read(KNL_TYPE_VARBINARY, "xy", 4), Bytes{}) << "text that is not hexadecimal gives no bytes";

  // What ValueToText writes reads back to the same bytes.
  const uint8_t bytes[20] = {0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  char text[128];
  // The length has to be passed here because the data begins with a zero byte, where a conversion
  // without a length would stop. Twenty bytes make 20 * 3 - 1 = 59 characters, which fits the 128.
  ValueToText(bytes, KNL_TYPE_VARBINARY, text, sizeof text, sizeof bytes);
  uint8_t back[sizeof bytes] = {};
  EXPECT_EQ(TextToValue(back, KNL_TYPE_VARBINARY, sizeof back, text), sizeof bytes);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0) << text;
}

TEST(TextToValue, NothingForOtherTypesOrTooSmallBuffers) {
  // These type codes have no conversion from text. The result must be 0 and the buffer must stay
  // as it was, which its first byte shows.
  for (uint8_t type : {0, 1, 11, 16, 17, 18, 19, 20, 21, 29, 31, 255}) {
    SCOPED_TRACE(static_cast<int>(type));
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(TextToValue(buffer, type, sizeof buffer, "12"), 0u);
    EXPECT_EQ(buffer[0], 0xAA);
  }
  uint8_t small[4];
  std::memset(small, 0xAA, sizeof small);
  // A number is written whole or not at all: a double needs 8 bytes and a long 4, so buffers of 4
  // and 3 get nothing.
  EXPECT_EQ(TextToValue(small, KNL_TYPE_DOUBLE, sizeof small, "1.5"), 0u);
  EXPECT_EQ(TextToValue(small, KNL_TYPE_LONG, 3, "1"), 0u);
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(TextToValue(nullptr, KNL_TYPE_LONG, 4, "1"), 0u);
}

TEST(ValueToText, Integers) {
  EXPECT_EQ(Text<uint8_t>(KNL_TYPE_BOOLEAN, 1), "1");
  EXPECT_EQ(Text<uint8_t>(KNL_TYPE_BYTE, 255), "255");
  EXPECT_EQ(Text<int16_t>(KNL_TYPE_SHORT, -32768), "-32768");
  EXPECT_EQ(Text<uint16_t>(KNL_TYPE_USHORT, 65535), "65535");
  EXPECT_EQ(Text<int32_t>(KNL_TYPE_LONG, -1), "-1");
  EXPECT_EQ(Text<int32_t>(KNL_TYPE_LONG, INT32_MIN), "-2147483648");
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_ULONG, UINT32_MAX), "4294967295");
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_OBJECTPTR, 7), "7");
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_ID, 3000000000u), "3000000000");
  // Three bytes, least significant first; the fourth byte is not part of the value.
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_MEDIUM, 0x55FFFFFE), "-2");
  // Bit 23 is the sign of the three-byte type. 0x7FFFFF is therefore its largest value, 8388607,
  // while the unsigned type reads 0x800000 as 8388608.
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_MEDIUM, 0x557FFFFF), "8388607");
  EXPECT_EQ(Text<uint32_t>(KNL_TYPE_UMEDIUM, 0x55800000), "8388608");
  EXPECT_EQ(Text<int64_t>(KNL_TYPE_LLONG, INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Text<int64_t>(KNL_TYPE_LLONG, INT64_MAX), "9223372036854775807");
  EXPECT_EQ(Text<uint64_t>(KNL_TYPE_ULLONG, UINT64_MAX), "18446744073709551615");
}

TEST(ValueText, IntegersRoundTripAtTheirLimits) {
  std::mt19937_64 rng(64);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    // The first four passes use chosen limits in place of random bits: 0, all ones, 2 to the 63rd,
    // and one less than that. They cover both ends of the signed and the unsigned 64-bit range.
    if (i < 4) bits = i < 2 ? (i ? UINT64_MAX : 0) : (uint64_t{1} << 63) - (i - 2);
    for (uint8_t type : {KNL_TYPE_LLONG, KNL_TYPE_ULLONG, KNL_TYPE_LONG, KNL_TYPE_ULONG, KNL_TYPE_SHORT,
                         KNL_TYPE_USHORT, KNL_TYPE_BYTE}) {
      char text[32];
      // The same eight bytes serve all the types; a narrower type reads just the first ones of
      // them.
      ValueToText(&bits, type, text, sizeof text);
      uint64_t back = 0;
      uint32_t n = TextToValue(&back, type, sizeof back, text);
      // Compares the n bytes that were written, since a short or a byte cannot bring back the rest
      // of bits.
      ASSERT_EQ(std::memcmp(&back, &bits, n), 0) << "seed 64, type " << int(type) << " text " << text;
    }
  }
}

// One value with its expected text as a double and, after rounding to float, as a float. The two
// differ where the float needs fewer digits to be told from its neighbours.
struct RealCase {
  double value;
  const char* asDouble;
  const char* asFloat;
};

TEST(ValueToText, RealsInTheShortestFormThatReadsBack) {
  // The sign of a negative zero is kept, and an exponent has at least two digits. 1.0 / 3 takes 16
  // digits as a double but 8 as a float.
  const RealCase cases[] = {
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0", "-0"},
      {100, "100", "100"},
      {1e20, "1E+20", "1E+20"},
      {1e-5, "1E-05", "1E-05"},
      {123456.0, "123456", "123456"},
      {1234567.0, "1234567", "1234567"},          // %G would say 1.23457E+06
      {16777216.0, "16777216", "16777216"},       // %G would say 1.67772E+07
      {0.1 + 0.2, "0.30000000000000004", "0.3"},  // %.16G would say 0.3
      {1.0 / 3, "0.3333333333333333", "0.33333334"},
      {std::numeric_limits<double>::infinity(), "INF", "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.asDouble);
    EXPECT_EQ(Text(KNL_TYPE_DOUBLE, c.value), c.asDouble);
    // The cast rounds first: 0.1 + 0.2 becomes the float nearest to 0.3, so the digits that matter
    // for the double are gone.
    EXPECT_EQ(Text(KNL_TYPE_FLOAT, static_cast<float>(c.value)), c.asFloat);
  }
  EXPECT_EQ(Text(KNL_TYPE_DOUBLE, std::numeric_limits<double>::quiet_NaN()), "NAN");
  EXPECT_EQ(Text(KNL_TYPE_FLOAT, std::numeric_limits<float>::quiet_NaN()), "NAN");
}

// Reads a real from text and also checks that the full width was reported as written. The value
// starts at zero, so a refused conversion does not return stray memory.
template <class Real>
Real ReadBack(uint8_t type, const std::string& text) {
  Real back{};
  EXPECT_EQ(TextToValue(&back, type, sizeof back, text.c_str()), sizeof back);
  return back;
}

// Checks one real for three things: the text reads back to the same bits, it equals the printf
// form with gPrecision digits if that form already reads back, and it has at most maxDigits
// significant digits. Callers pass 16 and 17 for double, 6 and 9 for float; 17 and 9 digits are
// enough to identify any value of these types.
template <class Real>
void ExpectRoundTrip(uint8_t type, Real v, int gPrecision, int maxDigits, uint64_t seed) {
  std::string text = Text(type, v);
  Real back = ReadBack<Real>(type, text);
  // A NaN is not equal to itself and its payload bits are not in the text, so being a NaN again is
  // all that can be asked.
  if (std::isnan(v)) {
    ASSERT_TRUE(std::isnan(back)) << text;
    return;
  }
  // Comparing bytes rather than values tells -0 from 0.
  ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << "seed " << seed << ": " << text;
  // Never more digits than needed, and the classic form whenever it suffices.
  char classic[64];
  std::snprintf(classic, sizeof classic, "%.*G", gPrecision, static_cast<double>(v));
  // For the float 1234567 the six-digit form is 1.23457E+06, which reads back as 1234570, so a
  // longer text is allowed. For 1.5 the form reads back exactly and no other text is accepted.
  // Infinity passes here too, as INF.
  if (static_cast<Real>(std::strtod(classic, nullptr)) == v) {
    ASSERT_EQ(text, classic) << "seed " << seed;
  }
  // Significant digits: those of the mantissa after any leading zeros.
  std::string digits;
  // Digits of the exponent are left out, so 1E-05 counts as one digit. Without an E the search
  // gives npos and the whole text is scanned. Zeros count only after another digit has been seen.
  for (char c : text.substr(0, text.find('E'))) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  ASSERT_LE(digits.size(), static_cast<size_t>(maxDigits)) << text;
}

TEST(ValueText, RealsRoundTripAtTheirExtremes) {
  // Covers the largest and smallest magnitudes and the neighbour of 1. 9007199254740993 is 2 to
  // the 53rd plus 1, which a double cannot hold, so the literal itself is rounded to ...992 before
  // the test sees it.
  const double doubles[] = {
      std::numeric_limits<double>::max(),         std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::min(),         std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::epsilon(),
      1 + std::numeric_limits<double>::epsilon(), 9007199254740993.0,
      std::numeric_limits<double>::quiet_NaN()};
  for (double v : doubles) ExpectRoundTrip<double>(KNL_TYPE_DOUBLE, v, 16, 17, 0);
  // The same limits for float; 16777217 is 2 to the 24th plus 1 and rounds to 16777216 in the same
  // way.
  const float floats[] = {std::numeric_limits<float>::max(),         std::numeric_limits<float>::lowest(),
                          std::numeric_limits<float>::min(),         std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::epsilon(),
                          1 + std::numeric_limits<float>::epsilon(), 16777217.0f,
                          std::numeric_limits<float>::quiet_NaN()};
  for (float v : floats) ExpectRoundTrip<float>(KNL_TYPE_FLOAT, v, 6, 9, 0);
  // "%.16G" would give 1.797693134862316E+308, which reads back as infinity.
  EXPECT_EQ(Text(KNL_TYPE_DOUBLE, std::numeric_limits<double>::max()), "1.7976931348623157E+308");
  // Six digits would give 3.40282E+38, which is a smaller float, so eight are needed.
  EXPECT_EQ(Text(KNL_TYPE_FLOAT, std::numeric_limits<float>::max()), "3.4028235E+38");
  // 1E-45 would read back as well, but the six-digit form is preferred if it suffices, even when
  // fewer digits would do.
  EXPECT_EQ(Text(KNL_TYPE_FLOAT, std::numeric_limits<float>::denorm_min()), "1.4013E-45");
}

TEST(ValueText, RandomRealsRoundTrip) {
  const uint64_t seed = 8009;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers, so that exponents of all sizes, subnormal values and
    // NaNs can turn up. The low half serves as the float.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    ExpectRoundTrip<double>(KNL_TYPE_DOUBLE, d, 16, 17, seed);
    auto low = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &low, sizeof f);
    ExpectRoundTrip<float>(KNL_TYPE_FLOAT, f, 6, 9, seed);
  }
}

TEST(TextToValue, Reals) {
  // Spaces in front are skipped and the text after the number is ignored.
  EXPECT_EQ(ReadBack<double>(KNL_TYPE_DOUBLE, "  -1.25e2xyz"), -125.0);
  EXPECT_EQ(ReadBack<double>(KNL_TYPE_DOUBLE, "abc"), 0.0);
  EXPECT_EQ(ReadBack<double>(KNL_TYPE_DOUBLE, "1,5"), 1.0) << "the decimal point is always a full stop";
  EXPECT_EQ(ReadBack<double>(KNL_TYPE_DOUBLE, "1e999"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ReadBack<double>(KNL_TYPE_DOUBLE, "nan")));
  EXPECT_EQ(ReadBack<float>(KNL_TYPE_FLOAT, "0.1"), 0.1f);
  // 1e39 is an ordinary double but lies above the largest float, about 3.4E+38, so the narrower
  // type gives infinity.
  EXPECT_EQ(ReadBack<float>(KNL_TYPE_FLOAT, "1e39"), std::numeric_limits<float>::infinity());
}

TEST(ValueToText, TextsAreCutToTheBuffer) {
  char out[8];
  const char value[] = "abcdefghij";
  // The limit of 4 includes the terminator, which leaves three characters. The returned pointer
  // stands at the terminator, so its distance from out is the text length.
  EXPECT_EQ(ValueToText(value, KNL_TYPE_STRING, out, 4) - out, 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(ValueToText("ab\0cd", KNL_TYPE_VARCHAR, out, 8) - out, 2);
  EXPECT_STREQ(out, "ab");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(ValueToText(value, KNL_TYPE_STRING, out, 0), out) << "no room at all: nothing written";
  EXPECT_EQ(out[0], 'x');
  // Numbers are cut in the same way as texts: five bytes hold "-922" and the terminator. A caller
  // that needs the whole number has to provide the room.
  int64_t big = INT64_MIN;
  ValueToText(&big, KNL_TYPE_LLONG, out, 5);
  EXPECT_STREQ(out, "-922");
  uint8_t anything = 1;
  // Types without a text form give an empty text, so out is still terminated and holds nothing
  // from the call before.
  for (uint8_t type : {0, 1, 11, 16, 17, 19, 21, 29, 31}) {
    EXPECT_EQ(*ValueToText(&anything, type, out, 8), '\0');
    EXPECT_STREQ(out, "") << int(type);
  }
}

TEST(ValueToText, BinariesAsHexadecimal) {
  char out[128];
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  ValueToText(bytes, KNL_TYPE_FIXEDBINARY, out, sizeof out, 4);
  EXPECT_STREQ(out, "0A FF 00 7B");
  ValueToText(bytes, KNL_TYPE_VARBINARY, out, sizeof out);
  EXPECT_STREQ(out, "0A FF") << "without a length the data ends at its first zero byte";
  // Each byte after the first takes three characters. Two bytes need 5 and the terminator, so 6 is
  // just enough, and with 5 the second byte is dropped whole.
  ValueToText(bytes, KNL_TYPE_VARBINARY, out, 6, 4);
  EXPECT_STREQ(out, "0A FF") << "only whole bytes";
  ValueToText(bytes, KNL_TYPE_VARBINARY, out, 5, 4);
  EXPECT_STREQ(out, "0A");
  // A length of 0 means no data, unlike leaving the length out, which searches for a zero byte.
  ValueToText(bytes, KNL_TYPE_VARBINARY, out, sizeof out, 0);
  EXPECT_STREQ(out, "");
}

TEST(ValueText, DatesAndTimesUseTheCurrentSettings) {
  KNL_DateSettings s;
  s.order = KNL_DateSettings::kDayMonthYear;
  s.dateSeparator = '.';
  s.timeSeparator = '.';
  // The conversions below use whatever settings are current, so this has to come first.
  s.MakeCurrent();

  int32_t date = PackDate(1999, 12, 31);
  // A two-digit year is accepted, 99 being read as 1999, while the text written from a date has
  // all four digits. A day that does not exist and text that is no date both give 0.
  EXPECT_EQ(Read(KNL_TYPE_DATE, "31.12.99"), BytesOf(date));
  EXPECT_EQ(Text(KNL_TYPE_DATE, date), "31.12.1999");
  EXPECT_EQ(Read(KNL_TYPE_DATE, "32.12.99"), BytesOf<int32_t>(0));
  EXPECT_EQ(Read(KNL_TYPE_DATE, "garbage"), BytesOf<int32_t>(0));
  EXPECT_EQ(Text(KNL_TYPE_DATE, PackDate(-500, 1, 2)), "02.01.-0500");
  EXPECT_EQ(Read(KNL_TYPE_DATE, "02.01.-0500"), BytesOf(PackDate(-500, 1, 2)));

  uint32_t time = PackTime(23, 59, 58);
  // Colons are read although the current separator is a full stop, which is what the output uses.
  EXPECT_EQ(Read(KNL_TYPE_TIME, "23:59:58"), BytesOf(time));
  EXPECT_EQ(Text(KNL_TYPE_TIME, time), "23.59.58");
  EXPECT_EQ(Read(KNL_TYPE_TIME, "23:61:00"), BytesOf<uint32_t>(0));

  struct {
    uint32_t time;
    int32_t date;
  } dateTime{PackTime(1, 2, 3), PackDate(-500, 6, 7)};
  // With no padding between or after the two words, comparing all 8 bytes below is valid.
  static_assert(sizeof dateTime == 8);
  EXPECT_EQ(Text(KNL_TYPE_DATETIME, dateTime), "07.06.-0500 01.02.03") << "the time word comes first";
  Bytes read = Read(KNL_TYPE_DATETIME, "07.06.-0500 01.02.03");
  ASSERT_EQ(read.size(), 8u);
  EXPECT_EQ(std::memcmp(read.data(), &dateTime, 8), 0);
  // One bad part spoils the whole value: the date is valid, but hour 99 makes both words zero.
  EXPECT_EQ(Read(KNL_TYPE_DATETIME, "07.06.2000 99.00.00"), Bytes(8, 0));
}

TEST(TypeNames, BothDirections) {
  const std::pair<uint32_t, const char*> named[] = {
      {1, "Enum"},        {2, "Boolean"},      {3, "Byte"},       {4, "Short"},      {5, "UShort"},
      {6, "Long"},        {7, "ULong"},        {8, "Float"},      {9, "Double"},     {10, "String"},
      {12, "Date"},       {13, "Time"},        {14, "DateTime"},  {15, "ObjectPtr"}, {17, "Text"},
      {18, "Sound"},      {19, "Picture"},     {20, "Movie"},     {21, "BLOB"},      {22, "Medium"},
      {23, "UMedium"},    {24, "FixedBinary"}, {25, "VarBinary"}, {26, "VarChar"},   {27, "Long Long"},
      {28, "ULong Long"},
  };
  for (const auto& [code, name] : named) {
    EXPECT_STREQ(GetTypeName(code), name);
    EXPECT_EQ(GetTypeByName(name), code) << name;
  }
  // Codes 29 and 30 do not work in both directions. 29 is written "Long Double" but found under
  // "LDouble", and 30 has no name to show although "ID" finds it. That keeps them out of the table
  // above.
  EXPECT_STREQ(GetTypeName(29), "Long Double");
  EXPECT_EQ(GetTypeByName("Long Double"), 0);
  EXPECT_EQ(GetTypeByName("LDouble"), 29);
  EXPECT_STREQ(GetTypeName(30), "");
  EXPECT_EQ(GetTypeByName("ID"), 30);
  for (uint32_t code : {0u, 11u, 16u, 31u, 255u, 100000u}) EXPECT_STREQ(GetTypeName(code), "") << code;
  // Names have to match exactly, including case and spaces; anything else gives 0, which is not
  // the code of any name in the table.
  for (const char* name : {"boolean", "BOOLEAN", "Boolean ", "Bool", "", "id", "LongLong"}) {
    EXPECT_EQ(GetTypeByName(name), 0) << name;
  }
  EXPECT_EQ(GetTypeByName(nullptr), 0);
}

TEST(PowersOfTen, ExactUpTo31) {
  for (uint32_t n = 0; n < 32; ++n) {
    // The expected value is the double nearest to the power, as read from its text. Above 10 to
    // the 22nd a double cannot hold the power exactly, so multiplying up by tens could end on a
    // neighbour and fail the exact comparison.
    double expected = std::strtod(("1e" + std::to_string(n)).c_str(), nullptr);
    EXPECT_EQ(KNL_PowersOfTen[n], expected) << n;
    EXPECT_EQ(KNL_PowerOfTen(n), expected) << n;
  }
  // Past the 32 entries checked above, the result may differ in the last places, so the comparison
  // allows a few units of rounding.
  EXPECT_DOUBLE_EQ(KNL_PowerOfTen(40), 1e40);
}

// ---------------------------------------------------------------- hexadecimal text

TEST(HexDump, LinesOfSixteenBytes) {
  const uint8_t three[] = {0x0A, 0xFF, 0x00};
  EXPECT_STREQ(HexDump(three, 3).c_str(), "0A FF 00");
  EXPECT_STREQ(HexDump(three, 0).c_str(), "");
  // An indent of 1 puts two tabs before the line, and 2 puts three before each line.
  EXPECT_STREQ(HexDump(three, 3, 1).c_str(), "\t\t0A FF 00");

  uint8_t bytes[33];
  for (int i = 0; i < 33; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::string line1 = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  std::string line2 = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
  EXPECT_EQ(std::string(HexDump(bytes, 16).c_str()), line1);
  // The line break comes with the 17th byte; a full last line has none after it.
  EXPECT_EQ(std::string(HexDump(bytes, 17).c_str()), line1 + "\n10");
  EXPECT_EQ(std::string(HexDump(bytes, 33, 2).c_str()), "\t\t\t" + line1 + "\n\t\t\t" + line2 + "\n\t\t\t20");
  // The predicted length leaves out a terminator. Here it is 107: nine tabs, two line breaks and
  // 47 + 47 + 2 characters.
  EXPECT_EQ(HexDump(bytes, 33, 2).Length(), HexDumpLength(33, 2));
}

TEST(HexParse, ReadsPairsAndStopsSafely) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // Blanks, tabs, line breaks, commas and semicolons may stand between pairs, or nothing at all.
  // The first other character ends the reading, and the bytes before it are kept.
  const Case cases[] = {
      {"0A FF 00", {0x0A, 0xFF, 0x00}},
      {"0a ff 7b", {0x0A, 0xFF, 0x7B}},
      {"  \n\t0A\n\t\tFF", {0x0A, 0xFF}},
      {"0A,FF;00", {0x0A, 0xFF, 0x00}},
      {"0A0B0C", {0x0A, 0x0B, 0x0C}},
      {"0A F", {0x0A}},  // a lone last digit
      {"0AF", {0x0A}},
      {"0A zz 0B", {0x0A}},
      {"zz", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a wrong number to show that the count is set even when no byte is found.
    uint32_t count = 99;
    uint8_t* bytes = HexParse(c.text.c_str(), static_cast<uint32_t>(c.text.size()), &count);
    EXPECT_EQ(Bytes(bytes, bytes + count), c.bytes);
    // No bytes means a null pointer, not an empty array. Otherwise the caller owns the array and
    // frees it with delete[].
    EXPECT_EQ(bytes == nullptr, c.bytes.empty());
    delete[] bytes;
  }
  // The length bounds the read even without a terminator.
  char unterminated[3] = {'0', 'A', 'F'};
  uint32_t count = 0;
  uint8_t* bytes = HexParse(unterminated, 3, &count);
  EXPECT_EQ(Bytes(bytes, bytes + count), Bytes{0x0A});
  delete[] bytes;
  // The length of 3 cuts the second pair in half, so only the first byte counts although more text
  // follows.
  bytes = HexParse("0AFF", 3, &count);
  EXPECT_EQ(Bytes(bytes, bytes + count), Bytes{0x0A});
  delete[] bytes;
  EXPECT_EQ(HexParse(nullptr, 5, &count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(HexText, RandomDumpsParseBack) {
  std::mt19937 rng(1114);
  for (int round = 0; round < 200; ++round) {
    // Sizes from 0 to 69 give anything from an empty dump to five lines, and the indents add tabs
    // and line breaks that the parser has to skip.
    Bytes data(rng() % 70);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    uint32_t indent = rng() % 3;
    KNL_String text = HexDump(data.data(), static_cast<uint32_t>(data.size()), indent);
    uint32_t count = 0;
    uint8_t* back = HexParse(text.c_str(), text.Length(), &count);
    ASSERT_EQ(Bytes(back, back + count), data) << "seed 1114, round " << round;
    delete[] back;
  }
}

}  // namespace
