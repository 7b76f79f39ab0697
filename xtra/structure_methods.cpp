// The HDataBase structure methods: tables of the open database listed,
// made, renamed and removed; their fields added, removed and changed; and
// each field's properties read. Tables and fields reach scripts as
// references of the live-object table; a reference of another database's
// table or field is refused, and so is a cursor column handed to a change.
#include <string>

#include "holx/hdk.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/base/language.h"
#include "xtra/handlers.h"
#include "xtra/objects.h"
#include "xtra/values.h"

namespace {

constexpr uint32_t kMaxName = 255;
constexpr uint16_t kMethodBit = 0x0400;  // the engine's calculated-field flag
constexpr int32_t kBadFieldLength = 627;
constexpr int32_t kMaxDeletionControl = 2;

bool IsStringType(uint8_t t) { return t == KNL_TYPE_STRING || t == KNL_TYPE_VARCHAR; }
bool IsBinaryType(uint8_t t) { return t == KNL_TYPE_FIXEDBINARY || t == KNL_TYPE_VARBINARY; }
bool IsBlobType(uint8_t t) { return t == KNL_TYPE_BLOB || t == KNL_TYPE_TEXT || t == KNL_TYPE_PICTURE; }

// Callers rely on the throw: the code after a Refuse uses the checked pointer or number without
// testing it again, so this must not be changed to return.
void Refuse(int32_t code) { throw xKNL_Exception(code); }

// ---------------------------------------------------------------- references

template <class T>
T* As(HDK_Field* field) {
  T* typed = dynamic_cast<T*>(field);
  if (!typed) Refuse(KNL_ERR_WRONG_PARAMETER);
  return typed;
}

void SetTableResult(HOLX_Call& call, HDK_BaseObject* table) {
  HOLX_SetIntResult(call, table ? static_cast<int32_t>(HOLX_TableRef(table)) : 0);
}

void SetFieldResult(HOLX_Call& call, HDK_Field* field) {
  HOLX_SetIntResult(call, field ? static_cast<int32_t>(HOLX_FieldRef(field)) : 0);
}

// The user tables of the database, in the order of its wrapper list.
std::vector<HDK_BaseObject*> UserTables(HDK_DataBase* db) {
  std::vector<HDK_BaseObject*> tables;
  // Wrappers are counted from 1, and skipped system tables leave no gap in the result. With the
  // wrappers system, A, system, B, table B is wrapper 4 but user table 2.
  for (uint32_t i = 1; i <= db->GetTableWrapperCount(); ++i) {
    HDK_BaseObject* t = db->GetTableWrapper(i);
    if (t && !t->IsSystemTable()) tables.push_back(t);
  }
  return tables;
}

// An integer value is a 1-based index, anything else a name.
bool IsIndex(HOLX_Call& call, MoaMmValue v) { return HOLX_TypeOf(call, v) == kMoaMmValueTypeInteger; }

// Answers null when nothing matches and leaves the refusal to the caller. An index counts through
// UserTables, so system tables have no number here; a name goes straight to FindBaseObject without
// that filter.
HDK_BaseObject* TableByIndexOrName(HOLX_Call& call, HDK_DataBase* db, MoaMmValue v) {
  if (IsIndex(call, v)) {
    MoaLong n = 0;
    HOLX_Check(HOLX_Values(call)->ValueToInteger(v, &n));
    const std::vector<HDK_BaseObject*> tables = UserTables(db);
    // The lower bound has to be tested too: 0 would pass the size comparison and read tables[-1].
    return n >= 1 && static_cast<size_t>(n) <= tables.size() ? tables[n - 1] : nullptr;
  }
  return db->FindBaseObject(HOLX_TextOf(call, v, kMaxName).c_str());
}

HDK_Field* FieldByIndexOrName(HOLX_Call& call, HDK_BaseObject* table, MoaMmValue v) {
  if (IsIndex(call, v)) {
    MoaLong n = 0;
    HOLX_Check(HOLX_Values(call)->ValueToInteger(v, &n));
    // Testing before the cast keeps 0 and negative numbers away from GetField; -1 would become
    // 4294967295. The upper end is left to GetField.
    return n >= 1 ? table->GetField(static_cast<uint32_t>(n)) : nullptr;
  }
  return table->GetField(HOLX_TextOf(call, v, kMaxName).c_str());
}

uint8_t TypeArg(HOLX_Call& call, int32_t i) {
  const uint8_t type = TypeFromSymbolName(HOLX_TextArg(call, i, kMaxName).c_str());
  // 0 is TypeFromSymbolName's answer for no match. A type without a row in its table, such as the
  // 64-bit integers, can thus not be requested by a script.
  if (type == 0) Refuse(KNL_ERR_WRONG_PARAMETER);
  return type;
}

// Accepts 0, 1 and 2. The check comes before ChangeFieldDeletionControl narrows the number to 16
// bits, where -1 would turn into 65535.
int32_t DeletionControlArg(HOLX_Call& call, int32_t i) {
  const int32_t control = HOLX_IntArg(call, i);
  if (control < 0 || control > kMaxDeletionControl) Refuse(KNL_ERR_WRONG_PARAMETER);
  return control;
}

// ---------------------------------------------------------------- tables

void MakeNewBaseObject(HOLX_Call& call) {
  HDK_DataBase* db = call.DataBase()->db;
  if (!db) return;
  const std::string name = HOLX_TextArg(call, 1, kMaxName);
  HDK_BaseObject* table = db->FindBaseObject(name.c_str());
  // Asking twice for the same name is no error: the second call answers the table found by
  // FindBaseObject and makes nothing.
  SetTableResult(call, table ? table : db->MakeNewBaseObject(name.c_str()));
}

void RemoveBaseObject(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  // An integer names the table of its decimal text, not the n-th table.
  HDK_BaseObject* table = db->FindBaseObject(HOLX_TextArg(call, 1, kMaxName).c_str());
  if (!table) Refuse(KNL_ERR_BO_NOT_FOUND);
  db->RemoveBaseObject(table);
}

void ChangeBaseObjectName(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_BaseObject* table = HOLX_TableArg(call, db, 1);
  table->SetName(HOLX_TextArg(call, 2, kMaxName).c_str());
}

// The number comes from the engine and not from UserTables, which GetBaseObjectName and
// GetBaseObjectRef use for their indexes. If the filter in UserTables changes, make sure that
// scripts counting from 1 to this number still reach each table.
void GetBaseObjectCount(HOLX_Call& call) {
  HDK_DataBase* db = call.DataBase()->db;
  HOLX_SetIntResult(call, db ? static_cast<int32_t>(db->GetBaseObjectCount()) : 0);
}

void GetBaseObjectName(HOLX_Call& call) {
  // Set first, so the result is already an empty text when no database is open or the index is
  // refused.
  HOLX_SetTextResult(call, "");
  HDK_DataBase* db = call.DataBase()->db;
  if (!db) return;
  const int32_t index = HOLX_IntArg(call, 1);
  const std::vector<HDK_BaseObject*> tables = UserTables(db);
  if (index < 1 || static_cast<size_t>(index) > tables.size()) Refuse(KNL_ERR_BO_NOT_FOUND);
  HOLX_SetTextResult(call, tables[index - 1]->GetName());
}

void GetBaseObjectRef(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  SetTableResult(call, TableByIndexOrName(call, db, call.Arg(1)));
}

void GetFieldCount(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  // Reading the argument as a plain integer first decides the error code: a value that is no
  // integer, or the 0 that GetBaseObjectRef gives for a missing table, is reported as table not
  // found before HOLX_TableArg sees it.
  if (HOLX_IntArg(call, 1, KNL_ERR_BO_NOT_FOUND) == 0) Refuse(KNL_ERR_BO_NOT_FOUND);
  HOLX_SetIntResult(call, HOLX_TableArg(call, db, 1)->GetFieldCount(0));
}

void GetFieldRef(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  SetFieldResult(call, FieldByIndexOrName(call, HOLX_TableArg(call, db, 1), call.Arg(2)));
}

// ---------------------------------------------------------------- field changes

void AddField(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_BaseObject* table = HOLX_TableArg(call, db, 1);
  const std::string name = HOLX_TextArg(call, 2, kMaxName);
  const uint8_t type = TypeArg(call, 3);
  // The arguments are collected and checked first and CreateField is called last, so a refused
  // argument leaves the table unchanged. What first and second carry depends on the type: target
  // table and deletion control for an object pointer, a language name in second for string and
  // text types, plain integers otherwise.
  intptr_t first = 0, second = 0;
  if (type == KNL_TYPE_OBJECTPTR) {
    // The size argument names the target table; 0 or none: no target.
    if (HOLX_IntArgOr(call, 4, 0) != 0) first = reinterpret_cast<intptr_t>(HOLX_TableArg(call, db, 4));
  } else {
    first = HOLX_IntArgOr(call, 4, 0);
  }
  // Declared outside the branch because second may hold a pointer into it; the string has to live
  // until CreateField has returned.
  std::string language;
  const bool hasOption = call.HasArg(5) && call.Arg(5).bits;
  if (type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR || type == KNL_TYPE_TEXT) {
    if (hasOption) language = HOLX_TextArg(call, 5, kMaxName);
    second = hasOption ? reinterpret_cast<intptr_t>(language.c_str()) : 0;
  } else if (hasOption) {
    second = type == KNL_TYPE_OBJECTPTR ? DeletionControlArg(call, 5) : HOLX_IntArg(call, 5);
  }
  std::string method;
  const bool hasMethod = call.HasArg(6) && call.Arg(6).bits;
  if (hasMethod) {
    HOLX_StringLock text(HOLX_Values(call), call.Arg(6));
    // CreateField gets the method as a zero-terminated text, so a zero byte inside would cut it
    // short. The text is copied because the lock ends with this block.
    if (text.HasZeroByte()) Refuse(KNL_ERR_WRONG_PARAMETER);
    method.assign(text.Text(), text.Length());
  }
  SetFieldResult(call, table->CreateField(name.c_str(), type, first, second, hasMethod ? method.c_str() : nullptr));
}

// An integer as the second argument is the field's position in the table, not a reference from
// GetFieldRef.
void RemoveField(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_BaseObject* table = HOLX_TableArg(call, db, 1);
  HDK_Field* field = FieldByIndexOrName(call, table, call.Arg(2));
  if (!field) Refuse(KNL_ERR_FIELD_NOT_FOUND);
  table->RemoveField(field);
}

void ChangeFieldType(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  // Methods that change a field pass true to HOLX_FieldArg, methods that read one pass false; a
  // new method has to follow suit so that cursor columns are refused for changes.
  HDK_Field* field = HOLX_FieldArg(call, db, 1, true);
  const uint8_t type = TypeArg(call, 2);
  const int32_t length = HOLX_IntArgOr(call, 3, 0);
  if (length < 0) Refuse(KNL_ERR_WRONG_PARAMETER);
  // The old wrapper is deleted, and its reference with it.
  field->GetOwner()->ChangeFieldType(field, type, static_cast<uint32_t>(length));
}

void ChangeFieldLength(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_Field* field = HOLX_FieldArg(call, db, 1, true);
  if (!IsStringType(field->GetType())) Refuse(KNL_ERR_WRONG_PARAMETER);
  const int32_t length = HOLX_IntArg(call, 2);
  // A length the field cannot hold is refused, never cut to 16 bits.
  if (length < 1 || length > 0xFFFF) Refuse(kBadFieldLength);
  // The range test makes this cast exact; without it 65536 would become 0 and 65537 would become
  // 1.
  As<HDK_String>(field)->ChangeLength(static_cast<uint16_t>(length));
}

void ChangeFieldLanguage(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_Field* field = HOLX_FieldArg(call, db, 1, true);
  const std::string language = HOLX_TextArg(call, 2, kMaxName);
  if (IsStringType(field->GetType())) {
    As<HDK_String>(field)->ChangeLanguage(language.c_str(), true);
  } else if (field->GetType() == KNL_TYPE_TEXT) {
    As<HDK_Text>(field)->ChangeLanguage(language.c_str(), true);
  } else {
    Refuse(KNL_ERR_WRONG_PARAMETER);
  }
}

HDK_ObjectPtr* ObjectPtrOf(HDK_Field* field) {
  if (field->GetType() != KNL_TYPE_OBJECTPTR) Refuse(KNL_ERR_WRONG_PARAMETER);
  return As<HDK_ObjectPtr>(field);
}

void ChangeFieldTarget(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_ObjectPtr* field = ObjectPtrOf(HOLX_FieldArg(call, db, 1, true));
  field->ChangeTarget(HOLX_TableArg(call, db, 2), true);
}

void ChangeFieldDeletionControl(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_ObjectPtr* field = ObjectPtrOf(HOLX_FieldArg(call, db, 1, true));
  field->ChangeDeletionControl(static_cast<uint16_t>(DeletionControlArg(call, 2)), true);
}

void ChangeFieldMethod(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  HDK_Field* field = HOLX_FieldArg(call, db, 1, true);
  if (!field->GetFlag(kMethodBit)) Refuse(KNL_ERR_NOT_METHOD);
  HOLX_StringLock text(HOLX_Values(call), call.Arg(2));
  if (text.HasZeroByte()) Refuse(KNL_ERR_WRONG_PARAMETER);
  field->ChangeMethod(std::string(text.Text(), text.Length()).c_str());
}

void GetFieldFlag(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false);
  HOLX_SetIntResult(call, field->GetFlag(MapFieldFlags(HOLX_IntArg(call, 2))) ? 1 : 0);
}

void SetFieldFlag(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, true);
  // Whether a field is calculated is decided when it is made: the bit is
  // never set or cleared here.
  const uint16_t bits = MapFieldFlags(HOLX_IntArg(call, 2)) & static_cast<uint16_t>(~kMethodBit);
  // Without a third argument the bits are set; an explicit 0 clears them. Script flags 17 map to
  // 0x0401 and lose 0x0400 to the mask, so just 0x0001 is changed.
  if (HOLX_IntArgOr(call, 3, 1) != 0) {
    field->SetFlag(bits);
  } else {
    field->ClearFlag(bits);
  }
}

// ---------------------------------------------------------------- field properties

void GetFieldName(HOLX_Call& call) {
  HOLX_SetTextResult(call, "");
  HOLX_SetTextResult(call, HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false)->GetName());
}

void GetFieldType(HOLX_Call& call) { HOLX_SetTypeResult(call, HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false)->GetType()); }

void GetFieldLength(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false);
  const uint8_t type = field->GetType();
  if (IsStringType(type)) {
    HOLX_SetIntResult(call, As<HDK_String>(field)->GetLength());
  } else if (IsBinaryType(type)) {
    // Both binary types are read through HDK_FixedBinary, so a variable binary wrapper must derive
    // from it or As refuses the field.
    HOLX_SetIntResult(call, As<HDK_FixedBinary>(field)->GetLength());
  } else {
    Refuse(KNL_ERR_WRONG_PARAMETER);
  }
}

void GetFieldLanguage(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false);
  KNL_Language* language = nullptr;
  if (IsStringType(field->GetType())) {
    language = As<HDK_String>(field)->GetLanguage();
  } else if (field->GetType() == KNL_TYPE_TEXT) {
    language = As<HDK_Text>(field)->GetLanguage();
  } else {
    Refuse(KNL_ERR_WRONG_PARAMETER);
  }
  HOLX_SetTextResult(call, language ? language->GetName().c_str() : "");
}

void GetFieldSegmentSize(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false);
  if (!IsBlobType(field->GetType())) Refuse(KNL_ERR_WRONG_PARAMETER);
  HOLX_SetIntResult(call, static_cast<int32_t>(As<HDK_BLOB>(field)->GetSegmentSize()));
}

void GetFieldTarget(HOLX_Call& call) {
  HDK_ObjectPtr* field = ObjectPtrOf(HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false));
  HDK_BaseObject* target = field->GetTarget();
  // Answers the name of the target table, not a reference, and an empty text when the pointer
  // field has no target.
  HOLX_SetTextResult(call, target ? target->GetName() : "");
}

void GetFieldDeletionControl(HOLX_Call& call) {
  HDK_ObjectPtr* field = ObjectPtrOf(HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false));
  HOLX_SetIntResult(call, field->GetDeletionControl());
}

void GetFieldMethod(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, false);
  if (!field->GetFlag(kMethodBit)) Refuse(KNL_ERR_WRONG_PARAMETER);
  const char* text = field->GetMethod();
  HOLX_SetTextResult(call, text ? text : "");
}

}  // namespace

// Finds the work function of a selector by its position in one of two arrays. Selectors 26 to 41
// fall in kTables and 44 to 53 in kFields: 29 gives kTables[3], AddField, and 46 gives kFields[2],
// GetFieldName. Any other number answers a null function.
HOLX_Handler HOLX_StructureHandler(uint32_t selector) {
  // The order is the selector numbering: inserting or moving an entry shifts the ones after it to
  // other selectors.
  static const HOLX_Work kTables[] = {
      MakeNewBaseObject, RemoveBaseObject,  ChangeBaseObjectName, AddField,          RemoveField,
      ChangeFieldType,   ChangeFieldLength, ChangeFieldLanguage,  ChangeFieldTarget, ChangeFieldDeletionControl,
      ChangeFieldMethod, GetBaseObjectCount, GetBaseObjectName,   GetBaseObjectRef,  GetFieldCount,
      GetFieldRef,
  };
  static const HOLX_Work kFields[] = {
      GetFieldFlag,     SetFieldFlag,        GetFieldName,   GetFieldType,            GetFieldLength,
      GetFieldLanguage, GetFieldSegmentSize, GetFieldTarget, GetFieldDeletionControl, GetFieldMethod,
  };
  constexpr uint32_t kFirstTable = 26, kFirstField = 44;
  // The counts 16 and 10 are repeated in the range tests below; this stops the build when an array
  // grows or shrinks without them.
  static_assert(sizeof kTables / sizeof kTables[0] == 16 && sizeof kFields / sizeof kFields[0] == 10);
  if (selector >= kFirstTable && selector < kFirstTable + 16) return {kTables[selector - kFirstTable], 0};
  if (selector >= kFirstField && selector < kFirstField + 10) return {kFields[selector - kFirstField], 0};
  return {nullptr, 0};
}
