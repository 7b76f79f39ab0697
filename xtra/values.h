// Host values and the engine's fields: the two conversions between a host
// value and a field wrapper's current value (with the type symbols and flag
// bits of typesymbols.h), and the readers of call arguments and the result
// helpers that the script methods share.
#pragma once

#include <cstdint>
#include <string>

#include "xtra/shell.h"

class HDK_Field;

#include "xtra/typesymbols.h"

// ---------------------------------------------------------------- values and fields

// Stores the value into the field of the current record buffer: void sets
// it NULL; a value that does not fit the field's type throws 310 and leaves
// the field as it was.
void SetFieldFromValue(HOLX_Call& call, HDK_Field* field, MoaMmValue value);
// Makes a host value of the field's current value (its NULL flag is not
// looked at). Returns false, leaving `out` untouched, for the types that do
// not convert (BLOB, Picture and types without a script form).
bool FieldToValue(HOLX_Call& call, HDK_Field* field, MoaMmValue* out);
// As FieldToValue, but a NULL field and a type that does not convert give void.
MoaMmValue ColumnValue(HOLX_Call& call, HDK_Field* field);

// ---------------------------------------------------------------- host text

// Locks a string value's text for the guard's life, so that a handler can
// hand the host's own bytes to the engine.
class HOLX_StringLock {
 public:
  // Throws the host's failure for a value that is not a string.
  HOLX_StringLock(IMoaMmValue* values, MoaMmValue value);
  ~HOLX_StringLock();
  HOLX_StringLock(const HOLX_StringLock&) = delete;
  HOLX_StringLock& operator=(const HOLX_StringLock&) = delete;
  const char* Text() const { return text_; }
  uint32_t Length() const { return length_; }
  // True when the text holds a zero byte before its end.
  bool HasZeroByte() const;

 private:
  IMoaMmValue* values_;
  MoaMmValue value_;
  const char* text_ = nullptr;
  uint32_t length_ = 0;
};

// ---------------------------------------------------------------- arguments and results

// Longest path, and longest password, key or name text a script may give.
constexpr uint32_t kHolxMaxPath = 1023;
constexpr uint32_t kHolxMaxKey = 255;

IMoaMmValue* HOLX_Values(HOLX_Call& call);
IMoaMmList* HOLX_Lists(HOLX_Call& call);

// The host's type of a value.
MoaLong HOLX_TypeOf(HOLX_Call& call, MoaMmValue value);
// Argument i as an integer (integers and floats); `error` (310 unless
// given) for any other value.
int32_t HOLX_IntArg(HOLX_Call& call, int32_t i, int32_t error = KNL_ERR_WRONG_PARAMETER);
// Argument i as an integer, or the default when it is absent or void.
int32_t HOLX_IntArgOr(HOLX_Call& call, int32_t i, int32_t fallback);
// The text of a value (a string's bytes, else the host's text form). A text
// longer than `max` or holding a zero byte is refused with 310, never cut.
std::string HOLX_TextOf(HOLX_Call& call, MoaMmValue value, uint32_t max);
std::string HOLX_TextArg(HOLX_Call& call, int32_t i, uint32_t max);
// The first character of argument i's text; `fallback` when absent; 0 for an
// empty text.
char HOLX_CharArg(HOLX_Call& call, int32_t i, char fallback);

// The call's result; a result set before is released first.
void HOLX_SetResult(HOLX_Call& call, MoaMmValue value);
void HOLX_SetIntResult(HOLX_Call& call, int32_t n);
void HOLX_SetTextResult(HOLX_Call& call, const std::string& bytes);
// The type's symbol (the type code for a type without one).
void HOLX_SetTypeResult(HOLX_Call& call, uint8_t type);

// A host value held by the handler and released when the scope is left,
// unless it was given away.
class HOLX_HeldValue {
 public:
  explicit HOLX_HeldValue(IMoaMmValue* values, MoaMmValue value = kMoaMmVoid) : values_(values), value_(value) {}
  ~HOLX_HeldValue() {
    if (value_.bits) values_->ValueRelease(value_);
  }
  HOLX_HeldValue(const HOLX_HeldValue&) = delete;
  HOLX_HeldValue& operator=(const HOLX_HeldValue&) = delete;
  MoaMmValue Get() const { return value_; }
  MoaMmValue* Out() { return &value_; }
  MoaMmValue Release() {
    MoaMmValue v = value_;
    value_ = kMoaMmVoid;
    return v;
  }

 private:
  IMoaMmValue* values_;
  MoaMmValue value_;
};
