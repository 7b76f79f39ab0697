// ENT_Cursor: the result of one SELECT statement over a database. It keeps
// the statement text, parses it with an ENT_Parser and stores the first
// failure as its error code.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"

class ENT_DataBase;
class ENT_Parser;

class ENT_Cursor {
 public:
  // Location is kept and passed on; LockType 1 none, 2 shared, 3 exclusive
  // record locks; Direction 1 forward only, 2 both ways.
  ENT_Cursor(ENT_DataBase* database, int32_t location, int32_t lockType, int32_t direction);
  ENT_Cursor(const ENT_Cursor&) = delete;
  ENT_Cursor& operator=(const ENT_Cursor&) = delete;
  // Deletes the parser.
  virtual ~ENT_Cursor();

  // Clears the error, deletes the parser, keeps the text (followed by one
  // blank), makes a new parser and parses. A nested statement is given the
  // parser of the statement around it. Answers the error code (0 success);
  // parse errors are stored, not thrown.
  int32_t SetSQL(const char* text, const ENT_Parser* outer = nullptr);

  ENT_DataBase* GetDataBase() const { return database_; }
  // The statement text followed by one blank.
  const KNL_String& GetSQLText() const { return sql_; }
  // The statement text exactly as given.
  KNL_String GetSQLString() const;
  // The parser of the last SetSQL (owned); none before.
  ENT_Parser* GetParser() const { return parser_; }

  int32_t GetLastError() const { return error_; }
  // Stores the code unless an error is stored already (the first failure
  // wins).
  void StoreError(int32_t code) {
    if (error_ == 0) error_ = code;
  }
  // Replaces the stored code (0 clears it).
  void SetLastError(int32_t code) { error_ = code; }

  int32_t GetLocation() const { return location_; }
  int32_t GetLockType() const { return lockType_; }
  int32_t GetDirection() const { return direction_; }

 protected:
  ENT_DataBase* database_;
  KNL_String sql_;
  int32_t error_ = 0;
  ENT_Parser* parser_ = nullptr;
  int32_t location_;
  int32_t lockType_;
  int32_t direction_;
};
