// A whole damaged database set opened through the programming interface and
// queried with SQL: the description, data, index and BLOB files of a small
// template database (two tables made by CREATE TABLE: indexed, unique, Text
// and pointer fields with a cascading deletion, records of each) are patched
// or replaced by fuzzed bytes (db_harness.h gives the changes' form; the low
// bits of a change choose the file). The set is then opened and the schema
// it loads is queried, diagnosed, changed and closed. Every step gives an
// engine error or succeeds.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/db_harness.h"
#include "holx/database.h"
#include "holx/fields.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-sql-set-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    setenv("TMPDIR", made, 1);  // temporary containers go there too
    HDK_Init(2u << 20);
    return std::string(made);
  }();
  return folder;
}

// Runs the step; an engine error ends it and nothing else.
template <class Step>
void Try(Step step) {
  try {
    step();
  } catch (const xKNL_Exception&) {
  }
}

const std::vector<std::vector<uint8_t>>& Template() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    const std::string base = Folder() + "/template";
    {
      std::unique_ptr<HDK_DataBase> db(new HDK_DataBase);
      db->Create(base.c_str(), 1024, 4, 0);
      db->SqlExecute("CREATE TABLE Dept (Code Long UNIQUE, Title String(20) INDEXED)");
      db->SqlExecute(
          "CREATE TABLE Emp (K Long INDEXED, Name VarChar(60) INDEXED, Note Text, Age Short, "
          "D ObjectPtr REFERENCES Dept ON DELETE CASCADE, Twice Long METHOD(K * 2))");
      for (int code = 1; code <= 4; ++code) {
        db->SqlExecute(("INSERT INTO Dept VALUES (" + std::to_string(code) + ", 'dept" + std::to_string(code) + "')").c_str());
      }
      for (int k = 1; k <= 30; ++k) {
        const std::string note(static_cast<size_t>(k * 97 % 1500), static_cast<char>('a' + k % 26));
        db->SqlExecute(("INSERT INTO Emp (K, Name, Note, Age, D) VALUES (" + std::to_string(k) + ", 'name" +
                        std::to_string(k) + "', '" + note + "', " + std::to_string(20 + k) + ", " +
                        std::to_string(1 + k % 4) + ")")
                           .c_str());
      }
      db->Close();
    }
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t role = 0; role < fuzzdb::kFileCount; ++role) {
      out.push_back(fuzzdb::ReadWhole(fuzzdb::FileName(base, role)));
    }
    return out;
  }();
  return files;
}

// Every row of the SELECT read column by column.
void ReadAll(HDK_DataBase* db, const char* sql) {
  std::unique_ptr<HDK_Cursor> cursor(db->SqlSelect(sql, 1, 1, 2));
  for (bool more = cursor->FirstRecord(); more; more = cursor->NextRecord()) {
    for (uint32_t i = 1; i <= cursor->GetFieldCount(); ++i) {
      std::unique_ptr<KNL_String> text(cursor->GetField(i)->GetString());
    }
  }
  cursor->LastRecord();
  cursor->PrevRecord();
}

void Exercise(HDK_DataBase* db) {
  static const char* const kSelects[] = {
      "SELECT * FROM Emp",
      "SELECT K, Name, Twice FROM Emp WHERE Name = 'name7'",
      "SELECT K FROM Emp WHERE K > 10 AND K < 20 ORDER BY Name",
      "SELECT Emp.Name, Dept.Title FROM Emp, Dept WHERE Dept.RecID = Emp.D ORDER BY Emp.Name",
      "SELECT D, COUNT(*), SUM(Age), MAX(Name) FROM Emp GROUP BY D",
      "SELECT Title FROM Dept WHERE Code = 3",
      "SELECT * FROM sysItem",
  };
  for (const char* sql : kSelects) Try([&] { ReadAll(db, sql); });
  static const char* const kStatements[] = {
      "DIAGNOSE DATABASE",
      "UPDATE Emp SET Name = 'changed', Note = 'a new note' WHERE K < 5",
      "INSERT INTO Emp (K, Name, Note, D) VALUES (99, 'new', 'text', 2)",
      "DELETE FROM Dept WHERE Code = 2",
      "DELETE FROM Emp WHERE Age > 45",
      "INSERT INTO Dept VALUES (9, 'nine')",
      "ALTER TABLE Emp ADD Extra Long INDEXED",
      "REINDEX DATABASE",
      "COMPACT",
      "DEFRAGMENT",
  };
  for (const char* sql : kStatements) Try([&] { db->SqlExecute(sql); });
  Try([&] { ReadAll(db, "SELECT * FROM Emp"); });
  Try([&] { db->Flush(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<std::vector<uint8_t>> files = Template();
  fuzzdb::Reader in(data, size);
  for (const fuzzdb::Change& change : fuzzdb::ReadChanges(in)) {
    fuzzdb::Apply(change, files[change.target % fuzzdb::kFileCount]);
  }
  const std::string base = Folder() + "/work";
  for (uint32_t role = 0; role < fuzzdb::kFileCount; ++role) {
    const std::string path = fuzzdb::FileName(base, role);
    if (files[role].empty()) {
      unlink(path.c_str());
    } else {
      fuzzdb::WriteWhole(path, files[role]);
    }
  }
  std::unique_ptr<HDK_DataBase> db(new HDK_DataBase);
  try {
    db->Open(base.c_str());
  } catch (const xKNL_Exception&) {
    return 0;
  }
  Exercise(db.get());
  Try([&] { db->Close(); });
  return 0;
}
