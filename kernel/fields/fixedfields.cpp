/*
 * Converts, compares, stores and searches record field values whose size is fixed: numbers,
 * Booleans, dates, times, table pointers and record IDs. Text goes through locale-free readers
 * that saturate. Copying between fields first takes a typed snapshot of the source, then converts
 * it for the target type. Searches turn text bounds into binary values and pass them to range
 * methods that return sets of records. Booleans live in a bit file and keep a sort map in step
 * with writes, while record IDs have no stored data and are answered from the set of live records.
 */
#include "kernel/fields/fixedfields.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel/storage/bitfile.h"
#include "kernel/storage/container.h"
#include "kernel/base/cp1252.h"
#include "kernel/storage/database.h"
#include "kernel/base/datetime.h"
#include "kernel/base/errors.h"
#include "kernel/fields/methoditem.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/valuetext.h"
#include "kernel/base/utils.h"

namespace {

// ---------------------------------------------------------------- numbers in text

// A number by the C library's rules: white space, an optional sign, digits
// (hexadecimal after "0x" and octal after "0" with automatic base), stopping
// at the first other character. The magnitude saturates.
struct Number {
  // Kept apart from the magnitude because the signed and unsigned readings treat a minus
  // differently: one negates, the other wraps.
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
  const char* end = nullptr;  // after the last character taken
};

// The fallback 99 exceeds the largest base, 16, so any other character, the closing NUL included,
// ends a digit loop that tests for a value below the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Number ReadNumber(const char* text, int base = 10) {
  Number n;
  // A null text is read as an empty one and gives 0.
  const char* p = text ? text : "";
  n.end = p;
  while (cp1252::IsSpace(static_cast<uint8_t>(*p))) ++p;
  if (*p == '+' || *p == '-') n.negative = *p++ == '-';
  if (base == 0) {
    // The prefix is taken only when a hexadecimal digit follows. In "0xg" the 0 is read as octal
    // and the reading ends at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      // The leading 0 is not skipped: it counts as a digit, so a plain "0" is a valid number and
      // moves the end forward.
      base = 8;
    } else {
      base = 10;
    }
  }
  const char* digits = p;
  for (; DigitValue(*p) < base; ++p) {
    auto digit = static_cast<uint64_t>(DigitValue(*p));
    // Tests before multiplying, as the product could wrap unnoticed. With base 10 and
    // 1844674407370955161 read so far, a next digit 5 still fits 64 bits and a 6 does not.
    if (n.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / static_cast<uint64_t>(base)) {
      n.overflow = true;
    }
    // After an overflow the loop goes on without adding, so that the end still lands behind the
    // whole run of digits.
    if (!n.overflow) n.magnitude = n.magnitude * static_cast<uint64_t>(base) + digit;
  }
  if (n.overflow) n.magnitude = std::numeric_limits<uint64_t>::max();
  // Without a digit the end goes back to the very start of the text, before any white space or
  // sign, so a caller's cursor does not move.
  n.end = p == digits ? (text ? text : "") : p;
  return n;
}

// atoi, atol, strtol and "%I64d": the signed value of `bits` bits, saturated.
int64_t SignedOf(const Number& n, int bits) {
  // For 32 bits this gives 2147483647. The negative end lies one further out, which is why a too
  // large negative number becomes minus the maximum minus 1.
  auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> (64 - bits);
  if (n.negative) return n.magnitude > max ? -static_cast<int64_t>(max) - 1 : -static_cast<int64_t>(n.magnitude);
  return static_cast<int64_t>(n.magnitude > max ? max : n.magnitude);
}

// strtoul and "%I64u": saturated when too large; a negative number wraps.
uint64_t UnsignedOf(const Number& n, int bits) {
  uint64_t max = std::numeric_limits<uint64_t>::max() >> (64 - bits);
  if (n.overflow || n.magnitude > max) return max;
  // With 32 bits "-1" becomes 4294967295. The mask cuts the 64-bit wrap down to the wanted width.
  return n.negative ? (0 - n.magnitude) & max : n.magnitude;
}

// atof / strtod without the process locale; `end` receives the end.
double ReadRealAt(const char* text, const char** end) {
  const char* p = text ? text : "";
  // Set before parsing, so that a text without a number leaves the end at its start.
  if (end) *end = p;
  while (cp1252::IsSpace(static_cast<uint8_t>(*p))) ++p;
  bool negative = false;
  // The sign is taken here because from_chars accepts neither a leading plus nor white space. It
  // is applied to the result at the end.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  double value = 0.0;
  auto result = std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
  if (result.ec == std::errc::invalid_argument) return 0.0;
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: the C library gives HUGE_VAL or 0.
    bool tiny = false;
    for (const char* q = p; q < result.ptr; ++q) {
      if (*q == 'e' || *q == 'E') tiny = q[1] == '-';
    }
    value = tiny ? 0.0 : HUGE_VAL;
  }
  if (end) *end = result.ptr;
  return negative ? -value : value;
}

// A real truncated toward zero into 64 bits (NaN gives 0, the ends saturate).
int64_t TruncateReal(double d) {
  if (std::isnan(d)) return 0;
  // The constant is not representable as a double and rounds up to 2 to the power 63, the first
  // value that no longer fits. Casting such a value would be undefined, hence the tests before the
  // cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Negative reals are truncated as signed numbers and then wrap: -1.5 becomes -1 and so
// 18446744073709551615. Values from 2 to the power 64 up saturate, and NaN gives 0.
uint64_t TruncateRealUnsigned(double d) {
  if (std::isnan(d)) return 0;
  if (d < 0) return static_cast<uint64_t>(TruncateReal(d));
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// A double as a float: values beyond the float's range become infinities.
float ToFloat(double d) {
  // C++ leaves the cast of a finite double outside the float's range undefined, so the infinity is
  // chosen by hand. NaN and infinite values skip this and are cast directly.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// The "1" must be the whole text: "10" or " 1" is not true. The text must not be null.
bool IsTrueText(const char* text) {
  return std::strcmp(text, "1") == 0 || CompareNoCase(text, "TRUE", 4) == 0;
}

bool IsDateType(uint8_t type) {
  return type == KNL_TYPE_DATE || type == KNL_TYPE_TIME || type == KNL_TYPE_DATETIME;
}

// The text conversions of the record pointer are those of an unsigned number.
uint8_t TextTypeOf(uint8_t type) {
  return type == KNL_TYPE_TABLEPTR ? static_cast<uint8_t>(KNL_TYPE_ULONG) : type;
}

// ---------------------------------------------------------------- values in memory

// Keeps the low bytes of a 64-bit number in a value of `size` bytes.
void StoreLowBytes(void* p, uint32_t size, uint64_t v) {
  // A size not listed stores nothing. Dropping the high bytes means an out-of-range number wraps:
  // 70000 in 2 bytes becomes 4464.
  switch (size) {
    case 1: StoreUnaligned(p, static_cast<uint8_t>(v)); break;
    case 2: StoreUnaligned(p, static_cast<uint16_t>(v)); break;
    case 3: PutLE24(p, static_cast<uint32_t>(v)); break;
    case 4: StoreUnaligned(p, static_cast<uint32_t>(v)); break;
    case 8: StoreUnaligned(p, v); break;
    default: break;
  }
}

// ---------------------------------------------------------------- the source of a conversion

// The value of a source field as the conversion reads it.
struct SourceValue {
  // kZero is for binary, long text, picture and blob sources, which number and Boolean targets
  // take as 0. kOther is a source with no conversion, which mostly ends in NULL. kNull is found
  // before the type is looked at.
  enum Kind { kNull, kInteger, kReal, kText, kZero, kDate, kTime, kDateTime, kOther };
  Kind kind = kOther;
  uint8_t type = 0;
  uint64_t integer = 0;   // the number's 64 bits (sign-extended for signed sources)
  bool unsigned64 = false;  // a ULong Long source
  double real = 0.0;
  std::vector<char> text;  // with its NUL
  int32_t date = 0;
  uint32_t time = 0;
  uint8_t raw[8] = {};  // the first bytes of the value in memory
};

// Takes everything a conversion needs out of the source in one go. CopyFrom clears its own buffer
// only afterwards, so a field can be copied from itself.
SourceValue ReadSource(KNL_BaseField* source) {
  SourceValue s;
  s.type = source->GetType();
  // A method field has to be computed for its current record first, as its null state and its
  // value are read just below.
  if (source->IsMethod()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    s.kind = SourceValue::kNull;
    return s;
  }
  const uint8_t* value = source->GetValuePointer();
  // At most 8 bytes are taken, and a shorter value leaves the rest 0. Without a value pointer all
  // of them stay 0, so a number source then reads as 0.
  if (value) std::memcpy(s.raw, value, std::min<uint32_t>(8, source->GetValueSize()));
  auto integer = [&](uint64_t v) {
    s.kind = SourceValue::kInteger;
    s.integer = v;
  };
  switch (s.type) {
    case KNL_TYPE_ENUM:
    case KNL_TYPE_BOOLEAN:
    case KNL_TYPE_BYTE: integer(s.raw[0]); break;
    // Sign extension keeps a negative value right in any wider target: -2 is still -2 in 8 bytes,
    // and its low 2 bytes read as 65534 in an unsigned Short.
    case KNL_TYPE_SHORT: integer(static_cast<uint64_t>(static_cast<int64_t>(LoadUnaligned<int16_t>(s.raw)))); break;
    case KNL_TYPE_USHORT: integer(LoadUnaligned<uint16_t>(s.raw)); break;
    case KNL_TYPE_LONG: integer(static_cast<uint64_t>(static_cast<int64_t>(LoadUnaligned<int32_t>(s.raw)))); break;
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR:
    case KNL_TYPE_TABLEPTR:
    case KNL_TYPE_ID: integer(LoadUnaligned<uint32_t>(s.raw)); break;
    case KNL_TYPE_MEDIUM:
      // Shifting the 24 bits to the top of a 32-bit word and back spreads their sign: FFFFFF
      // becomes FFFFFF00 and then -1.
      integer(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(GetLE24(s.raw) << 8) >> 8)));
      break;
    case KNL_TYPE_UMEDIUM: integer(GetLE24(s.raw)); break;
    case KNL_TYPE_LLONG: integer(LoadUnaligned<uint64_t>(s.raw)); break;
    case KNL_TYPE_ULLONG:
      integer(LoadUnaligned<uint64_t>(s.raw));
      // Matters only when the target is a real: without it a value from 2 to the power 63 up would
      // turn negative there.
      s.unsigned64 = true;
      break;
    case KNL_TYPE_FLOAT:
      s.kind = SourceValue::kReal;
      s.real = LoadUnaligned<float>(s.raw);
      break;
    case KNL_TYPE_DOUBLE:
      s.kind = SourceValue::kReal;
      s.real = LoadUnaligned<double>(s.raw);
      break;
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR: {
      s.kind = SourceValue::kText;
      // One byte more than the longest string, for the NUL that the text readers rely on to stop.
      s.text.assign(static_cast<size_t>(source->GetMaxStringLength()) + 1, '\0');
      source->GetStringTo(s.text.data(), static_cast<uint32_t>(s.text.size()));
      break;
    }
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
    case KNL_TYPE_TEXT:
    case KNL_TYPE_PICTURE:
    case KNL_TYPE_BLOB: s.kind = SourceValue::kZero; break;
    case KNL_TYPE_DATE:
      s.kind = SourceValue::kDate;
      s.date = LoadUnaligned<int32_t>(s.raw);
      break;
    case KNL_TYPE_TIME:
      s.kind = SourceValue::kTime;
      s.time = LoadUnaligned<uint32_t>(s.raw);
      break;
    case KNL_TYPE_DATETIME:
      s.kind = SourceValue::kDateTime;
      // The time is the low word and the date the high one, the same layout that
      // BF_DateTime::SetWords builds.
      s.time = LoadUnaligned<uint32_t>(s.raw);
      s.date = LoadUnaligned<int32_t>(s.raw + 4);
      break;
    default: s.kind = SourceValue::kOther; break;
  }
  return s;
}

// The integer a text gives an integer target (the C library's reader of each).
uint64_t IntegerOfText(uint8_t target, const char* text) {
  switch (target) {
    case KNL_TYPE_BYTE:
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
    case KNL_TYPE_LONG:
    // Small targets are read as 32 bits and cut down later by StoreLowBytes, so they wrap rather
    // than saturate: "-1" in an unsigned Short becomes 65535.
    case KNL_TYPE_MEDIUM: return static_cast<uint64_t>(SignedOf(ReadNumber(text), 32));
    // The only target with automatic base: "0x10" gives 16 and "010" gives 8. The decimal readers
    // give 0 and 10 for the same texts.
    case KNL_TYPE_LLONG: return static_cast<uint64_t>(SignedOf(ReadNumber(text, 0), 64));
    case KNL_TYPE_ULLONG: return UnsignedOf(ReadNumber(text), 64);
    default: return UnsignedOf(ReadNumber(text), 32);  // ULong, UMedium, RecID
  }
}

}  // namespace

// Gives NaN a fixed place in the order: above every number and equal to another NaN. Plain
// comparisons with NaN are all false and would leave a sort without a consistent order.
int32_t fixedcodec::SignReal(double a, double b) {
  bool nanA = std::isnan(a), nanB = std::isnan(b);
  if (nanA || nanB) return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return Sign(a, b);
}

// ================================================================ KNL_FixedField

KNL_FixedField::KNL_FixedField(const char* name, uint8_t type, uint16_t flags, uint32_t size, uint32_t maxText,
                               uint32_t swapWidth)
    : KNL_BaseField(name, type, flags), size_(size), maxText_(maxText), swapWidth_(swapWidth) {
  value_ = storage_;
}

// Swaps the value in place when it has a swap width of 2, 4 or 8. A buffer shorter than the width
// is left as it is, and a width of 0 means that the bytes have no order to change.
void KNL_FixedField::ToNative(void* bytes, uint32_t length) {
  if (length < swapWidth_) return;
  switch (swapWidth_) {
    case 2: SwapU16(bytes); break;
    case 4: SwapU32(bytes); break;
    case 8: SwapU64(bytes); break;
    default: break;
  }
}

// Swapping bytes is its own inverse, so both directions share one routine.
void KNL_FixedField::ToStored(void* bytes, uint32_t length) { ToNative(bytes, length); }

uint32_t KNL_FixedField::ReadRecord(uint32_t recID, void* buffer) { return ReadFixedRecord(recID, buffer); }

void KNL_FixedField::WriteRecord(uint32_t recID) { WriteFixedRecord(recID); }

// Writes size_ bytes to `out`, cleared first. Date types need the date settings in force before
// their text is read. A null text counts as an empty one.
void KNL_FixedField::TextToBound(const char* text, void* out) {
  std::memset(out, 0, size_);
  if (IsDateType(GetType())) UseDateSettings();
  TextToValue(out, TextTypeOf(GetType()), size_, text ? text : "");
}

KNL_BitSet* KNL_FixedField::FindRangeByText(const char* low, bool lowInclusive, const char* high,
                                            bool highInclusive) {
  // Each buffer has room for 8 bytes, so size_ must not exceed that. They are aligned so that a
  // bound can be read as any of the number types.
  alignas(8) uint8_t lowValue[8];
  alignas(8) uint8_t highValue[8];
  if (low) TextToBound(low, lowValue);
  // An equality gives one text for both bounds: it is turned into a value once.
  if (high && high == low) return FindRange(lowValue, lowInclusive, lowValue, highInclusive);
  if (high) TextToBound(high, highValue);
  // A missing text is passed on as a null bound, which leaves that end of the range open, unlike
  // an empty text, which is converted to a value.
  return FindRange(low ? lowValue : nullptr, lowInclusive, high ? highValue : nullptr, highInclusive);
}

// Reads a literal at the cursor and returns it as text in the form this field's type gives it; the
// caller owns the string. Numbers move the cursor behind what was read, or leave it when there is
// no digit. A null cursor returns null.
KNL_String* KNL_FixedField::ParseLiteral(const char*& cursor) {
  if (!cursor) return nullptr;
  auto* text = new KNL_String();
  // Frees the string if a conversion throws. It is released just before the return.
  KNL_Deleter<KNL_String> guard(text);
  const uint8_t type = GetType();
  switch (type) {
    case KNL_TYPE_FLOAT:
    case KNL_TYPE_DOUBLE: {
      const char* end = cursor;
      double d = ReadRealAt(cursor, &end);
      cursor = end;
      char buffer[64];
      if (type == KNL_TYPE_FLOAT) {
        // Narrowed before printing, so the literal shows the value a float field can hold rather
        // than the more precise double.
        float f = ToFloat(d);
        ValueToText(&f, KNL_TYPE_FLOAT, buffer, sizeof buffer);
      } else {
        ValueToText(&d, KNL_TYPE_DOUBLE, buffer, sizeof buffer);
      }
      *text = buffer;
      break;
    }
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME: {
      // The cursor stays; the packed value's number is the literal.
      alignas(8) uint8_t value[8] = {};
      TextToBound(cursor, value);
      if (type == KNL_TYPE_DATE) {
        text->AssignLong(LoadUnaligned<int32_t>(value));
      } else {
        text->AssignULong(LoadUnaligned<uint32_t>(value));
      }
      break;
    }
    case KNL_TYPE_DATETIME: {
      // The cursor stays; the literal is the value's text in the database's
      // settings, which reads back to the same value.
      alignas(8) uint8_t value[8] = {};
      TextToBound(cursor, value);
      char buffer[64];
      UseDateSettings();
      ValueToText(value, KNL_TYPE_DATETIME, buffer, sizeof buffer);
      *text = buffer;
      break;
    }
    case KNL_TYPE_LLONG: {
      Number n = ReadNumber(cursor);
      cursor = n.end;
      text->AssignI64(SignedOf(n, 64));
      break;
    }
    case KNL_TYPE_ULLONG: {
      // Unsigned types have their own branches because the signed 32-bit reading of the default
      // branch would cap 4294967295 at 2147483647.
      Number n = ReadNumber(cursor);
      cursor = n.end;
      text->AssignU64(UnsignedOf(n, 64));
      break;
    }
    case KNL_TYPE_ULONG:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_TABLEPTR:
    case KNL_TYPE_OBJECTPTR: {
      Number n = ReadNumber(cursor);
      cursor = n.end;
      text->AssignULong(static_cast<uint32_t>(UnsignedOf(n, 32)));
      break;
    }
    default: {
      Number n = ReadNumber(cursor);
      cursor = n.end;
      auto v = static_cast<int32_t>(SignedOf(n, 32));
      switch (type) {
        case KNL_TYPE_BOOLEAN:
        // Wraps to the field's width as storing would: "300" on a Byte gives 44, and "40000" on a
        // Short gives -25536.
        case KNL_TYPE_BYTE: text->AssignLong(static_cast<uint8_t>(v)); break;
        case KNL_TYPE_SHORT: text->AssignLong(static_cast<int16_t>(v)); break;
        case KNL_TYPE_USHORT: text->AssignLong(static_cast<uint16_t>(v)); break;
        default: text->AssignLong(v); break;
      }
      break;
    }
  }
  guard.Release();
  return text;
}

// Computes the method's result for a record into `out`, or into the field's own buffer when `out`
// is null. The record number and the null state of the field change in both cases.
void KNL_FixedField::ComputeMethodValue(uint32_t recID, void* out) {
  recID_ = recID;
  uint8_t* target = out ? static_cast<uint8_t*>(out) : value_;
  std::memset(target, 0, size_);
  KNL_MethodItem* item = GetMethodItem();
  if (!item) {
    // Without a method item the result is NULL over a zeroed value.
    null_ = true;
    return;
  }
  switch (GetType()) {
    case KNL_TYPE_BOOLEAN: target[0] = item->GetLong(recID) != 0 ? 1 : 0; break;
    case KNL_TYPE_BYTE:
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
    case KNL_TYPE_MEDIUM:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_LONG:
      StoreLowBytes(target, size_, static_cast<uint64_t>(static_cast<int64_t>(item->GetLong(recID))));
      break;
    case KNL_TYPE_ULONG:
    case KNL_TYPE_LLONG:
    // Fetched as 64 bits so that an unsigned 32-bit result above 2147483647 is not lost on the
    // way; StoreLowBytes then keeps as many bytes as the field has.
    case KNL_TYPE_ULLONG: StoreLowBytes(target, size_, static_cast<uint64_t>(item->GetLLong(recID))); break;
    case KNL_TYPE_FLOAT: StoreUnaligned(target, ToFloat(item->GetDouble(recID))); break;
    case KNL_TYPE_DOUBLE: StoreUnaligned(target, item->GetDouble(recID)); break;
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
    case KNL_TYPE_DATETIME: {
      char text[64];
      // Dates and times travel as text and are packed by the same conversion as search bounds. The
      // buffer is closed with a NUL by hand in case the text fills it.
      item->GetText(recID, text, sizeof text);
      text[sizeof text - 1] = '\0';
      bool isNull = item->IsNull();
      TextToBound(text, target);
      null_ = isNull;
      if (null_) std::memset(target, 0, size_);
      return;
    }
    default:
      KNL_BaseField::ComputeMethodValue(recID, out);
      return;
  }
  null_ = item->IsNull();
  // A NULL result leaves zero bytes, so the buffer does not carry a leftover number.
  if (null_) std::memset(target, 0, size_);
}

// Converts the value of another field into this one and marks it changed, whatever the outcome.
// The source is read before the buffer is cleared, and each branch then starts from 0 and not
// NULL.
void KNL_FixedField::CopyFrom(KNL_BaseField* source) {
  KNL_Assert(source != nullptr);
  SourceValue s = ReadSource(source);
  const uint8_t type = GetType();
  dirty_ = true;
  alignas(8) uint8_t previous[8];
  // Saved for a DateTime target, which keeps the half that a Date or Time source does not supply.
  std::memcpy(previous, value_, size_);
  std::memset(value_, 0, size_);
  null_ = false;
  // Where no conversion applies the value is 0, or NULL on a nullable field,
  // never what the buffer held before.
  auto unset = [&] { null_ = true; };
  if (s.kind == SourceValue::kNull) {
    null_ = true;
    return;
  }
  switch (type) {
    case KNL_TYPE_BOOLEAN: {
      bool truth = false;
      switch (s.kind) {
        case SourceValue::kInteger: truth = s.integer != 0; break;
        // Truncated first, so 0.5 counts as false and 1.5 as true.
        case SourceValue::kReal: truth = TruncateReal(s.real) != 0; break;
        case SourceValue::kText: truth = IsTrueText(s.text.data()); break;
        case SourceValue::kZero: break;
        default: unset(); return;
      }
      value_[0] = truth ? 1 : 0;
      return;
    }
    case KNL_TYPE_DATE:
      switch (s.kind) {
        case SourceValue::kText: TextToBound(s.text.data(), value_); return;
        case SourceValue::kDate:
        // A DateTime source gives its date half here, and its time half to a Time target.
        case SourceValue::kDateTime: StoreUnaligned(value_, s.date); return;
        default: unset(); return;
      }
    case KNL_TYPE_TIME:
      switch (s.kind) {
        case SourceValue::kText: TextToBound(s.text.data(), value_); return;
        case SourceValue::kTime:
        case SourceValue::kDateTime: StoreUnaligned(value_, s.time); return;
        default: unset(); return;
      }
    case KNL_TYPE_DATETIME: {
      // A Date or Time replaces only its own word.
      auto* self = static_cast<BF_DateTime*>(this);
      // Copying a Date into a DateTime keeps the old time word, and copying a Time keeps the old
      // date word. If the field held NULL, the kept half is whatever its bytes were.
      switch (s.kind) {
        case SourceValue::kText: TextToBound(s.text.data(), value_); return;
        case SourceValue::kDate: self->SetWords(LoadUnaligned<uint32_t>(previous), s.date); return;
        case SourceValue::kTime: self->SetWords(s.time, LoadUnaligned<int32_t>(previous + 4)); return;
        case SourceValue::kDateTime: self->SetWords(s.time, s.date); return;
        default: unset(); return;
      }
    }
    case KNL_TYPE_TABLEPTR:
    case KNL_TYPE_OBJECTPTR:
      if (s.kind == SourceValue::kInteger) {
        StoreUnaligned(value_, static_cast<uint32_t>(s.integer));
      } else {
        std::memcpy(value_, s.raw, 4);
      }
      return;
    default: break;
  }
  const bool real = type == KNL_TYPE_FLOAT || type == KNL_TYPE_DOUBLE;
  // Has to come before the general switch: both sources arrive there as integers and would be
  // stored as ordinary numbers.
  if (type == KNL_TYPE_ULLONG && (s.type == KNL_TYPE_OBJECTPTR || s.type == KNL_TYPE_ID)) {
    // A pointer gives 0; a RecID gives nothing.
    if (s.type == KNL_TYPE_ID) unset();
    return;
  }
  switch (s.kind) {
    case SourceValue::kInteger:
      if (real) {
        // The 64 bits are the same either way; the flag decides whether the top bit is a sign.
        double d = s.unsigned64 ? static_cast<double>(s.integer) : static_cast<double>(static_cast<int64_t>(s.integer));
        if (type == KNL_TYPE_FLOAT) {
          StoreUnaligned(value_, ToFloat(d));
        } else {
          StoreUnaligned(value_, d);
        }
      } else {
        StoreLowBytes(value_, size_, s.integer);
      }
      return;
    case SourceValue::kReal:
      if (type == KNL_TYPE_FLOAT) {
        StoreUnaligned(value_, ToFloat(s.real));
      } else if (type == KNL_TYPE_DOUBLE) {
        StoreUnaligned(value_, s.real);
      } else if (type == KNL_TYPE_ULLONG) {
        // A separate truncation because the signed one would cap values from 2 to the power 63 up.
        StoreLowBytes(value_, size_, TruncateRealUnsigned(s.real));
      } else {
        StoreLowBytes(value_, size_, static_cast<uint64_t>(TruncateReal(s.real)));
      }
      return;
    case SourceValue::kText:
      if (real) {
        double d = ReadRealAt(s.text.data(), nullptr);
        if (type == KNL_TYPE_FLOAT) {
          StoreUnaligned(value_, ToFloat(d));
        } else {
          StoreUnaligned(value_, d);
        }
      } else {
        StoreLowBytes(value_, size_, IntegerOfText(type, s.text.data()));
      }
      return;
    // The buffer was cleared above, so the field is 0 and not NULL.
    case SourceValue::kZero: return;
    default:
      // Dates and times give a Medium or UMedium 0, any other number nothing.
      if (type != KNL_TYPE_MEDIUM && type != KNL_TYPE_UMEDIUM) unset();
      return;
  }
}

// ================================================================ BF_BOOL

namespace {

constexpr uint16_t kBoolSetMask = 0xFFED;    // never unique or nullable
constexpr uint16_t kBoolClearMask = 0xFFFE;  // never loses indexed
const KNL_KeyByteInfo kBoolInfo{KNL_KeyByteOfByte, 2};

}  // namespace

BF_BOOL::BF_BOOL(const char* name, uint16_t flags)
    : KNL_FixedField(name, KNL_TYPE_BOOLEAN, (flags & kBoolSetMask) | KNL_FIELD_STORED | KNL_FIELD_INDEXED, 1, 5,
                     0) {}

int32_t BF_BOOL::Compare(const void* a, const void* b) {
  return static_cast<int32_t>(*static_cast<const uint8_t*>(a)) - static_cast<int32_t>(*static_cast<const uint8_t*>(b));
}

const KNL_KeyByteInfo& BF_BOOL::GetKeyByteInfo() { return kBoolInfo; }

void BF_BOOL::SetFlags(uint16_t bits, bool save) { KNL_BaseField::SetFlags(bits & kBoolSetMask, save); }

void BF_BOOL::ClearFlags(uint16_t bits, bool save) { KNL_BaseField::ClearFlags(bits & kBoolClearMask, save); }

void BF_BOOL::SetValue(bool v) {
  value_[0] = v ? 1 : 0;
  null_ = false;
  dirty_ = true;
}

KNL_EmbededFile* BF_BOOL::NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  return new KNL_BitSetFile(host, firstID, secondID, 0);
}

// Creates the bit file once: an existing one is kept, so a repeated call goes straight on to the
// owner's keys. It fails without a table, a descriptor or a container for the file.
bool BF_BOOL::CreateFiles(uint16_t fieldNumber) {
  if (!table_ || !descriptor_) return false;
  KNL_DataFile* host = FileContainer();
  if (!host) return false;
  if (!descriptor_->dataFile) {
    descriptor_->dataFile = NewDataFile(host, table_->GetFileID(), FileID(TableKind(), fieldNumber));
  }
  return ApplyOwnerKeys();
}

// A field without a data file, or with one that is not open, raises an error instead of reading as
// false.
bool BF_BOOL::ReadBit(uint32_t recID) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!data->IsOpen()) ThrowError(KNL_ERR_ASSERT);
  // Bits beyond the end of the file are false.
  return KNL_ReadFileBit(data, recID);
}

// With a buffer the field's own value and state stay untouched. Without one the record becomes
// current and the changed mark is cleared; record 0 gives NULL and false. It returns 1 when a bit
// was read, else 0, also for method fields, which have no bits.
uint32_t BF_BOOL::ReadRecord(uint32_t recID, void* buffer) {
  uint8_t* target = buffer ? static_cast<uint8_t*>(buffer) : value_;
  if (!buffer) {
    recID_ = recID;
    if (IsMethod()) return 0;
    dirty_ = false;
    null_ = recID == 0;
  }
  target[0] = 0;
  if (recID == 0 || IsMethod()) return 0;
  target[0] = ReadBit(recID) ? 1 : 0;
  return 1;
}

// A method field is computed instead of written, yet its rank still goes to the sort map. Rank 2
// stands for true and 1 for false, as in GetSortMap; record 0 is refused.
void BF_BOOL::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  recID_ = recID;
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (!IsMethod()) {
    KNL_EmbededFile* data = GetDataFile();
    if (!data) ThrowError(KNL_ERR_ASSERT_NULL);
    KNL_WriteFileBit(data, recID, value_[0] != 0);
  }
  dirty_ = false;
  FollowInSortMap(recID, value_[0] != 0 ? 2 : 1);
}

void BF_BOOL::DeleteRecord(uint32_t recID) {
  // Rank 0 takes the record out of the map before the general deletion runs.
  FollowInSortMap(recID, 0);
  KNL_FixedField::DeleteRecord(recID);
}

// Changes one entry of an existing sort map, so that a write does not force the whole map to be
// built again. It does not build a map: without one there is nothing to follow.
void BF_BOOL::FollowInSortMap(uint32_t recID, uint32_t rank) {
  if (!descriptor_ || !table_ || recID == 0) return;
  KNL_SM* map = descriptor_->sortMap;
  if (!map && !sortMapLooked_) {
    // A map left by an earlier session is taken up once (a stale one goes).
    sortMapLooked_ = true;
    map = GetSortMap(false);
  }
  if (!map) return;
  map->Open();
  CloseGuard guard(map->IsOpen() ? map : nullptr);
  // A record beyond the map leaves it stale: it is built again when used.
  if (!map->IsOpen() || recID >= map->GetEntryCount()) return;
  WriteULong(map, recID, rank);
  // Removing a record cannot create a tie, and a flag that is already set needs no second write.
  if (rank == 0 || ReadULong(map, 0) != 0) return;
  // Another live record may share the rank: the flag of shared ranks is
  // set, which at worst only asks a reader to look for ties.
  if (table_->GetRecordCount() > 0) WriteULong(map, 0, 1);
}

// Takes the old value from the bit file and not from the buffer, which may already hold the new
// one. Without a current record it is false.
void BF_BOOL::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  oldNull_ = false;
  AllocOldValue();
  oldValue_[0] = recID_ ? (ReadBit(recID_) ? 1 : 0) : 0;
}

void BF_BOOL::SetPhysicalCount(uint32_t count) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data) return;
  data->Open();
  CloseGuard guard(data->IsOpen() ? data : nullptr);
  if (data->IsOpen()) KNL_ResizeBits(data, count);
}

// Returns the live records whose bit equals `value`; the caller owns the set. With bits set for 1
// and 3 and live records 1, 2 and 4, true gives {1} and false gives {2, 4}.
KNL_BitSet* BF_BOOL::RecordsOf(bool value) {
  KNL_EmbededFile* data = GetDataFile();
  KNL_BitSet* set = nullptr;
  {
    // The inner block closes the file as soon as its bits are in memory.
    if (data) data->Open();
    CloseGuard guard(data && data->IsOpen() ? data : nullptr);
    set = KNL_ReadFileBits(data, PhysicalCount());
  }
  KNL_Deleter<KNL_BitSet> guard(set);
  // Inverting also picks up deleted records, whose bits are false; the intersection with the live
  // records takes them out again.
  if (!value) set->Invert();
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  set->Intersect(*live);
  guard.Release();
  return set;
}

KNL_BitSet* BF_BOOL::FindValue(const void* value) {
  const uint8_t v = value ? *static_cast<const uint8_t*>(value) : value_[0];
  return RecordsOf(v != 0);
}

// Works with false before true, so a range reduces to the true records, the false ones, all live
// ones or none. A null bound is an open end.
KNL_BitSet* BF_BOOL::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  auto truth = [](const void* p) { return *static_cast<const uint8_t*>(p) != 0; };
  auto all = [this] { return LiveRecords(); };
  auto none = [this] { return new KNL_BitSet(PhysicalCount()); };
  if (low && high) {
    bool a = truth(low), b = truth(high);
    // With equal bounds one exclusive end is enough to empty the range.
    if (a == b) return (lowInclusive && highInclusive) ? RecordsOf(a) : none();
    if (a && !b) return none();  // true to false: nothing lies between
    if (lowInclusive && highInclusive) return all();
    // From false to true, each exclusive end drops its own value: false inclusive and true
    // exclusive leaves the false records.
    if (lowInclusive) return RecordsOf(false);
    if (highInclusive) return RecordsOf(true);
    return none();
  }
  if (low) {
    if (truth(low)) return lowInclusive ? RecordsOf(true) : none();
    // Above false and without an upper end only true remains.
    return lowInclusive ? all() : RecordsOf(true);
  }
  if (high) {
    if (truth(high)) return highInclusive ? all() : RecordsOf(false);
    return highInclusive ? RecordsOf(false) : none();
  }
  return all();
}

KNL_ArraySet* BF_BOOL::FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_BitSet* set = FindRange(low, lowInclusive, high, highInclusive);
  KNL_Deleter<KNL_BitSet> guard(set);
  auto* sorted = new KNL_ArraySet(*set);
  return sorted;
}

KNL_ArraySet* BF_BOOL::FindValueSorted(const void* value) {
  KNL_BitSet* set = FindValue(value);
  KNL_Deleter<KNL_BitSet> guard(set);
  return new KNL_ArraySet(*set);
}

void BF_BOOL::IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) {
  // Every insert changes the ranks.
  DropSortMap();
}

void BF_BOOL::IndexRemove(bool updateSortMap, uint32_t recID) { ClearSortMapEntry(recID); }

// Returns the open map of ranks, or null when there is none and `build` is false. Entry r holds
// the rank of record r and entry 0 tells whether live records share a rank. The descriptor keeps
// the map, so callers must not delete it.
KNL_SM* BF_BOOL::GetSortMap(bool build) {
  KNL_EmbededFile* records = table_ ? table_->GetRecordFile() : nullptr;
  if (!descriptor_ || !records || !records->IsOpen()) return nullptr;
  const uint32_t maxRecID = table_->GetMaxRecID();
  KNL_DataBase* database = GetDataBase();
  if (!descriptor_->sortMap) {
    KNL_DataFile* host = database && database->IsOpen() ? database->GetIndexFile(false) : records->GetHost();
    KNL_DataFile* writeHost = database && database->IsOpen() ? database->GetIndexFile(true) : nullptr;
    if (!host) return nullptr;
    descriptor_->sortMap = new KNL_SM(host, maxRecID + 1, this, writeHost);
  }
  KNL_SM* map = descriptor_->sortMap;
  if (map->Exists()) {
    if (!map->IsOpen()) map->Open();
    // A map fits only when it has 4 bytes for each record plus entry 0: 10 records need 44 bytes.
    // Any other length means that records were added or removed since, and the map is dropped.
    if (map->IsOpen() && map->GetLength() == (static_cast<uint64_t>(maxRecID) + 1) * 4) return map;
  }
  DropSortMap();
  if (!build || maxRecID == 0) return nullptr;
  KNL_DataFile* host = database && database->IsOpen() ? database->GetIndexFile(false) : records->GetHost();
  KNL_DataFile* writeHost = database && database->IsOpen() ? database->GetIndexFile(true) : nullptr;
  // A new object is needed, since the old one went with DropSortMap. The guard owns it until it is
  // complete, and only then does the descriptor get it.
  map = new KNL_SM(host, maxRecID + 1, this, writeHost);
  KNL_Deleter<KNL_SM> mapGuard(map);
  try {
    map->Create();
    map->Open();
    KNL_BitSet* trues = nullptr;
    KNL_EmbededFile* data = GetDataFile();
    {
      if (data) data->Open();
      CloseGuard dataGuard(data && data->IsOpen() ? data : nullptr);
      trues = KNL_ReadFileBits(data, maxRecID);
    }
    KNL_Deleter<KNL_BitSet> truesGuard(trues);
    KNL_BitSet* live = LiveRecords();
    KNL_Deleter<KNL_BitSet> liveGuard(live);
    std::vector<uint8_t> entries(static_cast<size_t>(maxRecID + 1) * 4, 0);
    // Entries are put in the file's byte order here because the whole block is written at once.
    const bool swap = map->IsByteSwapped();
    uint32_t liveTrue = 0, liveFalse = 0;
    for (uint32_t r = 1; r <= maxRecID; ++r) {
      bool truth = trues->IsIncluded(r);
      Put32(entries.data() + 4 * r, truth ? 2 : 1, swap);
      // Deleted records get a rank too, but only live ones count for ties. With 2 and 3 true and
      // 1, 2 and 3 live out of 4, the ranks are 1, 2, 2, 1 and entry 0 becomes 1 for the two live
      // true records.
      if (live->IsIncluded(r)) ++(truth ? liveTrue : liveFalse);
    }
    // Entry 0: some live records share a rank.
    Put32(entries.data(), (liveTrue > 1 || liveFalse > 1) ? 1 : 0, swap);
    map->WriteAt(0, entries.data(), static_cast<uint32_t>(entries.size()));
    map->Flush();
  } catch (...) {
    try {
      while (map->IsOpen()) map->Close();
      if (map->Exists()) map->Delete();
    } catch (...) {
      // The failure below is the one that matters.
    }
    throw;
  }
  mapGuard.Release();
  descriptor_->sortMap = map;
  return map;
}

bool BF_BOOL::DiagnoseRecords(KNL_String* report, bool verbose) {
  KNL_EmbededFile* data = GetDataFile();
  const uint32_t n = PhysicalCount();
  // One bit for each record, rounded up to whole bytes: 8 records need 1 byte, 9 need 2 and none
  // need 0.
  const uint64_t expected = n ? ((n - 1) >> 3) + 1 : 0;
  const uint64_t actual = data ? data->GetLength() : 0;
  if (KNL_ColumnLengthFits(data, actual, expected)) return true;
  if (verbose && report) {
    KNL_String a, b, c;
    a.AssignULong(n);
    b.AssignU64(expected);
    c.AssignU64(actual);
    report->AppendCString("(!) Table has ");
    report->AppendCString(a.c_str());
    report->AppendCString(" physical records");
    report->AppendCString(" so Bool field must have length = ");
    report->AppendCString(b.c_str());
    report->AppendCString(" but it is = ");
    report->AppendCString(c.c_str());
    report->AppendCString("\n");
  }
  return false;
}

// ================================================================ dates and times

BF_DATE::BF_DATE(const char* name, uint16_t flags) : BF_LONG(name, flags) {
  // The base constructor has set up the field as a Long; the type is replaced afterwards, so that
  // conversions which ask for it take the date branches.
  if (descriptor_) descriptor_->type = KNL_TYPE_DATE;
}

BF_TIME::BF_TIME(const char* name, uint16_t flags) : BF_ULONG(name, flags) {
  if (descriptor_) descriptor_->type = KNL_TYPE_TIME;
}

BF_DateTime::BF_DateTime(const char* name, uint16_t flags) : BF_LLong(name, flags) {
  if (descriptor_) descriptor_->type = KNL_TYPE_DATETIME;
}

uint32_t BF_DateTime::GetTimeWord() const { return static_cast<uint32_t>(GetValue() & 0xFFFFFFFFu); }

// The value is made unsigned before the shift, so the date's sign comes from its own top bit in
// the last cast.
int32_t BF_DateTime::GetDateWord() const {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(GetValue()) >> 32));
}

void BF_DateTime::SetWords(uint32_t time, int32_t date) {
  // The date goes through unsigned types because shifting a negative number left is unreliable in
  // older C++. Date 1 and time 5 give 4294967301.
  SetValue(static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(date)) << 32) | time));
}

// ================================================================ BF_TablePTR

namespace {

constexpr uint16_t kPointerSetMask = 0xFFEF;    // never nullable
constexpr uint16_t kPointerClearMask = 0xFFFE;  // never loses indexed

}  // namespace

BF_TablePTR::BF_TablePTR(const char* name, KNL_RecordTable* target, uint16_t flags)
    : KNL_NumberField(name, (flags & kPointerSetMask) | KNL_FIELD_INDEXED), target_(target) {}

void BF_TablePTR::CopyProperties(KNL_BaseField* source) {
  // A source of another kind leaves the target table as it was.
  if (auto* pointer = dynamic_cast<BF_TablePTR*>(source)) target_ = pointer->target_;
}

void BF_TablePTR::SetFlags(uint16_t bits, bool save) { KNL_BaseField::SetFlags(bits & kPointerSetMask, save); }

void BF_TablePTR::ClearFlags(uint16_t bits, bool save) { KNL_BaseField::ClearFlags(bits & kPointerClearMask, save); }

// Without a target table the pointer becomes 0.
void BF_TablePTR::SetToCurrent(KNL_RecordTable* target) { SetValue(target ? target->GetCurrentRecID() : 0); }

// ================================================================ F_ID

F_ID::F_ID(const char* name) : KNL_NumberField(name, 0) {
  // Done after the base constructor, whose flags are already in the descriptor. The value is the
  // record's own number, so there is nothing to store.
  if (descriptor_) descriptor_->flags &= static_cast<uint16_t>(~KNL_FIELD_STORED);
}

void F_ID::SetFlags(uint16_t bits, bool save) {
  // Never indexed: unique, which would bring indexed, goes too.
  KNL_BaseField::SetFlags(bits & ~(KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE | KNL_FIELD_UNIQUE_MARK), save);
}

// Hands back the number it was given, without reading a file. A supplied buffer gets the 4 bytes
// and leaves the field's state alone.
uint32_t F_ID::ReadRecord(uint32_t recID, void* buffer) {
  if (buffer) {
    StoreUnaligned(buffer, recID);
    return 4;
  }
  recID_ = recID;
  StoreUnaligned(value_, recID);
  null_ = false;
  dirty_ = false;
  return 4;
}

// Empty because the record number follows from the record's position and has no bytes of its own.
void F_ID::WriteRecord(uint32_t recID) {}

KNL_BitSet* F_ID::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_BitSet* live = LiveRecords();
  // With both ends open the live set itself is the answer and passes to the caller, so the guard
  // comes after this return.
  if (!low && !high) return live;
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  const uint64_t maxRecID = PhysicalCount();
  // The bounds are kept within 1 .. MaxRecID.
  uint64_t first = low ? static_cast<uint64_t>(LoadUnaligned<uint32_t>(low)) + (lowInclusive ? 0 : 1) : 1;
  // Computed in 64 bits so that an exclusive bound cannot wrap: below 0 gives -1, an empty range,
  // and above 4294967295 gives a start past the last record. With 10 records, above 3 and up to 20
  // becomes 4 to 10.
  int64_t last = high ? static_cast<int64_t>(LoadUnaligned<uint32_t>(high)) - (highInclusive ? 0 : 1)
                      : static_cast<int64_t>(maxRecID);
  if (first < 1) first = 1;
  if (last > static_cast<int64_t>(maxRecID)) last = static_cast<int64_t>(maxRecID);
  auto* set = new KNL_BitSet(static_cast<uint32_t>(maxRecID));
  if (last >= 1 && static_cast<int64_t>(first) <= last) {
    set->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  }
  // The range also covers numbers of deleted records, which drop out here.
  set->Intersect(*live);
  return set;
}

// Reads the bounds directly as unsigned 32-bit decimals instead of through TextToBound: a too
// large number is capped at 4294967295 and "-1" wraps to the same value.
KNL_BitSet* F_ID::FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) {
  uint32_t lowValue = low ? static_cast<uint32_t>(UnsignedOf(ReadNumber(low), 32)) : 0;
  uint32_t highValue = high ? static_cast<uint32_t>(UnsignedOf(ReadNumber(high), 32)) : 0;
  return FindRange(low ? &lowValue : nullptr, lowInclusive, high ? &highValue : nullptr, highInclusive);
}

KNL_ArraySet* F_ID::FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_BitSet* set = FindRange(low, lowInclusive, high, highInclusive);
  KNL_Deleter<KNL_BitSet> guard(set);
  return new KNL_ArraySet(*set);
}
