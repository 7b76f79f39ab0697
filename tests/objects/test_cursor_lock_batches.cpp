// The record locks a cursor takes for all its rows at open and gives back
// at the end, table by table: a lock of another owner anywhere among the
// rows refuses the open with 363 and leaves the locks as they were, and the
// aggregates, joins and self-joins give back exactly what they took.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/tables/table.h"
#include "objects/query/cursor.h"
#include "objects/query/cursortable.h"
#include "tests/support/select_database.h"

namespace {

using selecttest::Rows;
using selecttest::SelectDatabase;

constexpr uint32_t kOther = 0x3FFFFF00u;  // an owner no cursor takes in these tests

std::vector<uint32_t> LockEntries(ENT_BaseObject* baseObject) {
  std::vector<uint32_t> entries;
  ENT_ObjectTable* table = baseObject->GetMainTable();
  for (uint32_t r = 1; r <= table->GetMaxRecID(); ++r) entries.push_back(table->GetLockEntry(r));
  return entries;
}

// The emp table of the small database grown to n records.
void GrowEmp(SelectDatabase& db, uint32_t n) {
  ENT_BaseObject* emp = db.Emp();
  for (uint32_t i = emp->GetMainTable()->GetMaxRecID() + 1; i <= n; ++i) {
    emp->SetBlank();
    db.EmpName()->SetString(("e" + std::to_string(i % 97)).c_str());
    emp->AddRecord();
  }
}

}  // namespace

TEST(CursorLockBatches, ALockOfAnotherOwnerAmongTheRowsRefusesTheOpenAndLeavesTheLocksAsTheyWere) {
  struct Case {
    const char* sql;
    int32_t lockType;
    const char* table;  // whose record 2 is locked by the other owner
    uint32_t otherMode;
  };
  const Case cases[] = {
      {"SELECT name FROM emp", ENT_LOCK_SHARED, "emp", KNL_LOCK_EXCLUSIVE},
      {"SELECT name FROM emp ORDER BY name", ENT_LOCK_EXCLUSIVE, "emp", KNL_LOCK_SHARED},
      {"SELECT code, COUNT(*) FROM emp GROUP BY code", ENT_LOCK_NONE, "emp", KNL_LOCK_EXCLUSIVE},
      {"SELECT emp.name, dept.name FROM emp, dept WHERE dept.RecID = emp.dept", ENT_LOCK_SHARED, "dept",
       KNL_LOCK_EXCLUSIVE},
      {"SELECT emp.name, dept.name FROM emp, dept WHERE dept.RecID = emp.dept", ENT_LOCK_EXCLUSIVE, "emp",
       KNL_LOCK_SHARED},
  };
  for (const Case& c : cases) {
    SelectDatabase db;
    GrowEmp(db, 600);
    ENT_BaseObject* locked = db.Db()->FindBaseObject(c.table);
    ASSERT_TRUE(locked->GetMainTable()->LockRecord(2, c.otherMode, kOther)) << c.sql;
    const std::vector<uint32_t> emp = LockEntries(db.Emp()), dept = LockEntries(db.Dept());
    auto cursor = db.Open(c.sql, c.lockType);
    EXPECT_EQ(cursor->GetLastError(), 363) << c.sql;
    EXPECT_EQ(cursor->GetRecordCount(), 0u) << c.sql;
    EXPECT_EQ(LockEntries(db.Emp()), emp) << c.sql;
    EXPECT_EQ(LockEntries(db.Dept()), dept) << c.sql;
    // Once the other owner lets go, the same statement opens.
    ASSERT_TRUE(locked->GetMainTable()->UnlockRecord(2, kOther));
    cursor = db.Open(c.sql, c.lockType);
    EXPECT_EQ(cursor->GetLastError(), 0) << c.sql;
    cursor.reset();
    for (uint32_t entry : LockEntries(db.Emp())) ASSERT_EQ(entry, 0u) << c.sql;
    for (uint32_t entry : LockEntries(db.Dept())) ASSERT_EQ(entry, 0u) << c.sql;
  }
}

TEST(CursorLockBatches, EveryRecordOfTheRowsIsLockedOnceAndGivenBackOnce) {
  SelectDatabase db;
  GrowEmp(db, 2000);
  ENT_ObjectTable* emp = db.Emp()->GetMainTable();
  ENT_ObjectTable* dept = db.Dept()->GetMainTable();
  // A lock of another owner that the cursors share.
  ASSERT_TRUE(emp->LockRecord(7, KNL_LOCK_SHARED, kOther));
  {
    auto shared = db.Open("SELECT name FROM emp WHERE name > 'e5' ORDER BY name", ENT_LOCK_SHARED);
    ASSERT_EQ(shared->GetLastError(), 0);
    ASSERT_GT(shared->GetRecordCount(), 100u);
    auto* rows = dynamic_cast<ENT_CursorTable_Indirect*>(shared->GetTable());
    ASSERT_NE(rows, nullptr);
    std::vector<bool> row(emp->GetMaxRecID() + 1, false);
    for (uint32_t r = 1; r <= shared->GetRecordCount(); ++r) row[rows->RecIDOf(1, r)] = true;
    ASSERT_TRUE(row[7]);
    for (uint32_t r = 1; r <= emp->GetMaxRecID(); ++r) {
      if (r == 7) ASSERT_EQ(emp->GetLockEntry(r), KNL_LOCK_SHARED_MANY + 2);
      else ASSERT_EQ(emp->GetLockState(r), row[r] ? KNL_LOCK_EXCLUSIVE_STATE : 0u) << r;  // one owner
    }
    const std::vector<uint32_t> before = LockEntries(db.Emp());
    {
      // A join locks the records of both tables; Anna (1) and Carl (3)
      // point at Sales (1), bob (2) at Dev (2).
      auto joined = db.Open("SELECT emp.name, dept.name FROM emp, dept WHERE dept.RecID = emp.dept", ENT_LOCK_SHARED);
      ASSERT_EQ(joined->GetLastError(), 0);
      EXPECT_EQ(joined->GetRecordCount(), 3u);
      for (uint32_t r : {1u, 2u, 3u}) {
        EXPECT_EQ(emp->GetLockState(r), row[r] ? KNL_LOCK_SHARED_MANY : KNL_LOCK_EXCLUSIVE_STATE) << r;
      }
      EXPECT_EQ(dept->GetLockState(1), KNL_LOCK_EXCLUSIVE_STATE);
      EXPECT_EQ(dept->GetLockState(2), KNL_LOCK_EXCLUSIVE_STATE);
      EXPECT_EQ(dept->GetLockState(3), 0u);
      // The aggregate's locks go with its build; a lock it shared stays a
      // lock of one holder that is no longer known.
      EXPECT_EQ(db.Select("SELECT COUNT(*) FROM emp, dept WHERE dept.RecID = emp.dept"), (Rows{{"3"}}));
      EXPECT_EQ(dept->GetLockEntry(1), KNL_LOCK_SHARED_MANY + 1);
      EXPECT_EQ(dept->GetLockState(3), 0u);
    }
    EXPECT_EQ(LockEntries(db.Emp()), before);
    for (uint32_t entry : LockEntries(db.Dept())) ASSERT_EQ(entry, 0u);
  }
  EXPECT_EQ(emp->GetLockEntry(7), KNL_LOCK_SHARED_MANY + 1);
  ASSERT_TRUE(emp->UnlockRecord(7, 1));
  for (uint32_t entry : LockEntries(db.Emp())) ASSERT_EQ(entry, 0u);
  for (uint32_t entry : LockEntries(db.Dept())) ASSERT_EQ(entry, 0u);
  EXPECT_TRUE(dept->LockRecords({1, 2, 3}, KNL_LOCK_EXCLUSIVE, kOther));
}

// A forward walk gives back the lock of each row it leaves at that move:
// another table object of the same record file may lock the record
// exclusively right after it, whatever happens between the moves; the row
// the walk stands on stays locked, and a cursor deleted on its row gives
// that lock back.
TEST(CursorLockBatches, AForwardWalkFreesEachRowItLeavesAtOnceWhateverHappensBetweenTheMoves) {
  struct Between {
    const char* name;
    std::function<void(SelectDatabase&, KNL_Table&, uint32_t)> run;
  };
  const Between betweens[] = {
      {"nothing", [](SelectDatabase&, KNL_Table&, uint32_t) {}},
      {"another table object locks and gives back a record",
       [](SelectDatabase&, KNL_Table& other, uint32_t move) {
         // Record 1 (Anna) comes first in the order of the names.
         const uint32_t recID = 1 + (move * 7919u) % 2999u;
         if (other.LockRecord(recID, KNL_LOCK_SHARED, kOther)) {
           ASSERT_TRUE(other.UnlockRecord(recID, kOther));
         }
       }},
      {"a lookup cursor opened and deleted",
       [](SelectDatabase& db, KNL_Table&, uint32_t move) {
         const std::string sql = "SELECT name FROM emp WHERE name = 'e" + std::to_string(move % 97) + "'";
         ENT_Cursor lookup(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
         ASSERT_EQ(lookup.SetSQL(sql.c_str()), 0);
         ASSERT_EQ(lookup.Open(), 0) << sql;
       }},
      {"a flush", [](SelectDatabase& db, KNL_Table&, uint32_t) { db.Db()->Flush(); }},
      {"the cache emptied", [](SelectDatabase&, KNL_Table&, uint32_t) { KNL_Cache::GetMainCache()->Clear(); }},
  };
  for (const Between& between : betweens) {
    SelectDatabase db;
    GrowEmp(db, 3000);
    ENT_ObjectTable* emp = db.Emp()->GetMainTable();
    KNL_DataBaseFile* file = emp->GetDataBaseFile();
    KNL_IndexedTable other(db.Db(), file->GetFirstID(), file->GetKind());
    ASSERT_TRUE(other.Open());
    ENT_Cursor walk(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
    ASSERT_EQ(walk.SetSQL("SELECT name FROM emp ORDER BY name"), 0);
    ASSERT_EQ(walk.Open(), 0) << between.name;
    auto* rows = dynamic_cast<ENT_CursorTable_Indirect*>(walk.GetTable());
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(walk.GetRecordCount(), 3000u);
    for (uint32_t move = 1; move < 3000; ++move) {
      between.run(db, other, move);
      const uint32_t left = rows->RecIDOf(1, move);
      ASSERT_TRUE(walk.NextRecord()) << between.name << ", move " << move;
      ASSERT_EQ(other.GetLockEntry(left), 0u) << between.name << ", move " << move;
      ASSERT_TRUE(other.LockRecord(left, KNL_LOCK_EXCLUSIVE, kOther)) << between.name << ", move " << move;
      ASSERT_TRUE(other.UnlockRecord(left, kOther)) << between.name << ", move " << move;
      ASSERT_NE(other.GetLockState(rows->RecIDOf(1, move + 1)), 0u) << between.name << ", move " << move;
      ASSERT_FALSE(other.IsRecordWritable(rows->RecIDOf(1, move + 1), kOther)) << between.name << ", move " << move;
    }
    // The last row is given back by the move that finds no row after it.
    const uint32_t last = rows->RecIDOf(1, 3000);
    ASSERT_NE(emp->GetLockState(last), 0u) << between.name;
    EXPECT_FALSE(walk.NextRecord()) << between.name;
    for (uint32_t entry : LockEntries(db.Emp())) ASSERT_EQ(entry, 0u) << between.name;
    // A cursor of one row deleted on its row.
    {
      ENT_Cursor one(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
      ASSERT_EQ(one.SetSQL("SELECT name FROM emp WHERE name = 'Anna'"), 0);
      ASSERT_EQ(one.Open(), 0) << between.name;
      ASSERT_EQ(one.GetRecordCount(), 1u);
      between.run(db, other, 1);
      EXPECT_EQ(other.GetLockState(1), KNL_LOCK_EXCLUSIVE_STATE) << between.name;  // shared by one owner
      EXPECT_FALSE(other.IsRecordWritable(1, kOther)) << between.name;
    }
    for (uint32_t entry : LockEntries(db.Emp())) ASSERT_EQ(entry, 0u) << between.name;
  }
}
