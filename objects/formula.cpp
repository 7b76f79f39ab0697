// Formula nodes (constants, operators, comparisons, logic, IF and IFNULL),
// the lexer and parser of formula text, and the compiler registered with the
// kernel's method fields.
#include "objects/formula.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "objects/baseobject.h"
#include "objects/objecttable.h"

using ItemPtr = std::unique_ptr<ENT_Item>;

// ================================================================ helpers

int32_t NameHash(const char* text, uint32_t n) {
  // The position weighs each byte, so the same letters in another order give a different sum: "IF"
  // is 255 * 73 + 254 * 70 = 36395. Bytes above 127 count as negative, and the unsigned arithmetic
  // wraps. Two names may still share a hash, so callers compare the text after a match.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum += (255u - i) * static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
  }
  return static_cast<int32_t>(sum);
}

// Two integers stay integer and two strings stay string; every other pair, a string beside a
// number included, gives real. CreateComparison relies on this to choose how the operands are
// read.
int32_t CommonResultClass(int32_t a, int32_t b) {
  if (a == KNL_RESULT_INTEGER && b == KNL_RESULT_INTEGER) return KNL_RESULT_INTEGER;
  if (a == KNL_RESULT_STRING && b == KNL_RESULT_STRING) return KNL_RESULT_STRING;
  return KNL_RESULT_REAL;
}

namespace {

// Skips white space and a sign; returns true for a minus.
bool SkipSign(const char*& p, const char* end) {
  while (p < end && cp1252::IsSpace(static_cast<uint8_t>(*p))) ++p;
  bool negative = false;
  // One sign at most is consumed, so in "+-5" the minus is left for the caller to meet.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  return negative;
}

// Digits of the base as a magnitude, saturating at the limit.
uint64_t ReadMagnitude(const char*& p, const char* end, uint32_t base, uint64_t limit) {
  uint64_t value = 0;
  for (; p < end; ++p) {
    uint32_t d;
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // A digit too large for the base ends the number as a letter would: in base 8, "078" stops
    // before the 8 and gives 7.
    if (d >= base) break;
    // Tests before multiplying, so the value cannot wrap. With the limit 2^63 in base 10,
    // 922337203685477580 followed by 8 fits exactly, while followed by 9 it becomes the limit.
    // Once at the limit, the value stays there, but the remaining digits are still consumed.
    value = (value > (limit - d) / base) ? limit : value * base + d;
  }
  return value;
}

// Applies the sign with saturation. The magnitude 2^63 has no positive int64_t, so it is compared
// before any negation: negative it gives INT64_MIN, positive INT64_MAX.
int64_t Signed(uint64_t magnitude, bool negative) {
  if (negative) return magnitude >= (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
}

// Ends the text at its first zero byte or at n bytes, whichever comes first, so the readers below
// accept text without a terminator.
uint32_t Bounded(const char* text, uint32_t n) { return static_cast<uint32_t>(strnlen(text, n)); }

}  // namespace

// Decimal only: "010" is 10 and "0x1F" is 0, since reading stops at the x. Text without leading
// digits gives 0 and trailing text is ignored. The limit is 2^63 so that the most negative value
// can be reached.
int64_t ENT_TextToI64(const char* text, uint32_t n) {
  const char* p = text;
  const char* end = text + Bounded(text, n);
  const bool negative = SkipSign(p, end);
  return Signed(ReadMagnitude(p, end, 10, uint64_t{1} << 63), negative);
}

// Goes through the 64-bit reader so that a value out of range clamps instead of wrapping:
// "3000000000" gives 2147483647.
int32_t ENT_TextToLong(const char* text, uint32_t n) {
  const int64_t v = ENT_TextToI64(text, n);
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Takes the base from the prefix, unlike ENT_TextToI64: "0x1F" is 31, "010" is 8 and "10" is 10.
// The sign comes before the prefix, so "-0x10" is -16.
int64_t ENT_TextToLLong(const char* text, uint32_t n) {
  const char* p = text;
  const char* end = text + Bounded(text, n);
  const bool negative = SkipSign(p, end);
  uint32_t base = 10;
  if (p < end && *p == '0') {
    base = 8;
    // The prefix counts only when a hexadecimal digit follows. For "0xZ" the base stays 8, and the
    // zero before the x gives 0.
    if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && cp1252::IsXDigit(static_cast<uint8_t>(p[2]))) {
      base = 16;
      p += 2;
    }
  }
  return Signed(ReadMagnitude(p, end, base, uint64_t{1} << 63), negative);
}

double ENT_TextToDouble(const char* text, uint32_t n) {
  const char* p = text;
  const char* end = text + Bounded(text, n);
  // The sign is taken off first because from_chars accepts no leading plus and skips no white
  // space.
  const bool negative = SkipSign(p, end);
  double value = 0;
  // Reads the longest valid prefix within the bounds, with a point as the decimal mark in any
  // locale: "12abc" gives 12.
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: an overflow reads as infinity, an
    // underflow as 0, as strtod has it.
    const char* q = p;
    while (q < end && (cp1252::IsDigit(static_cast<uint8_t>(*q)) || *q == '.')) ++q;
    bool tiny = false;
    if (q < end && (*q == 'e' || *q == 'E')) tiny = q + 1 < end && q[1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (result.ec != std::errc()) {
    // No number at the start, as in "abc" or an empty text, reads as 0 and not as an error.
    value = 0;
  }
  return negative ? -value : value;
}

// Truncates toward zero (2.9 gives 2, -2.9 gives -2). The range tests must come before the cast,
// as converting a NaN or an out-of-range double to an integer is undefined.
int32_t ENT_DoubleToLong(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int64_t ENT_DoubleToLLong(double value) {
  if (std::isnan(value)) return 0;
  // The constant rounds to 2^63 as a double, so ">=" is needed: 2^63 itself does not fit in
  // int64_t. The next double below it, 9223372036854774784, still takes the cast.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// Copies what fits, always terminates, and returns the address of the terminator, so a caller gets
// the length as end minus buffer. With size 4, "hello" becomes "hel" and the result is buffer + 3.
// A null buffer or a size of 0 writes nothing and returns the buffer as given.
char* ENT_CopyText(const char* bytes, size_t n, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  n = std::min<size_t>(n, size - 1);
  // memmove allows the source to overlap the buffer; the test on n keeps an empty source from
  // being passed at all.
  if (n) std::memmove(buffer, bytes, n);
  buffer[n] = '\0';
  return buffer + n;
}

char* ENT_WriteDouble(double value, char* buffer, uint32_t size) {
  char text[64];
  // Sixteen significant digits without trailing zeros: 0.1 is written as "0.1" and 1e20 as
  // "1E+20".
  const int n = std::snprintf(text, sizeof text, "%.16G", value);
  return ENT_CopyText(text, n > 0 ? static_cast<size_t>(n) : 0, buffer, size);
}

char* ENT_WriteLLong(int64_t value, char* buffer, uint32_t size) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%" PRId64, value);
  return ENT_CopyText(text, n > 0 ? static_cast<size_t>(n) : 0, buffer, size);
}

// Reads an item's text into out and returns false for NULL. Items report NULL in two ways, by
// IsNull alone or also by a null string, so both are tested. The string from GetString belongs to
// the caller and is deleted here.
bool ENT_ReadText(ENT_Item* item, uint32_t recID, std::string& out) {
  KNL_String* text = item->GetString(recID, kMaxFormulaText);
  const bool isNull = item->IsNull() || !text;
  // Copies by length, so zero bytes inside the text are kept.
  if (text && text->Data()) out.assign(text->Data(), text->Length());
  else out.clear();
  delete text;
  return !isNull;
}

// ================================================================ ENT_Item

int32_t ENT_Item::GetLong(uint32_t) {
  // The base item is NULL in every form it can be read. ENT_Item_Func puts one in the place of a
  // missing operand, so the evaluating code never has to test an operand pointer.
  null_ = true;
  return 0;
}

int64_t ENT_Item::GetLLong(uint32_t) {
  null_ = true;
  return 0;
}

double ENT_Item::GetDouble(uint32_t) {
  null_ = true;
  return 0;
}

char* ENT_Item::GetText(uint32_t, char* buffer, uint32_t size) {
  null_ = true;
  // Returning the start of the buffer as the end of the text tells GetString that the length is 0.
  if (buffer && size) *buffer = '\0';
  return buffer;
}

// Builds the string from GetText, with a buffer sized by the cached length and clipped to max. For
// a NULL item it can return an empty string instead of a null pointer, so callers must also ask
// IsNull.
KNL_String* ENT_Item::GetString(uint32_t recID, uint32_t max) {
  const uint32_t n = std::min({GetCachedLength(recID), max, kMaxFormulaText});
  auto* text = new KNL_String(n);
  // Frees the string if GetText throws; it is released once the length is set and the caller takes
  // over.
  KNL_Deleter<KNL_String> guard(text);
  // The size passed is n + 1 because GetText counts the terminator in its size.
  char* end = GetText(recID, text->Data(), n + 1);
  text->SetLength(std::min<uint32_t>(static_cast<uint32_t>(end - text->Data()), n));
  guard.Release();
  return text;
}

// Resolves the kind on first use and keeps it. A fixed length is the same for each record, so
// record 0 serves to work it out once, and GetCachedLength returns it from then on. A change to an
// operand after this call is not noticed.
int32_t ENT_Item::GetLengthKind() {
  if (lengthKind_ == ENT_LENGTH_UNKNOWN) {
    ResolveLengthKind();
    if (lengthKind_ == ENT_LENGTH_FIXED) length_ = std::min(GetLength(0), kMaxFormulaText);
  }
  return lengthKind_;
}

uint32_t ENT_Item::GetCachedLength(uint32_t recID) {
  if (GetLengthKind() == ENT_LENGTH_FIXED) return length_;
  // A varying length is asked for again on each call, as it depends on the record.
  return std::min(GetLength(recID), kMaxFormulaText);
}

// ================================================================ constants

ENT_Item_Double::ENT_Item_Double(double value) : ENT_Item(ENT_ITEM_NUMBER), value_(value) {
  resultClass_ = KNL_RESULT_REAL;
  text_.AssignDouble(value);
  // The text is made once, so the length is known at construction and ResolveLengthKind is not
  // needed for constants.
  lengthKind_ = ENT_LENGTH_FIXED;
  length_ = text_.Length();
}

int32_t ENT_Item_Double::GetLong(uint32_t) { return ENT_DoubleToLong(value_); }
int64_t ENT_Item_Double::GetLLong(uint32_t) { return ENT_DoubleToLLong(value_); }

KNL_String* ENT_Item_Double::GetString(uint32_t, uint32_t max) {
  // A max below the text length cuts the digits, and the value is not rounded to fit.
  return new KNL_String(text_.c_str(), std::min(max, text_.Length()));
}

char* ENT_Item_Double::GetText(uint32_t, char* buffer, uint32_t size) {
  return ENT_CopyText(text_.c_str(), text_.Length(), buffer, size);
}

ENT_Item_Str::ENT_Item_Str(const char* text, uint32_t n) : ENT_Item(ENT_ITEM_STRING), text_(text, n) {
  resultClass_ = KNL_RESULT_STRING;
  lengthKind_ = ENT_LENGTH_FIXED;
  length_ = text_.Length();
}

// The 32-bit form reads decimal digits, the 64-bit form below follows the base prefix: the
// constant '010' is 10 here and 8 there.
int32_t ENT_Item_Str::GetLong(uint32_t) { return ENT_TextToLong(text_.c_str(), text_.Length()); }
int64_t ENT_Item_Str::GetLLong(uint32_t) { return ENT_TextToLLong(text_.c_str(), text_.Length()); }
double ENT_Item_Str::GetDouble(uint32_t) { return ENT_TextToDouble(text_.c_str(), text_.Length()); }

KNL_String* ENT_Item_Str::GetString(uint32_t, uint32_t max) {
  return new KNL_String(text_.c_str(), std::min(max, text_.Length()));
}

char* ENT_Item_Str::GetText(uint32_t, char* buffer, uint32_t size) {
  return ENT_CopyText(text_.c_str(), text_.Length(), buffer, size);
}

// ================================================================ functions

ENT_Item_Func::ENT_Item_Func(KNL_Array<ENT_Item*>& args) : ENT_Item(ENT_ITEM_FUNCTION) {
  // The count is held in 16 bits, so operands past 65535 are left in the array. The parser refuses
  // longer lists before they get here.
  count_ = static_cast<uint16_t>(std::min<uint32_t>(args.Count(), 0xFFFF));
  // At least one slot is allocated, and the trailing parentheses set the slots to null.
  args_ = new ENT_Item*[count_ ? count_ : 1]();
  for (uint16_t i = 0; i < count_; ++i) {
    // The array counts from 1, args_ from 0. The slot is cleared because the node deletes the
    // operand from now on, and two owners would delete it twice.
    ENT_Item* arg = args.GetAt(i + 1u);
    args.SetAt(i + 1u, nullptr);
    // A missing operand, such as the right side of "1 +", becomes an item that is always NULL, so
    // args_[i] is never null for i below count_.
    args_[i] = arg ? arg : new ENT_Item();
  }
}

ENT_Item_Func::~ENT_Item_Func() {
  for (uint16_t i = 0; i < count_; ++i) delete args_[i];
  delete[] args_;
}

// Hands the operand to the caller, who must delete it. A NULL item takes its place, which keeps
// the node usable and its destructor correct.
ENT_Item* ENT_Item_Func::TakeArg(uint16_t i) {
  ENT_Item* arg = args_[i];
  args_[i] = new ENT_Item();
  return arg;
}

bool ENT_Item_Func::IsDirty() {
  for (uint16_t i = 0; i < count_; ++i) {
    if (args_[i]->IsDirty()) return true;
  }
  return false;
}

bool ENT_Item_Func::DependsOnField(const KNL_BaseField* field) {
  for (uint16_t i = 0; i < count_; ++i) {
    if (args_[i]->DependsOnField(field)) return true;
  }
  return false;
}

// The depth is passed on unchanged: nesting inside one formula does not use it up.
bool ENT_Item_Func::ReadsField(const KNL_BaseField* field, int32_t depth) {
  for (uint16_t i = 0; i < count_; ++i) {
    if (args_[i]->ReadsField(field, depth)) return true;
  }
  return false;
}

void ENT_Item_Func::CollectFields(std::vector<KNL_BaseField*>& out, int32_t depth) {
  for (uint16_t i = 0; i < count_; ++i) args_[i]->CollectFields(out, depth);
}

char* ENT_Item_Func_Int::GetText(uint32_t recID, char* buffer, uint32_t size) {
  // The value must be computed before null_ is tested, since the evaluation is what sets null_.
  // NULL is written as an empty text.
  const int64_t v = GetLLong(recID);
  if (null_) return ENT_CopyText("", 0, buffer, size);
  return ENT_WriteLLong(v, buffer, size);
}

// Both integer forms go through the double, so they truncate and clamp, and a 64-bit value beyond
// 2^53 may lose its low digits.
int32_t ENT_Item_Func_Double::GetLong(uint32_t recID) { return ENT_DoubleToLong(GetDouble(recID)); }
int64_t ENT_Item_Func_Double::GetLLong(uint32_t recID) { return ENT_DoubleToLLong(GetDouble(recID)); }

char* ENT_Item_Func_Double::GetText(uint32_t recID, char* buffer, uint32_t size) {
  const double v = GetDouble(recID);
  if (null_) return ENT_CopyText("", 0, buffer, size);
  return ENT_WriteDouble(v, buffer, size);
}

// ---------------------------------------------------------------- string results

int32_t ENT_Item_Func_String::GetLong(uint32_t recID) {
  std::string text;
  // Compute returns false for NULL. The limit tells it how much text is wanted, and the text is
  // clipped again below because its result may be longer.
  null_ = !Compute(recID, text, 29);
  return null_ ? 0 : ENT_TextToLong(text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), 29)));
}

int64_t ENT_Item_Func_String::GetLLong(uint32_t recID) {
  std::string text;
  null_ = !Compute(recID, text, 49);
  // Reads decimal in the 64-bit form too, so a computed "010" is 10.
  return null_ ? 0 : ENT_TextToI64(text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), 49)));
}

double ENT_Item_Func_String::GetDouble(uint32_t recID) {
  std::string text;
  null_ = !Compute(recID, text, 49);
  return null_ ? 0 : ENT_TextToDouble(text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), 49)));
}

KNL_String* ENT_Item_Func_String::GetString(uint32_t recID, uint32_t max) {
  max = std::min(max, kMaxFormulaText);
  std::string text;
  null_ = !Compute(recID, text, max);
  // NULL gives a null pointer here, unlike ENT_Item::GetString, which gives an empty string.
  if (null_) return nullptr;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), max));
  auto* out = new KNL_String(n);
  if (n) std::memcpy(out->Data(), text.data(), n);
  out->SetLength(n);
  return out;
}

char* ENT_Item_Func_String::GetText(uint32_t recID, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  std::string text;
  // One byte of the buffer is kept for the terminator. The early return above leaves null_ as it
  // was, since nothing is evaluated.
  null_ = !Compute(recID, text, std::min(size - 1, kMaxFormulaText));
  if (null_) text.clear();
  return ENT_CopyText(text.data(), text.size(), buffer, size);
}

uint32_t ENT_Item_Func_String::GetLength(uint32_t recID) {
  // The bound is 64 bits wide and is cut to the limit before it is narrowed, so a large bound
  // cannot wrap to a small length.
  return static_cast<uint32_t>(std::min<uint64_t>(LengthBound(recID), kMaxFormulaText));
}

void ENT_Item_Func_String::ResolveLengthKind() { lengthKind_ = LengthKindOf(); }

// ================================================================ operators

namespace {

enum OperCode { kPlus, kMinus, kMult, kDiv, kMod };

// Integer arithmetic for a signed type T and its unsigned partner U. Adding, subtracting and
// multiplying in U wraps where signed overflow would be undefined: 2147483647 + 1 gives
// -2147483648 in 32 bits. Division and modulo by zero give 0, not NULL.
template <typename T, typename U>
T Arith(OperCode op, T a, T b) {
  const U ua = static_cast<U>(a), ub = static_cast<U>(b);
  switch (op) {
    case kPlus: return static_cast<T>(ua + ub);
    case kMinus: return static_cast<T>(ua - ub);
    case kMult: return static_cast<T>(ua * ub);
    case kDiv:
      if (b == 0) return 0;
      if (b == -1) return static_cast<T>(U{0} - ua);  // the most negative value stays itself
      return a / b;
    case kMod:
      // Modulo by -1 is 0 for any value. It is answered here because the most negative value % -1
      // overflows in the division behind it.
      if (b == 0 || b == -1) return 0;
      return a % b;
  }
  return 0;
}

// One node for the five operators, evaluated in the form asked for: 7 / 2 is 3 through GetLong and
// 3.5 through GetDouble or GetText. If either operand is NULL the result is NULL, and the right
// one is not evaluated once the left one is.
class ENT_Item_Func_Oper : public ENT_Item_Func {
 public:
  ENT_Item_Func_Oper(KNL_Array<ENT_Item*>& args, OperCode op) : ENT_Item_Func(args), op_(op) {
    lengthKind_ = ENT_LENGTH_FIXED;
    // Room for the longest text of "%.16G", 23 characters: sign, digit, point, 15 digits and an
    // exponent such as E-308.
    length_ = 30;
  }
  int32_t GetLong(uint32_t recID) override {
    const int32_t a = args_[0]->GetLong(recID);
    // IsNull reports on the operand's latest evaluation, so it is read right after the value and
    // before anything else evaluates that operand.
    if ((null_ = args_[0]->IsNull())) return 0;
    const int32_t b = args_[1]->GetLong(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    return Arith<int32_t, uint32_t>(op_, a, b);
  }
  int64_t GetLLong(uint32_t recID) override {
    const int64_t a = args_[0]->GetLLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    const int64_t b = args_[1]->GetLLong(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    return Arith<int64_t, uint64_t>(op_, a, b);
  }
  double GetDouble(uint32_t recID) override {
    const double a = args_[0]->GetDouble(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    const double b = args_[1]->GetDouble(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    switch (op_) {
      case kPlus: return a + b;
      case kMinus: return a - b;
      case kMult: return a * b;
      case kDiv: return b == 0 ? 0 : a / b;
      // The remainder takes the sign of the dividend, as the integer form does: -7 % 3 is -1.
      case kMod: return b == 0 ? 0 : std::fmod(a, b);
    }
    return 0;
  }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    const double v = GetDouble(recID);
    if (null_) return ENT_CopyText("", 0, buffer, size);
    return ENT_WriteDouble(v, buffer, size);
  }

 private:
  OperCode op_;
};

#define ENT_OPER_CLASS(Name, code)                                                        \
  class Name : public ENT_Item_Func_Oper {                                                \
   public:                                                                                \
    explicit Name(KNL_Array<ENT_Item*>& args) : ENT_Item_Func_Oper(args, code) {}         \
  };
ENT_OPER_CLASS(ENT_Item_Func_Plus, kPlus)
ENT_OPER_CLASS(ENT_Item_Func_Minus, kMinus)
ENT_OPER_CLASS(ENT_Item_Func_Mult, kMult)
ENT_OPER_CLASS(ENT_Item_Func_Div, kDiv)
ENT_OPER_CLASS(ENT_Item_Func_Mod, kMod)
#undef ENT_OPER_CLASS

class ENT_Item_Func_Neg : public ENT_Item_Func_Double {
 public:
  using ENT_Item_Func_Double::ENT_Item_Func_Double;
  double GetDouble(uint32_t recID) override {
    const double v = args_[0]->GetDouble(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    // Negating 0 would give a negative zero, which would be written as "-0".
    return v == 0 ? 0.0 : -v;
  }
};

// The two widths treat the count differently. GetLong uses its low five bits, so 1 << 33 is 2;
// GetLLong uses its low eight bits, so the same shift is 8589934592. Right shifts keep the sign.
class ENT_Item_Func_Shift : public ENT_Item_Func_Int {
 public:
  ENT_Item_Func_Shift(KNL_Array<ENT_Item*>& args, bool left) : ENT_Item_Func_Int(args), left_(left) {}
  int32_t GetLong(uint32_t recID) override {
    const int32_t a = args_[0]->GetLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    const int32_t b = args_[1]->GetLong(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    const uint32_t n = static_cast<uint32_t>(b) & 31u;
    return left_ ? static_cast<int32_t>(static_cast<uint32_t>(a) << n) : a >> n;
  }
  int64_t GetLLong(uint32_t recID) override {
    const int64_t a = args_[0]->GetLLong(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    const int64_t b = args_[1]->GetLLong(recID);
    if ((null_ = args_[1]->IsNull())) return 0;
    const uint32_t n = static_cast<uint32_t>(b) & 0xFFu;
    // C++ leaves a shift by 64 or more undefined, so the result is given directly: all bits are
    // gone, and only the sign remains for a right shift.
    if (n >= 64) return left_ ? 0 : (a < 0 ? -1 : 0);
    // The left shift is done unsigned so that bits moving into or past the sign are well defined.
    return left_ ? static_cast<int64_t>(static_cast<uint64_t>(a) << n) : a >> n;
  }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    const int64_t v = GetLLong(recID);
    if (null_) return ENT_CopyText("", 0, buffer, size);
    return ENT_WriteLLong(v, buffer, size);
  }

 private:
  bool left_;
};

// ---------------------------------------------------------------- logic

// Comparisons and logic: integer results written as "0" or "1".
class ENT_Item_Func_Cmp : public ENT_Item_Func_Int {
 public:
  using ENT_Item_Func_Int::ENT_Item_Func_Int;
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    // GetLong is the form in which these nodes define their result, so the text is taken from it.
    const int32_t v = GetLong(recID);
    if (null_) return ENT_CopyText("", 0, buffer, size);
    return ENT_WriteLLong(v, buffer, size);
  }
};

// NULL counts as false, and the result itself is never NULL. Evaluation stops at the first operand
// that is 0 or NULL, so later operands may not be evaluated at all.
class ENT_Item_Func_Cmp_And : public ENT_Item_Func_Cmp {
 public:
  using ENT_Item_Func_Cmp::ENT_Item_Func_Cmp;
  int32_t GetLong(uint32_t recID) override {
    null_ = false;
    for (uint16_t i = 0; i < count_; ++i) {
      // The value comes first in the test because IsNull is valid only after the evaluation.
      if (args_[i]->GetLong(recID) == 0 || args_[i]->IsNull()) return 0;
    }
    return 1;
  }
};

// The counterpart of AND: it stops at the first operand that is neither 0 nor NULL. With only
// zeros and NULLs the result is 0, not NULL.
class ENT_Item_Func_Cmp_Or : public ENT_Item_Func_Cmp {
 public:
  using ENT_Item_Func_Cmp::ENT_Item_Func_Cmp;
  int32_t GetLong(uint32_t recID) override {
    null_ = false;
    for (uint16_t i = 0; i < count_; ++i) {
      if (args_[i]->GetLong(recID) != 0 && !args_[i]->IsNull()) return 1;
    }
    return 0;
  }
};

}  // namespace

class ENT_Item_Func_Cmp_Not : public ENT_Item_Func_Cmp {
 public:
  using ENT_Item_Func_Cmp::ENT_Item_Func_Cmp;
  int32_t GetLong(uint32_t recID) override {
    // Reads the operand as a double, so NOT 0.5 is 0; AND and OR read 32-bit integers, where 0.5
    // counts as 0. NOT of NULL stays NULL.
    const double v = args_[0]->GetDouble(recID);
    if ((null_ = args_[0]->IsNull())) return 0;
    return v == 0 ? 1 : 0;
  }
};

bool ENT_IsNotNode(ENT_Item* item) { return dynamic_cast<ENT_Item_Func_Cmp_Not*>(item) != nullptr; }

namespace {

class ENT_Item_Func_Cmp_IsNull : public ENT_Item_Func_Cmp {
 public:
  ENT_Item_Func_Cmp_IsNull(KNL_Array<ENT_Item*>& args, bool negate) : ENT_Item_Func_Cmp(args), negate_(negate) {}
  int32_t GetLong(uint32_t recID) override {
    // The value is discarded; the call is needed to bring the operand's NULL state up to date for
    // this record.
    args_[0]->GetLong(recID);
    null_ = false;
    // Negated, the test is turned round: for a NULL operand IS NULL gives 1 and IS NOT NULL gives
    // 0. The result is never NULL.
    return (args_[0]->IsNull() != negate_) ? 1 : 0;
  }

 private:
  bool negate_;
};

// How a comparison reads its operands: as 32-bit integers, as doubles, as bytes with case
// significant, or as text without regard to case. CreateComparison chooses the form once, when the
// node is made.
enum CmpForm { kInt, kDouble, kStr, kText };

int32_t Order(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Reduces both operands to an order c of -1, 0 or 1 in the chosen form, then applies the operator
// to c. A NULL operand on either side makes the result NULL, for "<>" as well.
class ENT_Item_Func_Compare : public ENT_Item_Func_Cmp {
 public:
  ENT_Item_Func_Compare(KNL_Array<ENT_Item*>& args, int32_t op, CmpForm form)
      : ENT_Item_Func_Cmp(args), op_(op), form_(form) {}
  int32_t GetLong(uint32_t recID) override {
    int32_t c = 0;
    switch (form_) {
      case kInt: {
        const int32_t a = args_[0]->GetLong(recID);
        if ((null_ = args_[0]->IsNull())) return 0;
        const int32_t b = args_[1]->GetLong(recID);
        if ((null_ = args_[1]->IsNull())) return 0;
        c = a < b ? -1 : (a > b ? 1 : 0);
        break;
      }
      case kDouble: {
        const double a = args_[0]->GetDouble(recID);
        if ((null_ = args_[0]->IsNull())) return 0;
        const double b = args_[1]->GetDouble(recID);
        if ((null_ = args_[1]->IsNull())) return 0;
        // A NaN has no order, and c would come out as 0, making it equal to everything. Only "not
        // equal" holds for it.
        if (std::isnan(a) || std::isnan(b)) return op_ == ENT_TOK_NE ? 1 : 0;
        c = a < b ? -1 : (a > b ? 1 : 0);
        break;
      }
      case kStr:
      case kText: {
        std::string a, b;
        if ((null_ = !ENT_ReadText(args_[0], recID, a))) return 0;
        if ((null_ = !ENT_ReadText(args_[1], recID, b))) return 0;
        if (form_ == kStr) {
          // The texts up to their first zero byte, as unsigned bytes.
          const size_t na = strnlen(a.c_str(), a.size()), nb = strnlen(b.c_str(), b.size());
          const int m = std::memcmp(a.data(), b.data(), std::min(na, nb));
          // When the common part matches, the shorter text comes first: "ab" against "abc" gives
          // -1.
          c = m != 0 ? Order(m) : (na < nb ? -1 : (na > nb ? 1 : 0));
        } else {
          // Passed as C strings, so this form also ends at the first zero byte.
          c = Order(CompareNoCase(a.c_str(), b.c_str()));
        }
        break;
      }
    }
    switch (op_) {
      case ENT_TOK_EQ: return c == 0;
      case ENT_TOK_LT: return c < 0;
      case ENT_TOK_GT: return c > 0;
      case ENT_TOK_LE: return c <= 0;
      case ENT_TOK_GE: return c >= 0;
      default: return c != 0;
    }
  }

 private:
  int32_t op_;
  CmpForm form_;
};

// ---------------------------------------------------------------- IF, IFNULL

class ENT_Item_Func_Choice : public ENT_Item_Func {
 public:
  ENT_Item_Func_Choice(KNL_Array<ENT_Item*>& args, bool ifNull) : ENT_Item_Func(args), ifNull_(ifNull) {}
  int32_t GetLong(uint32_t recID) override {
    // GetLong reads an IF condition in 32 bits, the other forms in 64.
    ENT_Item* pick = Select(recID, true);
    if (!pick) return 0;
    const int32_t v = pick->GetLong(recID);
    null_ = pick->IsNull();
    return v;
  }
  int64_t GetLLong(uint32_t recID) override {
    ENT_Item* pick = Select(recID, false);
    if (!pick) return 0;
    const int64_t v = pick->GetLLong(recID);
    null_ = pick->IsNull();
    return v;
  }
  double GetDouble(uint32_t recID) override {
    ENT_Item* pick = Select(recID, false);
    if (!pick) return 0;
    const double v = pick->GetDouble(recID);
    null_ = pick->IsNull();
    return v;
  }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    ENT_Item* pick = Select(recID, false);
    if (!pick) return ENT_CopyText("", 0, buffer, size);
    char* end = pick->GetText(recID, buffer, size);
    null_ = pick->IsNull();
    return end;
  }
  KNL_String* GetString(uint32_t recID, uint32_t max) override {
    ENT_Item* pick = Select(recID, false);
    if (!pick) return nullptr;
    KNL_String* s = pick->GetString(recID, max);
    // The chosen operand may report NULL by a null pointer or by IsNull, so both are taken into
    // account.
    null_ = pick->IsNull() || !s;
    return s;
  }
  uint32_t GetLength(uint32_t recID) override {
    uint32_t n = 0;
    // The longest of the possible results, so the length holds whichever operand is chosen. For IF
    // the count starts at 1 because the condition is never the result.
    for (uint16_t i = ifNull_ ? 0 : 1; i < count_; ++i) n = std::max(n, args_[i]->GetCachedLength(recID));
    return n;
  }
  void ResolveLengthKind() override {
    lengthKind_ = ENT_LENGTH_FIXED;
    for (uint16_t i = 0; i < count_; ++i) {
      // One varying operand makes the node varying; the IF condition takes part in this too.
      if (args_[i]->GetLengthKind() != ENT_LENGTH_FIXED) lengthKind_ = ENT_LENGTH_VARYING;
    }
  }

 private:
  // The operand whose value is the result; none (and NULL) for a NULL
  // condition. IFNULL evaluates its first operand in the form asked.
  ENT_Item* Select(uint32_t recID, bool asLong) {
    null_ = false;
    if (ifNull_) {
      if (asLong) args_[0]->GetLong(recID);
      else args_[0]->GetDouble(recID);
      // The first operand was evaluated only to learn whether it is NULL; the caller evaluates it
      // again for its value.
      return args_[0]->IsNull() ? args_[1] : args_[0];
    }
    const int64_t c = asLong ? args_[0]->GetLong(recID) : args_[0]->GetLLong(recID);
    if (args_[0]->IsNull()) {
      null_ = true;
      return nullptr;
    }
    return c != 0 ? args_[1] : args_[2];
  }
  bool ifNull_;
};

ENT_Item* MakeIf(KNL_Array<ENT_Item*>& args) { return new ENT_Item_Func_Choice(args, false); }
ENT_Item* MakeIfNull(KNL_Array<ENT_Item*>& args) { return new ENT_Item_Func_Choice(args, true); }

// Makes a node from operands given in place. The items pass through an array because the node
// constructors take their operands out of one; a null item is allowed and becomes a NULL operand.
template <typename T, typename... Extra>
ENT_Item* MakeFrom(std::initializer_list<ENT_Item*> items, Extra... extra) {
  KNL_Array<ENT_Item*> args(static_cast<uint32_t>(items.size()) + 1, true);
  for (ENT_Item* item : items) args.Add(item);
  return new T(args, extra...);
}

}  // namespace

// Name, fewest and most arguments, and maker. FindFunction compares with an upper-case name, so
// the names must be in upper case, and the null name ends its walk.
const ENT_FunctionEntry kChoiceFunctions[] = {
    {"IF", 3, 3, MakeIf},
    {"IFNULL", 2, 2, MakeIfNull},
    {nullptr, 0, 0, nullptr},
};

ENT_Item* CreateComparison(ENT_Item* left, ENT_Item* right, int32_t op) {
  // Takes both operands over at once, so they are freed if the check below throws.
  ItemPtr l(left), r(right);
  // A missing side is an error here, whereas an arithmetic operator turns it into NULL: "1 =" is
  // refused, "1 +" is not.
  if (!left || !right) throw xKNL_Exception(ENT_ERR_SYNTAX);
  const int32_t common = CommonResultClass(left->GetResultClass(), right->GetResultClass());
  CmpForm form = kDouble;
  if (common == KNL_RESULT_INTEGER) form = kInt;
  if (common == KNL_RESULT_STRING) {
    // Two strings of fixed length, such as two constants, are compared byte by byte with case
    // significant. If either varies, case is ignored.
    form = (left->GetLengthKind() == ENT_LENGTH_FIXED && right->GetLengthKind() == ENT_LENGTH_FIXED) ? kStr : kText;
  }
  KNL_Array<ENT_Item*> args(3, true);
  args.Add(l.release());
  args.Add(r.release());
  return new ENT_Item_Func_Compare(args, op, form);
}

// ================================================================ parser

namespace {

struct Keyword {
  const char* name;
  int32_t token;
};
constexpr Keyword kKeywords[] = {
    {"IS", ENT_TOK_IS}, {"OR", ENT_TOK_OR}, {"AND", ENT_TOK_AND}, {"NOT", ENT_TOK_NOT}, {"NULL", ENT_TOK_NULL},
};

// Counts one level of nesting for the parser's lifetime of a scope.
class DepthGuard {
 public:
  DepthGuard(int32_t& depth, const ENT_MethodParser& parser) : depth_(depth) {
    if (++depth_ > kMaxFormulaDepth) {
      // The destructor does not run when a constructor throws, so the count is put back before
      // Fail.
      --depth_;
      parser.Fail(ENT_ERR_WRONG_EXPRESSION);
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int32_t& depth_;
};

// The function table entry of a name: found by hash, then confirmed by the text.
const ENT_FunctionEntry* FindFunction(const char* upper, uint32_t n) {
  // The name must already be in upper case. The tables are searched in order, so the first entry
  // wins if a name appears twice.
  const int32_t hash = NameHash(upper, n);
  for (const ENT_FunctionEntry* table : {kChoiceFunctions, kNumberFunctions, kStringFunctions}) {
    for (const ENT_FunctionEntry* s = table; s->name; ++s) {
      const uint32_t len = static_cast<uint32_t>(std::strlen(s->name));
      if (NameHash(s->name, len) == hash && len == n && std::memcmp(s->name, upper, n) == 0) return s;
    }
  }
  return nullptr;
}

}  // namespace

void ENT_MethodParser::Fail(int32_t code) const { throw xENT_ParserError(code, Position()); }

// Gives the token's item to the caller. It must be called before the next NextToken, which deletes
// an item still pending.
ENT_Item* ENT_MethodParser::TakePending() {
  ENT_Item* item = pending_;
  pending_ = nullptr;
  return item;
}

// Reads one token, moves position_ past it and stores its kind in token_. Numbers, strings and
// names also leave an item in pending_. An invalid character does not move position_, so asking
// again gives the same answer.
int32_t ENT_MethodParser::NextToken() {
  delete pending_;
  pending_ = nullptr;
  while (position_ < end_ && cp1252::IsSpace(static_cast<uint8_t>(*position_))) ++position_;
  if (position_ >= end_) return token_ = ENT_TOK_END;
  const char c = *position_;
  // The character after c, or a zero at the end of the text, so the two-character operators can be
  // recognised without reading past end_.
  const char d = position_ + 1 < end_ ? position_[1] : '\0';
  auto two = [&](int32_t token) {
    position_ += 2;
    return token_ = token;
  };
  auto one = [&](int32_t token) {
    position_ += 1;
    return token_ = token;
  };
  switch (c) {
    case '\'': {
      KNL_String* text = ReadQuotedLiteral(position_, end_);
      std::unique_ptr<KNL_String> guard(text);
      // A literal that yields no string becomes an empty one, so a string token always has an
      // item.
      pending_ = new ENT_Item_Str(text ? text->c_str() : "", text ? text->Length() : 0);
      return token_ = ENT_TOK_STRING;
    }
    case '!': return d == '=' ? two(ENT_TOK_NE) : (token_ = ENT_TOK_INVALID);
    case '>': return d == '=' ? two(ENT_TOK_GE) : d == '>' ? two(ENT_TOK_SHR) : one(ENT_TOK_GT);
    case '<':
      return d == '<' ? two(ENT_TOK_SHL) : d == '=' ? two(ENT_TOK_LE) : d == '>' ? two(ENT_TOK_NE) : one(ENT_TOK_LT);
    case '=': return one(ENT_TOK_EQ);
    case '%': return one(ENT_TOK_MOD);
    case '(': return one(ENT_TOK_OPEN);
    case ')': return one(ENT_TOK_CLOSE);
    case '*': return one(ENT_TOK_MULT);
    case '+': return one(ENT_TOK_PLUS);
    case ',': return one(ENT_TOK_COMMA);
    case '-': return one(ENT_TOK_MINUS);
    case '/': return one(ENT_TOK_DIV);
    default: break;
  }
  const uint8_t u = static_cast<uint8_t>(c);
  // Tested before names, so a name cannot begin with a digit. A lone point is a number token with
  // the value 0.
  if (cp1252::IsDigit(u) || c == '.') {
    // The value is read from a bounded copy (decimal, C locale, with an
    // exponent); the token covers the digits and points only.
    char copy[128];
    const size_t n = std::min<size_t>(sizeof copy - 1, static_cast<size_t>(end_ - position_));
    std::memcpy(copy, position_, n);
    copy[n] = '\0';
    const double value = ENT_TextToDouble(copy, static_cast<uint32_t>(n));
    while (position_ < end_ && (cp1252::IsDigit(static_cast<uint8_t>(*position_)) || *position_ == '.')) ++position_;
    // The token takes every digit and point in the run, while the value ends at the second point:
    // "1.5.2" is one token with the value 1.5.
    pending_ = new ENT_Item_Double(value);
    return token_ = ENT_TOK_NUMBER;
  }
  if (c == '_' || c == '[' || cp1252::IsAlnum(u)) {
    const char* before = position_;
    KNL_String name = ReadIdentifier(position_, end_);
    if (position_ == before) return token_ = ENT_TOK_INVALID;
    // The upper-case copy serves only the keyword test. The item made below keeps the name as it
    // was written.
    KNL_String upper(name);
    upper.ToUpper();
    const int32_t hash = NameHash(upper.c_str(), upper.Length());
    for (const Keyword& k : kKeywords) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(k.name));
      if (NameHash(k.name, n) == hash && upper.Length() == n && std::memcmp(upper.c_str(), k.name, n) == 0) {
        return token_ = k.token;
      }
    }
    pending_ = new ENT_Item_Str(name.c_str(), name.Length());
    return token_ = ENT_TOK_NAME;
  }
  return token_ = ENT_TOK_INVALID;
}

// ---------------------------------------------------------------- grammar

ENT_Item* ENT_MethodParser::Parse(const char* text) {
  return Parse(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

ENT_Item* ENT_MethodParser::Parse(const char* text, uint32_t n) {
  if (!text) {
    text = "";
    n = 0;
  }
  // All state is set again, so one parser can read several texts in turn. The text is not copied
  // and must outlive the call; a null text is read as an empty one and gives a null tree.
  start_ = position_ = text;
  end_ = text + n;
  depth_ = 0;
  token_ = ENT_TOK_END;
  delete pending_;
  pending_ = nullptr;
  return ParseOr(true);
}

namespace {

// Makes a list node of the operands, or gives the one operand back.
template <typename T>
ENT_Item* ListNode(KNL_Array<ENT_Item*>& items) {
  // Without this, every expression would be wrapped in an OR and an AND node, and "5" would come
  // out as 1. The slot is cleared because the operand now belongs to the caller.
  if (items.Count() == 1) {
    ENT_Item* only = items.GetAt(1);
    items.SetAt(1, nullptr);
    return only;
  }
  return new T(items);
}

}  // namespace

ENT_Item* ENT_MethodParser::ParseOr(bool next) {
  // The parse methods form a ladder from the weakest binding to the strongest: OR, AND,
  // comparison, NOT, shift, additive, multiplicative, primary. With next set, a method first moves
  // to a new token; otherwise it starts at the current one. Each leaves token_ at the first token
  // it did not use, which is where its caller looks for an operator.
  KNL_Array<ENT_Item*> items(10, true);
  items.Add(ParseAnd(next));
  while (token_ == ENT_TOK_OR) {
    // Checked before adding, since a node counts its operands in 16 bits.
    if (items.Count() >= 0xFFFF) Fail(ENT_ERR_WRONG_EXPRESSION);
    items.Add(ParseAnd(true));
  }
  return ListNode<ENT_Item_Func_Cmp_Or>(items);
}

ENT_Item* ENT_MethodParser::ParseAnd(bool next) {
  KNL_Array<ENT_Item*> items(10, true);
  items.Add(ParseComparison(next));
  while (token_ == ENT_TOK_AND) {
    if (items.Count() >= 0xFFFF) Fail(ENT_ERR_WRONG_EXPRESSION);
    items.Add(ParseComparison(true));
  }
  return ListNode<ENT_Item_Func_Cmp_And>(items);
}

ENT_Item* ENT_MethodParser::ParseComparison(bool next) {
  ItemPtr node(ParseNot(next));
  // A range test: it relies on the comparison tokens being numbered without gaps from ENT_TOK_EQ
  // to ENT_TOK_NE. It is an "if" and not a loop, so one comparison is taken at this level.
  if (token_ >= ENT_TOK_EQ && token_ <= ENT_TOK_NE) {
    const int32_t op = token_;
    ENT_Item* right = ParseNot(true);
    node.reset(CreateComparison(node.release(), right, op));
  }
  // Follows the comparison, so in "a = b IS NULL" the test applies to the result of a = b.
  if (token_ == ENT_TOK_IS) {
    bool negate = false;
    if (NextToken() == ENT_TOK_NOT) {
      negate = true;
      NextToken();
    }
    if (token_ != ENT_TOK_NULL) Fail(ENT_ERR_EXPECTED_NULL);
    NextToken();
    node.reset(MakeFrom<ENT_Item_Func_Cmp_IsNull>({node.release()}, negate));
  }
  return node.release();
}

ENT_Item* ENT_MethodParser::ParseNot(bool next) {
  // NOT binds more tightly than a comparison, because ParseComparison calls this method for each
  // side: "NOT a = b" is (NOT a) = b.
  if (next) NextToken();
  if (token_ != ENT_TOK_NOT) {
    ItemPtr operand(ParseShift(false));
    // An operand before NOT is dropped: only the part after NOT counts.
    if (token_ != ENT_TOK_NOT) return operand.release();
  }
  return MakeFrom<ENT_Item_Func_Cmp_Not>({ParseShift(true)});
}

ENT_Item* ENT_MethodParser::ParseShift(bool next) {
  ItemPtr node(ParseAdditive(next));
  // The loop makes the operator group from the left: "1 << 2 << 3" is (1 << 2) << 3 = 32. The two
  // levels below work in the same way, so "10 - 4 - 3" is 3.
  while (token_ == ENT_TOK_SHL || token_ == ENT_TOK_SHR) {
    const bool left = token_ == ENT_TOK_SHL;
    ItemPtr right(ParseAdditive(true));
    node.reset(MakeFrom<ENT_Item_Func_Shift>({node.release(), right.release()}, left));
  }
  return node.release();
}

ENT_Item* ENT_MethodParser::ParseAdditive(bool next) {
  ItemPtr node(ParseMultiplicative(next));
  while (token_ == ENT_TOK_PLUS || token_ == ENT_TOK_MINUS) {
    const bool plus = token_ == ENT_TOK_PLUS;
    ItemPtr right(ParseMultiplicative(true));
    if (plus) node.reset(MakeFrom<ENT_Item_Func_Plus>({node.release(), right.release()}));
    else node.reset(MakeFrom<ENT_Item_Func_Minus>({node.release(), right.release()}));
  }
  return node.release();
}

ENT_Item* ENT_MethodParser::ParseMultiplicative(bool next) {
  ItemPtr node(ParsePrimary(next));
  while (token_ == ENT_TOK_MULT || token_ == ENT_TOK_DIV || token_ == ENT_TOK_MOD) {
    // Saved before the right operand is parsed, as that moves token_ on.
    const int32_t op = token_;
    ItemPtr right(ParsePrimary(true));
    if (op == ENT_TOK_MULT) node.reset(MakeFrom<ENT_Item_Func_Mult>({node.release(), right.release()}));
    else if (op == ENT_TOK_DIV) node.reset(MakeFrom<ENT_Item_Func_Div>({node.release(), right.release()}));
    else node.reset(MakeFrom<ENT_Item_Func_Mod>({node.release(), right.release()}));
  }
  return node.release();
}

ENT_Item* ENT_MethodParser::ParsePrimary(bool next) {
  if (next) NextToken();
  switch (token_) {
    case ENT_TOK_MINUS: {
      // Minus, parentheses and calls are where the grammar calls itself again, so each counts a
      // level; without the limit a long run of them could exhaust the stack.
      DepthGuard depth(depth_, *this);
      // Takes just the next primary, so the minus binds before any operator: "-2 * 3" is (-2) * 3.
      return MakeFrom<ENT_Item_Func_Neg>({ParsePrimary(true)});
    }
    case ENT_TOK_OPEN: {
      DepthGuard depth(depth_, *this);
      ItemPtr inner(ParseOr(true));
      // ParseOr stops at the first token it cannot use, which must be the closing parenthesis.
      if (token_ != ENT_TOK_CLOSE) Fail(ENT_ERR_EXPECTED_CLOSE);
      NextToken();
      return inner.release();
    }
    case ENT_TOK_NUMBER:
    case ENT_TOK_STRING: {
      // The item is taken first, because NextToken would delete it.
      ItemPtr item(TakePending());
      NextToken();
      return item.release();
    }
    case ENT_TOK_NAME: {
      // The cast holds because NextToken makes an ENT_Item_Str for every name token.
      std::unique_ptr<ENT_Item_Str> name(static_cast<ENT_Item_Str*>(TakePending()));
      if (NextToken() == ENT_TOK_OPEN) {
        DepthGuard depth(depth_, *this);
        ItemPtr call(CreateFunction(name.get()));
        // An unknown function gives no call and ends in this error too. CreateFunction leaves the
        // closing parenthesis as the current token.
        if (!call || token_ != ENT_TOK_CLOSE) Fail(ENT_ERR_EXPECTED_CLOSE);
        NextToken();
        return call.release();
      }
      KNL_BaseField* field = context_ ? context_->FindField(name->Text().c_str()) : nullptr;
      // The owner's fields come first. The field being compiled is tried next, so a formula that
      // names itself resolves and the compiler's ReadsField check can refuse it.
      if (!field && context_ && ownField_ && CompareNoCase(name->Text().c_str(), ownField_->GetName().c_str()) == 0) {
        field = ownField_;
      }
      // An unknown name gives a null item: NULL under an arithmetic operator or as an argument, a
      // syntax error in a comparison.
      return field ? CreateFieldItem(field, mainTable_) : nullptr;
    }
    default: return nullptr;
  }
}

uint32_t ENT_MethodParser::ParseArguments(KNL_Array<ENT_Item*>& out, uint32_t minimum, uint32_t maximum) {
  // An empty argument is added as null and counts, so "IF()" has one argument and fails for too
  // few. The maximum is checked at a comma, before another argument is read: a fourth for IF is
  // refused there.
  for (;;) {
    out.Add(ParseOr(true));
    if (token_ == ENT_TOK_CLOSE) {
      if (out.Count() < minimum) Fail(ENT_ERR_FEW_PARAMETERS);
      return out.Count();
    }
    if (token_ != ENT_TOK_COMMA) Fail(ENT_ERR_EXPECTED_COMMA);
    if (out.Count() >= maximum) Fail(ENT_ERR_EXPECTED_CLOSE);
  }
}

void ENT_MethodParser::ParseArgumentList(KNL_Array<ENT_Item*>& out) {
  // Text that ends right after the opening parenthesis gives no arguments; ParsePrimary then
  // reports the missing closing one.
  if (position_ >= end_) return;
  for (;;) {
    out.Add(ParseOr(true));
    // Leaving at the end of the text is no success by itself: ParsePrimary still requires the last
    // token to be the closing parenthesis.
    if (position_ >= end_ || token_ == ENT_TOK_CLOSE) return;
    if (token_ != ENT_TOK_COMMA) Fail(ENT_ERR_EXPECTED_COMMA);
    if (out.Count() >= 0xFFFF) Fail(ENT_ERR_EXPECTED_CLOSE);
  }
}

ENT_Item* ENT_MethodParser::CreateFunction(ENT_Item_Str* name) {
  if (!name || name->Text().IsEmpty()) return nullptr;
  // Changes the name in place, which is harmless as the item is dropped after the call.
  name->Text().ToUpper();
  const ENT_FunctionEntry* entry = FindFunction(name->Text().c_str(), name->Text().Length());
  if (!entry) return nullptr;
  KNL_Array<ENT_Item*> args(10, true);
  // Negative minimums select another way of reading: -1 takes exactly one expression, -2 a list
  // with no counts of its own. Otherwise both counts of the entry apply.
  if (entry->minimum == -1) args.Add(ParseOr(true));
  else if (entry->minimum == -2) ParseArgumentList(args);
  else ParseArguments(args, static_cast<uint32_t>(entry->minimum), static_cast<uint32_t>(entry->maximum));
  return entry->make(args);
}

// ================================================================ the compiler

namespace {

// How far the walk through method fields' formulas goes.
constexpr int32_t kMaxFieldChain = 64;

// Keeps no state: each call builds its own parser, so the one global object can serve every method
// field.
class ENT_FormulaCompiler : public KNL_MethodCompiler {
 public:
  KNL_MethodItem* Compile(const char* text, KNL_FieldOwner* owner) override { return Build(text, owner, nullptr); }
  KNL_MethodItem* Compile(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) override {
    return Build(text, owner, field);
  }
  void CheckMethod(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) override {
    ItemPtr tree;
    try {
      tree.reset(Parse(text, owner, field));
    } catch (const xKNL_Exception&) {
      return;  // text that does not parse is refused at compile time
    }
    // Outside the try block, so that this refusal reaches the caller while parse errors are
    // swallowed.
    if (tree && field && tree->ReadsField(field, kMaxFieldChain)) throw xENT_Exception(ENT_ERR_WRONG_EXPRESSION);
  }

 private:
  static ENT_Item* Parse(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) {
    // Fields are looked up through an ENT_BaseObject. For any other owner the context is null, and
    // every field name stays unresolved.
    auto* baseObject = dynamic_cast<ENT_BaseObject*>(owner);
    ENT_MethodParser parser(baseObject, baseObject ? baseObject->GetMainTable() : nullptr);
    parser.SetOwnField(field);
    return parser.Parse(text);
  }
  static ENT_Item* Build(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) {
    ItemPtr tree(Parse(text, owner, field));
    // A formula that reads its own field, directly or through other method fields, would evaluate
    // itself without end. The tree is held by a smart pointer and freed when this throws.
    if (tree && field && tree->ReadsField(field, kMaxFieldChain)) throw xENT_Exception(ENT_ERR_WRONG_EXPRESSION);
    return tree.release();
  }
};

// Static because the kernel is given its address and calls it later.
ENT_FormulaCompiler g_compiler;

}  // namespace

void ENT_RegisterFormulaCompiler() { KNL_SetMethodCompiler(&g_compiler); }
