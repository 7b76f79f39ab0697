// A database of the programming interface in a per-test folder for the SQL
// statement tests: statements run with their count and binds, the tables'
// rows read back as text, and a snapshot of the whole database (schema and
// values) to show that a failing statement changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/sql/parameter.h"
#include "holx/database.h"
#include "objects/database.h"
#include "kernel/base/errors.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace sqltest {

using testsupport::ErrorCodeOf;

// A bind parameter over a text (quality 0) or over any bytes and quality.
class Bind : public HDK_IParameter {
 public:
  explicit Bind(std::string text, uint32_t quality = 0) : text_(std::move(text)), quality_(quality) {}
  Bind(void* data, uint32_t size, uint32_t quality) : data_(data), size_(size), quality_(quality) {}
  uint32_t GetSize() override { return data_ ? size_ : static_cast<uint32_t>(text_.size()); }
  void* GetData() override { return data_ ? data_ : text_.data(); }
  uint32_t GetQuality() override { return quality_; }

 private:
  std::string text_;
  void* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t quality_;
};

// A list of binds that it does not own (the statement never owns them).
class BindList {
 public:
  explicit BindList(std::vector<Bind*> binds) : list_(10, false) {
    for (Bind* b : binds) list_.Add(b);
  }
  KNL_Array<HDK_IParameter*>* get() { return &list_; }

 private:
  KNL_Array<HDK_IParameter*> list_;
};

// A value written as a quoted literal the engine's way: a backslash before
// each quote and each backslash.
inline std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class SqlDataBase {
 public:
  SqlDataBase() : path_(dir_.File("sqldb")) {
    HDK_Init(16u << 20);
    db_ = new HDK_DataBase;
    db_->Create(path_.c_str(), 4096, 4, 0);
  }
  ~SqlDataBase() { HDK_Shutdown(); }
  SqlDataBase(const SqlDataBase&) = delete;
  SqlDataBase& operator=(const SqlDataBase&) = delete;

  HDK_DataBase* Db() { return db_; }
  const testsupport::TempDir& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

  // Runs the statement, which must succeed; the count it reports
  // (untouched: 0xFFFFFFFF).
  uint32_t Exec(const std::string& sql, KNL_Array<HDK_IParameter*>* binds = nullptr) {
    uint32_t count = 0xFFFFFFFFu;
    int32_t code = ErrorCodeOf([&] { db_->SqlExecute(sql.c_str(), &count, binds); });
    EXPECT_EQ(code, 0) << sql;
    return count;
  }
  // The code of the exception the statement throws (0 none).
  int32_t Code(const std::string& sql, KNL_Array<HDK_IParameter*>* binds = nullptr) {
    uint32_t count = 0;
    return ErrorCodeOf([&] { db_->SqlExecute(sql.c_str(), &count, binds); });
  }

  // A new database object opens the files again.
  void Reopen(const char* password = nullptr) {
    delete db_;
    db_ = new HDK_DataBase;
    db_->Open(path_.c_str(), password);
  }

  HDK_BaseObject* Table(const char* name) { return db_->FindBaseObject(name); }

  // Every table and field diagnoses sound (the report when not).
  void ExpectSound() {
    KNL_String report;
    EXPECT_TRUE(db_->GetObjectDataBase()->Diagnose(&report, true)) << report.c_str();
  }

  // The rows of a table in RecID order, each the fields' texts joined by
  // "|" ("~" for a null value); the fields named, or every user field.
  std::vector<std::string> Rows(const char* table, const std::vector<std::string>& fields = {}) {
    std::vector<std::string> rows;
    HDK_BaseObject* t = Table(table);
    if (!t) return rows;
    std::vector<HDK_Field*> columns;
    if (fields.empty()) {
      for (uint32_t i = 1; i <= t->GetFieldCount(0); ++i) columns.push_back(t->GetField(i));
    } else {
      for (const std::string& f : fields) columns.push_back(t->GetField(f.c_str()));
    }
    for (bool more = t->FirstRecord(); more; more = t->NextRecord()) {
      std::string row;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i) row += "|";
        row += ValueText(columns[i]);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Every table with its fields (name, type, flags, method) and rows.
  std::string Snapshot() {
    std::string out;
    for (uint32_t n = 1; n <= db_->GetTableWrapperCount(); ++n) {
      HDK_BaseObject* t = db_->GetTableWrapper(n);
      out += std::string("table ") + t->GetName() + "\n";
      for (uint32_t i = 1; i <= t->GetFieldCount(0); ++i) {
        HDK_Field* f = t->GetField(i);
        out += std::string(" ") + f->GetName() + " " + std::to_string(f->GetType()) + " " +
               std::to_string(f->GetFlags()) + " " + (f->GetMethod() ? f->GetMethod() : "") + "\n";
      }
      for (const std::string& row : Rows(t->GetName())) out += "  " + row + "\n";
    }
    return out;
  }

  static std::string ValueText(HDK_Field* field) {
    if (!field) return "?";
    // A calculated field's value (and so its null flag) is computed when
    // it is read.
    if (!field->GetMethod() && field->IsNull()) return "~";
    std::unique_ptr<KNL_String> text(field->GetString());
    return text ? std::string(text->c_str(), text->Length()) : "~";
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  HDK_DataBase* db_ = nullptr;
};

}  // namespace sqltest
