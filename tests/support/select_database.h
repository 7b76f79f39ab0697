// A small database for the tests of SELECT cursors, and the rows of a
// statement as text.
//
//   dept  name String(20), code Long (indexed)
//         1 Sales 10 | 2 Dev 20 | 3 Ops 30
//   emp   name String(20) indexed, age Short nullable, code Long, b Byte,
//         score Double nullable, dept ObjectPtr -> dept
//         1 Anna 30 10 200 1 ->1 | 2 bob NULL 20 100 2 ->2
//         3 Carl 25 10 1 NULL ->1 | 4 dora 40 99 1 2 ->0
//   project  title String(20): 1 Alpha | 2 Beta | 3 Gamma
//   works    binary relation emp (many) - project (many):
//            (1,1) (1,2) (2,2) (3,1)
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/field.h"
#include "objects/query/cursor.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

namespace selecttest {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// The text of a column's value; "NULL" for a null value.
inline std::string ValueText(KNL_BaseField* field, bool isNull = false) {
  if (!field || isNull || field->IsNull()) return "NULL";
  std::unique_ptr<KNL_String> text(field->GetString());
  return text ? std::string(text->c_str()) : "NULL";
}

// A cell compared by value: numbers in one format ("2", "2.0" and "2.00"
// alike, at most nine digits), texts as they are.
inline std::string NumberText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}
inline std::string NormalCell(const std::string& cell) {
  if (cell.empty() || cell == "NULL") return cell;
  char* end = nullptr;
  const double value = std::strtod(cell.c_str(), &end);
  return end && *end == '\0' ? NumberText(value) : cell;
}

// Every row of an open cursor from the first, as text.
inline Rows RowsOf(ENT_Cursor& cursor) {
  Rows rows;
  for (uint32_t r = 1; r <= cursor.GetRecordCount(); ++r) {
    if (!cursor.GoToRecord(r)) break;
    Row row;
    for (uint32_t c = 1; c <= cursor.GetFieldCount(); ++c) {
      row.push_back(ValueText(cursor.GetField(c), cursor.IsNull(c)));
    }
    rows.push_back(row);
  }
  return rows;
}

class SelectDatabase {
 public:
  SelectDatabase() {
    ENT_DataBase* db = env_.Db();
    dept_ = db->MakeNewBaseObject("dept");
    deptName_ = dept_->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr);
    deptCode_ = dept_->CreateField("code", KNL_TYPE_LONG, 0, 0, nullptr);
    deptCode_->SetFlags(KNL_FIELD_INDEXED, true);
    emp_ = db->MakeNewBaseObject("emp");
    empName_ = emp_->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr);
    empName_->SetFlags(KNL_FIELD_INDEXED, true);
    age_ = emp_->CreateField("age", KNL_TYPE_SHORT, 0, 0, nullptr);
    age_->SetFlags(KNL_FIELD_NULLABLE, true);
    empCode_ = emp_->CreateField("code", KNL_TYPE_LONG, 0, 0, nullptr);
    b_ = emp_->CreateField("b", KNL_TYPE_BYTE, 0, 0, nullptr);
    score_ = emp_->CreateField("score", KNL_TYPE_DOUBLE, 0, 0, nullptr);
    score_->SetFlags(KNL_FIELD_NULLABLE, true);
    pointer_ = objecttest::MakePointer(emp_, "dept", dept_, 0);
    project_ = db->MakeNewBaseObject("project");
    title_ = project_->CreateField("title", KNL_TYPE_STRING, 20, 0, nullptr);

    AddDept("Sales", 10);
    AddDept("Dev", 20);
    AddDept("Ops", 30);
    AddEmp("Anna", "30", 10, 200, "1", 1);
    AddEmp("bob", nullptr, 20, 100, "2", 2);
    AddEmp("Carl", "25", 10, 1, nullptr, 1);
    AddEmp("dora", "40", 99, 1, "2", 0);
    for (const char* title : {"Alpha", "Beta", "Gamma"}) {
      project_->SetBlank();
      title_->SetString(title);
      project_->AddRecord();
    }
    works_ = objecttest::MakeRelation(db, "works", {emp_, 0, 0}, {project_, 0, 0});
    for (auto [e, p] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {2, 2}, {3, 1}}) works_->AddLink(e, p);
  }

  ENT_DataBase* Db() { return env_.Db(); }
  objecttest::ObjectEnv& Env() { return env_; }
  ENT_BaseObject* Emp() { return emp_; }
  ENT_BaseObject* Dept() { return dept_; }
  KNL_BaseField* EmpName() { return empName_; }

  // Runs the statement in a new cursor (both ways, the lock type given).
  std::unique_ptr<ENT_Cursor> Open(const char* sql, int32_t lockType = ENT_LOCK_NONE) {
    auto cursor = std::make_unique<ENT_Cursor>(env_.Db(), 1, lockType, ENT_BOTH_WAYS);
    if (cursor->SetSQL(sql) == 0) cursor->Open();
    return cursor;
  }
  // The rows of the statement; a failure gives one row "error <code>".
  Rows Select(const char* sql) {
    std::unique_ptr<ENT_Cursor> cursor = Open(sql);
    if (cursor->GetLastError()) return {{"error " + std::to_string(cursor->GetLastError())}};
    return RowsOf(*cursor);
  }

 private:
  void AddDept(const char* name, int32_t code) {
    dept_->SetBlank();
    deptName_->SetString(name);
    deptCode_->SetString(std::to_string(code).c_str());
    dept_->AddRecord();
  }
  void AddEmp(const char* name, const char* age, int32_t code, int b, const char* score, uint32_t dept) {
    emp_->SetBlank();
    empName_->SetString(name);
    if (age) age_->SetString(age);
    empCode_->SetString(std::to_string(code).c_str());
    b_->SetString(std::to_string(b).c_str());
    if (score) score_->SetString(score);
    pointer_->SetValue(dept);
    emp_->AddRecord();
  }

  objecttest::ObjectEnv env_;
  ENT_BaseObject* dept_;
  ENT_BaseObject* emp_;
  ENT_BaseObject* project_;
  KNL_BaseField* deptName_;
  KNL_BaseField* deptCode_;
  KNL_BaseField* empName_;
  KNL_BaseField* age_;
  KNL_BaseField* empCode_;
  KNL_BaseField* b_;
  KNL_BaseField* score_;
  KNL_BaseField* title_;
  F_ObjectPTR* pointer_;
  ENT_BinRelation* works_;
};

}  // namespace selecttest
