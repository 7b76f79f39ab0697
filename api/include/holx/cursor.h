// HDK_Cursor: the programming interface's handle on the result of one
// SELECT statement. It keeps its own 1-based position and one field wrapper
// per result column, through which a client reads and writes the values of
// the current row.
//
//     HDK_Cursor* c = db->SqlSelect("SELECT Name FROM Person ORDER BY Name");
//     for (bool row = c->FirstRecord(); row; row = c->NextRecord()) {
//       puts(static_cast<HDK_String*>(c->GetField("Name"))->GetValue());
//     }
//     delete c;
//
// Ownership: HDK_DataBase::SqlSelect makes the cursor and the caller owns
// it; closing the database deletes every cursor of it first (the destroy
// notification word tells a holder). The cursor owns its object-layer
// cursor and its column wrappers. A table wrapper it had to make for a
// result table that had none (the temporary table of an aggregate query)
// goes with the cursor; a user table is never dropped by a cursor.
//
// Record operations that fail throw the cursor's error code: 605 on a
// read-only cursor (lock type 2, a read-only database, or a cursor that
// reads a system table), 362 when no other code is stored. A cursor whose
// table or column field was dropped or changed is closed: its column
// wrappers are deleted (their destroy notifications tell a holder) and it
// answers 0, false or nothing from then on; deleting it is still the
// owner's.
#pragma once

#include <cstdint>

#include "holx/baseobject.h"
#include "holx/fields.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class ENT_BaseObject;
class ENT_Cursor;
class HDK_DataBase;
class KNL_BaseField;

class HDK_Cursor {
 public:
  using DestroyCallback = void (*)(HDK_Cursor* cursor);

  // Joins the database's cursors with the settings (location is kept and
  // passed on; lock type 1 none, 2 shared and read-only, 3 exclusive;
  // direction 1 forward, 2 both ways). 327 on a closed database.
  HDK_Cursor(HDK_DataBase* database, int32_t location, int32_t lockType, int32_t direction);
  HDK_Cursor(const HDK_Cursor&) = delete;
  HDK_Cursor& operator=(const HDK_Cursor&) = delete;
  // Sets the destroy notification word to 0, calls the callback, deletes
  // the column wrappers, drops a temporary table the cursor made, leaves the
  // database's cursors.
  virtual ~HDK_Cursor();

  // Runs the statement; answers the error code (0: success), after which
  // the column wrappers exist.
  int32_t Select(const char* sql);
  int32_t Open(const char* sql);

  // ---- moves (the answers of the object-layer cursor)
  bool FirstRecord();
  bool LastRecord();
  // The own position may stand one past the last row.
  bool NextRecord();
  bool PrevRecord();
  bool GoToRecord(uint32_t position);

  // ---- the current row
  void SetBlank();
  bool DropRecord();
  // Each throws the cursor's error code when it fails.
  void AddRecord();
  void DeleteRecord();
  void DeleteAllRecords();
  void UpdateRecord();
  void UpdateAllRecords();

  // Reads or writes the rows as delimited text in a disk file.
  bool ImportASCII(const char* path, char fieldDelimiter, char lineDelimiter, const char* name);
  bool ExportASCII(const char* path, char fieldDelimiter, char lineDelimiter, const char* name);

  bool GetIsReadOnly() const;
  uint32_t GetRecordCount() const;
  // The object-layer cursor's position (the row shown).
  uint32_t GetPosition() const;
  // The wrapper's own position.
  uint32_t GetOwnPosition() const { return position_; }
  const char* GetSQLString() const;

  // ---- columns
  uint32_t GetFieldCount() const { return fields_.Count(); }
  // Column n (1-based); null outside.
  HDK_Field* GetField(uint32_t n) const { return fields_.GetAt(n); }
  // The first column of the name in any case; null when none.
  HDK_Field* GetField(const char* name) const;

  HDK_DataBase* GetDataBase() const { return database_; }
  ENT_Cursor* GetObjectCursor() const { return cursor_; }
  // The table wrappers the cursor made for result tables that had none (as
  // a rule none, or the temporary table of an aggregate query).
  uint32_t GetMadeTableCount() const { return madeTables_.Count(); }
  HDK_BaseObject* GetMadeTable(uint32_t n) const { return madeTables_.GetAt(n); }

  void SetDestroyNotification(uint32_t* word) { notification_ = word; }
  void SetDestroyCallback(DestroyCallback callback) { callback_ = callback; }
  void SetUserWord(uint32_t word) { userWord_ = word; }
  uint32_t GetUserWord() const { return userWord_; }

  // ---- called by the database object
  // Deletes the object-layer cursor, the column wrappers and a table the
  // cursor made; the cursor answers 0 afterwards.
  void CloseQuery();
  // The cursor reads the table or has a column of the field.
  bool UsesTable(const ENT_BaseObject* object) const;
  bool UsesField(const KNL_BaseField* field) const;

 private:
  void MakeFieldWrappers();
  // Throws the stored code of a failed record operation (605 for a
  // read-only cursor, 362 when none is stored).
  void Check(bool answer) const;
  // The system tables are read-only through the interface: a cursor that
  // reads one refuses every change with 605.
  bool ReadsSystemTable() const;
  void RefuseSystemWrite() const;
  // The temporary tables made go with their base objects, the wrappers of
  // system tables alone.
  void DropMadeTables();

  HDK_DataBase* database_;
  ENT_Cursor* cursor_ = nullptr;
  KNL_Array<HDK_Field*> fields_{10, true};
  // As a rule none: room is taken with the first.
  KNL_Array<HDK_BaseObject*> madeTables_{0, false};
  // The statement as given, copied from the object-layer cursor's text
  // when it is first asked for after an open.
  mutable KNL_String sql_;
  mutable bool sqlKnown_ = false;
  uint32_t position_ = 1;
  int32_t lockType_;
  uint32_t* notification_ = nullptr;
  uint32_t userWord_ = 0;
  DestroyCallback callback_ = nullptr;
};
