// The HCursor script methods: a cursor made from a SELECT on an open
// database, moves through its rows, fields read and written one by one or as
// lists, property lists and delimited text, record changes, BLOB data through
// memory buffers, and delimited text import and export.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "holx/hdk.h"
#include "kernel/base/fieldtypes.h"
#include "xtra/handlers.h"
#include "xtra/objects.h"
#include "xtra/values.h"

namespace {

// Longest field name text a script may give.
constexpr uint32_t kMaxFieldName = 1023;

}  // namespace

HDK_Field* HOLX_FindFieldByConversion(HOLX_Call& call, HDK_Cursor* cursor, MoaMmValue value) {
  MoaLong n = 0;
  if (HOLX_Values(call)->ValueToInteger(value, &n) == kMoaErrNone) {
    return n > 0 ? cursor->GetField(static_cast<uint32_t>(n)) : nullptr;
  }
  return cursor->GetField(HOLX_TextOf(call, value, kMaxFieldName).c_str());
}

namespace {

void SetBool(HOLX_Call& call, bool b) { HOLX_SetIntResult(call, b ? 1 : 0); }

// ---------------------------------------------------------------- field selection

// By type: an integer is a 1-based column index, anything else a name.
// Null when the cursor has no such column.
HDK_Field* FieldByType(HOLX_Call& call, HDK_Cursor* cursor, MoaMmValue value) {
  if (HOLX_TypeOf(call, value) == kMoaMmValueTypeInteger) {
    MoaLong n = 0;
    HOLX_Check(HOLX_Values(call)->ValueToInteger(value, &n));
    return n > 0 ? cursor->GetField(static_cast<uint32_t>(n)) : nullptr;
  }
  return cursor->GetField(HOLX_TextOf(call, value, kMaxFieldName).c_str());
}

// By conversion: a value the host reads as a number (an integer or a
// float) is an index, any other is a name; a string is always a name. 324
// when the cursor has no such column.
HDK_Field* FieldByConversion(HOLX_Call& call, HDK_Cursor* cursor, MoaMmValue value) {
  HDK_Field* field = HOLX_FindFieldByConversion(call, cursor, value);
  if (!field) throw xKNL_Exception(KNL_ERR_FIELD_NOT_FOUND);
  return field;
}

// ---------------------------------------------------------------- moves

// Moves to the position; false when the cursor has no row there. A row that
// exists but cannot be reached (a forward-only cursor cannot go back) is 362,
// never an answer that looks like no data.
bool MoveTo(HDK_Cursor* cursor, int32_t position) {
  if (position >= 1 && cursor->GoToRecord(static_cast<uint32_t>(position))) return true;
  if (position >= 1 && static_cast<uint32_t>(position) <= cursor->GetRecordCount()) {
    throw xKNL_Exception(KNL_ERR_RECORD_NOT_FOUND);
  }
  return false;
}

bool MoveToFirst(HDK_Cursor* cursor) {
  if (cursor->FirstRecord()) return true;
  if (cursor->GetRecordCount() > 0) throw xKNL_Exception(KNL_ERR_RECORD_NOT_FOUND);
  return false;
}

// The row a reading method works on: the given position (argument i), else
// the current one; 362 when there is none.
void MoveToRowArg(HOLX_Call& call, HDK_Cursor* cursor, int32_t i) {
  const bool moved = call.HasArg(i) && call.Arg(i).bits ? MoveTo(cursor, HOLX_IntArg(call, i))
                                                        : cursor->GetPosition() != 0;
  if (!moved) throw xKNL_Exception(KNL_ERR_RECORD_NOT_FOUND);
}

void NextRecord(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  SetBool(call, HOLX_NeedCursor(call)->NextRecord());
  HOLX_SyncBoundFields(call, 0);
}

void PrevRecord(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  SetBool(call, HOLX_NeedCursor(call)->PrevRecord());
  HOLX_SyncBoundFields(call, 0);
}

void FirstRecord(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  SetBool(call, HOLX_NeedCursor(call)->FirstRecord());
  HOLX_SyncBoundFields(call, 0);
}

void LastRecord(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  SetBool(call, HOLX_NeedCursor(call)->LastRecord());
  HOLX_SyncBoundFields(call, 0);
}

void GoToRecord(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  const int32_t position = HOLX_IntArg(call, 1);
  SetBool(call, position >= 1 && cursor->GoToRecord(static_cast<uint32_t>(position)));
  HOLX_SyncBoundFields(call, 0);
}

// ---------------------------------------------------------------- the cursor

void NewCursor(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_DataBaseOfRef(HOLX_IntArg(call, 1, HOLX_RefError(HOLX_RefKind::DataBase)));
  HOLX_StringLock sql(HOLX_Values(call), call.Arg(2));
  // A zero byte would end the statement early and change what it selects.
  if (sql.HasZeroByte()) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  const int32_t location = HOLX_IntArgOr(call, 3, 1);
  const int32_t lockType = HOLX_IntArgOr(call, 4, 2);
  const int32_t direction = HOLX_IntArgOr(call, 5, 1);
  HDK_Cursor* cursor = db->SqlSelect(sql.Text(), location, lockType, direction);
  // A second "new" on one instance replaces its cursor.
  HDK_Cursor* old = call.Cursor()->cursor;
  // Bindings borrow the old cursor's fields: they go with it.
  HOLX_DeleteBindings(call.Cursor());
  HOLX_AdoptCursor(call.Cursor(), cursor);
  delete old;
}

void GetDataBaseRef(HOLX_Call& call) {
  HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_DataBaseRef(HOLX_NeedCursor(call)->GetDataBase())));
}

void GetSQLstring(HOLX_Call& call) { HOLX_SetTextResult(call, HOLX_NeedCursor(call)->GetSQLString()); }
void GetIsReadOnly(HOLX_Call& call) { SetBool(call, HOLX_NeedCursor(call)->GetIsReadOnly()); }
void GetRecordCount(HOLX_Call& call) {
  HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_NeedCursor(call)->GetRecordCount()));
}
void GetPosition(HOLX_Call& call) { HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_NeedCursor(call)->GetPosition())); }
void GetFieldCount(HOLX_Call& call) {
  HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_NeedCursor(call)->GetFieldCount()));
}

// ---------------------------------------------------------------- record changes

void SetBlank(HOLX_Call& call) { HOLX_NeedCursor(call)->SetBlank(); }

// Stores a list's elements into the fields: a property list by name, any
// other list element i into column i.
void FillFields(HOLX_Call& call, HDK_Cursor* cursor, MoaMmValue list, bool byName) {
  IMoaMmValue* values = HOLX_Values(call);
  IMoaMmList* lists = HOLX_Lists(call);
  MoaLong count = 0;
  HOLX_Check(lists->CountElements(list, &count));
  for (MoaLong i = 1; i <= count; ++i) {
    HOLX_HeldValue item(values);
    HDK_Field* field = nullptr;
    if (byName) {
      MoaMmSymbol name = 0;
      HOLX_Check(lists->GetPropertyByIndex(list, i, &name, item.Out()));
      std::string text(kMaxFieldName + 2, '\0');
      HOLX_Check(values->SymbolToString(name, text.data(), static_cast<MoaLong>(text.size())));
      text.resize(std::strlen(text.c_str()));
      // A name too long for any field is not cut to one that might be.
      if (text.size() <= kMaxFieldName) field = cursor->GetField(text.c_str());
    } else {
      HOLX_Check(lists->GetValueByIndex(list, i, item.Out()));
      field = cursor->GetField(static_cast<uint32_t>(i));
    }
    if (!field) throw xKNL_Exception(KNL_ERR_FIELD_NOT_FOUND);
    SetFieldFromValue(call, field, item.Get());
  }
}

// AddRecord, UpdateRecord, UpdateAllRecords: the optional list of values
// first, then the cursor's operation; 1 when it succeeded, else 0.
void ChangeRecord(HOLX_Call& call, void (HDK_Cursor::*operation)(), bool blankFirst) {
  HOLX_SetIntResult(call, 0);
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  if (!call.HasArg(1) || !call.Arg(1).bits) {
    // Without values the bound members give them.
    HOLX_SyncBoundFields(call, blankFirst ? 1 : 2);
  } else {
    const MoaLong type = HOLX_TypeOf(call, call.Arg(1));
    if (type != kMoaMmValueTypeList && type != kMoaMmValueTypePropList) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
    if (blankFirst) cursor->SetBlank();
    FillFields(call, cursor, call.Arg(1), type == kMoaMmValueTypePropList);
  }
  (cursor->*operation)();
  HOLX_SetIntResult(call, 1);
}

void AddRecord(HOLX_Call& call) { ChangeRecord(call, &HDK_Cursor::AddRecord, true); }
void UpdateRecord(HOLX_Call& call) { ChangeRecord(call, &HDK_Cursor::UpdateRecord, false); }
void UpdateAllRecords(HOLX_Call& call) { ChangeRecord(call, &HDK_Cursor::UpdateAllRecords, false); }

void DeleteRecord(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  HOLX_NeedCursor(call)->DeleteRecord();
  HOLX_SetIntResult(call, 1);
  HOLX_SyncBoundFields(call, 0);
}

void DeleteAllRecords(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  HOLX_NeedCursor(call)->DeleteAllRecords();
  HOLX_SetIntResult(call, 1);
  HOLX_SyncBoundFields(call, 0);
}

void DropRecord(HOLX_Call& call) {
  HOLX_NeedCursor(call)->DropRecord();
  HOLX_SyncBoundFields(call, 0);
}

// ---------------------------------------------------------------- rows as lists

// The symbols of the columns' names, for property lists.
std::vector<MoaMmSymbol> ColumnNames(HOLX_Call& call, HDK_Cursor* cursor) {
  std::vector<MoaMmSymbol> names;
  for (uint32_t i = 1; i <= cursor->GetFieldCount(); ++i) {
    MoaMmSymbol s = 0;
    HOLX_Check(HOLX_Values(call)->StringToSymbol(cursor->GetField(i)->GetName(), &s));
    names.push_back(s);
  }
  return names;
}

// The current row as a list, or as a property list when names are given.
MoaMmValue RowValue(HOLX_Call& call, HDK_Cursor* cursor, const std::vector<MoaMmSymbol>* names) {
  IMoaMmValue* values = HOLX_Values(call);
  IMoaMmList* lists = HOLX_Lists(call);
  HOLX_HeldValue row(values);
  HOLX_Check(names ? lists->NewPropListValue(row.Out()) : lists->NewListValue(row.Out()));
  for (uint32_t i = 1; i <= cursor->GetFieldCount(); ++i) {
    HOLX_HeldValue v(values, ColumnValue(call, cursor->GetField(i)));
    HOLX_Check(names ? lists->AppendValueToPropList(row.Get(), (*names)[i - 1], v.Get())
                     : lists->AppendValueToList(row.Get(), v.Get()));
  }
  return row.Release();
}

void GetRecordAs(HOLX_Call& call, bool props) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  MoveToRowArg(call, cursor, 1);
  const std::vector<MoaMmSymbol> names = props ? ColumnNames(call, cursor) : std::vector<MoaMmSymbol>();
  HOLX_SetResult(call, RowValue(call, cursor, props ? &names : nullptr));
}

void GetRecordsAs(HOLX_Call& call, bool props) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  const int32_t start = HOLX_IntArgOr(call, 1, 1);
  int32_t count = HOLX_IntArgOr(call, 2, -1);
  IMoaMmList* lists = HOLX_Lists(call);
  HOLX_HeldValue list(HOLX_Values(call));
  HOLX_Check(lists->NewListValue(list.Out()));
  HOLX_SetResult(call, list.Release());
  if (count == 0 || !MoveTo(cursor, start)) return;
  const std::vector<MoaMmSymbol> names = props ? ColumnNames(call, cursor) : std::vector<MoaMmSymbol>();
  bool more = true;
  do {
    HOLX_HeldValue row(HOLX_Values(call), RowValue(call, cursor, props ? &names : nullptr));
    HOLX_Check(lists->AppendValueToList(call.Result(), row.Get()));
    more = count != 1;
    --count;
  } while (more && cursor->NextRecord());
}

void GetRecord(HOLX_Call& call) { GetRecordAs(call, false); }
void GetRecordAsPropList(HOLX_Call& call) { GetRecordAs(call, true); }
void GetRecords(HOLX_Call& call) { GetRecordsAs(call, false); }
void GetRecordsAsPropList(HOLX_Call& call) { GetRecordsAs(call, true); }

// ---------------------------------------------------------------- rows as text

// The current row's columns in their text forms, the delimiter between them.
void AppendRowText(HDK_Cursor* cursor, char delimiter, std::string* out) {
  for (uint32_t i = 1; i <= cursor->GetFieldCount(); ++i) {
    if (i > 1) out->push_back(delimiter);
    HDK_Field* field = cursor->GetField(i);
    std::unique_ptr<KNL_String> text(field->GetString());
    if (text) out->append(text->c_str(), text->Length());
  }
}

void GetRecordAsString(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  const char delimiter = HOLX_CharArg(call, 2, '\t');
  MoveToRowArg(call, cursor, 1);
  std::string text;
  text.reserve(512);
  AppendRowText(cursor, delimiter, &text);
  HOLX_SetTextResult(call, text);
}

void GetRecordsAsString(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  const int32_t start = HOLX_IntArgOr(call, 1, 1);
  uint32_t count = static_cast<uint32_t>(HOLX_IntArgOr(call, 2, -1));
  const char fieldDelimiter = HOLX_CharArg(call, 3, '\t');
  const char recordDelimiter = HOLX_CharArg(call, 4, '\r');
  const uint32_t n = cursor->GetRecordCount();
  if (start < 1 || static_cast<uint32_t>(start) > n) return;
  if (count > n + 1 - static_cast<uint32_t>(start)) count = n + 1 - static_cast<uint32_t>(start);
  if (!MoveTo(cursor, start)) return;
  std::string text;
  text.reserve(512);
  for (uint32_t i = 0; i < count; ++i) {
    AppendRowText(cursor, fieldDelimiter, &text);
    if (!cursor->NextRecord()) break;
    text.push_back(recordDelimiter);
  }
  HOLX_SetTextResult(call, text);
}

void GetColumn(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  IMoaMmList* lists = HOLX_Lists(call);
  HOLX_HeldValue list(HOLX_Values(call));
  HOLX_Check(lists->NewListValue(list.Out()));
  HOLX_SetResult(call, list.Release());
  HDK_Field* field = FieldByConversion(call, cursor, call.Arg(1));
  for (bool row = MoveToFirst(cursor); row; row = cursor->NextRecord()) {
    HOLX_HeldValue v(HOLX_Values(call), ColumnValue(call, field));
    HOLX_Check(lists->AppendValueToList(call.Result(), v.Get()));
  }
}

// ---------------------------------------------------------------- fields

void GetFieldRef(HOLX_Call& call) {
  if (HDK_Field* field = FieldByType(call, HOLX_NeedCursor(call), call.Arg(1))) {
    HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_FieldRef(field)));
  }
}

void GetFieldName(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  if (HOLX_TypeOf(call, call.Arg(1)) != kMoaMmValueTypeInteger) return;
  const int32_t index = HOLX_IntArg(call, 1);
  HDK_Field* field = index > 0 ? cursor->GetField(static_cast<uint32_t>(index)) : nullptr;
  if (field) HOLX_SetTextResult(call, field->GetName());
}

void GetFieldType(HOLX_Call& call) {
  HDK_Field* field = FieldByType(call, HOLX_NeedCursor(call), call.Arg(1));
  if (field) HOLX_SetTypeResult(call, field->GetType());
}

void GetFieldFlag(HOLX_Call& call) {
  HDK_Field* field = FieldByType(call, HOLX_NeedCursor(call), call.Arg(1));
  if (!field) return;
  SetBool(call, field->GetFlag(MapFieldFlags(HOLX_IntArg(call, 2))));
}

void IsNull(HOLX_Call& call) {
  if (HDK_Field* field = FieldByType(call, HOLX_NeedCursor(call), call.Arg(1))) SetBool(call, field->IsNull());
}

void SetNull(HOLX_Call& call) {
  if (HDK_Field* field = FieldByType(call, HOLX_NeedCursor(call), call.Arg(1))) field->SetNull();
}

void GetField(HOLX_Call& call) {
  HDK_Field* field = FieldByConversion(call, HOLX_NeedCursor(call), call.Arg(1));
  MoaMmValue v = kMoaMmVoid;
  if (FieldToValue(call, field, &v)) HOLX_SetResult(call, v);
}

void SetField(HOLX_Call& call) {
  HDK_Field* field = FieldByConversion(call, HOLX_NeedCursor(call), call.Arg(1));
  SetFieldFromValue(call, field, call.Arg(2));
}

// ---------------------------------------------------------------- BLOB data

// The BLOB-family field of argument 1; null for a field of another type.
HDK_BLOB* BlobField(HOLX_Call& call) {
  HDK_Field* field = FieldByConversion(call, HOLX_NeedCursor(call), call.Arg(1));
  const uint8_t type = field->GetType();
  if (type != KNL_TYPE_BLOB && type != KNL_TYPE_TEXT && type != KNL_TYPE_PICTURE) return nullptr;
  return dynamic_cast<HDK_BLOB*>(field);
}

void BlobGetDataSize(HOLX_Call& call) {
  if (HDK_BLOB* blob = BlobField(call)) HOLX_SetIntResult(call, static_cast<int32_t>(blob->GetDataSize()));
}

void BlobDeleteData(HOLX_Call& call) {
  if (HDK_BLOB* blob = BlobField(call)) blob->DeleteData();
}

// The buffer's first n bytes (arguments 2 and 3) and the field offset
// (argument 4); 310 when the bytes are not all inside the buffer.
struct BlobTransfer {
  explicit BlobTransfer(HOLX_Call& call)
      : n(HOLX_IntArg(call, 3)),
        bytes(HOLX_BufferSpan(HOLX_IntArg(call, 2), 0, n)),
        offset(HOLX_IntArgOr(call, 4, 0)) {
    if (offset < 0) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  }
  int32_t n;
  uint8_t* bytes;
  int32_t offset;
};

void BlobReadData(HOLX_Call& call) {
  if (HDK_BLOB* blob = BlobField(call)) {
    BlobTransfer t(call);
    blob->ReadData(t.bytes, static_cast<uint32_t>(t.n), static_cast<uint32_t>(t.offset));
  }
}

void BlobWriteData(HOLX_Call& call) {
  if (HDK_BLOB* blob = BlobField(call)) {
    BlobTransfer t(call);
    blob->WriteData(t.bytes, static_cast<uint32_t>(t.n), static_cast<uint32_t>(t.offset));
  }
}

// ---------------------------------------------------------------- delimited text

void TextExchange(HOLX_Call& call, bool import) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  const std::string path = HOLX_TextArg(call, 1, kHolxMaxPath);
  const char fieldDelimiter = HOLX_CharArg(call, 2, '\t');
  const char lineDelimiter = HOLX_CharArg(call, 3, '\r');
  const bool done = import ? cursor->ImportASCII(path.c_str(), fieldDelimiter, lineDelimiter, nullptr)
                           : cursor->ExportASCII(path.c_str(), fieldDelimiter, lineDelimiter, nullptr);
  SetBool(call, done);
}

void ImportASCII(HOLX_Call& call) { TextExchange(call, true); }
void ExportASCII(HOLX_Call& call) { TextExchange(call, false); }

}  // namespace

HOLX_Handler HOLX_CursorHandler(uint32_t selector) {
  static const HOLX_Work kWork[] = {
      NewCursor,        GetDataBaseRef,  GetSQLstring,       GetIsReadOnly,       SetBlank,
      AddRecord,        UpdateRecord,    UpdateAllRecords,   DeleteRecord,        DeleteAllRecords,
      DropRecord,       GetRecord,       GetRecords,         GetRecordAsString,   GetRecordsAsString,
      GetRecordAsPropList, GetRecordsAsPropList, GetColumn,  GetRecordCount,      NextRecord,
      PrevRecord,       FirstRecord,     LastRecord,         GoToRecord,          GetPosition,
      GetFieldCount,    GetFieldRef,     GetFieldName,       GetFieldType,        GetFieldFlag,
      IsNull,           SetNull,         GetField,           SetField,
      // 34 to 37: media and pictures of cast members (media_methods.cpp)
      nullptr,          nullptr,         nullptr,            nullptr,
      BlobGetDataSize,  BlobDeleteData,  BlobReadData,       BlobWriteData,
      // 42: fields bound to cast members (media_methods.cpp)
      nullptr,
      ImportASCII,      ExportASCII,
  };
  static_assert(sizeof kWork / sizeof kWork[0] == 45, "one entry per cursor selector");
  if (selector >= sizeof kWork / sizeof kWork[0]) return {nullptr, 0};
  if (!kWork[selector]) return HOLX_MediaHandler(selector);
  return {kWork[selector], 0};
}
