// Field wrappers: the programming interface's handle on one field (column)
// of a table. HDK_Field is the common part; one typed class per field type
// adds the typed value operations and the type's settings.
//
// A wrapper can exist before its field does. Constructing one declares a
// field in the table wrapper made just before it (the current base object,
// see database.h), so that a client can describe a table before the database
// is created:
//
//     new HDK_BaseObject("Person");
//     new HDK_String("Name", 40, "", 0);
//     new HDK_Date("Born", 0);
//
// While the database is open the wrapper is bound: it borrows the table's
// kernel field and nearly every operation forwards to it. While it is closed
// the wrapper is unbound: it keeps the declared name, type, flags, method
// text and type settings, the declarative operations work on those, value
// operations that only read or clear answer 0, false or nothing, and every
// other value operation throws 327 (database not opened).
//
// Ownership: wrappers are made with `new`. A table wrapper owns the field
// wrappers that joined it and deletes them with itself; a cursor owns the
// wrappers of its columns. Deleting a wrapper yourself is allowed: it leaves
// its table wrapper's list. The kernel field is never owned: it belongs to
// its table. Sets and tasks that the Find and Make operations return belong
// to the caller.
//
// The system tables ("sysItemDescription", "sysItem") are read-only through
// the interface: changing a field of theirs throws 605.
#pragma once

#include <cstdint>

#include "kernel/base/fieldtypes.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/index/keyfield.h"
#include "kernel/storage/crypto.h"
#include "holx/link.h"
#include "platform/platform.h"

class HDK_BaseObject;
class HDK_DataBase;
class KNL_ApplyFormula;
class KNL_ArraySet;
class KNL_BaseField;
class KNL_BitSet;
class KNL_ConstFormula;
class KNL_Formula;
class KNL_Language;
class KNL_Set;
class KNL_UseFormula;

class HDK_Field {
 public:
  using DestroyCallback = void (*)(HDK_Field* field);

  // Joins the current base object (when there is one) as its last field.
  // The name is kept whole.
  HDK_Field(const char* name, uint8_t type, uint16_t flags);
  HDK_Field(const HDK_Field&) = delete;
  HDK_Field& operator=(const HDK_Field&) = delete;
  // Sets the destroy notification word to 0, calls the destroy callback,
  // clears the user word and leaves the table wrapper's list. The kernel
  // field stays with its table.
  virtual ~HDK_Field();

  // ---- values and searches (forwarded to the bound kernel field)
  // Bytes of the value in memory; 0 unbound.
  virtual uint32_t GetValueSize();
  // The kernel field's name, else the declared one.
  virtual const char* GetName() const;
  // Renames the field (stored at once when bound). A name another field of
  // the same table has, in any case, throws 346.
  virtual void SetName(const char* text);
  virtual void SetNull();
  // False unbound.
  virtual bool IsNull();
  // The value as text into a buffer of `size` bytes; returns the text's end.
  virtual char* GetString(char* buffer, uint32_t size);
  // The value as a new text of at most `max` characters (the caller owns
  // it); none for NULL.
  virtual KNL_String* GetString(uint32_t max = 0xFFFFFFFFu);
  virtual void SetString(const char* text);
  // The records whose value equals the bytes (null: the current value).
  virtual KNL_BitSet* FindValue(const void* value);
  virtual KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive);
  virtual bool GetValueCount(uint32_t* out);
  virtual KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive);
  // None unbound.
  virtual KNL_BitSet* FindNulls();
  virtual KNL_BitSet* FindNotNull();
  // A task that writes a formula's values into the field over the records
  // (the task owns the formula; the set when `ownsSet`).
  virtual KNL_ApplyFormula* MakeApplyFormula(KNL_Formula* formula, KNL_Set* records, bool ownsSet,
                                             const char* name);
  // A task that hands the field's values to a formula (BLOB values as text).
  virtual KNL_UseFormula* MakeUseFormula(KNL_ConstFormula* formula, KNL_Set* records, bool ownsSet,
                                         const char* name);
  // The value buffer, a calculated field's value computed first when
  // `recompute`; null unbound.
  virtual void* GetValuePtr(bool recompute);
  // Sets the NULL flag (and marks the value changed); nothing unbound.
  virtual void SetNullFlag(bool flag);

  // ---- settings
  // All bits of the mask are set (the kernel field's flags, else the
  // declared ones).
  bool GetFlag(uint16_t mask) const;
  // Bound: set or cleared in the kernel field and stored; unbound: in the
  // declaration.
  void SetFlag(uint16_t mask);
  void ClearFlag(uint16_t mask);
  uint16_t GetFlags() const;
  // The formula of a calculated field; null when none.
  const char* GetMethod() const;
  // A new formula (bound: compiled and stored). A formula that does not
  // compile throws and the field keeps its old one; a stored field, which
  // cannot become a calculated one, throws 347.
  void ChangeMethod(const char* text);
  // The key of an encrypted field (bound; nothing unbound).
  void SetEncryption(const KNL_EncryptionKey* key);
  void ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);

  uint8_t GetType() const { return type_; }
  KNL_BaseField* GetKernelField() const { return field_; }
  bool IsBound() const { return field_ != nullptr; }
  // The table wrapper the field belongs to (null: none).
  HDK_BaseObject* GetOwner() const { return owner_; }
  // The wrapper shows a column of a cursor; it cannot be handed to the
  // structure changes of a table wrapper (308).
  bool IsCursorColumn() const { return cursorColumn_; }
  // Declared by a client (bound by name on open), not made for a stored
  // field.
  bool IsDeclared() const { return declared_; }

  // ---- destroy notification
  // The word is set to 0 when the wrapper is destroyed, before the callback.
  void SetDestroyNotification(uint32_t* word) { notification_ = word; }
  void SetDestroyCallback(DestroyCallback callback) { callback_ = callback; }
  void SetUserWord(uint32_t word) { userWord_ = word; }
  uint32_t GetUserWord() const { return userWord_; }

  // ---- binding (table, database and cursor wrappers call these)
  void Bind(KNL_BaseField* field) { field_ = field; }
  void Unbind() { field_ = nullptr; }
  // Takes the flags and the type settings of a stored kernel field.
  virtual void TakeTypeProperties(KNL_BaseField* field);
  void MarkDiscovered() { declared_ = false; }
  void MarkCursorColumn(HDK_BaseObject* owner) {
    cursorColumn_ = true;
    owner_ = owner;
  }
  void LeaveOwner() { owner_ = nullptr; }
  // The declared settings (length, language, segment size, target) that
  // make a kernel field for this declaration; `first` and `second` as
  // ENT_BaseObject::CreateField takes them.
  virtual void DeclaredSettings(intptr_t* first, intptr_t* second) const;

 protected:
  // The bound kernel field; 327 unbound.
  KNL_BaseField* Require() const;
  // As Require, and 605 on a field of a system table or of a read-only
  // cursor's table.
  KNL_BaseField* RequireWritable() const;
  // Copies n bytes into or out of the value buffer (308 when the buffer is
  // smaller); writing clears NULL and marks the value changed, reading
  // computes a calculated field's value first.
  void WriteValue(const void* bytes, uint32_t n);
  void ReadValue(void* out, uint32_t n, bool recompute = true) const;
  // Runs the notification and callback once (the most derived destructor
  // may call it before its own parts go).
  void NotifyDestroy();

  KNL_BaseField* field_ = nullptr;
  HDK_BaseObject* owner_ = nullptr;
  KNL_String name_;
  uint16_t flags_;
  uint8_t type_;
  KNL_String* method_ = nullptr;

 private:
  uint32_t* notification_ = nullptr;
  uint32_t userWord_ = 0;
  DestroyCallback callback_ = nullptr;
  bool notified_ = false;
  bool declared_ = true;
  bool cursorColumn_ = false;
};

// A wrapper of the class for the type code's low byte, with the factory
// settings (String 20 characters, VarChar and the binary types 504 bytes,
// the BLOB family segments of 10240 bytes, flags 0); null for a code
// without a class (0, 1, 11, 16, 18, 20, 29 and above 30). Code 30 (RecID)
// gives an HDK_ULong. The wrapper joins the current base object.
HDK_Field* HDK_MakeField(const char* name, uint8_t type);

// ---------------------------------------------------------------- numbers

class HDK_Boolean : public virtual HDK_Field {
 public:
  HDK_Boolean(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_BOOLEAN, flags) {}
  void SetValue(uint8_t value);
  uint8_t GetValue() const;
};

class HDK_Byte : public virtual HDK_Field {
 public:
  HDK_Byte(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_BYTE, flags) {}
  virtual void SetValue(uint8_t value);
  virtual uint8_t GetValue() const;
};

class HDK_Short : public virtual HDK_Field {
 public:
  HDK_Short(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_SHORT, flags) {}
  virtual void SetValue(int16_t value);
  virtual int16_t GetValue() const;
};

class HDK_UShort : public virtual HDK_Field {
 public:
  HDK_UShort(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_USHORT, flags) {}
  virtual void SetValue(uint16_t value);
  virtual uint16_t GetValue() const;
};

class HDK_Long : public virtual HDK_Field {
 public:
  HDK_Long(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_LONG, flags) {}
  virtual void SetValue(int32_t value);
  virtual int32_t GetValue() const;
};

class HDK_ULong : public virtual HDK_Field {
 public:
  HDK_ULong(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_ULONG, flags) {}
  virtual void SetValue(uint32_t value);
  virtual uint32_t GetValue() const;
};

class HDK_Float : public virtual HDK_Field {
 public:
  HDK_Float(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_FLOAT, flags) {}
  virtual void SetValue(float value);
  virtual float GetValue() const;
};

class HDK_Double : public virtual HDK_Field {
 public:
  HDK_Double(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_DOUBLE, flags) {}
  virtual void SetValue(double value);
  virtual double GetValue() const;
};

// Three bytes, least significant first; the getter extends the sign.
class HDK_Medium : public virtual HDK_Field {
 public:
  HDK_Medium(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_MEDIUM, flags) {}
  virtual void SetValue(int32_t value);
  virtual int32_t GetValue() const;
};

// Three bytes, least significant first, unsigned.
class HDK_UMedium : public virtual HDK_Field {
 public:
  HDK_UMedium(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_UMEDIUM, flags) {}
  virtual void SetValue(uint32_t value);
  virtual uint32_t GetValue() const;
};

class HDK_LLong : public virtual HDK_Field {
 public:
  HDK_LLong(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_LLONG, flags) {}
  virtual void SetValue(int64_t value);
  virtual int64_t GetValue() const;
};

class HDK_ULLong : public virtual HDK_Field {
 public:
  HDK_ULLong(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_ULLONG, flags) {}
  virtual void SetValue(uint64_t value);
  virtual uint64_t GetValue() const;
};

// ---------------------------------------------------------------- dates and times

// Packed as year << 9 | (month & 15) << 5 | (day & 31).
class HDK_Date : public virtual HDK_Field {
 public:
  HDK_Date(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_DATE, flags) {}
  virtual void SetValue(uint32_t year, uint32_t month, uint32_t day);
  virtual void GetValue(uint32_t* year, uint32_t* month, uint32_t* day) const;
};

// Packed as hour << 12 | (minute & 63) << 6 | (second & 63).
class HDK_Time : public virtual HDK_Field {
 public:
  HDK_Time(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_TIME, flags) {}
  virtual void SetValue(uint32_t hour, uint32_t minute, uint32_t second);
  virtual void GetValue(uint32_t* hour, uint32_t* minute, uint32_t* second) const;
};

// A time word, then a date word, each packed as above.
class HDK_DateTime : public virtual HDK_Field {
 public:
  HDK_DateTime(const char* name, uint16_t flags) : HDK_Field(name, KNL_TYPE_DATETIME, flags) {}
  virtual void SetDate(uint32_t year, uint32_t month, uint32_t day);
  virtual void GetDate(uint32_t* year, uint32_t* month, uint32_t* day) const;
  virtual void SetTime(uint32_t hour, uint32_t minute, uint32_t second);
  virtual void GetTime(uint32_t* hour, uint32_t* minute, uint32_t* second) const;
};

// The packing of the date and time types.
uint32_t HDK_PackDate(uint32_t year, uint32_t month, uint32_t day);
void HDK_UnpackDate(uint32_t value, uint32_t* year, uint32_t* month, uint32_t* day);
uint32_t HDK_PackTime(uint32_t hour, uint32_t minute, uint32_t second);
void HDK_UnpackTime(uint32_t value, uint32_t* hour, uint32_t* minute, uint32_t* second);

// ---------------------------------------------------------------- texts

// A text of at most the maximum length, with a language.
class HDK_String : public virtual HDK_Field {
 public:
  // An empty or null language name gives the default language.
  HDK_String(const char* name, uint16_t maxLength, const char* language, uint16_t flags);
  // Cut to the maximum length.
  virtual void SetValue(const char* text);
  // The text of the value buffer (a calculated field's computed first);
  // valid until the value changes.
  virtual const char* GetValue() const;
  // A new maximum length (bound: the column is converted and it is stored).
  virtual void ChangeLength(uint16_t length);
  uint16_t GetLength() const;
  KNL_Language* GetLanguage() const;
  // Bound: the kernel field's language changes (stored with `save`).
  void ChangeLanguage(const char* name, bool save);

  void TakeTypeProperties(KNL_BaseField* field) override;
  void DeclaredSettings(intptr_t* first, intptr_t* second) const override;

 protected:
  uint16_t length_;
  KNL_String language_;
};

class HDK_VarChar : public HDK_String, public virtual HDK_Field {
 public:
  HDK_VarChar(const char* name, uint16_t maxLength, const char* language, uint16_t flags);
};

// ---------------------------------------------------------------- binary values

// Bytes up to the maximum length with their used length.
class HDK_FixedBinary : public virtual HDK_Field {
 public:
  HDK_FixedBinary(const char* name, uint16_t maxLength, uint16_t flags);
  // The used length; 0 unbound.
  virtual uint32_t GetDataSize();
  // Copies min(used, max) bytes; returns the used length.
  virtual uint32_t GetData(void* buffer, uint32_t max);
  // At most the maximum length of the bytes becomes the value.
  virtual void SetData(const void* bytes, uint32_t length);
  virtual uint16_t GetLength() const;
  virtual void ChangeLength(uint16_t length);

  void TakeTypeProperties(KNL_BaseField* field) override;
  void DeclaredSettings(intptr_t* first, intptr_t* second) const override;

 protected:
  uint16_t length_;
};

class HDK_VarBinary : public HDK_FixedBinary, public virtual HDK_Field {
 public:
  HDK_VarBinary(const char* name, uint16_t maxLength, uint16_t flags);
};

// ---------------------------------------------------------------- the BLOB family

class HDK_BLOB : public virtual HDK_Field {
 public:
  HDK_BLOB(const char* name, uint32_t segmentSize);
  // Bytes of the value; 0 unbound.
  virtual uint32_t GetDataSize();
  // n bytes at the offset (offset 0 starts a new value).
  virtual void WriteData(const void* bytes, uint32_t n, uint32_t offset);
  // The value becomes empty.
  virtual void DeleteData();
  // Reads n bytes from the offset; returns the bytes read (0 unbound).
  virtual uint32_t ReadData(void* buffer, uint32_t n, uint32_t offset);
  // The value is cut or grown with zeros to n bytes.
  virtual void SetLength(uint32_t n);
  uint32_t GetSegmentSize() const;

  void TakeTypeProperties(KNL_BaseField* field) override;
  void DeclaredSettings(intptr_t* first, intptr_t* second) const override;

 protected:
  uint32_t segment_;
};

// Text of any length with a language ("ASCII" until changed); of the flags
// only 0x0020 (indexed by words) is kept.
class HDK_Text : public HDK_BLOB, public virtual HDK_Field {
 public:
  HDK_Text(const char* name, uint32_t segmentSize, uint16_t flags);
  KNL_Language* GetLanguage() const;
  void ChangeLanguage(const char* name, bool save);
  // Regular-expression searches (option 0: case-insensitive); the caller
  // owns the set.
  KNL_BitSet* FindLike(const char* pattern, intptr_t option);
  KNL_BitSet* FindRegEx(const char* pattern, intptr_t option);

  void TakeTypeProperties(KNL_BaseField* field) override;
  void DeclaredSettings(intptr_t* first, intptr_t* second) const override;

 private:
  KNL_String language_;
};

// Pictures stored as JPEG, exchanged as device-independent bitmaps in global
// memory handles.
class HDK_Picture : public HDK_BLOB, public virtual HDK_Field {
 public:
  HDK_Picture(const char* name, uint32_t segmentSize, uint16_t flags);
  // The value as a new 24-bit bitmap (the caller frees it with
  // plat::GlobalFree); null unbound, for an empty value or one that does
  // not decode.
  plat::GlobalHandle GetPictureHandle();
  // Stores the bitmap as JPEG at the quality (above 100: the field's);
  // false when the bitmap is refused (the value stays) or unbound.
  bool SetPictureHandle(plat::GlobalHandle bitmap, uint16_t quality);
  // The stored bytes with their kind (20: JPEG).
  void SetPictureData(const void* bytes, uint32_t kind, uint32_t size);
  // A new buffer of the stored bytes (the caller frees it with delete[]);
  // null unbound or for an empty value.
  uint8_t* GetPictureData(uint16_t* kind, uint32_t* length);
};

// ---------------------------------------------------------------- links

// A pointer to a record of a target table: its value is the RecID pointed
// to. It is also a link (HDK_Link) of its database; it is listed in its own
// table wrapper's links and in its target's. Always indexed.
class HDK_ObjectPtr : public HDK_ULong, public virtual HDK_Field, public HDK_Link {
 public:
  // Deletion control: 0 the pointers are set to 0, 1 the pointing records
  // are deleted, 2 a record still pointed at is not deleted.
  HDK_ObjectPtr(const char* name, HDK_BaseObject* target, uint16_t control);
  ~HDK_ObjectPtr() override;

  // A new target (bound: the pointers are cleared and, with `save`, it is
  // stored). Null: none.
  void ChangeTarget(HDK_BaseObject* target, bool save);
  void ChangeDeletionControl(uint16_t control, bool save);
  // Every record whose foreign key equals the key of a target record points
  // at that record.
  void ConvertRDBLink(HDK_Field* keyField, HDK_Field* foreignKey);
  HDK_BaseObject* GetTarget() const { return target_; }
  uint16_t GetDeletionControl() const { return control_; }
  // Records the target wrapper and joins its links without touching the
  // kernel field (wrapping a stored field, or the target going).
  void NoteTarget(HDK_BaseObject* target);

  // ---- the link part
  int32_t GetLinkType() const override { return 0; }
  const char* GetName() const override { return HDK_Field::GetName(); }
  bool CanDelete(HDK_BaseObject* table) override;
  void SetBranchInfo(uint32_t branch, uint16_t relType, uint16_t control) override;
  uint32_t GetBranchCount() const override { return 2; }
  void GetBranchInfo(uint32_t branch, uint16_t* relType, uint16_t* control) const override;
  HDK_BaseObject* GetBranchBaseObject(uint32_t branch) const override;
  bool AddLink(uint32_t a, uint32_t b) override;
  void RemoveLink(uint32_t a, uint32_t b) override;
  // The bound kernel field (an F_ObjectPTR), or null.
  ENT_Link* GetObjectLink() const override;

  void TakeTypeProperties(KNL_BaseField* field) override;
  void DeclaredSettings(intptr_t* first, intptr_t* second) const override;

 private:
  void LeaveTarget();

  HDK_BaseObject* target_ = nullptr;
  uint16_t control_;
};
