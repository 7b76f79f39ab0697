// Cursors: moves, record operations through the rows, record locks and the
// cursor's life in its database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "kernel/storage/file.h"
#include "kernel/tables/table.h"
#include "objects/query/cursortable.h"
#include "tests/support/object_chain.h"
#include "tests/support/select_database.h"

namespace {

using selecttest::Rows;
using selecttest::RowsOf;
using selecttest::SelectDatabase;
using selecttest::ValueText;

// Every lock entry of the base object's records.
std::vector<uint32_t> LockEntries(ENT_BaseObject* baseObject) {
  std::vector<uint32_t> entries;
  ENT_ObjectTable* table = baseObject->GetMainTable();
  for (uint32_t r = 1; r <= table->GetMaxRecID(); ++r) entries.push_back(table->GetLockEntry(r));
  return entries;
}

bool NoLocks(ENT_BaseObject* baseObject) {
  for (uint32_t entry : LockEntries(baseObject)) {
    if (entry) return false;
  }
  return true;
}

TEST(SelectCursor, MovesBothWaysAndForwardOnly) {
  SelectDatabase db;
  auto cursor = db.Open("SELECT name FROM emp");
  ASSERT_EQ(cursor->GetLastError(), 0);
  EXPECT_EQ(cursor->GetRecordCount(), 4u);
  EXPECT_EQ(cursor->GetPosition(), 1u);
  EXPECT_EQ(ValueText(cursor->GetField(1)), "Anna");
  EXPECT_TRUE(cursor->LastRecord());
  EXPECT_FALSE(cursor->NextRecord());
  EXPECT_EQ(cursor->GetPosition(), 4u);
  EXPECT_TRUE(cursor->PrevRecord());
  EXPECT_EQ(ValueText(cursor->GetField(1)), "Carl");
  EXPECT_FALSE(cursor->GoToRecord(0));
  EXPECT_EQ(cursor->GetPosition(), 0u);
  EXPECT_TRUE(cursor->IsNull(1));
  EXPECT_FALSE(cursor->GoToRecord(5));
  EXPECT_TRUE(cursor->FirstRecord());
  EXPECT_EQ(cursor->GetSQLString().c_str(), std::string("SELECT name FROM emp"));

  ENT_Cursor forward(db.Db(), 1, ENT_LOCK_NONE, ENT_FORWARD_ONLY);
  ASSERT_EQ(forward.SetSQL("SELECT name FROM emp"), 0);
  ASSERT_EQ(forward.Open(), 0);
  EXPECT_TRUE(forward.FirstRecord());
  EXPECT_TRUE(forward.NextRecord());
  EXPECT_FALSE(forward.FirstRecord());
  EXPECT_EQ(forward.GetPosition(), 2u);
  EXPECT_FALSE(forward.PrevRecord());
}

TEST(SelectCursor, ParseErrorsAreStoredAndNothingIsBuilt) {
  SelectDatabase db;
  ENT_Cursor cursor(db.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
  EXPECT_EQ(cursor.SetSQL("SELECT name FROM nowhere"), 602);
  EXPECT_EQ(cursor.Open(), 602);
  EXPECT_EQ(cursor.GetRecordCount(), 0u);
  EXPECT_TRUE(cursor.GetIsReadOnly());
  // Tables that no link connects.
  EXPECT_EQ(db.Select("SELECT dept.name, project.title FROM dept, project"), Rows{{"error 615"}});
  // Links enough for every table that still fall apart into two groups.
  EXPECT_EQ(db.Select("SELECT a.name, c.name FROM emp a, dept b, emp c, dept d WHERE a.code = b.code AND "
                      "c.code = d.code AND d.RecID = c.dept"),
            Rows{{"error 615"}});
}

TEST(SelectCursor, AddUpdateDeleteThroughOneTable) {
  SelectDatabase db;
  auto cursor = db.Open("SELECT name, age FROM emp WHERE code = 10");
  ASSERT_EQ(cursor->GetLastError(), 0);
  ASSERT_FALSE(cursor->GetIsReadOnly());
  cursor->GetField(1)->SetString("Eve");
  cursor->GetField(2)->SetString("22");
  ASSERT_TRUE(cursor->AddRecord());
  EXPECT_EQ(cursor->GetRecordCount(), 3u);
  EXPECT_EQ(cursor->GetPosition(), 3u);
  EXPECT_EQ(db.Select("SELECT name, age, code FROM emp WHERE name = 'Eve'"), (Rows{{"Eve", "22", "0"}}));

  ASSERT_TRUE(cursor->GoToRecord(1));
  cursor->GetField(2)->SetString("31");
  ASSERT_TRUE(cursor->UpdateRecord());
  EXPECT_EQ(db.Select("SELECT age FROM emp WHERE name = 'Anna'"), Rows{{"31"}});

  ASSERT_TRUE(cursor->GoToRecord(2));
  ASSERT_TRUE(cursor->DeleteRecord());
  EXPECT_EQ(RowsOf(*cursor), (Rows{{"Anna", "31"}, {"Eve", "22"}}));
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE name = 'Carl'"), Rows{});

  // Dropping forgets the row only; on the last row the position follows.
  ASSERT_TRUE(cursor->GoToRecord(2));
  ASSERT_TRUE(cursor->DropRecord());
  EXPECT_EQ(cursor->GetPosition(), 1u);
  ASSERT_TRUE(cursor->DropRecord());
  EXPECT_EQ(cursor->GetPosition(), 0u);
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), Rows{{"Anna"}});
}

// Two unique fields of emp, id and mate, that pair Anna with Carl (bob and
// dora have no mate). A join along them has no "many" side, so its cursor may write.
void MakeMates(SelectDatabase& db) {
  KNL_BaseField* id = db.Emp()->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* mate = db.Emp()->CreateField("mate", KNL_TYPE_LONG, 0, 0, nullptr);
  const char* mates[] = {"3", "98", "1", "99"};
  for (uint32_t r = 1; r <= 4; ++r) {
    ASSERT_TRUE(db.Emp()->GoToRecord(r));
    id->SetString(std::to_string(r).c_str());
    mate->SetString(mates[r - 1]);
    db.Emp()->UpdateRecord();
  }
  id->SetFlags(KNL_FIELD_UNIQUE, true);
  mate->SetFlags(KNL_FIELD_UNIQUE, true);
}

TEST(SelectCursor, WritesOfSeveralTablesGoToEachTablesOwnRecord) {
  SelectDatabase db;
  MakeMates(db);
  // A self-join writes each alias's columns into its own record.
  auto cursor = db.Open("SELECT a.name, b.name FROM emp a, emp b WHERE a.mate = b.id AND a.name = 'Anna'");
  EXPECT_EQ(RowsOf(*cursor), (Rows{{"Anna", "Carl"}}));
  EXPECT_FALSE(cursor->GetIsReadOnly());
  ASSERT_EQ(cursor->GetLastError(), 0);
  ASSERT_EQ(cursor->GetRecordCount(), 1u);
  cursor->GetField(2)->SetString("Karl");
  ASSERT_TRUE(cursor->UpdateRecord());
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), (Rows{{"Anna"}, {"Karl"}}));

  // A new row adds one record per alias, each with its own columns.
  auto pairs = db.Open("SELECT a.name, a.id, a.mate, b.name, b.id FROM emp a, emp b WHERE a.mate = b.id");
  ASSERT_EQ(pairs->GetLastError(), 0);
  const char* values[] = {"Xa", "10", "11", "Xb", "11"};
  for (uint32_t c = 1; c <= 5; ++c) pairs->GetField(c)->SetString(values[c - 1]);
  ASSERT_TRUE(pairs->AddRecord());
  EXPECT_EQ(db.Select("SELECT name, id, mate FROM emp WHERE name LIKE '^X'"), (Rows{{"Xa", "10", "11"}, {"Xb", "11", "0"}}));
  EXPECT_EQ(db.Select("SELECT a.name, b.name FROM emp a, emp b WHERE a.mate = b.id AND a.name = 'Xa'"),
            (Rows{{"Xa", "Xb"}}));

  // A value for a table the row has no record of cannot be kept.
  auto outer = db.Open("SELECT a.name, b.name FROM emp a, emp b WHERE a.mate *= b.id AND a.name = 'bob'");
  ASSERT_EQ(RowsOf(*outer), (Rows{{"bob", "NULL"}}));
  ASSERT_FALSE(outer->GetIsReadOnly());
  outer->GetField(2)->SetString("Nowhere");
  EXPECT_FALSE(outer->UpdateRecord());
  EXPECT_EQ(outer->GetLastError(), 605);
  // Several tables cannot be emptied at once.
  outer->SetLastError(0);
  EXPECT_FALSE(outer->DeleteAllRecords());
  EXPECT_EQ(outer->GetLastError(), 605);
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE name = 'bob'"), Rows{{"bob"}});
}

TEST(SelectCursor, DeletingAJoinedRowChecksEveryTableFirst) {
  SelectDatabase db;
  MakeMates(db);
  auto cursor = db.Open("SELECT a.name, b.name FROM emp a, emp b WHERE a.mate = b.id AND a.name = 'Anna'");
  ASSERT_EQ(cursor->GetLastError(), 0);
  ASSERT_EQ(cursor->GetRecordCount(), 1u);
  // Another cursor's shared lock on Carl refuses the whole row: Anna stays too.
  auto holder = db.Open("SELECT name FROM emp WHERE name = 'Carl'", ENT_LOCK_SHARED);
  ASSERT_EQ(holder->GetLastError(), 0);
  EXPECT_FALSE(cursor->DeleteRecord());
  EXPECT_EQ(cursor->GetLastError(), 363);
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), (Rows{{"Anna"}, {"Carl"}}));
  holder.reset();
  cursor->SetLastError(0);
  ASSERT_TRUE(cursor->DeleteRecord());
  EXPECT_EQ(cursor->GetRecordCount(), 0u);
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), Rows{});
  EXPECT_EQ(db.Select("SELECT name FROM emp"), (Rows{{"bob"}, {"dora"}}));
}

TEST(SelectCursor, RowsThatPointedAtADeletedRecordLeaveTheRows) {
  SelectDatabase db;
  MakeMates(db);
  // Anna's row and Carl's row name the same two records.
  auto cursor = db.Open("SELECT a.name, b.name FROM emp a, emp b WHERE a.mate = b.id");
  ASSERT_EQ(RowsOf(*cursor), (Rows{{"Anna", "Carl"}, {"Carl", "Anna"}}));
  ASSERT_TRUE(cursor->GoToRecord(1));
  ASSERT_TRUE(cursor->DeleteRecord());
  EXPECT_EQ(cursor->GetRecordCount(), 0u);
  EXPECT_EQ(cursor->GetPosition(), 0u);
}

TEST(SelectCursor, ExclusiveLocksRefuseASecondCursorAndLeaveNothingBehind) {
  SelectDatabase db;
  auto first = db.Open("SELECT name FROM emp WHERE code = 10", ENT_LOCK_EXCLUSIVE);
  ASSERT_EQ(first->GetLastError(), 0);
  const std::vector<uint32_t> held = LockEntries(db.Emp());
  auto second = db.Open("SELECT name FROM emp", ENT_LOCK_EXCLUSIVE);
  EXPECT_EQ(second->GetLastError(), 363);
  EXPECT_EQ(second->GetRecordCount(), 0u);
  // The refused cursor took nothing: the first one's locks are as they were.
  EXPECT_EQ(LockEntries(db.Emp()), held);
  // The holder writes its own locked records.
  first->GetField(1)->SetString("Anne");
  EXPECT_TRUE(first->UpdateRecord());
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), (Rows{{"Anne"}, {"Carl"}}));
  first.reset();
  second.reset();
  EXPECT_TRUE(NoLocks(db.Emp()));
}

TEST(SelectCursor, LockingARowLaterHoldsItsRecordsExclusively) {
  SelectDatabase db;
  auto cursor = db.Open("SELECT name FROM emp WHERE code = 10");
  ASSERT_EQ(cursor->GetLastError(), 0);
  EXPECT_TRUE(NoLocks(db.Emp()));
  ASSERT_TRUE(cursor->LockRecord(2));
  EXPECT_EQ(db.Emp()->GetMainTable()->GetLockState(3), KNL_LOCK_EXCLUSIVE_STATE);
  EXPECT_EQ(db.Open("SELECT name FROM emp", ENT_LOCK_SHARED)->GetLastError(), 363);
  EXPECT_FALSE(cursor->LockRecord(3));
  cursor.reset();
  EXPECT_TRUE(NoLocks(db.Emp()));
}

TEST(SelectCursor, SharedLocksAreReleasedExactlyOnce) {
  SelectDatabase db;
  auto a = db.Open("SELECT name FROM emp", ENT_LOCK_SHARED);
  auto b = db.Open("SELECT name FROM emp WHERE code = 10", ENT_LOCK_SHARED);
  ASSERT_EQ(a->GetLastError(), 0);
  ASSERT_EQ(b->GetLastError(), 0);
  EXPECT_TRUE(a->GetIsReadOnly());
  EXPECT_FALSE(a->UpdateRecord());
  EXPECT_EQ(a->GetLastError(), 605);
  ENT_ObjectTable* table = db.Emp()->GetMainTable();
  EXPECT_EQ(table->GetLockEntry(1), KNL_LOCK_SHARED_MANY + 2);
  EXPECT_EQ(table->GetLockState(2), 0x40000000u);  // shared by one owner
  // Opening again releases the old rows' locks once.
  ASSERT_EQ(b->Open(), 0);
  EXPECT_EQ(table->GetLockEntry(1), KNL_LOCK_SHARED_MANY + 2);
  b.reset();
  EXPECT_NE(table->GetLockEntry(1), 0u);
  a.reset();
  EXPECT_TRUE(NoLocks(db.Emp()));
  // A nested IN (SELECT ...) cursor gives its locks back after its rows are read.
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code IN (SELECT code FROM emp WHERE name = 'bob')"), Rows{{"bob"}});
  EXPECT_TRUE(NoLocks(db.Emp()));
}

TEST(SelectCursor, AForwardCursorGivesEachRowsLockBackAsItLeavesTheRow) {
  SelectDatabase db;
  const auto lockedCount = [&] {
    uint32_t count = 0;
    for (uint32_t entry : LockEntries(db.Emp())) count += entry != 0;
    return count;
  };
  // Rows in name order, not RecID order: the locks given back lie between
  // those still held.
  ENT_Cursor forward(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
  ASSERT_EQ(forward.SetSQL("SELECT name FROM emp ORDER BY name DESC"), 0);
  ASSERT_EQ(forward.Open(), 0);
  const uint32_t rows = forward.GetRecordCount();
  ASSERT_EQ(rows, 4u);
  EXPECT_EQ(lockedCount(), rows);
  for (uint32_t left = 1; left < rows; ++left) {
    ASSERT_TRUE(forward.NextRecord());
    EXPECT_EQ(lockedCount(), rows - left) << "after leaving row " << left;
  }
  // A second cursor locks every record again; it and the first give back
  // only their own locks.
  auto other = db.Open("SELECT name FROM emp", ENT_LOCK_SHARED);
  ASSERT_EQ(other->GetLastError(), 0);
  EXPECT_EQ(lockedCount(), rows);
  ASSERT_EQ(forward.Open(), 0);
  EXPECT_EQ(lockedCount(), rows);
  other.reset();
  EXPECT_EQ(lockedCount(), rows);
  forward.CloseTable();
  EXPECT_TRUE(NoLocks(db.Emp()));
}

TEST(SelectCursor, ReadOnlyCursorsRefuseWrites) {
  SelectDatabase db;
  auto distinct = db.Open("SELECT DISTINCT code FROM emp");
  EXPECT_TRUE(distinct->GetIsReadOnly());
  EXPECT_FALSE(distinct->AddRecord());
  EXPECT_EQ(distinct->GetLastError(), 605);
  // A join along a link with a "many" side.
  auto joined = db.Open("SELECT emp.name, project.title FROM emp, project");
  EXPECT_TRUE(joined->GetIsReadOnly());
  EXPECT_FALSE(joined->DeleteRecord());
  EXPECT_EQ(joined->GetLastError(), 605);
}

TEST(SelectCursor, UpdateAllRecordsWritesEveryRowAndRefusesAUniqueValue) {
  SelectDatabase db;
  auto cursor = db.Open("SELECT age, name FROM emp WHERE code = 10");
  ASSERT_EQ(cursor->GetLastError(), 0);
  cursor->GetField(1)->SetString("50");
  ASSERT_TRUE(cursor->UpdateAllRecords());
  EXPECT_EQ(db.Select("SELECT name, age FROM emp WHERE code = 10"), (Rows{{"Anna", "50"}, {"Carl", "50"}}));
  db.EmpName()->SetFlags(KNL_FIELD_UNIQUE, true);
  ASSERT_EQ(cursor->Open(), 0);
  cursor->GetField(2)->SetString("Same");
  EXPECT_FALSE(cursor->UpdateAllRecords());
  EXPECT_EQ(cursor->GetLastError(), 344);
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), (Rows{{"Anna"}, {"Carl"}}));
}

TEST(SelectCursor, TheDatabaseKeepsItsCursorsAndRefusesToRemoveWhatTheyRead) {
  SelectDatabase db;
  auto cursor = db.Open("SELECT name, age FROM emp");
  ASSERT_EQ(cursor->GetLastError(), 0);
  EXPECT_EQ(db.Db()->GetCursorCount(), 1u);
  KNL_BaseField* age = db.Emp()->FindField("age");
  EXPECT_EQ(objecttest::ErrorCodeOf([&] { db.Emp()->RemoveField(age); }), 307);
  EXPECT_EQ(objecttest::ErrorCodeOf([&] { db.Emp()->ChangeFieldType(age, KNL_TYPE_LONG, 0); }), 307);
  EXPECT_EQ(objecttest::ErrorCodeOf([&] { db.Emp()->Drop(); }), 307);
  cursor.reset();
  EXPECT_EQ(db.Db()->GetCursorCount(), 0u);
  EXPECT_EQ(objecttest::ErrorCodeOf([&] { db.Emp()->RemoveField(age); }), 0);
  // Closing the database deletes the cursors still listed.
  auto* left = new ENT_Cursor(db.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
  ASSERT_EQ(left->SetSQL("SELECT COUNT(*) FROM emp"), 0);
  ASSERT_EQ(left->Open(), 0);
  EXPECT_EQ(db.Db()->GetCursorCount(), 1u);
  db.Db()->Close();
  EXPECT_EQ(db.Db()->GetCursorCount(), 0u);
}

}  // namespace

namespace {

TEST(SelectCursor, AReadOnlyDatabaseTakesNoLocksRefusesWritesAndStillAggregates) {
  SelectDatabase db;
  const std::string path = db.Env().Path();
  db.Db()->Close();
  namespace fs = std::filesystem;
  for (const char* ext : {".hdb", ".dat", ".ind"}) {
    fs::permissions(path + ext, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  db.Db()->Open(path.c_str(), nullptr);
  ASSERT_TRUE(db.Db()->IsReadOnly());
  auto cursor = db.Open("SELECT name FROM emp WHERE code = 10", ENT_LOCK_EXCLUSIVE);
  ASSERT_EQ(cursor->GetLastError(), 0);
  EXPECT_EQ(cursor->GetLockType(), ENT_LOCK_NONE);
  EXPECT_TRUE(NoLocks(db.Db()->FindBaseObject("emp")));
  EXPECT_TRUE(cursor->GetIsReadOnly());
  cursor->GetField(1)->SetString("Changed");
  EXPECT_FALSE(cursor->UpdateRecord());
  EXPECT_EQ(cursor->GetLastError(), 605);
  EXPECT_FALSE(cursor->UpdateAllRecords());
  EXPECT_FALSE(cursor->AddRecord());
  EXPECT_EQ(db.Select("SELECT code, COUNT(*) FROM emp GROUP BY code"), (Rows{{"10", "2"}, {"20", "1"}, {"99", "1"}}));
  EXPECT_EQ(db.Db()->GetTemporaryCount(), 0u);
  cursor.reset();
  db.Db()->Close();
  for (const char* ext : {".hdb", ".dat", ".ind"}) {
    fs::permissions(path + ext, fs::perms::owner_write, fs::perm_options::add);
  }
}

// Grouping sorts by the keys' sort maps, and asking a field's sort map makes
// it indexed, for good: every key of a GROUP BY becomes an indexed field.
TEST(SelectCursor, GroupingMakesItsKeysIndexedAsSortingDoes) {
  SelectDatabase db;
  KNL_BaseField* code = db.Emp()->FindField("code");
  KNL_BaseField* age = db.Emp()->FindField("age");
  KNL_BaseField* b = db.Emp()->FindField("b");
  for (KNL_BaseField* field : {code, age, b}) ASSERT_FALSE(field->IsIndexed());
  EXPECT_EQ(db.Select("SELECT code, b, COUNT(*) FROM emp GROUP BY code, b").size(), 4u);
  EXPECT_TRUE(code->IsIndexed());
  EXPECT_TRUE(b->IsIndexed());
  EXPECT_FALSE(age->IsIndexed());
  EXPECT_EQ(db.Select("SELECT age, COUNT(*) FROM emp GROUP BY age"),
            (Rows{{"NULL", "1"}, {"25", "1"}, {"30", "1"}, {"40", "1"}}));
  EXPECT_TRUE(age->IsIndexed());
  // The index kept is sound and answers as the values do.
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10 ORDER BY name"), (Rows{{"Anna"}, {"Carl"}}));
}

TEST(SelectCursor, AFirstSortKeyWithoutASortMapIsRefused) {
  SelectDatabase db;
  KNL_BaseField* note = db.Emp()->CreateField("note", KNL_TYPE_TEXT, 0, 0, nullptr);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(db.Select("SELECT name, note FROM emp ORDER BY note"), Rows{{"error 640"}});
  EXPECT_EQ(db.Select("SELECT name, note FROM emp ORDER BY code, note"),
            (Rows{{"Anna", "NULL"}, {"Carl", "NULL"}, {"bob", "NULL"}, {"dora", "NULL"}}));
  EXPECT_EQ(db.Select("SELECT MIN(note) FROM emp"), Rows{{"error 603"}});
  // A Text value is no plain column value: never given, none is counted.
  EXPECT_EQ(db.Select("SELECT COUNT(note) FROM emp"), Rows{{"NULL"}});
}

}  // namespace

namespace {

// A file of the test's folder with the bytes given, open for the engine.
KNL_File* TextFileWith(const std::string& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto* file = new KNL_FileWin(path.c_str());
  file->Open();
  return file;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SelectCursor, RowsGoToAndComeFromDelimitedText) {
  SelectDatabase db;
  const std::string path = db.Env().Dir().File("rows.txt");
  auto cursor = db.Open("SELECT name, code FROM emp WHERE code = 10");
  ASSERT_EQ(cursor->GetLastError(), 0);
  ASSERT_TRUE(cursor->ExportASCII(TextFileWith(path, ""), true, '\t', '\n', nullptr));
  EXPECT_EQ(FileBytes(path), "Anna\t10\nCarl\t10\n");
  ASSERT_TRUE(cursor->ImportASCII(TextFileWith(path, "Zed\t10\n"), true, '\t', '\n', nullptr));
  EXPECT_EQ(RowsOf(*cursor), (Rows{{"Anna", "10"}, {"Carl", "10"}, {"Zed", "10"}}));
  EXPECT_EQ(db.Select("SELECT name FROM emp WHERE code = 10"), (Rows{{"Anna"}, {"Carl"}, {"Zed"}}));
  // Rows of several tables are written through the cursor.
  auto joined = db.Open("SELECT emp.name, dept.name FROM emp, dept WHERE dept.RecID = emp.dept AND dept.code = 20");
  ASSERT_TRUE(joined->ExportASCII(TextFileWith(path, ""), true, ';', '\n', nullptr));
  EXPECT_EQ(FileBytes(path), "bob;Dev\n");
  EXPECT_FALSE(joined->ImportASCII(TextFileWith(path, "x;y\n"), true, ';', '\n', nullptr));
  EXPECT_EQ(joined->GetLastError(), 605);
}

}  // namespace

namespace {

// A child whose RecIDs differ from its parent's: the parent holds three
// records of its own before the child's first.
TEST(SelectCursor, AChildsRowsReadAndSortItsParentLevelsFieldsByItsOwnRecords) {
  objecttest::ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  for (int32_t i = 1; i <= 3; ++i) objecttest::AddLongs(parent, {i});
  objecttest::AddLongs(child, {60, 61});
  objecttest::AddLongs(child, {50, 51});
  auto rows = [&](const char* sql) {
    ENT_Cursor cursor(env.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    if (cursor.SetSQL(sql) || cursor.Open()) return Rows{{"error " + std::to_string(cursor.GetLastError())}};
    return RowsOf(cursor);
  };
  EXPECT_EQ(rows("SELECT p, c FROM C"), (Rows{{"60", "61"}, {"50", "51"}}));
  EXPECT_EQ(rows("SELECT p, c FROM C ORDER BY p"), (Rows{{"50", "51"}, {"60", "61"}}));
  EXPECT_EQ(rows("SELECT c FROM C WHERE p = 50"), (Rows{{"51"}}));
  EXPECT_EQ(rows("SELECT SUM(p), MAX(c) FROM C"), (Rows{{"110", "61"}}));
  // A change of a parent-level column through the child's cursor.
  ENT_Cursor cursor(env.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
  ASSERT_EQ(cursor.SetSQL("SELECT p FROM C WHERE c = 51"), 0);
  ASSERT_EQ(cursor.Open(), 0);
  cursor.GetField(1)->SetString("55");
  ASSERT_TRUE(cursor.UpdateRecord());
  EXPECT_EQ(rows("SELECT p FROM P"), (Rows{{"1"}, {"2"}, {"3"}, {"60"}, {"55"}}));
  // Grouped by a parent-level field: each child row by its own parent record.
  objecttest::AddLongs(child, {60, 62});
  EXPECT_EQ(rows("SELECT p, COUNT(*), SUM(c), SUM(p) FROM C GROUP BY p"),
            (Rows{{"55", "1", "51", "55"}, {"60", "2", "123", "120"}}));
}

// The set of RecIDs a cursor holds locks on, against a plain ordered set:
// notes below, inside and above the span held, gives back, and both walks.
TEST(SelectCursor, TheHeldLockSetAgreesWithAPlainSet) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    ENT_HeldLocks held;
    std::set<uint32_t> model;
    // Sparse RecIDs keep flags, dense ones (one in 256 or more) a bit set.
    const uint32_t span = seed % 4 == 0 ? 100000 : 300;
    const uint32_t gap = seed % 4 == 0 ? 5000 : 3;
    // Appends go above every RecID listed, given back or not.
    uint32_t top = 0;
    uint32_t walked = 0;
    for (int step = 0; step < 400; ++step) {
      const uint32_t recID = 1 + random() % span;
      switch (random() % 6) {
        case 0:
          top += 1 + random() % gap;
          held.Append(top);
          model.insert(top);
          break;
        case 1:
          held.Note(recID);
          model.insert(recID);
          top = std::max(top, recID);
          break;
        case 2:
          held.Release(recID);
          model.erase(recID);
          break;
        case 3:
          if (!model.empty()) {
            const uint32_t some = *std::next(model.begin(), random() % model.size());
            held.Release(some);
            model.erase(some);
          }
          break;
        case 4: {
          // A walk: the next RecID held above the one given back last,
          // or one below it.
          auto next = model.upper_bound(walked);
          if (next == model.end() || random() % 4 == 0) next = model.lower_bound(walked / 2);
          if (next == model.end()) break;
          walked = *next;
          ASSERT_TRUE(held.Release(walked)) << "seed " << seed << " step " << step;
          ASSERT_FALSE(held.Release(walked)) << "seed " << seed << " step " << step;
          model.erase(walked);
          break;
        }
        default:
          if (random() % 40 == 0) {
            held.Clear();
            model.clear();
            top = 0;
          }
          break;
      }
      ASSERT_EQ(held.Holds(recID), model.count(recID) == 1) << "seed " << seed << " step " << step;
      ASSERT_FALSE(held.Holds(0)) << "seed " << seed;
    }
    std::vector<uint32_t> down;
    held.ForEachHeld([&](uint32_t recID) { down.push_back(recID); }, true);
    EXPECT_EQ(held.Held(), std::vector<uint32_t>(model.begin(), model.end())) << "seed " << seed;
    EXPECT_EQ(down, std::vector<uint32_t>(model.rbegin(), model.rend())) << "seed " << seed;
  }
}

// A forward walk over many sorted rows, some of them locked exclusively on
// the way: the records of the rows not yet left hold their locks, the
// others none, against a model; with rows spread thinly over the RecIDs
// and with rows dense among them, and with or without a second cursor that
// shares the locks of every record and keeps them when the walk ends.
TEST(SelectCursor, AWalkOverManySortedRowsHoldsTheLocksOfTheRowsAheadOnly) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SelectDatabase db;
    std::mt19937 random(seed);
    ENT_BaseObject* emp = db.Emp();
    const uint32_t extra = 150 + random() % 200;
    for (uint32_t i = 0; i < extra; ++i) {
      emp->SetBlank();
      db.EmpName()->SetString(("n" + std::to_string(random() % 100000)).c_str());
      emp->AddRecord();
    }
    // Thin rows: most records leave the cursor's rows by its condition.
    const bool thin = seed % 2 == 0;
    std::unique_ptr<ENT_Cursor> other;
    if (seed % 3 == 0) {
      other = db.Open("SELECT name FROM emp", ENT_LOCK_SHARED);
      ASSERT_EQ(other->GetLastError(), 0);
    }
    ENT_Cursor forward(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
    ASSERT_EQ(forward.SetSQL(thin ? "SELECT name FROM emp WHERE name > 'n99' ORDER BY name DESC"
                                  : "SELECT name FROM emp ORDER BY name DESC"),
              0);
    ASSERT_EQ(forward.Open(), 0) << "seed " << seed;
    auto* table = dynamic_cast<ENT_CursorTable_Indirect*>(forward.GetTable());
    ASSERT_NE(table, nullptr);
    const uint32_t rows = forward.GetRecordCount();
    ENT_ObjectTable* main = emp->GetMainTable();
    const auto check = [&](uint32_t position, int step) {
      for (uint32_t r = 1; r <= main->GetMaxRecID(); ++r) {
        bool ahead = false;
        for (uint32_t row = position; row <= rows && !ahead; ++row) ahead = table->RecIDOf(1, row) == r;
        const bool shared = other && main->IsLive(r);
        ASSERT_EQ(main->GetLockEntry(r) != 0, ahead || shared) << "seed " << seed << " step " << step << " RecID " << r;
      }
    };
    check(1, 0);
    for (uint32_t position = 1, step = 1; position < rows; ++step) {
      if (!other && random() % 4 == 0) {
        const uint32_t row = position + random() % (rows - position + 1);
        ASSERT_TRUE(forward.LockRecord(row)) << "seed " << seed;
        EXPECT_EQ(main->GetLockState(table->RecIDOf(1, row)), KNL_LOCK_EXCLUSIVE_STATE) << "seed " << seed;
      }
      const uint32_t moves = 1 + random() % 40;
      for (uint32_t m = 0; m < moves && position < rows; ++m, ++position) ASSERT_TRUE(forward.NextRecord());
      if (random() % 3 == 0) check(position, static_cast<int>(step));
    }
    check(rows, -1);
    forward.CloseTable();
    check(rows + 1, -2);
    other.reset();
    EXPECT_TRUE(NoLocks(emp)) << "seed " << seed;
  }
}

// Statements one after another, several cursors open at a time, against
// each statement's rows in a database that has parsed nothing before it:
// no statement takes anything over from the parse of an earlier one, a
// failed parse or a nested statement's included.
TEST(SelectCursor, EachStatementParsesAsTheFirstOfItsDatabase) {
  const std::vector<const char*> statements = {
      "SELECT name FROM emp WHERE code = 10",
      "SELECT RecID FROM emp WHERE name = 'Carl'",
      "SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.RecID ORDER BY e.name DESC",
      "SELECT DISTINCT code FROM emp",
      "SELECT name FROM emp WHERE code IN (SELECT code FROM dept WHERE name = 'Sales')",
      "SELECT code, COUNT(*), SUM(b) FROM emp GROUP BY code",
      "SELECT name FROM emp WHERE LEFT(name, 1) = 'd' OR age BETWEEN 20 AND 26",
      "SELECT name FROM emp WHERE code IN (10, 99) ORDER BY 1",
      "SELECT name FROM emp\r\nWHERE name LIKE 'a' NO_CASE",
      "SELECT name FROM nowhere WHERE code = 1",
      "SELECT name, FROM emp",
      "SELECT name FROM emp WHERE code = 10 AND (age = 1",
      "SELECT name FROM emp x, emp y WHERE x.code = y.b",
      "SELECT title FROM project WHERE title > 'Alpha' ORDER BY title",
      "SELECT [name] FROM [emp] WHERE [code] = 20",
      "SELECT name FROM emp WHERE nothing = 3",
  };
  std::vector<Rows> expected;
  for (const char* sql : statements) {
    SelectDatabase fresh;
    expected.push_back(fresh.Select(sql));
  }
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 random(seed);
    SelectDatabase db;
    // Cursors left open for a while, each with the statement it holds.
    std::vector<std::pair<std::unique_ptr<ENT_Cursor>, size_t>> open;
    for (int step = 0; step < 60; ++step) {
      const size_t k = random() % statements.size();
      if (random() % 3 == 0) {
        open.emplace_back(db.Open(statements[k]), k);
      } else {
        ASSERT_EQ(db.Select(statements[k]), expected[k]) << "seed " << seed << " step " << step << ": " << statements[k];
      }
      if (!open.empty() && random() % 3 == 0) {
        const size_t at = random() % open.size();
        auto& [cursor, statement] = open[at];
        const Rows rows =
            cursor->GetLastError() ? Rows{{"error " + std::to_string(cursor->GetLastError())}} : RowsOf(*cursor);
        ASSERT_EQ(rows, expected[statement]) << "seed " << seed << " step " << step << ": " << statements[statement];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
}

}  // namespace
