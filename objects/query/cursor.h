// ENT_Cursor: the result of one SELECT statement over a database. It keeps
// the statement text, parses it with an ENT_Parser, builds a row store (a
// cursor table, cursortable.h) and offers navigation, field access and
// record operations over the rows. Failures of parsing and of record
// operations are stored as the cursor's error code; Open also catches the
// engine's exceptions into that code.
//
// Settings, fixed at construction: Location (kept, no effect here);
// LockType 1 no record locks, 2 shared locks and a read-only cursor, 3
// exclusive locks; Direction 1 forward only, 2 both ways. A read-only
// database forces LockType 1, and its cursors are read-only.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"
#include "kernel/tasks/textio.h"

class ENT_DataBase;
class ENT_I_CursorTable;
class ENT_Parser;
class KNL_BaseField;
class KNL_File;

constexpr int32_t ENT_LOCK_NONE = 1;
constexpr int32_t ENT_LOCK_SHARED = 2;
constexpr int32_t ENT_LOCK_EXCLUSIVE = 3;
constexpr int32_t ENT_FORWARD_ONLY = 1;
constexpr int32_t ENT_BOTH_WAYS = 2;

// What a table of rows answers: columns, rows, moves and record operations.
class ENT_I_Table : public KNL_I_Table {
 public:
  uint32_t GetFieldCount() override = 0;
  KNL_BaseField* GetField(uint32_t column) override = 0;
  uint32_t GetRecordCount() override = 0;
  bool FirstRecord() override = 0;
  virtual bool LastRecord() = 0;
  bool NextRecord() override = 0;
  virtual bool PrevRecord() = 0;
  // 1-based row; outside the rows the position becomes 0 and the columns null.
  virtual bool GoToRecord(uint32_t row) = 0;
  virtual uint32_t GetPosition() = 0;
  virtual void SetBlank() = 0;
  virtual bool AddRecord() = 0;
  virtual bool DeleteRecord() = 0;
  virtual bool DeleteAllRecords() = 0;
  virtual bool UpdateRecord() = 0;
  virtual bool HoldRecord(int32_t how) = 0;
  virtual bool ReleaseRecord() = 0;
  virtual bool ImportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                           const char* name) = 0;
  virtual bool ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                           const char* name) = 0;
};

class ENT_Cursor : public ENT_I_Table {
 public:
  // A cursor of the database; a listed cursor joins the database's list of
  // cursors (a nested IN (SELECT ...) cursor belongs to its condition only).
  ENT_Cursor(ENT_DataBase* database, int32_t location, int32_t lockType, int32_t direction, bool listed = true);
  ENT_Cursor(const ENT_Cursor&) = delete;
  ENT_Cursor& operator=(const ENT_Cursor&) = delete;
  // Deletes the table (its locks released) and the parser, and leaves the
  // database's list.
  ~ENT_Cursor() override;

  // Clears the error, deletes table and parser, keeps the text (followed by
  // one blank), makes a new parser and parses. A nested statement is given
  // the parser of the statement around it. Answers the error code (0
  // success); parse errors are stored, not thrown.
  int32_t SetSQL(const char* text, const ENT_Parser* outer = nullptr);
  // Builds the rows (an aggregate table when the select list holds an
  // aggregate) and moves to the first; an existing table is deleted first.
  // Answers the stored code (the parse error, or the code of an engine
  // exception caught on the way).
  int32_t Open();
  // Deletes the table: the rows and their locks go; the parse stays.
  void CloseTable();
  // No table (the rows and their locks go), parse, text or error; the room
  // of the text stays.
  void Empty() noexcept;
  // A cursor as new, of the settings given.
  void Restart(int32_t location, int32_t lockType, int32_t direction) noexcept;
  bool IsListed() const { return listed_; }

  ENT_DataBase* GetDataBase() const { return database_; }
  // The statement text followed by one blank.
  const KNL_String& GetSQLText() const { return sql_; }
  // The statement text exactly as given.
  KNL_String GetSQLString() const;
  // The parser of the last SetSQL (owned); none before.
  ENT_Parser* GetParser() const { return parser_; }
  ENT_I_CursorTable* GetTable() const { return table_; }

  int32_t GetLastError() const { return error_; }
  // Stores the code unless an error is stored already (the first failure
  // wins).
  void StoreError(int32_t code) {
    if (error_ == 0) error_ = code;
  }
  // Replaces the stored code (0 clears it).
  void SetLastError(int32_t code) { error_ = code; }

  int32_t GetLocation() const { return location_; }
  // The lock type asked for, forced to 1 on a read-only database.
  int32_t GetLockType() const;
  int32_t GetDirection() const { return direction_; }
  // True for LockType 2, on a read-only database, without a table, and
  // when the table is read-only (DISTINCT, a join with a "many" side,
  // aggregates).
  bool GetIsReadOnly() const;

  // ---- the table's operations
  uint32_t GetFieldCount() override;
  KNL_BaseField* GetField(uint32_t column) override;
  uint32_t GetRecordCount() override;
  // Forward only: true only when the cursor stands on row 1, nothing moves.
  bool FirstRecord() override;
  // Forward only with locks: the locks of the row left go first.
  bool LastRecord() override;
  bool NextRecord() override;
  // Both ways only.
  bool PrevRecord() override;
  bool GoToRecord(uint32_t row) override;
  uint32_t GetPosition() override;
  void SetBlank() override;
  // Refused with 605 on a read-only cursor.
  bool AddRecord() override;
  bool DeleteRecord() override;
  bool DeleteAllRecords() override;
  bool UpdateRecord() override;
  bool HoldRecord(int32_t how) override;
  bool ReleaseRecord() override;
  bool ImportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter, const char* name) override;
  bool ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter, const char* name) override;
  // The column's value is null, also a column of a table that an outer
  // join left without a record (which its field may not report).
  bool IsNull(uint32_t column);
  // Removes the current row from the rows only.
  bool DropRecord();
  void Notify(int32_t what);
  // 605 when read-only; 344 when a unique field would take one value in
  // several rows; on success the database is flushed.
  bool UpdateAllRecords();
  // Exclusive locks on every record of the row; false on a read-only table.
  bool LockRecord(uint32_t row);

 private:
  // A record operation of the table with the read-only refusal (605) and
  // the table's failure code stored.
  template <typename Operation>
  bool Write(Operation operation);
  // The parser goes back to the database (deleted without one).
  void ReleaseParser() noexcept;

  ENT_DataBase* database_;
  KNL_String sql_;
  int32_t error_ = 0;
  ENT_Parser* parser_ = nullptr;
  ENT_I_CursorTable* table_ = nullptr;
  int32_t location_;
  int32_t lockType_;
  int32_t direction_;
  bool listed_;
};
