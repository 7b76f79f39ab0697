/*
 * Runs one SQL text as a cursor: SetSQL parses it, Open builds a row table from the parse and
 * moves to its first row, and moves, reads and writes then go to that table. While no table is
 * open, moves answer false and counts answer zero. A failed open or a refused write leaves its
 * code in error_. The later parts wrap a cursor as the nested query of a condition, and let the
 * database keep one emptied cursor and one emptied parser for reuse. The closing tests ask the
 * listed cursors which fields and tables their rows draw on.
 */
#include "objects/query/cursor.h"

#include <cstring>
#include <memory>
#include <new>

#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/field.h"
#include "objects/database.h"
#include "objects/query/cursortable.h"
#include "objects/query/parser.h"

// Only a listed cursor enters the database's list, which DeleteCursors empties and the CursorUses
// tests walk. A nested query passes false, as its NestedQuery owns it.
ENT_Cursor::ENT_Cursor(ENT_DataBase* database, int32_t location, int32_t lockType, int32_t direction, bool listed)
    : database_(database), location_(location), lockType_(lockType), direction_(direction), listed_(listed) {
  if (listed_ && database_) database_->AddCursor(this);
}

ENT_Cursor::~ENT_Cursor() {
  CloseTable();
  ReleaseParser();
  if (listed_ && database_) database_->RemoveCursor(this);
}

void ENT_Cursor::CloseTable() {
  // The member is cleared before the delete, so nothing reached from the table's destructor finds
  // a half-deleted table here, and a repeated call does nothing.
  ENT_I_CursorTable* table = table_;
  table_ = nullptr;
  delete table;
}

void ENT_Cursor::Empty() noexcept {
  CloseTable();
  ReleaseParser();
  sql_.Truncate(0);
  error_ = 0;
}

// The database and the listed flag stay as constructed, so a cursor can be reused only within its
// own database; KeepCursor checks that.
void ENT_Cursor::Restart(int32_t location, int32_t lockType, int32_t direction) noexcept {
  Empty();
  location_ = location;
  lockType_ = lockType;
  direction_ = direction;
}

int32_t ENT_Cursor::SetSQL(const char* text, const ENT_Parser* outer) {
  // Open returns at once while an error is held, so a new statement has to clear the old one.
  error_ = 0;
  CloseTable();
  ReleaseParser();
  const char* source = text ? text : "";
  const auto n = static_cast<uint32_t>(std::strlen(source));
  // The text and its blank in one buffer.
  sql_.Reserve(n + 1);
  sql_.AssignChars(source, n);
  sql_.AppendChar(' ');
  parser_ = database_ ? database_->TakeParser(this, outer) : new ENT_Parser(this, outer);
  return parser_->Parse();
}

void ENT_Cursor::ReleaseParser() noexcept {
  ENT_Parser* parser = parser_;
  parser_ = nullptr;
  // With a database the parser goes back for reuse; without one it is deleted, matching the two
  // ways SetSQL obtains it.
  if (parser && database_) database_->KeepParser(parser);
  else delete parser;
}

// Takes off the blank SetSQL appended: a text of 8 characters is stored as 9 and returned as 8.
// Length 0 means no statement is set, as even an empty text is stored as one blank.
KNL_String ENT_Cursor::GetSQLString() const {
  const uint32_t n = sql_.Length();
  return n ? sql_.Left(n - 1) : KNL_String("");
}

// A read-only database overrides the requested lock type, so Open then builds without locks and
// the moves have none to release.
int32_t ENT_Cursor::GetLockType() const {
  if (database_ && database_->IsReadOnly()) return ENT_LOCK_NONE;
  return lockType_;
}

// An error is kept: further calls return it without building, until SetSQL, Empty or Restart
// clears it. Without an error, each call builds the rows anew from the same parse.
int32_t ENT_Cursor::Open() {
  CloseTable();
  if (error_) return error_;
  if (!parser_) {
    error_ = SQL_ERR_EXPECTED_SELECT;
    return error_;
  }
  try {
    if (parser_->HasAggregate()) table_ = new ENT_CursorTable_Tmp(database_);
    else table_ = new ENT_CursorTable_Indirect(database_, GetLockType());
    // The table is already in table_ while it builds, so the handlers below can delete a
    // half-built one through CloseTable.
    table_->Build(parser_);
    // The answer is not checked, so a result without rows is not turned into an error here.
    table_->FirstRecord();
  } catch (const xKNL_Exception& e) {
    // An exception carrying code 0 becomes KNL_ERR_INTERNAL, since returning 0 would read as
    // success.
    error_ = e.GetCode() ? e.GetCode() : KNL_ERR_INTERNAL;
    // A failed build keeps nothing: its locks go with it.
    CloseTable();
  } catch (const std::bad_alloc&) {
    error_ = KNL_ERR_NO_RAM;
    CloseTable();
  }
  return error_;
}

bool ENT_Cursor::GetIsReadOnly() const {
  if (lockType_ == ENT_LOCK_SHARED) return true;
  if (database_ && database_->IsReadOnly()) return true;
  // No table counts as read-only; Write and UpdateAllRecords rely on this to use table_ without a
  // test of their own.
  return !table_ || table_->IsReadOnly();
}

uint32_t ENT_Cursor::GetFieldCount() { return table_ ? table_->GetFieldCount() : 0; }
KNL_BaseField* ENT_Cursor::GetField(uint32_t column) { return table_ ? table_->GetField(column) : nullptr; }
uint32_t ENT_Cursor::GetRecordCount() { return table_ ? table_->GetRecordCount() : 0; }
uint32_t ENT_Cursor::GetPosition() { return table_ ? table_->GetPosition() : 0; }

bool ENT_Cursor::FirstRecord() {
  if (!table_) return false;
  if (direction_ == ENT_BOTH_WAYS) return table_->FirstRecord();
  // A cursor that is not both-ways does not move back: on row 1 this succeeds without moving, on
  // row 3 it answers false.
  return table_->GetPosition() == 1;
}

bool ENT_Cursor::LastRecord() {
  if (!table_) return false;
  if (GetLockType() != ENT_LOCK_NONE && direction_ == ENT_FORWARD_ONLY) table_->ReleaseRecord();
  return table_->LastRecord();
}

bool ENT_Cursor::NextRecord() {
  if (!table_) return false;
  // A forward-only cursor lets go of the row it is leaving, even if the move then fails; a
  // both-ways cursor does not release here.
  if (GetLockType() != ENT_LOCK_NONE && direction_ == ENT_FORWARD_ONLY) table_->ReleaseRecord();
  return table_->NextRecord();
}

bool ENT_Cursor::PrevRecord() { return table_ && direction_ == ENT_BOTH_WAYS && table_->PrevRecord(); }
// The direction is not consulted, which lets the forward-only cursor of a NestedQuery go to row 1.
bool ENT_Cursor::GoToRecord(uint32_t row) { return table_ && table_->GoToRecord(row); }

void ENT_Cursor::SetBlank() {
  if (table_) table_->SetBlank();
}

bool ENT_Cursor::IsNull(uint32_t column) { return !table_ || table_->IsColumnNull(column); }

bool ENT_Cursor::DropRecord() { return table_ && table_->DropRecord(); }

bool ENT_Cursor::ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                             const char* name) {
  if (!table_) {
    // An owned file is deleted even when nothing is exported, so the caller must not touch it
    // after either outcome.
    if (ownsFile) delete file;
    return false;
  }
  return table_->ExportASCII(file, ownsFile, fieldDelimiter, lineDelimiter, name);
}

bool ENT_Cursor::HoldRecord(int32_t how) { return table_ && table_->HoldRecord(how); }
bool ENT_Cursor::ReleaseRecord() { return table_ && table_->ReleaseRecord(); }
void ENT_Cursor::Notify(int32_t) {}

template <typename Operation>
bool ENT_Cursor::Write(Operation operation) {
  if (GetIsReadOnly()) {
    error_ = SQL_ERR_READ_ONLY;
    return false;
  }
  if (operation()) return true;
  // A false answer without a failure code leaves error_ as it was.
  if (table_->GetFailure()) error_ = table_->GetFailure();
  return false;
}

bool ENT_Cursor::AddRecord() {
  return Write([this] { return table_->AddRecord(); });
}
bool ENT_Cursor::DeleteRecord() {
  return Write([this] { return table_->DeleteRecord(); });
}
bool ENT_Cursor::DeleteAllRecords() {
  return Write([this] { return table_->DeleteAllRecords(); });
}
bool ENT_Cursor::UpdateRecord() {
  return Write([this] { return table_->UpdateRecord(); });
}

bool ENT_Cursor::ImportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                             const char* name) {
  // Tested ahead of Write, whose own refusal would return without deleting an owned file.
  if (GetIsReadOnly()) {
    if (ownsFile) delete file;
    error_ = SQL_ERR_READ_ONLY;
    return false;
  }
  return Write([&] { return table_->ImportASCII(file, ownsFile, fieldDelimiter, lineDelimiter, name); });
}

bool ENT_Cursor::UpdateAllRecords() {
  if (GetIsReadOnly()) {
    error_ = SQL_ERR_READ_ONLY;
    return false;
  }
  int32_t failure = 0;
  if (table_->UpdateAllRecords(&failure)) {
    database_->Flush();
    return true;
  }
  // The table reports through its out parameter; a refusal that sets no code is given as
  // KNL_ERR_RECORD_NOT_FOUND.
  error_ = failure ? failure : KNL_ERR_RECORD_NOT_FOUND;
  return false;
}

bool ENT_Cursor::LockRecord(uint32_t row) {
  if (!table_ || table_->IsReadOnly()) return false;
  return table_->LockRow(row);
}

// ================================================================ nested queries

namespace {

// The nested query of an IN (SELECT ...) condition over its own cursor,
// which it owns. Its rows and their shared locks go as soon as the last
// row has been read.
class NestedQuery : public KNL_NestedCursor {
 public:
  explicit NestedQuery(ENT_Cursor* cursor) : cursor_(cursor) {}
  ~NestedQuery() override { delete cursor_; }

  void Run() override {
    // ENT_MakeNestedQuery drops the result of SetSQL, so an error the cursor already holds is
    // thrown here, before anything is opened.
    if (cursor_->GetLastError()) ThrowError(cursor_->GetLastError());
    if (cursor_->Open()) ThrowError(cursor_->GetLastError());
  }
  // Once Arrived has closed the table the count is 0, so this answers false until Run builds the
  // rows again.
  bool FirstRow() override { return Arrived(cursor_->GetRecordCount() > 0 && cursor_->GoToRecord(1)); }
  bool NextRow() override { return Arrived(cursor_->NextRecord()); }
  // False stands for a NULL value or a missing column. A null out only asks whether there is a
  // value.
  bool GetFirstColumnText(KNL_String* out) override {
    KNL_BaseField* field = cursor_->GetField(1);
    if (!field || field->IsNull()) return false;
    std::unique_ptr<KNL_String> text(field->GetString());
    if (!text) return false;
    if (out) *out = *text;
    return true;
  }

 private:
  bool Arrived(bool moved) {
    if (!moved) cursor_->CloseTable();
    return moved;
  }

  ENT_Cursor* cursor_;
};

}  // namespace

KNL_NestedCursor* ENT_MakeNestedQuery(ENT_DataBase* database, const char* sql, const ENT_Parser* outer,
                                      ENT_Cursor** cursor) {
  auto* nested = new ENT_Cursor(database, 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY, false);
  auto* query = new NestedQuery(nested);
  nested->SetSQL(sql, outer);
  // The cursor handed out is borrowed: deleting the returned query deletes it too.
  if (cursor) *cursor = nested;
  return query;
}

// ================================================================ the database's cursors

ENT_Parser* ENT_DataBase::TakeParser(ENT_Cursor* cursor, const ENT_Parser* outer) {
  ENT_Parser* parser = spareParser_;
  if (!parser) return new ENT_Parser(cursor, outer);
  // The slot is emptied before the parser is handed out, so a nested statement that asks meanwhile
  // gets another one.
  spareParser_ = nullptr;
  parser->Restart(cursor, outer);
  return parser;
}

ENT_Cursor* ENT_DataBase::TakeCursor(int32_t location, int32_t lockType, int32_t direction) {
  ENT_Cursor* cursor = spareCursor_;
  if (!cursor) return new ENT_Cursor(this, location, lockType, direction);
  spareCursor_ = nullptr;
  cursor->Restart(location, lockType, direction);
  // KeepCursor took the spare off the list, so it is added again; a new cursor adds itself in its
  // constructor.
  AddCursor(cursor);
  return cursor;
}

void ENT_DataBase::KeepCursor(ENT_Cursor* cursor) noexcept {
  if (!cursor) return;
  // One spare is enough to fill the slot. An unlisted cursor or one of another database is
  // deleted, as TakeCursor would otherwise list it here.
  if (spareCursor_ || !cursor->IsListed() || cursor->GetDataBase() != this) {
    delete cursor;
    return;
  }
  // The rows (and their locks) and the parse go now, as a deletion takes them.
  cursor->Empty();
  // Off the list, the spare is neither deleted by DeleteCursors nor listed twice when TakeCursor
  // adds it.
  RemoveCursor(cursor);
  spareCursor_ = cursor;
}

void ENT_DataBase::KeepParser(ENT_Parser* parser) noexcept {
  // Emptying may give back the parser of a nested statement first.
  parser->Empty();
  // Tested after the emptying, since a nested parser given back meanwhile may have filled the
  // slot; this one is then deleted.
  if (spareParser_) delete parser;
  else spareParser_ = parser;
}

void ENT_DataBase::DeleteCursors() {
  // Each cursor leaves the list as it goes.
  while (!cursors_.empty()) {
    const size_t before = cursors_.size();
    ENT_Cursor* cursor = cursors_.back();
    delete cursor;
    // Drops an entry whose cursor did not remove itself; otherwise the loop would meet the deleted
    // pointer again.
    if (cursors_.size() == before) cursors_.pop_back();
  }
}

namespace {

// Some column of a listed cursor answers true.
template <typename Test>
bool AnyColumn(const std::vector<ENT_Cursor*>& cursors, Test test) {
  for (ENT_Cursor* cursor : cursors) {
    // The cast gives null for a cursor without a table and for the temporary table of an
    // aggregate, so both are passed over. Columns count from 1.
    auto* table = dynamic_cast<ENT_CursorTable_Indirect*>(cursor->GetTable());
    for (uint32_t c = 1; table && c <= table->GetFieldCount(); ++c) {
      KNL_BaseField* column = table->GetField(c);
      if (column && test(column)) return true;
    }
  }
  return false;
}

}  // namespace

bool ENT_DataBase::CursorUsesField(const KNL_BaseField* field) const {
  if (!field || !field->GetDescriptor()) return false;
  // Descriptors are compared rather than field pointers, so separate field objects sharing one
  // descriptor match.
  return AnyColumn(cursors_, [field](KNL_BaseField* column) { return column->GetDescriptor() == field->GetDescriptor(); });
}

bool ENT_DataBase::CursorUsesBaseObject(const ENT_BaseObject* baseObject) const {
  if (!baseObject) return false;
  return AnyColumn(cursors_, [baseObject](KNL_BaseField* column) { return baseObject->LevelOf(column->GetTable()) != 0; });
}
