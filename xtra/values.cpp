/*
 * Carries values between the host's scripts and database fields, and supplies the helpers that
 * read a handler's arguments and set its result. SetFieldFromValue picks a path by the type of the
 * script value, and that path then goes by the field's type; ColumnValue works the other way,
 * testing for null before FieldToValue reads the typed wrapper. String bytes are read under
 * HOLX_StringLock, which unlocks in its destructor. Results end in HOLX_SetResult, which releases
 * the value set before, so a handler may set its result more than once.
 */
#include "xtra/values.h"

#include <cstring>
#include <memory>

#include "holx/fields.h"
#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"

namespace {

[[noreturn]] void WrongValue() { throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER); }

// The typed wrapper of a field; a column wrapper always has the class of its
// type, so a failed cast is an engine fault.
template <class T>
T* As(HDK_Field* field) {
  auto* typed = dynamic_cast<T*>(field);
  if (!typed) throw xKNL_Exception(KNL_ERR_ASSERT_NULL);
  return typed;
}

// Integers are converted by cast to the field's own width. An object pointer is written as an
// unsigned long: -1 is stored as 4294967295, and FieldToValue hands it back as -1. Float, text and
// 64-bit fields have no case here and are refused.
void SetFromInteger(HDK_Field* field, int32_t n) {
  switch (field->GetType()) {
    case KNL_TYPE_BOOLEAN: As<HDK_Boolean>(field)->SetValue(n != 0); break;
    case KNL_TYPE_BYTE: As<HDK_Byte>(field)->SetValue(static_cast<uint8_t>(n)); break;
    case KNL_TYPE_SHORT: As<HDK_Short>(field)->SetValue(static_cast<int16_t>(n)); break;
    case KNL_TYPE_USHORT: As<HDK_UShort>(field)->SetValue(static_cast<uint16_t>(n)); break;
    case KNL_TYPE_LONG: As<HDK_Long>(field)->SetValue(n); break;
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR: As<HDK_ULong>(field)->SetValue(static_cast<uint32_t>(n)); break;
    case KNL_TYPE_MEDIUM: As<HDK_Medium>(field)->SetValue(n); break;
    case KNL_TYPE_UMEDIUM: As<HDK_UMedium>(field)->SetValue(static_cast<uint32_t>(n)); break;
    default: WrongValue();
  }
}

// The byte count of a string as the host's "length" handler tells it.
uint32_t HostLength(HOLX_Call& call, MoaMmValue value) {
  IMoaMmValue* values = HOLX_Values(call);
  IMoaDrPlayer* player = HOLX_Need(call.Services().player);
  MoaMmSymbol length = 0;
  HOLX_Check(values->StringToSymbol("length", &length));
  HOLX_HeldValue result(values);
  HOLX_Check(player->CallHandler(length, 1, &value, result.Out()));
  MoaLong n = 0;
  HOLX_Check(values->ValueToInteger(result.Get(), &n));
  if (n < 0) WrongValue();
  return static_cast<uint32_t>(n);
}

// How the end of the data is found depends on the type: string and date types get the pointer
// alone, text gets the length of the lock, and binary fields take the count of the host's length
// handler.
void SetFromString(HOLX_Call& call, HDK_Field* field, MoaMmValue value) {
  const uint8_t type = field->GetType();
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR: {
      HOLX_StringLock text(HOLX_Values(call), value);
      As<HDK_String>(field)->SetValue(text.Text());
      break;
    }
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
    case KNL_TYPE_DATETIME: {
      HOLX_StringLock text(HOLX_Values(call), value);
      field->SetString(text.Text());
      break;
    }
    case KNL_TYPE_TEXT: {
      HOLX_StringLock text(HOLX_Values(call), value);
      As<HDK_BLOB>(field)->WriteData(text.Text(), text.Length(), 0);
      break;
    }
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY: {
      const uint32_t n = HostLength(call, value);
      HOLX_StringLock text(HOLX_Values(call), value);
      // The count comes from another host call than the locked text, so it is checked before
      // SetData could read past the locked bytes.
      if (n > text.Length()) WrongValue();
      As<HDK_FixedBinary>(field)->SetData(text.Text(), n);
      break;
    }
    default: WrongValue();
  }
}

// A float value is taken by float and double fields alone; for an integer field it is not rounded
// but refused.
void SetFromFloat(HDK_Field* field, double d) {
  switch (field->GetType()) {
    case KNL_TYPE_FLOAT: As<HDK_Float>(field)->SetValue(static_cast<float>(d)); break;
    case KNL_TYPE_DOUBLE: As<HDK_Double>(field)->SetValue(d); break;
    default: WrongValue();
  }
}

MoaMmValue IntegerValue(HOLX_Call& call, int32_t n) {
  MoaMmValue v = kMoaMmVoid;
  HOLX_Check(HOLX_Values(call)->IntegerToValue(n, &v));
  return v;
}

MoaMmValue BytesValue(HOLX_Call& call, const char* bytes, uint32_t n) {
  MoaMmValue v = kMoaMmVoid;
  HOLX_Check(HOLX_Values(call)->BytesToValue(bytes, static_cast<MoaLong>(n), &v));
  return v;
}

MoaMmValue TextValue(HOLX_Call& call, const char* text) {
  MoaMmValue v = kMoaMmVoid;
  HOLX_Check(HOLX_Values(call)->StringToValue(text ? text : "", &v));
  return v;
}

// A host handle of the bytes and a closing zero byte, made into a string.
MoaMmValue HandleValue(HOLX_Call& call, HDK_FixedBinary* field) {
  IMoaHandleMemory* handles = HOLX_Need(call.Services().handles);
  const uint32_t size = field->GetDataSize();
  MoaHandle h = handles->NewHandle(static_cast<MoaLong>(size + 1));
  if (!h) throw xHOLX_HostError(kMoaErrOutOfMem);
  MoaMmValue v = kMoaMmVoid;
  // Preset so that a failed Lock, which skips the block below, is reported as out of memory.
  MoaError err = kMoaErrOutOfMem;
  if (auto* bytes = static_cast<char*>(handles->Lock(h))) {
    // GetData may throw while the handle is locked; no destructor frees it, so it is unlocked and
    // freed here before the exception goes on.
    try {
      const uint32_t got = field->GetData(bytes, size);
      // Taking the smaller of the two counts keeps the closing zero inside the buffer. With size
      // 10, a GetData answer of 4 puts it at index 4, an answer of 12 at index 10, the last of the
      // 11 bytes.
      bytes[got < size ? got : size] = '\0';
    } catch (...) {
      handles->Unlock(h);
      handles->Free(h);
      throw;
    }
    handles->Unlock(h);
    err = HOLX_Values(call)->HandleToValue(h, &v);
  }
  // Freed before HOLX_Check, so that an error raised there leaves no handle behind.
  handles->Free(h);
  HOLX_Check(err);
  return v;
}

MoaMmValue TextDataValue(HOLX_Call& call, HDK_BLOB* field) {
  const uint32_t size = field->GetDataSize();
  // The smart pointer frees the buffer also when ReadData or TextValue throws. The extra byte
  // holds the closing zero that TextValue needs.
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  const uint32_t got = field->ReadData(buffer.get(), size, 0);
  buffer[got < size ? got : size] = '\0';
  return TextValue(call, buffer.get());
}

}  // namespace

// ---------------------------------------------------------------- values and fields

void SetFieldFromValue(HOLX_Call& call, HDK_Field* field, MoaMmValue value) {
  switch (HOLX_TypeOf(call, value)) {
    case kMoaMmValueTypeVoid: field->SetNull(); return;
    case kMoaMmValueTypeInteger: {
      MoaLong n = 0;
      HOLX_Check(HOLX_Values(call)->ValueToInteger(value, &n));
      SetFromInteger(field, n);
      return;
    }
    case kMoaMmValueTypeString: SetFromString(call, field, value); return;
    case kMoaMmValueTypeFloat: {
      double d = 0;
      HOLX_Check(HOLX_Values(call)->ValueToFloat(value, &d));
      SetFromFloat(field, d);
      return;
    }
    case kMoaMmValueTypePicture:
    case kMoaMmValueTypeMemberRef:
      // Pictures reach a picture field through the host's picture and media
      // services, which this build does not take yet; other fields ignore them.
      if (field->GetType() == KNL_TYPE_PICTURE) throw xHOLX_HostError(kMoaErrNotSupported);
      return;
    default: WrongValue();
  }
}

// False means that the type has no script form, as with blob and picture fields; out is left
// untouched then. A null field is not noticed here, so ColumnValue tests for it first.
bool FieldToValue(HOLX_Call& call, HDK_Field* field, MoaMmValue* out) {
  switch (field->GetType()) {
    case KNL_TYPE_BOOLEAN: *out = IntegerValue(call, As<HDK_Boolean>(field)->GetValue() != 0); return true;
    case KNL_TYPE_BYTE: *out = IntegerValue(call, As<HDK_Byte>(field)->GetValue()); return true;
    case KNL_TYPE_SHORT: *out = IntegerValue(call, As<HDK_Short>(field)->GetValue()); return true;
    case KNL_TYPE_USHORT: *out = IntegerValue(call, As<HDK_UShort>(field)->GetValue()); return true;
    case KNL_TYPE_LONG: *out = IntegerValue(call, As<HDK_Long>(field)->GetValue()); return true;
    case KNL_TYPE_ULONG:
    case KNL_TYPE_OBJECTPTR:
      *out = IntegerValue(call, static_cast<int32_t>(As<HDK_ULong>(field)->GetValue()));
      return true;
    case KNL_TYPE_MEDIUM: *out = IntegerValue(call, As<HDK_Medium>(field)->GetValue()); return true;
    case KNL_TYPE_UMEDIUM: *out = IntegerValue(call, static_cast<int32_t>(As<HDK_UMedium>(field)->GetValue())); return true;
    // Just the low 32 bits are answered: 4294967301, which is 2^32 + 5, gives 5.
    case KNL_TYPE_LLONG:
      *out = IntegerValue(call, static_cast<int32_t>(static_cast<uint32_t>(As<HDK_LLong>(field)->GetValue())));
      return true;
    case KNL_TYPE_ULLONG:
      *out = IntegerValue(call, static_cast<int32_t>(static_cast<uint32_t>(As<HDK_ULLong>(field)->GetValue())));
      return true;
    case KNL_TYPE_FLOAT:
    case KNL_TYPE_DOUBLE: {
      const double d = field->GetType() == KNL_TYPE_FLOAT ? As<HDK_Float>(field)->GetValue()
                                                          : As<HDK_Double>(field)->GetValue();
      HOLX_Check(HOLX_Values(call)->FloatToValue(d, out));
      return true;
    }
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR: *out = TextValue(call, As<HDK_String>(field)->GetValue()); return true;
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
    case KNL_TYPE_DATETIME: {
      char text[71] = {};
      field->GetString(text, sizeof text);
      *out = TextValue(call, text);
      return true;
    }
    case KNL_TYPE_TEXT: *out = TextDataValue(call, As<HDK_BLOB>(field)); return true;
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY: *out = HandleValue(call, As<HDK_FixedBinary>(field)); return true;
    default: return false;
  }
}

MoaMmValue ColumnValue(HOLX_Call& call, HDK_Field* field) {
  MoaMmValue v = kMoaMmVoid;
  // A script cannot tell a null field from a field whose type has no script form: both answer
  // void.
  if (field->IsNull() || !FieldToValue(call, field, &v)) return kMoaMmVoid;
  return v;
}

// ---------------------------------------------------------------- host text

HOLX_StringLock::HOLX_StringLock(IMoaMmValue* values, MoaMmValue value) : values_(values), value_(value) {
  HOLX_Check(values_->ValueStringLock(value_, &text_));
  MoaLong length = 0;
  MoaError err = values_->ValueStringLength(value_, &length);
  if (err != kMoaErrNone || length < 0) {
    // A constructor that throws gets no destructor call, so the lock taken above has to be
    // released by hand.
    values_->ValueStringUnlock(value_);
    throw xHOLX_HostError(err != kMoaErrNone ? err : kMoaErrBadValue);
  }
  length_ = static_cast<uint32_t>(length);
}

HOLX_StringLock::~HOLX_StringLock() { values_->ValueStringUnlock(value_); }

// Callers test this before they pass the text on as a zero-terminated string, where the bytes
// after a zero would be lost.
bool HOLX_StringLock::HasZeroByte() const { return std::memchr(text_, 0, length_) != nullptr; }

// ---------------------------------------------------------------- arguments and results

IMoaMmValue* HOLX_Values(HOLX_Call& call) { return HOLX_Need(call.Services().value); }
IMoaMmList* HOLX_Lists(HOLX_Call& call) { return HOLX_Need(call.Services().list); }

MoaLong HOLX_TypeOf(HOLX_Call& call, MoaMmValue value) {
  MoaLong type = kMoaMmValueTypeVoid;
  HOLX_Check(HOLX_Values(call)->ValueType(value, &type));
  return type;
}

// The caller picks the error for a value that does not convert; GetFieldCount uses this to report
// a table not found.
int32_t HOLX_IntArg(HOLX_Call& call, int32_t i, int32_t error) {
  MoaLong n = 0;
  if (HOLX_Values(call)->ValueToInteger(call.Arg(i), &n) != kMoaErrNone) throw xKNL_Exception(error);
  return n;
}

int32_t HOLX_IntArgOr(HOLX_Call& call, int32_t i, int32_t fallback) {
  // Missing arguments and those with zero bits take the fallback; another value has to convert or
  // HOLX_IntArg throws.
  if (!call.HasArg(i) || call.Arg(i).bits == 0) return fallback;
  return HOLX_IntArg(call, i);
}

std::string HOLX_TextOf(HOLX_Call& call, MoaMmValue value, uint32_t max) {
  IMoaMmValue* values = HOLX_Values(call);
  if (HOLX_TypeOf(call, value) == kMoaMmValueTypeString) {
    HOLX_StringLock text(values, value);
    if (text.Length() > max || text.HasZeroByte()) WrongValue();
    return std::string(text.Text(), text.Length());
  }
  // Another value's text form, in a buffer one byte longer than allowed so
  // that a text that is too long shows.
  std::string buffer(max + 2, '\0');
  HOLX_Check(values->ValueToString(value, buffer.data(), static_cast<MoaLong>(buffer.size())));
  buffer.resize(std::strlen(buffer.c_str()));
  // With max 255 the buffer has 257 bytes, room for 256 characters and the closing zero. A text of
  // 256 characters thus keeps its full length and is refused here.
  if (buffer.size() > max) WrongValue();
  return buffer;
}

std::string HOLX_TextArg(HOLX_Call& call, int32_t i, uint32_t max) { return HOLX_TextOf(call, call.Arg(i), max); }

char HOLX_CharArg(HOLX_Call& call, int32_t i, char fallback) {
  // A missing argument gives the fallback, a given but empty text gives a zero character, and of a
  // longer text the first byte counts: "ab" gives 'a'.
  if (!call.HasArg(i)) return fallback;
  const std::string text = HOLX_TextArg(call, i, kHolxMaxKey);
  return text.empty() ? '\0' : text[0];
}

// Takes over the value and releases the one it replaces. Passing the value that is already in the
// slot would release it before it is stored again.
void HOLX_SetResult(HOLX_Call& call, MoaMmValue value) {
  MoaMmValue& result = call.Result();
  if (result.bits) HOLX_Values(call)->ValueRelease(result);
  result = value;
}

void HOLX_SetIntResult(HOLX_Call& call, int32_t n) { HOLX_SetResult(call, IntegerValue(call, n)); }

// The count goes along with the bytes, so a zero byte inside the text is passed to the host as
// data.
void HOLX_SetTextResult(HOLX_Call& call, const std::string& bytes) {
  HOLX_SetResult(call, BytesValue(call, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

void HOLX_SetTypeResult(HOLX_Call& call, uint8_t type) {
  const char* symbol = SymbolNameOfType(type);
  if (!symbol) {
    // Types without a symbol (the 64-bit integers, the record id) answer
    // their type code.
    HOLX_SetIntResult(call, type);
    return;
  }
  IMoaMmValue* values = HOLX_Values(call);
  MoaMmSymbol s = 0;
  HOLX_Check(values->StringToSymbol(symbol, &s));
  MoaMmValue v = kMoaMmVoid;
  HOLX_Check(values->SymbolToValue(s, &v));
  HOLX_SetResult(call, v);
}
