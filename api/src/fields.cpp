// The field wrappers: the common part, the typed value operations and the
// factory.
#include <cstring>

#include "api/sql/statementcache.h"
#include "holx/baseobject.h"
#include "holx/database.h"
#include "holx/fields.h"
#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/field.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/tasks/formula.h"
#include "objects/baseobject.h"
#include "objects/link.h"

namespace {

constexpr uint32_t kDefaultSegment = 10240;

// The bound kernel field as its class; 308 when it is of another class.
template <class K>
K* As(KNL_BaseField* field) {
  // The cast also yields null for a null field, so an unbound wrapper ends in the same error.
  auto* typed = dynamic_cast<K*>(field);
  if (!typed) ThrowError(KNL_ERR_ASSERT_NULL);
  return typed;
}

// The field with the value that a move left unread read; before a
// calculated field computes its value every such value is read, since the
// formula may read the record's buffers.
KNL_BaseField* Settled(KNL_BaseField* field) {
  if (field->GetMethodItem()) {
    KNL_CompletePendingLoads();
  } else {
    field->CompleteLoad();
  }
  return field;
}

// The bound field of a String or VarChar wrapper as the text field it is
// (the classes of these type codes are text fields), found without a search
// of the class tree on every read.
BF_STRING* TextFieldOf(KNL_BaseField* field) {
  const uint8_t type = field->GetType();
  // The unchecked cast rests on the type code alone; a field with another code goes through the
  // checked one.
  if (type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR) return static_cast<BF_STRING*>(field);
  return As<BF_STRING>(field);
}

// The name kept is the one the language itself reports, not the text passed in. HDK_MakeField
// comes here with null.
const char* LanguageName(const char* name) { return KNL_Language::Get(name)->GetName().c_str(); }

// The language of a String or Text wrapper: its bound field's, else the one
// the wrapper keeps for the field it declares.
template <class K>
KNL_Language* LanguageOf(KNL_BaseField* bound, const KNL_String& kept) {
  // The cast gives null both for an unbound wrapper and for a field of another class, and the kept
  // name is used then.
  auto* field = dynamic_cast<K*>(bound);
  return field ? field->GetLanguage() : KNL_Language::Get(kept.c_str());
}

// Changes the language of the bound field (null when unbound) and keeps its
// name; an unbound wrapper only keeps the name.
template <class K>
void ChangeLanguageOf(KNL_BaseField* writable, const char* name, bool save, KNL_String* kept) {
  if (writable) {
    // The name is read back from the field after the change, so the kept copy is what the field
    // really uses. The save argument has no part in the unbound case.
    auto* field = As<K>(writable);
    field->SetLanguageByName(name, save);
    *kept = field->GetLanguage()->GetName();
    return;
  }
  *kept = LanguageName(name);
}

}  // namespace

// ================================================================ HDK_Field

HDK_Field::HDK_Field(const char* name, uint8_t type, uint16_t flags)
    : owner_(HDK_GetCurrentBaseObject()), name_(name), flags_(flags), type_(type) {
  // The table that is current at this moment becomes the owner. With none current the wrapper
  // stands alone and is entered in no list.
  if (owner_) {
    owner_->AddFieldWrapper(this);
    hdksql::NoteStructureChange();
  }
}

HDK_Field::~HDK_Field() {
  NotifyDestroy();
  // A cursor column is not taken from the owner's list, and its end does not count as a change of
  // structure.
  if (owner_ && !cursorColumn_) {
    owner_->RemoveFieldWrapper(this);
    hdksql::NoteStructureChange();
  }
  delete method_;
}

void HDK_Field::NotifyDestroy() {
  // The flag is set before the callback runs, so the notice goes out once even if the callback
  // leads back here or an earlier call came before the destructor.
  if (notified_) return;
  notified_ = true;
  if (notification_) {
    *notification_ = 0;
    notification_ = nullptr;
  }
  if (callback_) callback_(this);
  userWord_ = 0;
}

// The common gate to the kernel field: an unbound wrapper throws, and a value that a move left
// unread is loaded before the caller sees the field.
KNL_BaseField* HDK_Field::Require() const {
  if (!field_) ThrowError(KNL_ERR_DB_NOT_OPENED);
  return Settled(field_);
}

// Adds the system table check for changes to the field's definition. Error 605 is raised only when
// an owner is known; a wrapper without one passes.
KNL_BaseField* HDK_Field::RequireWritable() const {
  KNL_BaseField* field = Require();
  if (owner_ && owner_->IsSystemTable()) ThrowError(605);
  return field;
}

void HDK_Field::WriteValue(const void* bytes, uint32_t n) {
  KNL_BaseField* field = Require();
  // The field may be larger than n, in which case its remaining bytes keep their content, but
  // never smaller. The check stands before the copy, so a failure changes nothing.
  if (field->GetValueSize() < n || !field->GetValuePointer()) ThrowError(KNL_ERR_ASSERT_NULL);
  std::memcpy(field->GetValuePointer(), bytes, n);
  // Writing bytes makes the value non-null, and the dirty mark records that the buffer has
  // changed. Code that writes to the buffer by other means must do both itself.
  field->SetNullFlag(false);
  field->SetDirty(true);
}

void HDK_Field::ReadValue(void* out, uint32_t n, bool recompute) const {
  KNL_BaseField* field = Require();
  if (field->GetValueSize() < n || !field->GetValuePointer()) ThrowError(KNL_ERR_ASSERT_NULL);
  // A calculated field is worked out for the record it now stands on. Callers that pass false get
  // the bytes as they lie in the buffer.
  if (recompute && field->GetMethodItem()) field->ComputeMethodValue(field->GetRecID(), nullptr);
  std::memcpy(out, field->GetValuePointer(), n);
}

uint32_t HDK_Field::GetValueSize() { return field_ ? field_->GetValueSize() : 0; }

// Once bound, the kernel field's name counts, and name_ serves as the name of a declaration.
const char* HDK_Field::GetName() const { return field_ ? field_->GetName().c_str() : name_.c_str(); }

void HDK_Field::SetName(const char* text) {
  if (!text || !*text) ThrowError(KNL_ERR_WRONG_PARAMETER);
  hdksql::NoteStructureChange();
  if (!field_) {
    // A declaration: the other declared fields of the table decide.
    if (owner_ && !cursorColumn_) {
      for (HDK_Field* other : owner_->GetFields()) {
        // Names are compared without regard to case. The wrapper skips itself, so "Name" can be
        // changed to "NAME".
        if (other != this && CompareNoCase(other->GetName(), text) == 0) ThrowError(KNL_ERR_NAME_NOT_UNIQUE);
      }
    }
    name_ = text;
    return;
  }
  KNL_BaseField* field = RequireWritable();
  // A column shows a copy of the table's field: the table's own wrapper
  // renames it.
  if (cursorColumn_) ThrowError(KNL_ERR_ASSERT_NULL);
  ENT_BaseObject* table = owner_ ? owner_->GetObject() : nullptr;
  // The table renames the field when a search by name leads back to this very field; otherwise the
  // field is renamed directly. Since name_ is assigned last, a failed rename leaves it as it was.
  if (table && table->FindField(field->GetName().c_str()) == field) {
    table->RenameField(field, text);
  } else {
    field->SetName(text, true);
  }
  name_ = text;
}

void HDK_Field::SetNull() {
  // An unbound wrapper ignores this call, while SetString on one throws.
  if (field_) Settled(field_)->SetNull();
}

// An unbound wrapper answers false, so false alone does not prove that there is a value.
bool HDK_Field::IsNull() { return field_ && Settled(field_)->IsNull(); }

char* HDK_Field::GetString(char* buffer, uint32_t size) { return Require()->GetStringTo(buffer, size); }

KNL_String* HDK_Field::GetString(uint32_t max) { return Require()->GetString(max); }

void HDK_Field::SetString(const char* text) { Require()->SetString(text); }

KNL_BitSet* HDK_Field::FindValue(const void* value) { return Require()->FindValue(value); }

KNL_BitSet* HDK_Field::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  return Require()->FindRange(low, lowInclusive, high, highInclusive);
}

bool HDK_Field::GetValueCount(uint32_t* out) { return Require()->GetValueCount(out); }

KNL_ArraySet* HDK_Field::FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  return Require()->FindRangeSorted(low, lowInclusive, high, highInclusive);
}

// An unbound wrapper gives a null pointer here and in FindNotNull, whereas FindValue and FindRange
// throw.
KNL_BitSet* HDK_Field::FindNulls() { return field_ ? field_->FindNulls() : nullptr; }

KNL_BitSet* HDK_Field::FindNotNull() { return field_ ? field_->FindNotNull() : nullptr; }

KNL_ApplyFormula* HDK_Field::MakeApplyFormula(KNL_Formula* formula, KNL_Set* records, bool ownsSet,
                                              const char* name) {
  // Goes through the writable check, so a field of a system table is refused here; MakeUseFormula
  // below accepts one.
  return new KNL_ApplyFormula(RequireWritable(), formula, records, ownsSet, name);
}

KNL_UseFormula* HDK_Field::MakeUseFormula(KNL_ConstFormula* formula, KNL_Set* records, bool ownsSet,
                                          const char* name) {
  return new KNL_UseFormula(Require(), formula, records, ownsSet, name, true);
}

void* HDK_Field::GetValuePtr(bool recompute) {
  if (!field_) return nullptr;
  Settled(field_);
  if (recompute && field_->GetMethodItem()) field_->ComputeMethodValue(field_->GetRecID(), nullptr);
  // The pointer leads straight into the field's buffer. Bytes written through it set neither the
  // null flag nor the dirty mark; a following SetNullFlag(false) does both.
  return field_->GetValuePointer();
}

void HDK_Field::SetNullFlag(bool flag) {
  if (!field_) return;
  Settled(field_);
  field_->SetNullFlag(flag);
  field_->SetDirty(true);
}

// All bits of the mask must be set. With flags 5, mask 4 gives true, but mask 6 gives false
// because only one of its two bits is there.
bool HDK_Field::GetFlag(uint16_t mask) const { return (GetFlags() & mask) == mask; }

uint16_t HDK_Field::GetFlags() const { return field_ ? field_->GetFlags() : flags_; }

void HDK_Field::SetFlag(uint16_t mask) {
  if (!field_) {
    flags_ |= mask;
    return;
  }
  KNL_BaseField* field = RequireWritable();
  field->SetFlags(mask, true);
  // Copied back from the field, so the wrapper's flags show what the field ended up with.
  flags_ = field->GetFlags();
}

void HDK_Field::ClearFlag(uint16_t mask) {
  if (!field_) {
    // The complement is computed as an int and cut back to 16 bits. Flags 7 with mask 2 become 5.
    flags_ &= static_cast<uint16_t>(~mask);
    return;
  }
  KNL_BaseField* field = RequireWritable();
  field->ClearFlags(mask, true);
  flags_ = field->GetFlags();
}

// Null means there is no formula text. An unbound wrapper whose formula was changed to null
// returns an empty text instead, because ChangeMethod stores null as "".
const char* HDK_Field::GetMethod() const {
  if (field_) {
    const KNL_String* text = field_->GetMethodText();
    return text ? text->c_str() : nullptr;
  }
  return method_ ? method_->c_str() : nullptr;
}

void HDK_Field::ChangeMethod(const char* text) {
  if (!text) text = "";
  if (field_) {
    KNL_BaseField* field = RequireWritable();
    // A stored field has its values in a column: it cannot become a
    // calculated one.
    if (field->GetDataFile()) ThrowError(KNL_ERR_NOT_METHOD);
    const KNL_String* current = field->GetMethodText();
    // The old text is copied before SetMethod, since the pointer leads to the field's own text,
    // which is about to be replaced.
    const KNL_String old = current ? *current : KNL_String("");
    // The text has to be in the field before it can be compiled. If compiling fails, the old text
    // is put back, the error goes on, and method_ is not touched.
    field->SetMethod(text, true, true);
    try {
      field->CompileMethod();
    } catch (const xKNL_Exception&) {
      // The field keeps the formula it had.
      field->SetMethod(old.c_str(), true, true);
      throw;
    }
    flags_ = field->GetFlags();
  }
  // Reached once the bound field has accepted the formula, or directly when unbound, so the
  // wrapper's copy never runs ahead of the field.
  delete method_;
  method_ = new KNL_String(text);
}

void HDK_Field::SetEncryption(const KNL_EncryptionKey* key) {
  KNL_EncryptionKeyPtr hold(const_cast<KNL_EncryptionKey*>(key));
  if (field_) field_->SetEncryptionKey(key);
}

void HDK_Field::ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  // The holders come first, so they cover both keys even when the wrapper is unbound and nothing
  // else happens.
  KNL_EncryptionKeyPtr holdOld(const_cast<KNL_EncryptionKey*>(oldKey));
  KNL_EncryptionKeyPtr holdNew(const_cast<KNL_EncryptionKey*>(newKey));
  if (field_) RequireWritable()->ChangeEncryptionKey(oldKey, newKey);
}

// Replaces what the wrapper was declared with by what the kernel field has. The overrides call
// this first and then add the settings of their type.
void HDK_Field::TakeTypeProperties(KNL_BaseField* field) {
  flags_ = field->GetFlags();
  name_ = field->GetName();
  delete method_;
  // The wrapper makes its own copy of the text, which it deletes later; null stands for no
  // formula.
  method_ = field->GetMethodText() ? new KNL_String(*field->GetMethodText()) : nullptr;
}

// Two untyped slots for the settings a declared field needs beyond name, type and flags. Types
// without such settings leave both at 0.
void HDK_Field::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = 0;
  *second = 0;
}

// ================================================================ numbers

void HDK_Boolean::SetValue(uint8_t value) {
  // Any nonzero value is stored as 1, so SetValue(2) reads back as 1. GetValue applies the same
  // rule to bytes that came from elsewhere.
  const uint8_t bit = value ? 1 : 0;
  WriteValue(&bit, 1);
}

uint8_t HDK_Boolean::GetValue() const {
  uint8_t value = 0;
  ReadValue(&value, 1);
  return value ? 1 : 0;
}

// Both methods pass the size of the C++ type, so a kernel field whose value is smaller is refused
// by WriteValue or ReadValue instead of being overrun.
#define HDK_PLAIN_VALUE(Class, Type)       \
  void Class::SetValue(Type value) { WriteValue(&value, sizeof value); } \
  Type Class::GetValue() const {           \
    Type value{};                          \
    ReadValue(&value, sizeof value);       \
    return value;                          \
  }

HDK_PLAIN_VALUE(HDK_Byte, uint8_t)
HDK_PLAIN_VALUE(HDK_Short, int16_t)
HDK_PLAIN_VALUE(HDK_UShort, uint16_t)
HDK_PLAIN_VALUE(HDK_Long, int32_t)
HDK_PLAIN_VALUE(HDK_ULong, uint32_t)
HDK_PLAIN_VALUE(HDK_Float, float)
HDK_PLAIN_VALUE(HDK_Double, double)
HDK_PLAIN_VALUE(HDK_LLong, int64_t)
HDK_PLAIN_VALUE(HDK_ULLong, uint64_t)

#undef HDK_PLAIN_VALUE

namespace {

// Low byte first: 0x123456 becomes 56 34 12. Bits above the 24th are dropped without an error.
void PutMedium(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
}

uint32_t GetMedium(const uint8_t* bytes) {
  // The bytes are widened before the shift so that the whole sum is unsigned. The top byte of the
  // result is 0.
  return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16);
}

}  // namespace

void HDK_Medium::SetValue(int32_t value) {
  uint8_t bytes[3];
  PutMedium(bytes, static_cast<uint32_t>(value));
  WriteValue(bytes, 3);
}

// Bytes FE FF FF give 0xFFFFFE. Shifted left by 8 this is 0xFFFFFE00, and the signed shift back
// fills the top with the sign bit and gives -2. A value outside the 24-bit range does not survive:
// 8388608 is read back as -8388608.
int32_t HDK_Medium::GetValue() const {
  uint8_t bytes[3];
  ReadValue(bytes, 3);
  // The third byte's top bit is the sign.
  return static_cast<int32_t>(GetMedium(bytes) << 8) >> 8;
}

void HDK_UMedium::SetValue(uint32_t value) {
  uint8_t bytes[3];
  PutMedium(bytes, value);
  WriteValue(bytes, 3);
}

// The same bytes without a sign: FE FF FF reads as 16777214.
uint32_t HDK_UMedium::GetValue() const {
  uint8_t bytes[3];
  ReadValue(bytes, 3);
  return GetMedium(bytes);
}

// ================================================================ dates and times

uint32_t HDK_PackDate(uint32_t year, uint32_t month, uint32_t day) {
  // The day takes 5 bits, the month 4 and the year the rest, so packed dates compare in calendar
  // order. 15 March 2024 is 2024 * 512 + 3 * 32 + 15 = 1036399. Nothing checks the calendar: month
  // 13 fits its bits and is kept.
  return (year << 9) | ((month & 15) << 5) | (day & 31);
}

void HDK_UnpackDate(uint32_t value, uint32_t* year, uint32_t* month, uint32_t* day) {
  // A part the caller does not want may be null. 1036399 gives back 2024, 3 and 15.
  if (year) *year = value >> 9;
  if (month) *month = (value >> 5) & 15;
  if (day) *day = value & 31;
}

uint32_t HDK_PackTime(uint32_t hour, uint32_t minute, uint32_t second) {
  // Minute and second take 6 bits each, the hour the bits above. 13:45:30 is 13 * 4096 + 45 * 64 +
  // 30 = 56158. A minute of 64 is masked to 0 and does not carry into the hour.
  return (hour << 12) | ((minute & 63) << 6) | (second & 63);
}

void HDK_UnpackTime(uint32_t value, uint32_t* hour, uint32_t* minute, uint32_t* second) {
  // Null outputs are skipped here too. 56158 gives back 13, 45 and 30.
  if (hour) *hour = value >> 12;
  if (minute) *minute = (value >> 6) & 63;
  if (second) *second = value & 63;
}

void HDK_Date::SetValue(uint32_t year, uint32_t month, uint32_t day) {
  const uint32_t packed = HDK_PackDate(year, month, day);
  WriteValue(&packed, 4);
}

void HDK_Date::GetValue(uint32_t* year, uint32_t* month, uint32_t* day) const {
  uint32_t packed = 0;
  ReadValue(&packed, 4);
  HDK_UnpackDate(packed, year, month, day);
}

void HDK_Time::SetValue(uint32_t hour, uint32_t minute, uint32_t second) {
  const uint32_t packed = HDK_PackTime(hour, minute, second);
  WriteValue(&packed, 4);
}

void HDK_Time::GetValue(uint32_t* hour, uint32_t* minute, uint32_t* second) const {
  uint32_t packed = 0;
  ReadValue(&packed, 4);
  HDK_UnpackTime(packed, hour, minute, second);
}

// The buffer: the time word, then the date word.
void HDK_DateTime::SetDate(uint32_t year, uint32_t month, uint32_t day) {
  uint32_t words[2];
  // Both words are read first so that writing the date leaves the time part as it was. WriteValue
  // then clears the null flag for the whole value, so a field that was null now also shows the
  // time word its buffer held.
  ReadValue(words, 8, false);
  words[1] = HDK_PackDate(year, month, day);
  WriteValue(words, 8);
}

void HDK_DateTime::GetDate(uint32_t* year, uint32_t* month, uint32_t* day) const {
  uint32_t words[2];
  // Read without recomputing, as in the other three methods of this class.
  ReadValue(words, 8, false);
  HDK_UnpackDate(words[1], year, month, day);
}

void HDK_DateTime::SetTime(uint32_t hour, uint32_t minute, uint32_t second) {
  uint32_t words[2];
  ReadValue(words, 8, false);
  // Replaces the time word alone; the date word goes back as it was read.
  words[0] = HDK_PackTime(hour, minute, second);
  WriteValue(words, 8);
}

void HDK_DateTime::GetTime(uint32_t* hour, uint32_t* minute, uint32_t* second) const {
  uint32_t words[2];
  ReadValue(words, 8, false);
  HDK_UnpackTime(words[0], hour, minute, second);
}

// ================================================================ texts

HDK_String::HDK_String(const char* name, uint16_t maxLength, const char* language, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_STRING, flags), length_(maxLength), language_(LanguageName(language)) {}

// HDK_Field is a virtual base, so this class constructs it itself and the initializer in
// HDK_String is passed over. That is why the type code is the VarChar one and not the String one.
HDK_VarChar::HDK_VarChar(const char* name, uint16_t maxLength, const char* language, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_VARCHAR, flags), HDK_String(name, maxLength, language, flags) {}

// A null pointer stores an empty text, not a null value; SetNull is the call for that.
void HDK_String::SetValue(const char* text) { TextFieldOf(Require())->SetText(text ? text : ""); }

const char* HDK_String::GetValue() const {
  BF_STRING* field = TextFieldOf(Require());
  // The formula runs at each read, so the text fits the record the field stands on now.
  if (field->GetMethodItem()) field->ComputeMethodValue(field->GetRecID(), nullptr);
  return field->GetText();
}

void HDK_String::ChangeLength(uint16_t length) {
  // The bound field is changed first. If it refuses, the exception leaves length_ at its old
  // value.
  if (field_) As<BF_STRING>(RequireWritable())->SetMaxLength(length, true);
  length_ = length;
}

uint16_t HDK_String::GetLength() const {
  auto* field = dynamic_cast<BF_STRING*>(field_);
  return field ? field->GetMaxLength() : length_;
}

KNL_Language* HDK_String::GetLanguage() const { return LanguageOf<BF_STRING>(field_, language_); }

void HDK_String::ChangeLanguage(const char* name, bool save) {
  // A null field tells the helper that the wrapper is unbound, in which case just the name is
  // kept.
  ChangeLanguageOf<BF_STRING>(field_ ? RequireWritable() : nullptr, name, save, &language_);
}

void HDK_String::TakeTypeProperties(KNL_BaseField* field) {
  HDK_Field::TakeTypeProperties(field);
  if (auto* text = dynamic_cast<BF_STRING*>(field)) {
    length_ = text->GetMaxLength();
    // Keeping the name and not the language object lets an unbound wrapper look the language up
    // again.
    language_ = text->GetLanguage()->GetName();
  }
}

// The first slot carries the maximum length, the second the address of the language name. That
// address is valid only while this wrapper lives and its language_ is not changed.
void HDK_String::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = length_;
  *second = reinterpret_cast<intptr_t>(language_.c_str());
}

// ================================================================ binary values

HDK_FixedBinary::HDK_FixedBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_FIXEDBINARY, flags), length_(maxLength) {}

// The virtual base is constructed here, as in HDK_VarChar, so the field gets the VarBinary type
// code although HDK_FixedBinary names its own.
HDK_VarBinary::HDK_VarBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_VARBINARY, flags), HDK_FixedBinary(name, maxLength, flags) {}

namespace {

// The used length and the bytes of either binary class.
struct BinaryAccess {
  // The two binary classes offer the same calls but are reached through separate pointers. The
  // constructor makes sure that at least one is set, so the methods can choose by testing fixed
  // alone.
  BF_FixedBinary* fixed;
  BF_VarBinary* var;
  explicit BinaryAccess(KNL_BaseField* field)
      : fixed(dynamic_cast<BF_FixedBinary*>(field)), var(dynamic_cast<BF_VarBinary*>(field)) {
    if (!fixed && !var) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  uint32_t Length() { return fixed ? fixed->GetLength() : var->GetLength(); }
  uint32_t Get(void* buffer, uint32_t n) { return fixed ? fixed->GetData(buffer, n) : var->GetData(buffer, n); }
  void Set(const void* bytes, uint32_t n) { fixed ? fixed->SetBinary(bytes, n) : var->SetBinary(bytes, n); }
  // The maximum length belongs to the text class that both derive from, so it is reached through
  // this cast.
  BF_STRING* String() { return fixed ? static_cast<BF_STRING*>(fixed) : static_cast<BF_STRING*>(var); }
};

}  // namespace

// The number of bytes in use, 0 when unbound; GetLength below gives the maximum instead.
uint32_t HDK_FixedBinary::GetDataSize() { return field_ ? BinaryAccess(field_).Length() : 0; }

uint32_t HDK_FixedBinary::GetData(void* buffer, uint32_t max) { return BinaryAccess(Require()).Get(buffer, max); }

void HDK_FixedBinary::SetData(const void* bytes, uint32_t length) {
  // Unlike GetData, which throws, this does nothing on an unbound wrapper.
  if (field_) BinaryAccess(field_).Set(bytes, length);
}

uint16_t HDK_FixedBinary::GetLength() const {
  return field_ ? BinaryAccess(field_).String()->GetMaxLength() : length_;
}

void HDK_FixedBinary::ChangeLength(uint16_t length) {
  // Goes through the writable check, and length_ follows only when the field has accepted the new
  // maximum.
  if (field_) BinaryAccess(RequireWritable()).String()->SetMaxLength(length, true);
  length_ = length;
}

void HDK_FixedBinary::TakeTypeProperties(KNL_BaseField* field) {
  HDK_Field::TakeTypeProperties(field);
  if (auto* text = dynamic_cast<BF_STRING*>(field)) length_ = text->GetMaxLength();
}

void HDK_FixedBinary::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = length_;
  *second = 0;
}

// ================================================================ the BLOB family

HDK_BLOB::HDK_BLOB(const char* name, uint32_t segmentSize)
    : HDK_Field(name, KNL_TYPE_BLOB, 0), segment_(segmentSize) {}

uint32_t HDK_BLOB::GetDataSize() { return field_ ? As<BF_BLOB>(field_)->GetDataSize() : 0; }

void HDK_BLOB::WriteData(const void* bytes, uint32_t n, uint32_t offset) {
  // Writing to an unbound wrapper throws, while SetLength and DeleteData ignore the call and
  // ReadData returns 0.
  As<BF_BLOB>(Require())->WriteData(bytes, n, offset);
}

void HDK_BLOB::DeleteData() {
  if (field_) As<BF_BLOB>(field_)->MarkDeleted();
}

uint32_t HDK_BLOB::ReadData(void* buffer, uint32_t n, uint32_t offset) {
  return field_ ? As<BF_BLOB>(field_)->ReadData(buffer, n, offset) : 0;
}

void HDK_BLOB::SetLength(uint32_t n) {
  if (field_) As<BF_BLOB>(field_)->SetLength(n);
}

uint32_t HDK_BLOB::GetSegmentSize() const {
  auto* field = dynamic_cast<BF_BLOB*>(field_);
  // The bound field's segment size wins over the declared one, which may differ when the file was
  // made with another.
  return field ? field->GetSegmentSize() : segment_;
}

void HDK_BLOB::TakeTypeProperties(KNL_BaseField* field) {
  HDK_Field::TakeTypeProperties(field);
  if (auto* blob = dynamic_cast<BF_BLOB*>(field)) segment_ = blob->GetSegmentSize();
}

void HDK_BLOB::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = segment_;
  *second = 0;
}

// Only the KNL_FIELD_WORDS bit of the flags is let through. HDK_Field is constructed here as the
// virtual base, so the type code and zero flags that HDK_BLOB would pass are not used.
HDK_Text::HDK_Text(const char* name, uint32_t segmentSize, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_TEXT, flags & KNL_FIELD_WORDS), HDK_BLOB(name, segmentSize), language_("ASCII") {}

KNL_Language* HDK_Text::GetLanguage() const { return LanguageOf<BF_TEXT>(field_, language_); }

void HDK_Text::ChangeLanguage(const char* name, bool save) {
  ChangeLanguageOf<BF_TEXT>(field_ ? RequireWritable() : nullptr, name, save, &language_);
}

// Both pattern searches need a bound field and throw without one, unlike FindNulls.
KNL_BitSet* HDK_Text::FindLike(const char* pattern, intptr_t option) { return Require()->FindLike(pattern, option); }

KNL_BitSet* HDK_Text::FindRegEx(const char* pattern, intptr_t option) {
  return Require()->FindRegEx(pattern, option);
}

void HDK_Text::TakeTypeProperties(KNL_BaseField* field) {
  // The BLOB step takes the common properties and the segment size; just the language is left to
  // add.
  HDK_BLOB::TakeTypeProperties(field);
  if (auto* text = dynamic_cast<BF_TEXT*>(field)) language_ = text->GetLanguage()->GetName();
}

// The second slot is again the address of the wrapper's own text, with the same limit on how long
// it may be used.
void HDK_Text::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = segment_;
  *second = reinterpret_cast<intptr_t>(language_.c_str());
}

HDK_Picture::HDK_Picture(const char* name, uint32_t segmentSize, uint16_t flags)
    : HDK_Field(name, KNL_TYPE_PICTURE, flags), HDK_BLOB(name, segmentSize) {}

plat::GlobalHandle HDK_Picture::GetPictureHandle() {
  return field_ ? As<BF_Picture>(field_)->GetPictureHandle() : nullptr;
}

bool HDK_Picture::SetPictureHandle(plat::GlobalHandle bitmap, uint16_t quality) {
  // False stands for an unbound wrapper as well as for a refusal by the field.
  return field_ && As<BF_Picture>(field_)->SetPictureHandle(bitmap, quality);
}

void HDK_Picture::SetPictureData(const void* bytes, uint32_t kind, uint32_t size) {
  // The kernel call takes size before kind, the other way round from this method. Both are 32-bit
  // numbers here, so the compiler would not notice a swap.
  if (field_) As<BF_Picture>(field_)->SetPictureData(bytes, size, kind);
}

uint8_t* HDK_Picture::GetPictureData(uint16_t* kind, uint32_t* length) {
  // When unbound, the two outputs are not written, so the caller must test the result before using
  // them.
  if (!field_) return nullptr;
  return As<BF_Picture>(field_)->GetPictureData(length, kind);
}

// ================================================================ the factory

HDK_Field* HDK_MakeField(const char* name, uint8_t type) {
  // The wrapper enters itself in the table that is current, so the caller sets that table first.
  // The lengths, segment sizes and languages given here are defaults that TakeTypeProperties
  // replaces with those of a real field.
  switch (type) {
    case KNL_TYPE_BOOLEAN: return new HDK_Boolean(name, 0);
    case KNL_TYPE_BYTE: return new HDK_Byte(name, 0);
    case KNL_TYPE_SHORT: return new HDK_Short(name, 0);
    case KNL_TYPE_USHORT: return new HDK_UShort(name, 0);
    case KNL_TYPE_LONG: return new HDK_Long(name, 0);
    // ID fields share the 32-bit unsigned wrapper.
    case KNL_TYPE_ULONG:
    case KNL_TYPE_ID: return new HDK_ULong(name, 0);
    case KNL_TYPE_FLOAT: return new HDK_Float(name, 0);
    case KNL_TYPE_DOUBLE: return new HDK_Double(name, 0);
    case KNL_TYPE_STRING: return new HDK_String(name, KNL_STRING_DEFAULT_LENGTH, nullptr, 0);
    case KNL_TYPE_DATE: return new HDK_Date(name, 0);
    case KNL_TYPE_TIME: return new HDK_Time(name, 0);
    case KNL_TYPE_DATETIME: return new HDK_DateTime(name, 0);
    // Made without a target; RebindBaseObjects fills it in once the tables have their wrappers.
    case KNL_TYPE_OBJECTPTR: return new HDK_ObjectPtr(name, nullptr, 0);
    case KNL_TYPE_TEXT: return new HDK_Text(name, kDefaultSegment, 0);
    case KNL_TYPE_PICTURE: return new HDK_Picture(name, kDefaultSegment, 0);
    case KNL_TYPE_BLOB: return new HDK_BLOB(name, kDefaultSegment);
    case KNL_TYPE_MEDIUM: return new HDK_Medium(name, 0);
    case KNL_TYPE_UMEDIUM: return new HDK_UMedium(name, 0);
    case KNL_TYPE_FIXEDBINARY: return new HDK_FixedBinary(name, KNL_VARCHAR_DEFAULT_LENGTH, 0);
    case KNL_TYPE_VARBINARY: return new HDK_VarBinary(name, KNL_VARCHAR_DEFAULT_LENGTH, 0);
    case KNL_TYPE_VARCHAR: return new HDK_VarChar(name, KNL_VARCHAR_DEFAULT_LENGTH, nullptr, 0);
    case KNL_TYPE_LLONG: return new HDK_LLong(name, 0);
    case KNL_TYPE_ULLONG: return new HDK_ULLong(name, 0);
    // An unknown type code gives null and no exception, so the caller must test for it.
    default: return nullptr;
  }
}
