// The cursor wrapper: its own position and the object-layer cursor's,
// columns by name, changes through the columns, read-only cursors, joins,
// aggregates and their temporary tables (also on a read-only copy), and
// cursors closed when their table or field goes.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/query/cursor.h"
#include "tests/api/api_fixture.h"

namespace apitest {
namespace {

// Runs SELECT statements against a small staff database and checks how the returned cursors move,
// read, change rows and end. SetUp builds two linked tables, Dept and Emp, with the same five
// rows, so the expected names, counts and RecIDs in the tests all rest on it. Data is read by
// walking a cursor and taking text from its column fields; changes are set on those fields and
// stored by a call on the cursor, then checked through a fresh select or the table's own count. A
// cursor is deleted by the test that selected it, unless closing the database has already deleted
// it.
class Cursors : public ApiTest {
 protected:
  // The base SetUp starts the engine, so it has to run before the database object is made.
  void SetUp() override {
    ApiTest::SetUp();
    // The field constructors are not told their table, so each field must follow the table it
    // belongs to. Dept comes before Emp because the pointer field takes dept_ as its target.
    db_ = CreateWith("staff", [&] {
      dept_ = new HDK_BaseObject("Dept");
      deptName_ = new HDK_String("Title", 20, "", 0);
      emp_ = new HDK_BaseObject("Emp");
      name_ = new HDK_String("Name", 20, "", KNL_FIELD_INDEXED);
      age_ = new HDK_Long("Age", KNL_FIELD_INDEXED);
      deptPtr_ = new HDK_ObjectPtr("Dept", dept_, 0);
    });
    // The order of these rows fixes the RecIDs the tests expect: Dev 1 and Ops 2 in Dept; Carl 1,
    // Anna 2 and Bob 3 in Emp.
    const uint32_t dev = AddDept("Dev");
    const uint32_t ops = AddDept("Ops");
    AddEmp("Carl", 41, dev);
    AddEmp("Anna", 29, ops);
    AddEmp("Bob", 35, dev);
  }

  // Returns the new record's RecID, which AddEmp stores in the pointer field to link an employee
  // to this department.
  uint32_t AddDept(const char* title) {
    dept_->SetBlank();
    deptName_->SetValue(title);
    return dept_->AddRecord();
  }
  // `dept` is a RecID from AddDept. The joins match it through Dept.RecID = Emp.Dept.
  void AddEmp(const char* name, int32_t age, uint32_t dept) {
    emp_->SetBlank();
    name_->SetValue(name);
    age_->SetValue(age);
    deptPtr_->SetValue(dept);
    emp_->AddRecord();
  }
  // The text of every row's first column, walking forward.
  static std::vector<std::string> Column(HDK_Cursor* cursor, const char* name) {
    // An unknown column name gives a null field, which Values turns into an empty list, so a
    // misspelt name shows up as a failed comparison.
    return Values(cursor, cursor->GetField(name));
  }
  // Reads one column over all rows and moves the cursor while doing so; a test that needs a
  // certain row afterwards must go to it again. GetString hands over a string that is deleted
  // here, and a null one is listed as "NULL".
  static std::vector<std::string> Values(HDK_Cursor* cursor, HDK_Field* field) {
    std::vector<std::string> out;
    if (!field) return out;
    for (bool row = cursor->FirstRecord(); row; row = cursor->NextRecord()) {
      KNL_String* text = field->GetString();
      out.push_back(text ? text->c_str() : "NULL");
      delete text;
    }
    return out;
  }

  HDK_DataBase* db_ = nullptr;
  HDK_BaseObject* dept_ = nullptr;
  HDK_BaseObject* emp_ = nullptr;
  HDK_String* deptName_ = nullptr;
  HDK_String* name_ = nullptr;
  HDK_Long* age_ = nullptr;
  HDK_ObjectPtr* deptPtr_ = nullptr;
};

// The statement text of a cursor selected again and again, asked before
// and after each new statement, a failed one among them, and after the
// query is closed.
TEST_F(Cursors, TheStatementTextIsTheOneSelectedLast) {
  std::unique_ptr<HDK_Cursor> cursor(db_->SqlSelect("SELECT Name FROM Emp", 1, 1, 2));
  struct Case {
    const char* sql;
    int32_t code;
  };
  const Case cases[] = {
      {"SELECT Age FROM Emp WHERE Age = 35", 0},
      {"SELECT Name FROM Nowhere", 602},
      {"SELECT Name,\r\nAge FROM Emp ORDER BY Age", 0},
      {"SELECT Title FROM Dept", 0},
  };
  EXPECT_STREQ(cursor->GetSQLString(), "SELECT Name FROM Emp");
  // The text changes even when Select fails: after the 602 case it is the refused statement, not
  // the one before. Asking twice shows that reading the text does not alter it, and the line break
  // in the third case must come back unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(cursor->Select(c.sql), c.code) << c.sql;
    EXPECT_STREQ(cursor->GetSQLString(), c.sql);
    EXPECT_STREQ(cursor->GetSQLString(), c.sql);
  }
  cursor->CloseQuery();
  // After CloseQuery the text is an empty string, not a null pointer; EXPECT_STREQ tells the two
  // apart.
  EXPECT_STREQ(cursor->GetSQLString(), "");
}

TEST_F(Cursors, TheOwnPositionMayStandOnePastTheLastRow) {
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Name, Age FROM Emp ORDER BY Age", 1, 1, 2);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->GetRecordCount(), 3u);
  EXPECT_EQ(cursor->GetFieldCount(), 2u);
  EXPECT_STREQ(cursor->GetSQLString(), "SELECT Name, Age FROM Emp ORDER BY Age");
  EXPECT_TRUE(cursor->FirstRecord());
  EXPECT_TRUE(cursor->NextRecord());
  EXPECT_TRUE(cursor->NextRecord());
  EXPECT_EQ(cursor->GetOwnPosition(), 3u);
  // With three rows, stepping on from row 3 returns false yet moves the own position to 4, while
  // the object-layer cursor stays at 3. That extra place lets the next PrevRecord land on row 3
  // instead of row 2.
  EXPECT_FALSE(cursor->NextRecord());
  EXPECT_EQ(cursor->GetOwnPosition(), 4u);
  EXPECT_EQ(cursor->GetPosition(), 3u);
  EXPECT_FALSE(cursor->NextRecord());
  EXPECT_EQ(cursor->GetOwnPosition(), 4u);  // never further
  EXPECT_TRUE(cursor->PrevRecord());
  EXPECT_EQ(cursor->GetOwnPosition(), 3u);
  EXPECT_TRUE(cursor->LastRecord());
  EXPECT_EQ(cursor->GetOwnPosition(), 3u);
  // A failed jump does not keep the old position: it goes from 3 to 0, which means no current row.
  EXPECT_FALSE(cursor->GoToRecord(9));
  EXPECT_EQ(cursor->GetOwnPosition(), 0u);
  ASSERT_TRUE(cursor->GoToRecord(2));
  EXPECT_EQ(cursor->GetOwnPosition(), 2u);
  // Columns by name in any case.
  auto* name = dynamic_cast<HDK_String*>(cursor->GetField("NAME"));
  ASSERT_NE(name, nullptr);
  // By age the rows are Anna 29, Bob 35 and Carl 41, so row 2 is Bob.
  EXPECT_STREQ(name->GetValue(), "Bob");
  EXPECT_EQ(cursor->GetField("Missing"), nullptr);
  EXPECT_EQ(Column(cursor, "Name"), (std::vector<std::string>{"Anna", "Bob", "Carl"}));
  delete cursor;
  EXPECT_EQ(db_->GetCursorCount(), 0u);
}

TEST_F(Cursors, ChangesGoThroughTheColumns) {
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Name, Age FROM Emp WHERE Name = 'Anna'", 1, 1, 2);
  ASSERT_EQ(cursor->GetRecordCount(), 1u);
  EXPECT_FALSE(cursor->GetIsReadOnly());
  // No FirstRecord call is needed here, as a new cursor already stands on its first row. The value
  // is only set on the column; UpdateRecord stores it.
  dynamic_cast<HDK_Long*>(cursor->GetField("Age"))->SetValue(30);
  cursor->UpdateRecord();
  delete cursor;
  cursor = db_->SqlSelect("SELECT Age FROM Emp WHERE Name = 'Anna'");
  EXPECT_EQ(Column(cursor, "Age"), std::vector<std::string>{"30"});
  delete cursor;

  // Carl (41) and Bob (35) match. DeleteRecord removes just the current one of them, so Emp goes
  // from three records to two.
  cursor = db_->SqlSelect("SELECT Name FROM Emp WHERE Age > 32", 1, 1, 2);
  ASSERT_EQ(cursor->GetRecordCount(), 2u);
  cursor->DeleteRecord();
  delete cursor;
  EXPECT_EQ(emp_->GetRecordCount(), 2u);
}

TEST_F(Cursors, ASharedLockCursorIsReadOnly) {
  // The third argument is 2 here, where the cursors that make changes pass 1; this alone makes the
  // cursor read-only.
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Name FROM Emp", 1, 2, 2);
  EXPECT_TRUE(cursor->GetIsReadOnly());
  for (auto call : {&HDK_Cursor::UpdateRecord, &HDK_Cursor::AddRecord, &HDK_Cursor::DeleteRecord,
                    &HDK_Cursor::UpdateAllRecords}) {
    // The refusal is reported twice, as the thrown code and as the object-layer cursor's last
    // error, and both must be 605.
    EXPECT_EQ(ErrorCodeOf([&] { (cursor->*call)(); }), 605);
    EXPECT_EQ(cursor->GetObjectCursor()->GetLastError(), 605);
  }
  delete cursor;
  EXPECT_EQ(emp_->GetRecordCount(), 3u);
}

TEST_F(Cursors, ARefusalAlwaysCarriesACode) {
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Name FROM Emp", 1, 1, 2);
  EXPECT_FALSE(cursor->GoToRecord(9));  // no row is current now
  const int32_t code = ErrorCodeOf([&] { cursor->DeleteRecord(); });
  EXPECT_EQ(code, KNL_ERR_RECORD_NOT_FOUND);
  EXPECT_EQ(cursor->GetObjectCursor()->GetLastError(), code);
  delete cursor;
  EXPECT_EQ(emp_->GetRecordCount(), 3u);
}

TEST_F(Cursors, CursorsOfTheSystemTablesAreReadOnly) {
  // These are the same arguments that give a writable cursor on Emp, so the read-only state comes
  // from the system table.
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Value FROM sysItem", 1, 1, 2);
  ASSERT_GT(cursor->GetRecordCount(), 0u);
  EXPECT_TRUE(cursor->GetIsReadOnly());
  // sysItem had no wrapper before, so the cursor made one and takes it along when it is deleted.
  // Made tables are counted from 1.
  ASSERT_EQ(cursor->GetMadeTableCount(), 1u);
  EXPECT_TRUE(cursor->GetMadeTable(1)->IsSystemTable());
  ASSERT_TRUE(cursor->FirstRecord());
  auto* value = dynamic_cast<HDK_VarChar*>(cursor->GetField("Value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { value->SetName("Other"); }), 605);
  // Setting the value is accepted, unlike renaming the column, because nothing is stored until a
  // record call, and those are refused below.
  value->SetValue("changed");
  for (auto call : {&HDK_Cursor::UpdateRecord, &HDK_Cursor::AddRecord, &HDK_Cursor::DeleteRecord,
                    &HDK_Cursor::DeleteAllRecords, &HDK_Cursor::UpdateAllRecords}) {
    EXPECT_EQ(ErrorCodeOf([&] { (cursor->*call)(); }), 605);
  }
  const uint32_t wrappers = db_->GetTableWrapperCount();
  delete cursor;
  // The wrapper of the system table goes, the table stays.
  EXPECT_EQ(db_->GetTableWrapperCount(), wrappers - 1);
  db_->Close();
  db_->Open(Path("staff").c_str());
  EXPECT_EQ(db_->GetBaseObjectCount(), 2u);
}

TEST_F(Cursors, AJoinOrderedByName) {
  HDK_Cursor* cursor =
      db_->SqlSelect("SELECT Emp.Name, Dept.Title FROM Emp, Dept WHERE Dept.RecID = Emp.Dept ORDER BY Emp.Name", 1, 1, 2);
  ASSERT_EQ(cursor->GetRecordCount(), 3u);
  EXPECT_EQ(Column(cursor, "Name"), (std::vector<std::string>{"Anna", "Bob", "Carl"}));
  EXPECT_EQ(Column(cursor, "Title"), (std::vector<std::string>{"Ops", "Dev", "Dev"}));
  EXPECT_EQ(cursor->GetField(1u)->GetOwner(), emp_);
  EXPECT_EQ(cursor->GetField(2u)->GetOwner(), dept_);
  EXPECT_TRUE(cursor->GetField(1u)->IsCursorColumn());
  // Both tables already have wrappers from SetUp, so the join has none to make.
  EXPECT_EQ(cursor->GetMadeTableCount(), 0u);
  delete cursor;
}

TEST_F(Cursors, RecIDColumnsReadTheirOwnTablesRows) {
  // Alone, and from both tables of a join: each RecID column belongs to the
  // table it names and reads that table's RecID of the row.
  HDK_Cursor* alone = db_->SqlSelect("SELECT RecID, Name FROM Emp WHERE Age > 30 ORDER BY Name", 1, 1, 2);
  // Of the employees over 30, Bob (RecID 3) sorts before Carl (RecID 1).
  EXPECT_EQ(Column(alone, "RecID"), (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(alone->GetField(1u)->GetOwner(), emp_);
  delete alone;
  HDK_Cursor* joined = db_->SqlSelect(
      "SELECT Emp.RecID, Dept.RecID, Emp.Name FROM Emp, Dept WHERE Dept.RecID = Emp.Dept ORDER BY Emp.Name", 1, 1, 2);
  ASSERT_EQ(joined->GetFieldCount(), 3u);
  EXPECT_EQ(joined->GetField(1u)->GetOwner(), emp_);
  EXPECT_EQ(joined->GetField(2u)->GetOwner(), dept_);
  std::vector<std::string> pairs;
  for (bool row = joined->FirstRecord(); row; row = joined->NextRecord()) {
    // Both columns are called RecID, so they are fetched by position. Each pair is
    // employee:department, such as 2:2 for Anna in Ops and 3:1 for Bob in Dev.
    KNL_String* emp = joined->GetField(1u)->GetString();
    KNL_String* dept = joined->GetField(2u)->GetString();
    pairs.push_back(std::string(emp->c_str()) + ":" + dept->c_str());
    delete emp;
    delete dept;
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"2:2", "3:1", "1:1"}));
  delete joined;
}

TEST_F(Cursors, RecIDColumnsReadLikeAnyColumn) {
  // The length of `columns` is also the expected field count, so a column that is not compared
  // still needs its empty entry, as the pointer column of Emp.* has.
  struct Case {
    std::string sql;
    std::vector<std::vector<std::string>> columns;  // by position; empty: not looked at
    std::vector<HDK_BaseObject*> owners;
  };
  const std::string join = " FROM Emp, Dept WHERE Dept.RecID = Emp.Dept ORDER BY Emp.Name";
  const std::vector<Case> cases = {
      {"SELECT RecID FROM Emp", {{"1", "2", "3"}}, {emp_}},
      {"SELECT Name, RecID FROM Emp ORDER BY Name", {{"Anna", "Bob", "Carl"}, {"2", "3", "1"}}, {emp_, emp_}},
      {"SELECT RecID, Title FROM Dept WHERE Title = 'Ops'", {{"2"}, {"Ops"}}, {dept_, dept_}},
      {"SELECT Emp.Name, Dept.RecID, Emp.RecID" + join,
       {{"Anna", "Bob", "Carl"}, {"2", "1", "1"}, {"2", "3", "1"}},
       {emp_, dept_, emp_}},
      {"SELECT Dept.RecID, Emp.*" + join, {{"2", "1", "1"}, {"Anna", "Bob", "Carl"}, {"29", "35", "41"}, {}},
       {dept_, emp_, emp_, emp_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    HDK_Cursor* cursor = nullptr;
    ASSERT_EQ(ErrorCodeOf([&] { cursor = db_->SqlSelect(c.sql.c_str(), 1, 1, 2); }), 0);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(cursor->GetFieldCount(), c.columns.size());
    for (uint32_t i = 1; i <= c.columns.size(); ++i) {
      HDK_Field* field = cursor->GetField(i);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->GetOwner(), c.owners[i - 1]) << "column " << i;
      if (!c.columns[i - 1].empty()) {
        EXPECT_EQ(Values(cursor, field), c.columns[i - 1]) << "column " << i;
      }
    }
    delete cursor;
  }
  // A table that had no wrapper yet gets one for its RecID column too.
  HDK_Cursor* system = db_->SqlSelect("SELECT RecID FROM sysItem", 1, 1, 2);
  ASSERT_EQ(system->GetMadeTableCount(), 1u);
  EXPECT_EQ(system->GetField(1u)->GetOwner(), system->GetMadeTable(1));
  const std::vector<std::string> recIDs = Values(system, system->GetField(1u));
  EXPECT_EQ(recIDs.size(), system->GetRecordCount());
  EXPECT_GT(recIDs.size(), 0u);
  EXPECT_EQ(std::count(recIDs.begin(), recIDs.end(), "NULL"), 0);
  delete system;
  // A new row's RecID column reads the new record's RecID; a RecID given
  // to the column changes no record.
  HDK_Cursor* cursor = db_->SqlSelect("SELECT RecID, Name FROM Emp ORDER BY Name", 1, 1, 2);
  auto* recID = dynamic_cast<HDK_ULong*>(cursor->GetField(1u));
  ASSERT_NE(recID, nullptr);
  dynamic_cast<HDK_String*>(cursor->GetField(2u))->SetValue("Dora");
  cursor->AddRecord();
  EXPECT_EQ(recID->GetValue(), 4u);
  ASSERT_TRUE(cursor->GoToRecord(1));
  // Row 1 by name is Anna, RecID 2. If the 3 given here were obeyed, the update would rename Bob's
  // record; instead the column reads 2 again afterwards and Bob keeps his name.
  recID->SetValue(3);
  dynamic_cast<HDK_String*>(cursor->GetField(2u))->SetValue("Ann");
  cursor->UpdateRecord();
  EXPECT_EQ(recID->GetValue(), 2u);
  delete cursor;
  cursor = db_->SqlSelect("SELECT Name, RecID FROM Emp", 1, 1, 2);
  EXPECT_EQ(Column(cursor, "Name"), (std::vector<std::string>{"Carl", "Ann", "Bob", "Dora"}));
  EXPECT_EQ(Column(cursor, "RecID"), (std::vector<std::string>{"1", "2", "3", "4"}));
  delete cursor;
  EXPECT_EQ(db_->GetCursorCount(), 0u);
}

TEST_F(Cursors, FailuresOfTheStatementAreThrownAndTheCursorGoes) {
  EXPECT_EQ(ErrorCodeOf([&] { db_->SqlSelect("SELECT Name FROM Nowhere"); }), 602);
  EXPECT_NE(ErrorCodeOf([&] { db_->SqlSelect("SELECT FROM"); }), 0);
  // The caller gets no pointer when SqlSelect throws, so a cursor left registered could not be
  // deleted by the test.
  EXPECT_EQ(db_->GetCursorCount(), 0u);
}

TEST_F(Cursors, ClosingTheDatabaseDeletesItsCursors) {
  HDK_Cursor* cursor = db_->SqlSelect("SELECT Name FROM Emp");
  uint32_t word = 1;
  // The word starts at 1 and is set to 0 when the cursor is destroyed. The pointer must not be
  // used or deleted after Close.
  cursor->SetDestroyNotification(&word);
  db_->Close();
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(db_->GetCursorCount(), 0u);
}

TEST_F(Cursors, CursorsOverADroppedTableOrRemovedFieldAreClosedFirst) {
  HDK_Cursor* byTable = db_->SqlSelect("SELECT Title FROM Dept");
  HDK_Cursor* byField = db_->SqlSelect("SELECT Age FROM Emp");
  HDK_Cursor* other = db_->SqlSelect("SELECT Name FROM Emp");
  // A column's wrapper is not a field of the table.
  EXPECT_EQ(ErrorCodeOf([&] { emp_->RemoveField(byField->GetField(1u)); }), KNL_ERR_ASSERT_NULL);

  // Only the cursor that reads Age is closed. The one over Name, on the same table, keeps its
  // three rows.
  emp_->RemoveField(age_);
  EXPECT_EQ(byField->GetFieldCount(), 0u);
  EXPECT_EQ(byField->GetRecordCount(), 0u);
  EXPECT_FALSE(byField->FirstRecord());
  EXPECT_EQ(other->GetRecordCount(), 3u);

  db_->RemoveBaseObject(dept_);
  EXPECT_EQ(byTable->GetFieldCount(), 0u);
  // A closed cursor is still a live object: changing through it does nothing and throws nothing,
  // and the test must still delete it.
  EXPECT_EQ(ErrorCodeOf([&] { byTable->UpdateRecord(); }), 0);  // closed: nothing
  EXPECT_EQ(deptPtr_->GetTarget(), nullptr);
  EXPECT_EQ(db_->FindBaseObject("Dept"), nullptr);
  EXPECT_EQ(Column(other, "Name").size(), 3u);
  delete byTable;
  delete byField;
  delete other;
}

TEST_F(Cursors, AnAggregateDropsItsTemporaryTableWithTheCursor) {
  HDK_Cursor* cursor = db_->SqlSelect("SELECT COUNT(*) FROM Emp");
  ASSERT_EQ(cursor->GetRecordCount(), 1u);
  // The result row of COUNT(*) lives in a temporary table, which the object layer counts and for
  // which the cursor made a wrapper. Deleting the cursor must remove both and leave Dept and Emp
  // alone.
  ASSERT_EQ(cursor->GetMadeTableCount(), 1u);
  ENT_DataBase* objects = db_->GetObjectDataBase();
  EXPECT_EQ(objects->GetTemporaryCount(), 1u);
  KNL_String* count = cursor->GetField(1u)->GetString();
  ASSERT_NE(count, nullptr);
  EXPECT_STREQ(count->c_str(), "3");
  delete count;
  const uint32_t wrappers = db_->GetTableWrapperCount();
  delete cursor;
  EXPECT_EQ(objects->GetTemporaryCount(), 0u);
  EXPECT_EQ(db_->GetTableWrapperCount(), wrappers - 1);
  EXPECT_EQ(db_->GetBaseObjectCount(), 2u);  // the user tables stay
}

TEST_F(Cursors, AnAggregateOnAReadOnlyCopyLeavesTheCopyOpenable) {
  db_->Close();
  const std::filesystem::path copy = dir_.Path() / "copy";
  std::filesystem::create_directories(copy);
  for (const char* extension : {".hdb", ".dat", ".ind"}) {
    const std::filesystem::path from = Path(std::string("staff") + extension);
    if (!std::filesystem::exists(from)) continue;
    const std::filesystem::path to = copy / (std::string("staff") + extension);
    std::filesystem::copy_file(from, to);
    // This replaces all permissions with read bits only, which is what makes the copy open as
    // read-only.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  }
  const std::string path = (copy / "staff").string();
  auto* readOnly = new HDK_DataBase;
  readOnly->Open(path.c_str());
  ASSERT_TRUE(readOnly->IsReadOnly());
  // The aggregate still needs its temporary table, so one must be made and dropped although the
  // database refuses changes.
  HDK_Cursor* cursor = readOnly->SqlSelect("SELECT COUNT(*) FROM Emp");
  EXPECT_TRUE(cursor->GetIsReadOnly());
  EXPECT_EQ(cursor->GetMadeTableCount(), 1u);
  delete cursor;
  EXPECT_EQ(readOnly->GetObjectDataBase()->GetTemporaryCount(), 0u);
  EXPECT_EQ(readOnly->GetBaseObjectCount(), 2u);  // the read-only guard keeps the user tables
  // Read-only, cursors of every lock type refuse changes.
  cursor = readOnly->SqlSelect("SELECT Name FROM Emp", 1, 1, 2);
  EXPECT_EQ(ErrorCodeOf([&] { cursor->UpdateRecord(); }), 605);
  // The last cursor is not deleted by hand because closing the database deletes it. Opening the
  // copy again then shows that the dropped temporary table did it no harm.
  readOnly->Close();
  readOnly->Open(path.c_str());
  EXPECT_EQ(readOnly->FindBaseObject("Emp")->GetRecordCount(), 3u);
  delete readOnly;
}

}  // namespace
}  // namespace apitest
