// The cursor wrapper: an object-layer cursor, its own position and one field
// wrapper per result column.
#include "holx/cursor.h"

#include "holx/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/file.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/query/cursor.h"
#include "objects/query/cursortable.h"

namespace {

// Both thrown and recorded as the cursor's last error when a write is refused.
constexpr int32_t kReadOnly = 605;

// The base object whose records a column reads. The fields of a table belong
// to their base object; the RecID field belongs to the table alone, so a
// RecID column is placed by the cursor table it reads from.
ENT_BaseObject* ColumnObject(ENT_I_CursorTable* table, KNL_BaseField* column) {
  // Succeeds for ordinary fields. A RecID column has no base object as its owner and falls through
  // to the tests below.
  if (auto* object = dynamic_cast<ENT_BaseObject*>(column->GetOwner())) return object;
  if (auto* indirect = dynamic_cast<ENT_CursorTable_Indirect*>(table)) {
    // The column's table index counts from 0 and GetTable from 1, so index 0 asks for table 1. A
    // negative index names no table.
    if (column->GetTableIndex() >= 0) return indirect->GetTable(static_cast<uint32_t>(column->GetTableIndex()) + 1);
  }
  if (auto* grouped = dynamic_cast<ENT_CursorTable_Tmp*>(table)) {
    ENT_BaseObject* object = grouped->GetBaseObject();
    // LevelOf answers nonzero when the column's table is one of the object's levels, so a foreign
    // table is not claimed.
    if (object && object->LevelOf(column->GetTable())) return object;
  }
  return nullptr;
}

}  // namespace

HDK_Cursor::HDK_Cursor(HDK_DataBase* database, int32_t location, int32_t lockType, int32_t direction)
    : database_(database), lockType_(lockType) {
  // Tested before a cursor is taken, so a refused construction has nothing to give back.
  if (!database_ || !database_->IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  cursor_ = database_->GetObjectDataBase()->TakeCursor(location, lockType, direction);
  database_->AddCursor(this);
}

HDK_Cursor::~HDK_Cursor() {
  if (notification_) {
    *notification_ = 0;
    notification_ = nullptr;
  }
  // Runs before CloseQuery, so the callback still finds the cursor and its columns in place.
  if (callback_) callback_(this);
  userWord_ = 0;
  // Must come before RemoveCursor and while the database lives, since dropping temporary tables
  // goes through it.
  CloseQuery();
  database_->RemoveCursor(this);
}

void HDK_Cursor::CloseQuery() {
  // The column wrappers are bound to fields of the cursor, so they go while those fields still
  // exist.
  fields_.DeleteAll();
  // The object-layer cursor goes before the tables it reads (its database
  // keeps it, emptied, for a later query).
  ENT_Cursor* cursor = cursor_;
  // Cleared before the cursor is given up. From here on the methods see no cursor and answer
  // false, 0 or nothing.
  cursor_ = nullptr;
  // A cursor that has lost its database has nowhere to be kept and is deleted.
  if (cursor && cursor->GetDataBase()) cursor->GetDataBase()->KeepCursor(cursor);
  else delete cursor;
  DropMadeTables();
}

void HDK_Cursor::DropMadeTables() {
  while (!madeTables_.IsEmpty()) {
    // Taken off the list first, so the loop moves on even when the removal below throws.
    HDK_BaseObject* table = madeTables_.RemoveAt(madeTables_.Count());
    ENT_BaseObject* object = table->GetObject();
    // A negative ID marks a temporary table, whose storage must go too. System tables in the list
    // lose only their wrapper.
    if (object && object->GetID() < 0 && database_->IsOpen()) {
      try {
        database_->RemoveBaseObject(table);
        // RemoveBaseObject has dealt with the wrapper as well, so the delete at the end of the
        // loop must be skipped.
        continue;
      } catch (const xKNL_Exception&) {
        // Its files could not all be cleared; the temporary table's object
        // goes all the same (nobody else deletes one), then the wrapper.
        table->Unbind();
        delete object;
      }
    }
    delete table;
  }
}

int32_t HDK_Cursor::Select(const char* sql) { return cursor_ ? Open(sql) : 0; }

int32_t HDK_Cursor::Open(const char* sql) {
  if (!cursor_) return 0;
  // The statement reads and searches the tables' fields: the values that
  // moves of the table wrappers left unread are read first.
  KNL_CompletePendingLoads();
  // The earlier query's columns go before the tables made for it, because they are bound to fields
  // of those tables.
  fields_.DeleteAll();
  DropMadeTables();
  int32_t code = 0;
  try {
    code = cursor_->SetSQL(sql);
    // Opened only when the statement was accepted; otherwise the code from SetSQL is the answer.
    if (!code) code = cursor_->Open();
  } catch (const xKNL_Exception& e) {
    // An exception that carries code 0 would look like success, so it is reported as an internal
    // error.
    code = e.GetCode() ? e.GetCode() : KNL_ERR_INTERNAL;
  }
  // The text held in sql_ belongs to the previous statement and is fetched again on demand.
  sqlKnown_ = false;
  position_ = 1;
  // Outside the try block: a column that cannot be wrapped reaches the caller as an exception, not
  // as a code.
  if (!code) MakeFieldWrappers();
  return code;
}

void HDK_Cursor::MakeFieldWrappers() {
  for (uint32_t i = 1; i <= cursor_->GetFieldCount(); ++i) {
    KNL_BaseField* column = cursor_->GetField(i);
    if (!column) ThrowError(KNL_ERR_ASSERT_NULL);
    ENT_BaseObject* object = ColumnObject(cursor_->GetTable(), column);
    // A table that already has a wrapper is reused and stays out of madeTables_, so closing the
    // query leaves it alone.
    HDK_BaseObject* table = database_->FindBaseObjectWrapper(object);
    if (!table && object) {
      table = database_->WrapBaseObject(object);
      // Only wrappers of temporary and system tables are dropped with the query. One made here for
      // an ordinary table stays with the database.
      if (object->GetID() < 0 || object->IsSystem()) madeTables_.Add(table);
      // The wrapper drops the temporary table when the cursor goes.
      if (object->GetID() < 0 && cursor_->GetTable()) cursor_->GetTable()->SetOwnsStorage(false);
    }
    // Also catches a column that ColumnObject could not place, since a null object gives no table.
    if (!table || !table->GetField(column->GetName().c_str())) ThrowError(KNL_ERR_ASSERT_NULL);
    // The cursor gets a wrapper of its own for each column and deletes it itself; the table's
    // wrapper for the field is not shared.
    fields_.Add(table->MakeCursorFieldWrapper(column));
  }
}

bool HDK_Cursor::ReadsSystemTable() const {
  auto* indirect = cursor_ ? dynamic_cast<ENT_CursorTable_Indirect*>(cursor_->GetTable()) : nullptr;
  // The loop does not run for other kinds of cursor table, which therefore answer false.
  for (uint32_t i = 1; indirect && i <= indirect->GetTableCount(); ++i) {
    if (indirect->GetTable(i) && indirect->GetTable(i)->IsSystem()) return true;
  }
  return false;
}

void HDK_Cursor::RefuseSystemWrite() const {
  if (!ReadsSystemTable()) return;
  // Recorded before the throw, so a caller who asks the cursor for its last error finds the same
  // code.
  cursor_->SetLastError(kReadOnly);
  ThrowError(kReadOnly);
}

// Turns a false answer into an exception. The cursor must exist, which the callers test first.
void HDK_Cursor::Check(bool answer) const {
  if (answer) return;
  int32_t code = cursor_->GetLastError();
  if (!code) {
    // A refusal always carries a code.
    code = GetIsReadOnly() ? kReadOnly : KNL_ERR_RECORD_NOT_FOUND;
    cursor_->SetLastError(code);
  }
  ThrowError(code);
}

// ================================================================ moves

bool HDK_Cursor::FirstRecord() {
  if (!cursor_) return false;
  position_ = 1;
  return cursor_->FirstRecord();
}

bool HDK_Cursor::LastRecord() {
  if (!cursor_) return false;
  // The last position equals the record count, so an empty result gives 0.
  position_ = cursor_->GetRecordCount();
  return cursor_->LastRecord();
}

bool HDK_Cursor::NextRecord() {
  if (!cursor_) return false;
  // May go one past the end: with 3 records it steps from 3 to 4 and then stays there.
  if (position_ <= cursor_->GetRecordCount()) ++position_;
  return cursor_->NextRecord();
}

bool HDK_Cursor::PrevRecord() {
  if (!cursor_) return false;
  // Stops at 0, one before the first record; the unsigned value would otherwise wrap around.
  if (position_) --position_;
  return cursor_->PrevRecord();
}

bool HDK_Cursor::GoToRecord(uint32_t position) {
  if (!cursor_) return false;
  const bool moved = cursor_->GoToRecord(position);
  // A failed move leaves 0, which is no record's position, rather than the old one.
  position_ = moved ? position : 0;
  return moved;
}

// ================================================================ the current row

void HDK_Cursor::SetBlank() {
  if (cursor_) cursor_->SetBlank();
}

bool HDK_Cursor::DropRecord() { return cursor_ && cursor_->DropRecord(); }

void HDK_Cursor::AddRecord() {
  if (!cursor_) return;
  RefuseSystemWrite();
  // Without a cursor nothing happens, but with one a refusal comes out as an exception. The other
  // record changes below follow the same pattern.
  Check(cursor_->AddRecord());
}

void HDK_Cursor::DeleteRecord() {
  if (!cursor_) return;
  RefuseSystemWrite();
  Check(cursor_->DeleteRecord());
}

void HDK_Cursor::DeleteAllRecords() {
  if (!cursor_) return;
  RefuseSystemWrite();
  Check(cursor_->DeleteAllRecords());
}

void HDK_Cursor::UpdateRecord() {
  if (!cursor_) return;
  RefuseSystemWrite();
  Check(cursor_->UpdateRecord());
}

void HDK_Cursor::UpdateAllRecords() {
  if (!cursor_) return;
  RefuseSystemWrite();
  Check(cursor_->UpdateAllRecords());
}

bool HDK_Cursor::ImportASCII(const char* path, char fieldDelimiter, char lineDelimiter, const char* name) {
  if (!cursor_ || !path) return false;
  RefuseSystemWrite();
  // A failed import answers false and does not pass through Check; only a system table throws.
  return cursor_->ImportASCII(new KNL_FileWin(path), true, fieldDelimiter, lineDelimiter, name);
}

bool HDK_Cursor::ExportASCII(const char* path, char fieldDelimiter, char lineDelimiter, const char* name) {
  // Exporting changes no table, so system tables are not refused here.
  if (!cursor_ || !path) return false;
  return cursor_->ExportASCII(new KNL_FileWin(path), true, fieldDelimiter, lineDelimiter, name);
}

bool HDK_Cursor::GetIsReadOnly() const { return cursor_ && (cursor_->GetIsReadOnly() || ReadsSystemTable()); }
uint32_t HDK_Cursor::GetRecordCount() const { return cursor_ ? cursor_->GetRecordCount() : 0; }
uint32_t HDK_Cursor::GetPosition() const { return cursor_ ? cursor_->GetPosition() : 0; }
const char* HDK_Cursor::GetSQLString() const {
  if (!cursor_) return "";
  // Fetched once per statement. The pointer handed out belongs to sql_ and can become invalid when
  // a later statement's text replaces it.
  if (!sqlKnown_) {
    sql_ = cursor_->GetSQLString();
    sqlKnown_ = true;
  }
  return sql_.c_str();
}

HDK_Field* HDK_Cursor::GetField(const char* name) const {
  if (!name) return nullptr;
  for (HDK_Field* field : fields_) {
    // When two columns share a name, the first one is returned; the second can be reached only in
    // other ways.
    if (CompareNoCase(field->GetName(), name) == 0) return field;
  }
  return nullptr;
}

// ================================================================ what the cursor reads

bool HDK_Cursor::UsesTable(const ENT_BaseObject* object) const {
  if (!cursor_ || !object) return false;
  ENT_I_CursorTable* table = cursor_->GetTable();
  if (auto* indirect = dynamic_cast<ENT_CursorTable_Indirect*>(table)) {
    for (uint32_t i = 1; i <= indirect->GetTableCount(); ++i) {
      if (indirect->GetTable(i) == object) return true;
    }
  }
  if (auto* grouped = dynamic_cast<ENT_CursorTable_Tmp*>(table)) {
    if (grouped->GetBaseObject() == object) return true;
  }
  // The last resort looks at the columns themselves, so a table is also found when a column reads
  // one of its levels.
  for (uint32_t i = 1; table && i <= table->GetFieldCount(); ++i) {
    KNL_BaseField* column = table->GetField(i);
    if (column && object->LevelOf(column->GetTable())) return true;
  }
  return false;
}

bool HDK_Cursor::UsesField(const KNL_BaseField* field) const {
  if (!cursor_ || !field || !field->GetDescriptor()) return false;
  for (uint32_t i = 1; i <= cursor_->GetFieldCount(); ++i) {
    KNL_BaseField* column = cursor_->GetField(i);
    // Descriptors are compared instead of pointers, so a column that is a separate field object
    // for the same stored field still counts.
    if (column && column->GetDescriptor() == field->GetDescriptor()) return true;
  }
  return false;
}
