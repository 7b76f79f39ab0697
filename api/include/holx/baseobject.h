// HDK_BaseObject: the programming interface's view of one table (base
// object) of a database.
//
// A table wrapper keeps one field wrapper per field in the table's field
// order, with the "RecID" wrapper first. It joins the current database (see
// database.h) when it is made and becomes the current base object, so that
// the field wrappers made right after it join it: this is how a client
// declares a table before the database is created or opened.
//
// While the database is open the wrapper is bound to its object-layer table
// and every operation forwards to it; while it is closed the record
// operations answer 0, false or nothing, and structure changes throw 327.
//
// Ownership: wrappers are made with `new`. The database owns its table
// wrappers (it deletes those still listed when it is destroyed); a table
// wrapper owns its field wrappers. Deleting a table wrapper yourself is
// allowed: it leaves its database's list. The object-layer table is never
// owned. Sets returned by the Find, Sort and GetAllRecords operations belong
// to the caller.
//
// The system tables are read-only through the interface: structure changes
// and writes on them throw 605.
#pragma once

#include <cstdint>
#include <vector>

#include "holx/fields.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class ENT_BaseObject;
class HDK_DataBase;
class KNL_ArraySet;
class KNL_BitSet;
class KNL_Set;

// One condition of a search: the value text searched for in a field.
struct HDK_SearchCondition {
  HDK_Field* field;
  const char* text;
};
// The conditions of a group hold together (AND); the groups are
// alternatives (OR).
using HDK_SearchGroup = std::vector<HDK_SearchCondition>;

// A key of Sort.
struct HDK_SortItem {
  HDK_Field* field;
  bool ascending;
};

class HDK_BaseObject {
 public:
  using DestroyCallback = void (*)(HDK_BaseObject* table);

  // Joins the current database (308 when there is none) and becomes the
  // current base object; the name keeps at most 255 characters. Its first
  // field wrapper is "RecID".
  explicit HDK_BaseObject(const char* name);
  HDK_BaseObject(const HDK_BaseObject&) = delete;
  HDK_BaseObject& operator=(const HDK_BaseObject&) = delete;
  // Sets the destroy notification word to 0, calls the destroy callback,
  // deletes the field wrappers and leaves the database's list.
  virtual ~HDK_BaseObject();

  virtual const char* GetName() const;
  // Renames the table (bound: stored). A name another table has, in any
  // case, throws 302.
  virtual void SetName(const char* name);
  // The table's fields of the kind (0 all, 1 stored, 2 calculated), RecID
  // not counted; 0 unbound.
  virtual uint16_t GetFieldCount(int32_t kind = 0);
  // Field 1 is the first user field; null for 0 or past the end.
  virtual HDK_Field* GetField(uint32_t index);
  // The first wrapper, RecID included, of the name in any case.
  virtual HDK_Field* GetField(const char* name);
  // The wrapper's place among the user fields; 0 when absent or RecID.
  virtual uint32_t GetFieldIndex(const HDK_Field* field) const;

  // ---- records (0, false or nothing unbound)
  virtual uint32_t GetRecordCount();
  virtual uint32_t GetMaxRecID();
  virtual void SetBlank();
  virtual uint32_t AddRecord();
  virtual void UpdateRecord();
  virtual bool DeleteRecord();
  virtual void DeleteAllRecords();
  // The set stays the caller's.
  virtual void DeleteRecords(KNL_BitSet* records);
  virtual bool FirstRecord();
  virtual bool LastRecord();
  virtual bool NextRecord();
  virtual bool PrevRecord();
  virtual uint32_t GetCurrentRecID();
  virtual bool GoToRecord(uint32_t recID);
  virtual bool RecordExists(uint32_t recID);
  virtual bool LockRecord(uint32_t recID, uint32_t mode, uint32_t owner);
  virtual void UnlockRecord(uint32_t recID, uint32_t owner);
  virtual KNL_BitSet* GetAllRecords();
  virtual KNL_BitSet* MakeNewBitSet();
  // The records that match any group; the option byte is passed on.
  virtual KNL_BitSet* Find(const std::vector<HDK_SearchGroup>& groups, uint8_t option);
  // The records of the set (which stays the caller's) in the order of the
  // keys; none for no or an empty set.
  virtual KNL_ArraySet* Sort(const KNL_Set* records, const std::vector<HDK_SortItem>& keys);
  virtual KNL_ArraySet* Sort(const KNL_Set* records, HDK_Field* field, bool ascending);
  virtual void Flush();

  // ---- structure (327 unbound, 605 on a system table)
  // A new field: `first` is the length (String, VarChar, binary), the
  // segment size (BLOB family) or the target table wrapper (ObjectPtr, an
  // HDK_BaseObject*); `second` the language name (String, VarChar, Text, a
  // const char*) or the deletion control (ObjectPtr). 346 when the name is
  // taken, 308 for a type without a class.
  virtual HDK_Field* CreateField(const char* name, uint8_t type, intptr_t first, intptr_t second,
                                 const char* method);
  // Removes the field and deletes its wrapper (308 for a wrapper that is
  // not one of this table's fields, RecID and cursor columns included).
  virtual void RemoveField(HDK_Field* field);
  // The field takes the new type in its place; the old wrapper is deleted
  // once the new field exists and the new one, returned, takes its place.
  virtual HDK_Field* ChangeFieldType(HDK_Field* field, uint8_t type, uint32_t length);

  HDK_Boolean* CreateBooleanField(const char* name, const char* method = nullptr);
  HDK_Byte* CreateByteField(const char* name, const char* method = nullptr);
  HDK_Short* CreateShortField(const char* name, const char* method = nullptr);
  HDK_UShort* CreateUShortField(const char* name, const char* method = nullptr);
  HDK_Medium* CreateMediumField(const char* name, const char* method = nullptr);
  HDK_UMedium* CreateUMediumField(const char* name, const char* method = nullptr);
  HDK_Long* CreateLongField(const char* name, const char* method = nullptr);
  HDK_ULong* CreateULongField(const char* name, const char* method = nullptr);
  HDK_LLong* CreateLLongField(const char* name, const char* method = nullptr);
  HDK_ULLong* CreateULLongField(const char* name, const char* method = nullptr);
  HDK_Float* CreateFloatField(const char* name, const char* method = nullptr);
  HDK_Double* CreateDoubleField(const char* name, const char* method = nullptr);
  HDK_Date* CreateDateField(const char* name, const char* method = nullptr);
  HDK_Time* CreateTimeField(const char* name, const char* method = nullptr);
  HDK_DateTime* CreateDateTimeField(const char* name, const char* method = nullptr);
  HDK_String* CreateStringField(const char* name, uint16_t length, const char* language = nullptr,
                                const char* method = nullptr);
  HDK_VarChar* CreateVarCharField(const char* name, uint16_t length, const char* language = nullptr,
                                  const char* method = nullptr);
  HDK_FixedBinary* CreateFixedBinaryField(const char* name, uint16_t length, const char* method = nullptr);
  HDK_VarBinary* CreateVarBinaryField(const char* name, uint16_t length, const char* method = nullptr);
  HDK_BLOB* CreateBLOBField(const char* name, uint32_t segmentSize);
  HDK_Text* CreateTextField(const char* name, uint32_t segmentSize, const char* language = nullptr,
                            const char* method = nullptr);
  HDK_Picture* CreatePictureField(const char* name, uint32_t segmentSize);
  HDK_ObjectPtr* CreateObjectPtrField(const char* name, HDK_BaseObject* target, uint16_t control);

  // The factory of field wrappers (HDK_MakeField); a client subclass may
  // make wrappers of its own classes.
  virtual HDK_Field* MakeFieldObject(const char* name, uint8_t type);

  // ---- links: the ObjectPtr wrappers that belong to this table or aim at it
  uint32_t GetLinkCount() const { return links_.Count(); }
  HDK_Link* GetLink(uint32_t n) const { return links_.GetAt(n); }
  void AddLink(HDK_Link* link);
  void RemoveLink(HDK_Link* link);

  // ---- state
  HDK_DataBase* GetDataBase() const { return database_; }
  ENT_BaseObject* GetObject() const { return object_; }
  bool IsBound() const { return object_ != nullptr; }
  HDK_ULong* GetRecIDField() const { return recID_; }
  // The whole field list, RecID first (borrowed).
  const KNL_Array<HDK_Field*>& GetFields() const { return fields_; }
  // Declared by a client (bound by name on open), not made for a stored
  // table.
  bool IsDeclared() const { return declared_; }
  // One of the two system tables.
  bool IsSystemTable() const;

  void SetDestroyNotification(uint32_t* word) { notification_ = word; }
  void SetDestroyCallback(DestroyCallback callback) { callback_ = callback; }
  void SetUserWord(uint32_t word) { userWord_ = word; }
  uint32_t GetUserWord() const { return userWord_; }

  // ---- binding (the database and cursor wrappers call these)
  // Binds the wrapper and its RecID wrapper.
  void Bind(ENT_BaseObject* object);
  // Unbinds the wrapper and every field wrapper.
  void Unbind();
  void MarkDiscovered() { declared_ = false; }
  // Binds the field wrappers by name: a declared wrapper whose field is
  // missing throws 525; a wrapper made for a stored field that is gone is
  // deleted. Then wrappers are made for the stored fields that have none.
  void BindFields();
  // Makes the kernel fields of the declared field wrappers of a table just
  // created (308 for a type the factory does not make).
  void CreateDeclaredFields();
  // A wrapper for a kernel field of the bound table, put at the field's
  // place.
  HDK_Field* MakeFieldWrapper(KNL_BaseField* field);
  // A wrapper for a cursor column: it joins no field list and cannot be
  // handed to the structure changes; its owner is this table wrapper.
  HDK_Field* MakeCursorFieldWrapper(KNL_BaseField* field);
  // Called by a field wrapper as it is made and destroyed.
  void AddFieldWrapper(HDK_Field* field) { fields_.Add(field); }
  void RemoveFieldWrapper(HDK_Field* field) { fields_.Remove(field); }

 protected:
  // The bound table for a structure change: 327 unbound, 605 for a system
  // table.
  ENT_BaseObject* RequireChangeable() const;
  // The bound table for a record write: null unbound; 605 for a system
  // table.
  ENT_BaseObject* Writable() const;
  // The kernel field of one of this table's user field wrappers; 308 for
  // any other wrapper.
  KNL_BaseField* OwnField(HDK_Field* field) const;
  HDK_Field* WrapKernelField(KNL_BaseField* field, bool cursorColumn);
  template <class T>
  T* Typed(HDK_Field* field) {
    return dynamic_cast<T*>(field);
  }

 private:
  KNL_String name_;
  KNL_Array<HDK_Field*> fields_{10, false};
  HDK_DataBase* database_;
  HDK_ULong* recID_ = nullptr;
  ENT_BaseObject* object_ = nullptr;
  KNL_Array<HDK_Link*> links_{10, false};
  uint32_t* notification_ = nullptr;
  uint32_t userWord_ = 0;
  DestroyCallback callback_ = nullptr;
  bool declared_ = true;
};
