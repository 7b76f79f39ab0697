// INSERT, UPDATE, DELETE and CONVERT RDBLINK.
#include <cstring>
#include <memory>
#include <vector>

#include "api/sql/parameter.h"
#include "api/sql/sqltokens.h"
#include "api/sql/statementcache.h"
#include "api/sql/statements.h"
#include "holx/cursor.h"
#include "holx/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/fields/field.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/query/cursor.h"
#include "objects/query/cursortable.h"
#include "platform/platform.h"

namespace hdksql {

namespace {

// Cursor settings of the statements' own cursors.
constexpr int32_t kLocation = 2;
constexpr int32_t kSharedLocks = 2;
constexpr int32_t kExclusiveLocks = 3;
constexpr int32_t kForward = 1;
constexpr uint16_t kFlagUnique = 0x0002;

using ValueList = KNL_Array<HDK_Value*>;
using NameList = KNL_Array<KNL_String*>;

bool IsBlobFamily(uint8_t type) {
  return type == KNL_TYPE_BLOB || type == KNL_TYPE_TEXT || type == KNL_TYPE_PICTURE;
}

// A Picture field takes only a picture bind, a bitmap handle that the
// engine made, and a picture bind goes only into a Picture field (610 for
// anything else). Checked before anything is written.
void CheckValueKind(HDK_Field* field, const HDK_Value& value) {
  if (value.IsNull()) return;
  const bool picture = value.FromBind() && plat::IsGlobalHandle(value.Start());
  if (picture != (field->GetType() == KNL_TYPE_PICTURE)) ThrowError(610);
}

// Writes a value into a field wrapper by the wrapper's kind (checked by
// CheckValueKind before).
void WriteValue(HDK_Field* field, const HDK_Value& value) {
  switch (field->GetType()) {
    case KNL_TYPE_PICTURE: {
      auto* picture = dynamic_cast<HDK_Picture*>(field);
      void* handle = const_cast<char*>(value.Start());
      if (!picture) ThrowError(610);
      if (!picture->SetPictureHandle(handle, static_cast<uint16_t>(value.Extra()))) ThrowError(628);
      return;
    }
    case KNL_TYPE_BLOB:
    case KNL_TYPE_TEXT:
      if (auto* blob = dynamic_cast<HDK_BLOB*>(field)) {
        blob->WriteData(value.Start(), value.Length(), 0);
        return;
      }
      break;
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
      if (auto* binary = dynamic_cast<HDK_FixedBinary*>(field)) {
        binary->SetData(value.Start(), value.Length());
        return;
      }
      break;
    default:
      break;
  }
  // The field reads a zero-terminated text: a short value is copied on the
  // stack.
  char text[256];
  const uint32_t n = value.Length();
  if (n < sizeof text) {
    std::memcpy(text, value.Start(), n);
    text[n] = 0;
    field->SetString(text);
  } else {
    field->SetString(value.Text().c_str());
  }
}

// The names are the same without regard to case.
bool SameName(const char* a, const char* b) { return std::strcmp(a, b) == 0 || CompareNoCase(a, b) == 0; }

// A value where one is expected: an empty bare value is none (628).
HDK_Value* ReadRequiredValue(const char*& p, const KNL_Array<HDK_IParameter*>* binds) {
  HDK_Value* value = ReadValue(p, binds);
  if (!value->FromBind() && value->Length() == 0 && value->IsBare()) {
    delete value;
    ThrowError(628);
  }
  return value;
}

// Deletes a cursor when the statement ends.
using CursorPtr = std::unique_ptr<HDK_Cursor>;

void AppendNameList(KNL_String* out, const NameList& names) {
  for (uint32_t i = 1; i <= names.Count(); ++i) {
    if (i > 1) out->AppendChar(',');
    AppendBracketed(out, *names.GetAt(i), 603);
  }
}

// The user fields of a table that can take values: no RecID, no calculated
// fields.
void StoredFieldNames(HDK_BaseObject* table, NameList* out) {
  const uint32_t n = table->GetFieldCount(0);
  for (uint32_t i = 1; i <= n; ++i) {
    HDK_Field* field = table->GetField(i);
    if (field && !field->GetMethod()) out->Add(new KNL_String(field->GetName()));
  }
}

// The records of the rows of a generated SELECT over one table. The rows
// are read under the statement's own exclusive locks, so that a record that
// another cursor holds refuses the statement (363); the locks go with the
// cursor before the records are written.
std::vector<uint32_t> SelectRecords(ENT_DataBase* database, const KNL_String& text) {
  ENT_Cursor cursor(database, kLocation, kExclusiveLocks, kForward);
  int32_t code = cursor.SetSQL(text.c_str());
  if (!code) code = cursor.Open();
  if (code) ThrowError(code);
  auto* rows = dynamic_cast<ENT_CursorTable_Indirect*>(cursor.GetTable());
  if (!rows) ThrowError(KNL_ERR_ASSERT_NULL);
  std::vector<uint32_t> records;
  for (uint32_t row = 1; row <= rows->GetRecordCount(); ++row) records.push_back(rows->RecIDOf(1, row));
  return records;
}

// Writes a value of UPDATE: NULL empties a BLOB-family field and sets any
// other field null.
void AssignValue(HDK_Field* field, const HDK_Value& value) {
  if (!value.IsNull()) {
    WriteValue(field, value);
  } else if (auto* blob = dynamic_cast<HDK_BLOB*>(field); blob && IsBlobFamily(field->GetType())) {
    blob->DeleteData();
  } else {
    field->SetNull();
  }
}

}  // namespace

bool Statement::ReadWhere(KNL_String* condition) {
  p_ = SkipBlanks(p_);
  if (*p_ == ';') p_ = SkipBlanks(p_ + 1);
  if (!*p_) return false;
  if (!IsKeyword(p_, "where")) ThrowError(604);
  p_ = SkipBlanks(p_);
  const char* end = p_ + std::strlen(p_);
  while (end > p_ && IsBlank(end[-1])) --end;
  if (end > p_ && end[-1] == ';') {
    --end;
    while (end > p_ && IsBlank(end[-1])) --end;
  }
  if (end == p_) ThrowError(604);
  condition->AssignChars(p_, static_cast<uint32_t>(end - p_));
  return true;
}

void Statement::Insert() {
  if (StatementCacheEnabled() && text_ && InsertByPlan()) return;
  if (!IsKeyword(p_, "into")) ThrowError(607);
  KNL_String tableName = ReadTableName();
  NameList names(10, true);
  bool withList = false;
  if (*p_ == '(') {
    withList = true;
    ++p_;
    for (;;) {
      names.Add(new KNL_String(ReadFieldName()));
      if (*p_ == ')') {
        p_ = SkipBlanks(p_ + 1);
        break;
      }
      if (*p_ != ',') ThrowError(618);
      p_ = SkipBlanks(p_ + 1);
      if (!*p_) break;
    }
  }
  p_ = SkipBlanks(p_);
  const char* selectText = p_;
  if (IsKeyword(p_, "select")) {
    HDK_BaseObject* table = RequireTable(tableName);
    RequireWritable();
    if (withList) {
      for (uint32_t i = 1; i <= names.Count(); ++i) RequireField(table, *names.GetAt(i), false);
    } else {
      StoredFieldNames(table, &names);
    }
    KNL_Array<HDK_Field*> targets(names.Count() + 1, false);
    for (uint32_t i = 1; i <= names.Count(); ++i) targets.Add(table->GetField(names.GetAt(i)->c_str()));
    CursorPtr source(db_->SqlSelect(selectText, kLocation, kSharedLocks, kForward));
    if (names.Count() != source->GetFieldCount()) ThrowError(629);
    // Each source row becomes a record of the table, its values copied
    // straight into the table's own fields.
    const uint32_t rows = source->GetRecordCount();
    uint32_t added = 0;
    for (uint32_t row = 1; row <= rows; ++row) {
      if (row > 1) source->NextRecord();
      table->SetBlank();
      for (uint32_t i = 1; i <= targets.Count(); ++i) {
        targets.GetAt(i)->GetKernelField()->CopyFrom(source->GetField(i)->GetKernelField());
      }
      if (table->AddRecord() != 0) ++added;
    }
    SetCount(added);
    return;
  }
  if (!IsKeyword(p_, "values")) ThrowError(623);
  p_ = SkipBlanks(p_);
  if (*p_ != '(') ThrowError(607);
  p_ = SkipBlanks(p_ + 1);
  ValueList values(10, true);
  for (;;) {
    values.Add(ReadRequiredValue(p_, binds_));
    if (*p_ == ')') break;
    if (*p_ != ',') ThrowError(618);
    p_ = SkipBlanks(p_ + 1);
    if (!*p_) break;
  }
  HDK_BaseObject* table = RequireTable(tableName);
  RequireWritable();
  std::vector<HDK_Field*> fields;
  if (withList) {
    const uint32_t n = names.Count() < values.Count() ? names.Count() : values.Count();
    for (uint32_t i = 1; i <= n; ++i) fields.push_back(RequireField(table, *names.GetAt(i), false));
  } else {
    const uint32_t total = table->GetFieldCount(0);
    const uint32_t n = total < values.Count() ? total : values.Count();
    for (uint32_t i = 1; i <= n; ++i) fields.push_back(table->GetField(i));
  }
  // The resolution holds while the structure stays as it is now.
  const uint64_t generation = StructureGeneration();
  AddRecordOf(table, fields, values.begin());
  if (StatementCacheEnabled() && text_) {
    KeepInsertPlan(generation, tableName, table, withList ? &names : nullptr, std::move(fields), &values);
  }
}

void Statement::AddRecordOf(HDK_BaseObject* table, const std::vector<HDK_Field*>& fields,
                            const HDK_Value* const* values) {
  for (size_t i = 0; i < fields.size(); ++i) CheckValueKind(fields[i], *values[i]);
  table->SetBlank();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!values[i]->IsNull()) WriteValue(fields[i], *values[i]);
  }
  SetCount(table->AddRecord() != 0 ? 1 : 0);
}

void Statement::KeepInsertPlan(uint64_t generation, const KNL_String& tableName, HDK_BaseObject* table,
                               const NameList* names, std::vector<HDK_Field*> fields, ValueList* values) {
  auto plan = std::make_unique<InsertPlan>();
  plan->database = db_;
  plan->generation = generation;
  plan->text = KNL_String(text_);
  plan->tableName = tableName;
  plan->table = table;
  plan->withList = names != nullptr;
  for (uint32_t i = 1; names && i <= fields.size(); ++i) plan->names.push_back(*names->GetAt(i));
  plan->fieldCount = names ? 0 : table->GetFieldCount(0);
  plan->fields = std::move(fields);
  // The values move into the plan, each now over the plan's own copy of
  // the text; the statement's list lets go of them.
  for (uint32_t i = 1; i <= values->Count(); ++i) {
    HDK_Value* value = values->GetAt(i);
    value->MoveToCopy(text_, plan->text.c_str());
    plan->values.emplace_back(value);
  }
  values->RemoveAll();
  StoreInsertPlan(std::move(plan));
}

bool Statement::InsertByPlan() {
  const InsertPlan* plan = FindInsertPlan(db_, text_, static_cast<uint32_t>(std::strlen(text_)));
  if (!plan) return false;
  // The binds of this call, in the order the statement reads them (a
  // statement of a few values keeps them on the stack).
  constexpr size_t kLocal = 16;
  const size_t n = plan->values.size();
  HDK_Value local[kLocal];
  const HDK_Value* localValues[kLocal];
  std::unique_ptr<HDK_Value[]> more(n > kLocal ? new HDK_Value[n] : nullptr);
  std::unique_ptr<const HDK_Value*[]> moreValues(n > kLocal ? new const HDK_Value*[n] : nullptr);
  HDK_Value* bound = more ? more.get() : local;
  const HDK_Value** values = moreValues ? moreValues.get() : localValues;
  for (size_t i = 0; i < n; ++i) {
    const HDK_Value* value = plan->values[i].get();
    if (value->FromBind()) {
      bound[i].TakeBind(value->BindNumber(), binds_);
      value = &bound[i];
    }
    values[i] = value;
  }
  // The wrappers still answer to the names the statement gave.
  HDK_BaseObject* table = plan->table;
  if (!SameName(table->GetName(), plan->tableName.c_str())) return false;
  if (plan->withList) {
    for (size_t i = 0; i < plan->fields.size(); ++i) {
      if (!SameName(plan->fields[i]->GetName(), plan->names[i].c_str())) return false;
    }
  } else {
    if (table->GetFieldCount(0) != plan->fieldCount) return false;
    for (size_t i = 0; i < plan->fields.size(); ++i) {
      if (table->GetField(static_cast<uint32_t>(i + 1)) != plan->fields[i]) return false;
    }
  }
  RequireWritable();
  AddRecordOf(table, plan->fields, values);
  return true;
}

void Statement::Update() {
  p_ = SkipBlanks(p_);
  KNL_String tableName;
  TokenResult read = ReadToken(p_, &tableName, kTableNameMax);
  if (read == TokenResult::kTooLong) ThrowError(602);
  if (tableName.IsEmpty()) ThrowError(607);
  if (!IsKeyword(p_, "set")) ThrowError(607);
  NameList names(10, true);
  ValueList values(10, true);
  for (;;) {
    names.Add(new KNL_String(ReadFieldName()));
    if (*p_ != '=') ThrowError(625);
    p_ = SkipBlanks(p_ + 1);
    values.Add(ReadRequiredValue(p_, binds_));
    if (*p_ != ',') break;
    p_ = SkipBlanks(p_ + 1);
    if (!*p_) break;
  }
  KNL_String condition;
  const bool withWhere = ReadWhere(&condition);
  HDK_BaseObject* table = RequireTable(tableName);
  RequireWritable();
  for (uint32_t i = 1; i <= names.Count(); ++i) {
    CheckValueKind(RequireField(table, *names.GetAt(i), false), *values.GetAt(i));
  }
  KNL_String text("SELECT ");
  AppendNameList(&text, names);
  text.AppendCString(" FROM ");
  AppendBracketed(&text, tableName, 602);
  if (withWhere) {
    text.AppendCString(" WHERE ");
    text.Append(condition.c_str(), condition.Length());
  }
  const std::vector<uint32_t> records = SelectRecords(db_->GetObjectDataBase(), text);
  if (records.empty()) {
    SetCount(0);
    return;
  }
  KNL_Array<HDK_Field*> fields(names.Count() + 1, false);
  for (uint32_t i = 1; i <= names.Count(); ++i) {
    HDK_Field* field = table->GetField(names.GetAt(i)->c_str());
    // One value for several records of a unique field would repeat it.
    if (records.size() > 1 && field->GetFlag(kFlagUnique)) ThrowError(KNL_ERR_UNIQUE);
    fields.Add(field);
  }
  // Record by record through the table's own fields, so that every kind of
  // value (binary values, an emptied BLOB, a picture) reaches the records as
  // it was written.
  uint32_t updated = 0;
  for (uint32_t recID : records) {
    if (!table->GoToRecord(recID)) continue;
    for (uint32_t i = 1; i <= fields.Count(); ++i) AssignValue(fields.GetAt(i), *values.GetAt(i));
    table->UpdateRecord();
    ++updated;
  }
  db_->Flush();
  SetCount(updated);
}

void Statement::Delete() {
  if (!IsKeyword(p_, "from")) ThrowError(601);
  KNL_String tableName = ReadTableName();
  HDK_BaseObject* table = RequireTable(tableName);
  KNL_String condition;
  const bool withWhere = ReadWhere(&condition);
  RequireWritable();
  KNL_String text("SELECT RecID FROM ");
  AppendBracketed(&text, tableName, 602);
  if (withWhere) {
    text.AppendCString(" WHERE ");
    text.Append(condition.c_str(), condition.Length());
  }
  const std::vector<uint32_t> records = SelectRecords(db_->GetObjectDataBase(), text);
  // Every record goes through the deletion control of its links, also when
  // the rows are all the table's records (a table-wide deletion would
  // refuse them all for one restricted record); the count is what really
  // went, cascades into this table included.
  ENT_BaseObject* object = table->GetObject();
  const uint32_t before = object->GetRecordCount();
  for (uint32_t recID : records) {
    if (object->GoToRecord(recID)) object->DeleteRecord();
  }
  const uint32_t after = object->GetRecordCount();
  SetCount(before > after ? before - after : 0);
}

void Statement::Convert() {
  if (!IsKeyword(p_, "rdblink")) ThrowError(604);
  HDK_BaseObject* tableA = RequireTable(ReadTableName(kTokenMax));
  if (*p_ != '.') ThrowError(626);
  ++p_;
  HDK_Field* fieldA = RequireField(tableA, ReadFieldName(), true);
  if (*p_ != '=') ThrowError(625);
  ++p_;
  HDK_BaseObject* tableB = RequireTable(ReadTableName(kTokenMax));
  if (*p_ != '.') ThrowError(626);
  ++p_;
  HDK_Field* fieldB = RequireField(tableB, ReadFieldName(), true);
  if (!IsKeyword(p_, "into")) ThrowError(607);
  KNL_String pointerName = ReadFieldName();
  if (*p_ == '.') {
    ++p_;
    if (pointerName.Compare(tableA->GetName()) != 0) ThrowError(602);
    pointerName = ReadFieldName();
  }
  HDK_Field* field = RequireField(tableA, pointerName, false);
  auto* pointer = dynamic_cast<HDK_ObjectPtr*>(field);
  if (!pointer || field->GetType() != KNL_TYPE_OBJECTPTR || pointer->GetTarget() != tableB) ThrowError(610);
  RequireWritable();
  pointer->ConvertRDBLink(fieldB, fieldA);
  db_->Flush();
}

}  // namespace hdksql
