/*
 * Converts field values to text and back by type code, and maps type codes to names. TextToValue
 * handles strings and binaries itself and sends fixed-width types through FixedSize to ReadFixed,
 * which parses integers with ReadDecimal and then AsSigned or AsUnsigned, and reals with ReadReal.
 * ValueToText goes the other way: numbers and strings end in PutText, which cuts and terminates
 * the text, while binaries, dates and times go to the hex and date helpers. Both directions must
 * agree on the byte layout of a type.
 */
#include "kernel/base/valuetext.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kernel/base/cp1252.h"
#include "kernel/base/datetime.h"
#include "kernel/base/hex.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

namespace {

// ---------------------------------------------------------------- decimal integers

// A decimal number by the C library's rules: white space, an optional sign,
// digits. The magnitude saturates instead of overflowing.
struct Decimal {
  bool negative = false;
  uint64_t magnitude = 0;
  // Kept apart from the magnitude because 18446744073709551615 is both a valid number and the
  // saturated value. AsUnsigned wraps "-18446744073709551615" to 1 at 64 bits, but gives the
  // maximum for a longer negative number.
  bool overflow = false;
};

Decimal ReadDecimal(const char* text) {
  Decimal d;
  const char* p = text ? text : "";
  while (cp1252::IsSpace(static_cast<uint8_t>(*p))) ++p;
  // One sign at most is consumed, so "+-5" stops at the "-" and gives 0.
  if (*p == '+' || *p == '-') d.negative = *p++ == '-';
  for (; cp1252::IsDigit(static_cast<uint8_t>(*p)); ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so the arithmetic cannot wrap. At 1844674407370955161 a next
    // digit 5 still fits exactly, while a 6 lowers the limit to 1844674407370955160 and saturates.
    // Once saturated, further digits stay in this branch.
    if (d.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      d.overflow = true;
      d.magnitude = std::numeric_limits<uint64_t>::max();
    } else if (!d.overflow) {
      d.magnitude = d.magnitude * 10 + digit;
    }
  }
  return d;
}

// A signed value of `bits` bits, saturated (strtol, atoi, "%I64d").
int64_t AsSigned(const Decimal& d, int bits) {
  // The largest positive value of the width: 32 bits shift by 32 and leave 2147483647. `bits` must
  // be 1 to 64, since a shift by 64 is undefined.
  auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> (64 - bits);
  // The negative range is one larger. A magnitude of 2147483648 at 32 bits exceeds max and yields
  // -max - 1, which is the exact value, so the negation itself cannot overflow.
  if (d.negative)
    return d.magnitude > max ? -static_cast<int64_t>(max) - 1 : -static_cast<int64_t>(d.magnitude);
  return static_cast<int64_t>(d.magnitude > max ? max : d.magnitude);
}

// An unsigned value of `bits` bits (strtoul, "%I64u"): saturated when the
// magnitude does not fit, a negative number wraps.
uint64_t AsUnsigned(const Decimal& d, int bits) {
  uint64_t max = std::numeric_limits<uint64_t>::max() >> (64 - bits);
  // The magnitude is checked before the sign, so at 32 bits "-4294967296" gives 4294967295 and
  // does not wrap to 0.
  if (d.overflow || d.magnitude > max) return max;
  // The mask cuts the 64-bit wrap to the width: "-5" at 32 bits becomes 4294967291.
  return d.negative ? (0 - d.magnitude) & max : d.magnitude;
}

// ---------------------------------------------------------------- reals

locale_t CLocale() {
  // Created on first use and kept for the life of the process. newlocale can fail and return null,
  // which ReadReal checks for.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

double ReadReal(const char* text) {
  if (!text) return 0.0;
  locale_t c = CLocale();
  return c != static_cast<locale_t>(nullptr) ? strtod_l(text, nullptr, c) : std::strtod(text, nullptr);
}

// A NaN never equals itself, so without the second test ShortestG would try each precision in vain
// for a NaN.
bool SameReal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// "%.<precision>G" without the locale: digits, "E" exponents, "INF", "NAN".
template <class Real>
uint32_t FormatG(char* buffer, uint32_t size, Real value, int precision) {
  // to_chars ignores the locale and writes no NUL; the returned end pointer is the only sign of
  // the length.
  auto result = std::to_chars(buffer, buffer + size, value, std::chars_format::general, precision);
  auto n = static_cast<uint32_t>(result.ptr - buffer);
  // to_chars writes lower case, so "1e+20" becomes "1E+20" and "inf" becomes "INF".
  for (uint32_t i = 0; i < n; ++i)
    buffer[i] = static_cast<char>(cp1252::ToUpperAscii(static_cast<uint8_t>(buffer[i])));
  return n;
}

// The first of "%.<from>G" ... "%.<to>G" that reads back to the value.
template <class Real>
uint32_t ShortestG(char* buffer, uint32_t size, Real value, int from, int to) {
  uint32_t n = 0;
  for (int precision = from; precision <= to; ++precision) {
    // One byte is held back for the NUL, which ReadReal needs to find the end of the text.
    n = FormatG(buffer, size - 1, value, precision);
    buffer[n] = '\0';
    // Float 16777216 gives "1.67772E+07" at precision 6 and "1.677722E+07" at 7, neither of which
    // reads back, then "16777216" at 8. If no precision matches, the text of the last one stays in
    // the buffer.
    if (SameReal(static_cast<Real>(ReadReal(buffer)), value)) break;
  }
  return n;
}

// ---------------------------------------------------------------- output

// Copies n bytes of text into out (room for maxLength - 1 and the NUL).
char* PutText(char* out, uint32_t maxLength, const char* text, uint32_t n) {
  // With no room even for a NUL, nothing is written; this also keeps maxLength - 1 below from
  // wrapping.
  if (maxLength == 0) return out;
  // Longer text is cut without notice, numbers included: "12345" with maxLength 4 becomes "123".
  if (n > maxLength - 1) n = maxLength - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return out + n;
}

char* PutUnsigned(char* out, uint32_t maxLength, uint64_t v) {
  // The longest 64-bit number takes 20 characters, here and with the sign in PutSigned.
  char digits[24];
  auto n = static_cast<uint32_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  return PutText(out, maxLength, digits, n);
}

char* PutSigned(char* out, uint32_t maxLength, int64_t v) {
  char digits[24];
  auto n = static_cast<uint32_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  return PutText(out, maxLength, digits, n);
}

template <class Real>
char* PutReal(char* out, uint32_t maxLength, Real v, int fromPrecision, int toPrecision) {
  char text[64];
  // The text is built in full before PutText cuts it, so a small output buffer does not influence
  // the precision chosen.
  uint32_t n = ShortestG(text, static_cast<uint32_t>(sizeof text), v, fromPrecision, toPrecision);
  return PutText(out, maxLength, text, n);
}

// Fixed-width value sizes by type (0 for the types without one).
uint32_t FixedSize(uint8_t type) {
  // The types listed here must match the cases of ReadFixed and stay within the widths it stores,
  // because TextToValue checks the buffer against this size alone.
  switch (type) {
    case KNL_TYPE_BOOLEAN:
    case KNL_TYPE_BYTE:
      return 1;
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
      return 2;
    case KNL_TYPE_MEDIUM:
    case KNL_TYPE_UMEDIUM:
      return 3;
    case KNL_TYPE_LONG:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR:
    case KNL_TYPE_ID:
    case KNL_TYPE_FLOAT:
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
      return 4;
    case KNL_TYPE_DOUBLE:
    case KNL_TYPE_DATETIME:
    case KNL_TYPE_LLONG:
    case KNL_TYPE_ULLONG:
      return 8;
    default:
      return 0;
  }
}

bool IsTrueText(const char* text) {
  // The "1" must be the whole text, so "10" and " 1" are false.
  return std::strcmp(text, "1") == 0 || CompareNoCase(text, "TRUE", 4) == 0;
}

// The fixed-width value of a text; `buffer` holds FixedSize(type) bytes.
void ReadFixed(void* buffer, uint8_t type, const char* text) {
  switch (type) {
    case KNL_TYPE_BOOLEAN:
      StoreUnaligned<uint8_t>(buffer, IsTrueText(text) ? 1 : 0);
      return;
    case KNL_TYPE_BYTE:
      // Saturated to 32 bits first, then cut to the low byte: "300" stores 44 and "-1" stores 255.
      StoreUnaligned(buffer, static_cast<uint8_t>(AsSigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
      // Both types store the same 16 bits and differ when read: "40000" comes back as 40000 from a
      // UShort and as -25536 from a Short.
      StoreUnaligned(buffer, static_cast<uint16_t>(AsSigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_LONG:
      StoreUnaligned(buffer, static_cast<int32_t>(AsSigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR:
    case KNL_TYPE_ID:
      StoreUnaligned(buffer, static_cast<uint32_t>(AsUnsigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_MEDIUM:
      PutLE24(buffer, static_cast<uint32_t>(AsSigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_UMEDIUM:
      PutLE24(buffer, static_cast<uint32_t>(AsUnsigned(ReadDecimal(text), 32)));
      return;
    case KNL_TYPE_LLONG:
      StoreUnaligned(buffer, AsSigned(ReadDecimal(text), 64));
      return;
    case KNL_TYPE_ULLONG:
      StoreUnaligned(buffer, AsUnsigned(ReadDecimal(text), 64));
      return;
    case KNL_TYPE_FLOAT:
      StoreUnaligned(buffer, static_cast<float>(ReadReal(text)));
      return;
    case KNL_TYPE_DOUBLE:
      StoreUnaligned(buffer, ReadReal(text));
      return;
    case KNL_TYPE_DATE: {
      int32_t year;
      uint16_t month, day;
      // The parts have no initial value and go straight to PackDate, so this relies on ParseDate
      // setting them for unreadable text too. The time cases below rely on their parsers in the
      // same way.
      ParseDate(text, year, month, day);
      StoreUnaligned(buffer, PackDate(year, month, day));
      return;
    }
    case KNL_TYPE_TIME: {
      uint16_t hour, minute, second;
      ParseTime(text, hour, minute, second);
      StoreUnaligned(buffer, PackTime(hour, minute, second));
      return;
    }
    case KNL_TYPE_DATETIME: {
      int32_t year;
      uint16_t month, day, hour, minute, second;
      ParseDateTime(text, year, month, day, hour, minute, second);
      // The time word comes first and the date word four bytes later; ValueToText reads them at
      // the same offsets.
      StoreUnaligned(buffer, PackTime(hour, minute, second));
      StoreUnaligned(static_cast<uint8_t*>(buffer) + 4, PackDate(year, month, day));
      return;
    }
    default:
      return;
  }
}

// Moves bit 23 into the sign bit and shifts back arithmetically: 0xFFFFFF becomes -1 and 0x800000
// becomes -8388608.
int32_t SignExtend24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

// Indexed by type code, so the order is fixed and the empty strings hold the places of codes
// without a name.
constexpr const char* kTypeNames[] = {
    "",           "Enum",        "Boolean", "Byte",        "Short",     "UShort",  "Long",
    "ULong",      "Float",       "Double",  "String",      "",          "Date",    "Time",
    "DateTime",   "ObjectPtr",   "",        "Text",        "Sound",     "Picture", "Movie",
    "BLOB",       "Medium",      "UMedium", "FixedBinary", "VarBinary", "VarChar", "Long Long",
    "ULong Long", "Long Double",
};
constexpr uint32_t kTypeNameCount = sizeof kTypeNames / sizeof kTypeNames[0];

}  // namespace

uint32_t TextToValue(void* buffer, uint8_t type, uint32_t maxLength, const char* text) {
  if (!buffer) return 0;
  if (!text) text = "";
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR: {
      // Without room for the NUL nothing is written, and maxLength - 1 below would wrap.
      if (maxLength == 0) return 0;
      auto n = static_cast<uint32_t>(strnlen(text, maxLength - 1));
      std::memcpy(buffer, text, n);
      static_cast<char*>(buffer)[n] = '\0';
      // The count includes the NUL, so empty text returns 1.
      return n + 1;
    }
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY: {
      // The hexadecimal form that ValueToText writes, read back.
      uint32_t n = 0;
      // The returned array belongs to this function and is freed below; it may be null, hence the
      // test before the copy.
      uint8_t* bytes = HexParse(text, static_cast<uint32_t>(std::strlen(text)), &n);
      n = std::min(n, maxLength);
      if (bytes) std::memcpy(buffer, bytes, n);
      delete[] bytes;
      return n;
    }
    default: {
      uint32_t size = FixedSize(type);
      // Size 0 means the type has no fixed width; in both cases the buffer stays untouched.
      if (size == 0 || maxLength < size) return 0;
      ReadFixed(buffer, type, text);
      return size;
    }
  }
}

char* ValueToText(const void* value, uint8_t type, char* out, uint32_t maxLength, uint32_t dataLength) {
  if (maxLength == 0) return out;
  if (!value) return PutText(out, maxLength, "", 0);
  switch (type) {
    case KNL_TYPE_BOOLEAN:
    case KNL_TYPE_BYTE:
      return PutUnsigned(out, maxLength, LoadUnaligned<uint8_t>(value));
    case KNL_TYPE_USHORT:
      return PutUnsigned(out, maxLength, LoadUnaligned<uint16_t>(value));
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR:
    case KNL_TYPE_ID:
      return PutUnsigned(out, maxLength, LoadUnaligned<uint32_t>(value));
    case KNL_TYPE_UMEDIUM:
      return PutUnsigned(out, maxLength, GetLE24(value));
    case KNL_TYPE_ULLONG:
      return PutUnsigned(out, maxLength, LoadUnaligned<uint64_t>(value));
    case KNL_TYPE_SHORT:
      return PutSigned(out, maxLength, LoadUnaligned<int16_t>(value));
    case KNL_TYPE_LONG:
      return PutSigned(out, maxLength, LoadUnaligned<int32_t>(value));
    case KNL_TYPE_MEDIUM:
      return PutSigned(out, maxLength, SignExtend24(GetLE24(value)));
    case KNL_TYPE_LLONG:
      return PutSigned(out, maxLength, LoadUnaligned<int64_t>(value));
    case KNL_TYPE_FLOAT:
      // Nine significant digits are enough to restore any float and 17 any double, so the last
      // precision settles the search. Double 0.1 + 0.2 reads back wrongly from "0.3" at 16 digits
      // and needs "0.30000000000000004".
      return PutReal(out, maxLength, LoadUnaligned<float>(value), 6, 9);
    case KNL_TYPE_DOUBLE:
      return PutReal(out, maxLength, LoadUnaligned<double>(value), 16, 17);
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR: {
      const char* text = static_cast<const char*>(value);
      // The bounded search keeps a value without a NUL from being read past what the output can
      // hold.
      return PutText(out, maxLength, text, static_cast<uint32_t>(strnlen(text, maxLength - 1)));
    }
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY: {
      const auto* bytes = static_cast<const uint8_t*>(value);
      // Without a length the data ends at its first zero byte; no more bytes
      // than the text can show are looked at.
      if (dataLength == kLengthUntilNul)
        dataLength = static_cast<uint32_t>(strnlen(static_cast<const char*>(value), maxLength / 3 + 1));
      return out + HexDumpTo(out, maxLength, bytes, dataLength);
    }
    case KNL_TYPE_DATE: {
      int32_t year;
      uint16_t month, day;
      UnpackDate(LoadUnaligned<int32_t>(value), year, month, day);
      return out + DateToText(out, maxLength, year, month, day);
    }
    case KNL_TYPE_TIME: {
      uint16_t hour, minute, second;
      UnpackTime(LoadUnaligned<uint32_t>(value), hour, minute, second);
      return out + TimeToText(out, maxLength, hour, minute, second);
    }
    case KNL_TYPE_DATETIME: {
      uint16_t hour, minute, second, month, day;
      int32_t year;
      UnpackTime(LoadUnaligned<uint32_t>(value), hour, minute, second);
      UnpackDate(LoadUnaligned<int32_t>(static_cast<const uint8_t*>(value) + 4), year, month, day);
      return out + DateTimeToText(out, maxLength, year, month, day, hour, minute, second);
    }
    default:
      return PutText(out, maxLength, "", 0);
  }
}

const char* GetTypeName(uint32_t code) { return code < kTypeNameCount ? kTypeNames[code] : ""; }

uint8_t GetTypeByName(const char* name) {
  // The empty name must be turned away here, or it would match the empty entry at code 11.
  if (!name || !*name) return 0;
  if (std::strcmp(name, "ID") == 0) return KNL_TYPE_ID;
  // The table spells this type "Long Double", and the loop stops before it, so the name
  // GetTypeName returns for 29 gives 0 here.
  if (std::strcmp(name, "LDouble") == 0) return KNL_TYPE_LDOUBLE;
  for (uint32_t code = 1; code < KNL_TYPE_LDOUBLE; ++code) {
    if (std::strcmp(name, kTypeNames[code]) == 0) return static_cast<uint8_t>(code);
  }
  return 0;
}

// Powers up to 1e22 are exact in a double; those above are the nearest representable values.
const double KNL_PowersOfTen[32] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31,
};

// Exponents above 308 exceed the range of a double and give infinity.
double KNL_PowerOfTen(uint32_t n) { return n < 32 ? KNL_PowersOfTen[n] : std::pow(10.0, n); }
