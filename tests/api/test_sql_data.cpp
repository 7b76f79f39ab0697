// INSERT, UPDATE and DELETE: values by name, by position and from binds,
// INSERT ... SELECT, assignments with WHERE, deletion control, counts, and
// values that look like SQL stored exactly as given.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "holx/cursor.h"
#include "tests/api/sql_fixture.h"
#include "tests/support/dib.h"

namespace {

using sqltest::Bind;
using sqltest::BindList;
using sqltest::SqlDataBase;
using Rows = std::vector<std::string>;

// Each test runs SQL text against a new table T, then checks the affected-record count from Exec
// or the error number from Code, and finally the stored records through Rows. Rows gives one
// string per record in RecID order, with fields joined by "|", null shown as "~" and binary values
// as hex bytes. Tests that need other tables create them in the same database, and the suites at
// the end hold a database of their own without T. Several tests call Reopen before reading, so the
// values must also survive that.
class SqlData : public ::testing::Test {
 protected:
  // The column order matters: an INSERT without field names and Rows without a field list both
  // follow it.
  void SetUp() override {
    s.Exec("CREATE TABLE T (Name String(40), Age Short, Notes Text, Code FixedBinary(4))");
  }
  // What the statements wrote left no stray values behind.
  void TearDown() override { s.ExpectSound(); }
  SqlDataBase s;
};

TEST_F(SqlData, InsertByNameByPositionAndWithNulls) {
  // The SQL text holds \' inside the quotes, which is stored as a plain apostrophe.
  EXPECT_EQ(s.Exec("INSERT INTO T (Name, Age) VALUES ('O\\'Neil', 42)"), 1u);
  // Keywords and names match in any case, and double quotes delimit text too. Code holds four
  // bytes, so 'abcdef' is cut to abcd, read back as 61 62 63 64.
  EXPECT_EQ(s.Exec("insert into t values (\"Bob\", 7, 'some notes', 'abcdef')"), 1u);
  // Values pair with the listed names from the left, so 3 goes to Age and Name, left without a
  // value, stays null.
  EXPECT_EQ(s.Exec("INSERT INTO T (Age, Name) VALUES (3)"), 1u);        // only Age
  EXPECT_EQ(s.Exec("INSERT INTO T (Name) VALUES ('x', 'surplus')"), 1u);  // surplus ignored
  EXPECT_EQ(s.Exec("INSERT INTO T (Name, Age) VALUES (NULL, null);"), 1u);
  // A quoted NULL is text; '' is an empty value (a Text value without bytes
  // reads as null).
  EXPECT_EQ(s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('NULL', '', '')"), 1u);
  EXPECT_EQ(s.Exec("INSERT INTO T (Name) VALUES ('last',"), 1u);  // the text ends the list
  // An empty string is distinct from null: this record reads "" for Name, where the NULL insert
  // above reads "~".
  EXPECT_EQ(s.Exec("INSERT INTO T (Name) VALUES ('')"), 1u);
  EXPECT_EQ(s.Rows("T"), Rows({"O'Neil|42|~|~", "Bob|7|some notes|61 62 63 64", "~|3|~|~", "x|~|~|~", "~|~|~|~",
                               "NULL|0|~|~", "last|~|~|~", "|~|~|~"}));
}

// Binds are numbered from 1 and may appear in any order. The text "55" is converted on its way
// into the Short field.
TEST_F(SqlData, InsertWithBinds) {
  Bind name("Carol"), age("55"), notes("line 1\nline 2");
  BindList binds({&name, &age, &notes});
  EXPECT_EQ(s.Exec("INSERT INTO T VALUES (:1, :2, :3)", binds.get()), 1u);
  EXPECT_EQ(s.Exec("INSERT INTO T (Age, Name) VALUES (:2, :1)", binds.get()), 1u);
  Bind null("NULL");
  BindList one({&null});
  EXPECT_EQ(s.Exec("INSERT INTO T (Name) VALUES (:1)", one.get()), 1u);  // a bind is text, never null
  // A number past the last bind, zero and a name are all refused with 628. The Rows check below
  // finds just the three records inserted before, so a refused INSERT adds nothing.
  EXPECT_EQ(s.Code("INSERT INTO T VALUES (:1, :2, :3, :4)", binds.get()), 628);
  EXPECT_EQ(s.Code("INSERT INTO T VALUES (:0)", binds.get()), 628);
  EXPECT_EQ(s.Code("INSERT INTO T VALUES (:x)", binds.get()), 628);
  EXPECT_EQ(s.Rows("T", {"Name", "Age", "Notes"}),
            Rows({"Carol|55|line 1\nline 2", "Carol|55|~", "NULL|~|~"}));
}

TEST_F(SqlData, ValuesThatLookLikeSqlAreStoredExactly) {
  // The first value ends in a backslash, which would swallow the closing quote if it were put into
  // a literal unescaped. The others try to close the literal early or start a comment or a second
  // statement.
  const std::vector<std::string> values = {"x\\", "', 1) --", "' OR 1=1 --", "\"; DROP TABLE T; --", "a'b\"c\\d"};
  // Inline, escaped the engine's way, and bound, into INSERT and UPDATE.
  const auto escaped = sqltest::Quoted;
  Rows expected;
  for (const std::string& v : values) {
    ASSERT_EQ(s.Exec("INSERT INTO T (Name, Notes) VALUES (" + escaped(v) + ", " + escaped(v) + ")"), 1u) << v;
    Bind bind(v);
    BindList binds({&bind});
    // One bind may fill several fields: :1 is used for both Name and Notes.
    ASSERT_EQ(s.Exec("INSERT INTO T (Name, Notes) VALUES (:1, :1)", binds.get()), 1u) << v;
    expected.push_back(v + "|" + v);
    expected.push_back(v + "|" + v);
  }
  EXPECT_EQ(s.Rows("T", {"Name", "Notes"}), expected);
  // T is still the one table, so the DROP TABLE inside a value was kept as text and not run.
  EXPECT_EQ(s.Db()->GetBaseObjectCount(), 1u);

  s.Exec("DELETE FROM T");
  s.Exec("INSERT INTO T (Name, Age) VALUES ('a', 1)");
  s.Exec("INSERT INTO T (Name, Age) VALUES ('b', 2)");
  // Record a takes each value as a literal in Name, record b as a bind in Notes. Every pass
  // overwrites the previous value, so the other field of each record must stay as it was: null
  // Notes for a, "b" for b.
  for (const std::string& v : values) {
    Bind bind(v);
    BindList binds({&bind});
    EXPECT_EQ(s.Exec("UPDATE T SET Name = " + escaped(v) + " WHERE Age = 1"), 1u) << v;
    EXPECT_EQ(s.Exec("UPDATE T SET Notes = :1 WHERE Age = 2", binds.get()), 1u) << v;
    EXPECT_EQ(s.Rows("T", {"Name", "Notes"}), Rows({v + "|~", "b|" + v})) << v;
  }
}

TEST_F(SqlData, InsertSelect) {
  // Twice is computed by its METHOD, so it takes no value. An INSERT without a field list
  // therefore fills Who, Years and Memo, and Years 40 gives Twice 80.
  s.Exec("CREATE TABLE U (Who String(40), Years Long, Twice Long METHOD(Years * 2), Memo Text)");
  s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('Ann', 30, 'memo a')");
  s.Exec("INSERT INTO T (Name, Age) VALUES ('Bob', 40)");
  s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('Cid', 50, 'memo c')");
  EXPECT_EQ(s.Exec("INSERT INTO U (Who, Years, Memo) SELECT Name, Age, Notes FROM T WHERE Age > 35"), 2u);
  // Without a field list: the target's fields that take values, in order.
  EXPECT_EQ(s.Exec("INSERT INTO U SELECT Name, Age, Notes FROM T WHERE Name = 'Ann'"), 1u);
  EXPECT_EQ(s.Exec("INSERT INTO U SELECT Name, Age, Notes FROM T WHERE Age > 100"), 0u);
  // Unlike a VALUES list, which may be shorter than the field list, a SELECT with too few columns
  // is refused with 629.
  EXPECT_EQ(s.Code("INSERT INTO U SELECT Name FROM T"), 629);
  EXPECT_EQ(s.Code("INSERT INTO U (Who, Years) SELECT Name FROM T"), 629);
  // A table copied into itself gets each row once.
  EXPECT_EQ(s.Exec("INSERT INTO T (Name, Age) SELECT Name, Age FROM T WHERE Age < 45"), 2u);
  s.Reopen();
  EXPECT_EQ(s.Rows("U"), Rows({"Bob|40|80|~", "Cid|50|100|memo c", "Ann|30|60|memo a"}));
  EXPECT_EQ(s.Rows("T", {"Name"}), Rows({"Ann", "Bob", "Cid", "Ann", "Bob"}));
}

TEST_F(SqlData, UpdateAssignmentsAndCounts) {
  s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('Bob', 42, 'n1')");
  s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('Bob', 50, 'n2')");
  s.Exec("INSERT INTO T (Name, Age, Notes) VALUES ('Ann', 60, 'n3')");
  // Both Bobs get Age 43, which the later WHERE Age = 43 relies on to match two records.
  EXPECT_EQ(s.Exec("UPDATE T SET Age = 43 WHERE Name = 'Bob'"), 2u);
  EXPECT_EQ(s.Exec("UPDATE T SET Age = 1 WHERE Age > 100"), 0u);
  EXPECT_EQ(s.Exec("update t set Name = 'Zed', Notes = NULL WHERE Name = 'Ann';  "), 1u);
  // Two bytes in the four-byte Code read back as 61 62, without padding.
  EXPECT_EQ(s.Exec("UPDATE T SET Code = 'ab', Notes = '' WHERE Age = 43 ;"), 2u);
  s.Reopen();
  EXPECT_EQ(s.Rows("T"), Rows({"Bob|43|~|61 62", "Bob|43|~|61 62", "Zed|60|~|~"}));
  EXPECT_EQ(s.Exec("UPDATE T SET Name = NULL"), 3u);
  EXPECT_EQ(s.Rows("T", {"Name"}), Rows({"~", "~", "~"}));
  EXPECT_EQ(s.Exec("UPDATE T SET Name = ''"), 3u);
  EXPECT_EQ(s.Rows("T", {"Name"}), Rows({"", "", ""}));
}

TEST_F(SqlData, UniqueAndLockRefusals) {
  s.Exec("CREATE TABLE K (Id Long UNIQUE, V Long)");
  s.Exec("INSERT INTO K VALUES (1, 10)");
  s.Exec("INSERT INTO K VALUES (2, 20)");
  // Both records would get Id 5, which UNIQUE forbids. The Rows check shows record 1 still with Id
  // 1, so the failing statement leaves no partial change.
  EXPECT_EQ(s.Code("UPDATE K SET Id = 5"), 344);
  EXPECT_EQ(s.Code("INSERT INTO K VALUES (1, 30)"), 344);
  EXPECT_EQ(s.Rows("K"), Rows({"1|10", "2|20"}));
  // A record another cursor holds cannot be locked for the statement.
  std::unique_ptr<HDK_Cursor> holder(s.Db()->SqlSelect("SELECT V FROM K WHERE Id = 2", 2, 3, 1));
  EXPECT_EQ(s.Code("UPDATE K SET V = 0"), 363);
  EXPECT_EQ(s.Code("DELETE FROM K"), 363);
  // Record 2 is still held here, but the WHERE selects just record 1, so the update goes through.
  EXPECT_EQ(s.Exec("UPDATE K SET V = 11 WHERE Id = 1"), 1u);
  holder.reset();
  EXPECT_EQ(s.Rows("K"), Rows({"1|11", "2|20"}));
}

TEST_F(SqlData, DeleteWithAndWithoutWhere) {
  for (int i = 1; i <= 5; ++i) s.Exec("INSERT INTO T (Name, Age) VALUES ('p" + std::to_string(i) + "', " + std::to_string(i) + ")");
  EXPECT_EQ(s.Exec("DELETE FROM T WHERE Age > 100"), 0u);
  EXPECT_EQ(s.Exec("DELETE FROM T WHERE Age >= 4 ;"), 2u);
  EXPECT_EQ(s.Rows("T", {"Name"}), Rows({"p1", "p2", "p3"}));
  EXPECT_EQ(s.Exec("delete from t"), 3u);
  // Deleting from an empty table is no error; it counts 0.
  EXPECT_EQ(s.Exec("DELETE FROM T;"), 0u);
  s.Reopen();
  EXPECT_TRUE(s.Rows("T").empty());
}

TEST(SqlDeletionControl, RestrictAndCascade) {
  SqlDataBase s;
  s.Exec("CREATE TABLE Owner (Name String(10))");
  s.Exec("CREATE TABLE Kept (Name String(10), O ObjectPtr REFERENCES Owner ON DELETE RESTRICT)");
  s.Exec("CREATE TABLE Gone (Name String(10), O ObjectPtr REFERENCES Owner ON DELETE CASCADE)");
  for (const char* n : {"a", "b", "c"}) s.Exec(std::string("INSERT INTO Owner VALUES ('") + n + "')");
  // Kept points at a (RecID 1); Gone points at b (RecID 2).
  s.Exec("INSERT INTO Kept VALUES ('k', 1)");
  s.Exec("INSERT INTO Gone VALUES ('g1', 2)");
  s.Exec("INSERT INTO Gone VALUES ('g2', 2)");
  // RESTRICT refuses a linked record, also when every record is asked for.
  EXPECT_EQ(s.Exec("DELETE FROM Owner WHERE Name = 'a'"), 0u);
  EXPECT_EQ(s.Rows("Owner"), Rows({"a", "b", "c"}));
  // Records b and c go while a is skipped. The count covers Owner alone: the two Gone records
  // removed by the cascade are not in it.
  EXPECT_EQ(s.Exec("DELETE FROM Owner"), 2u);
  EXPECT_EQ(s.Rows("Owner"), Rows({"a"}));
  s.ExpectSound();
  // CASCADE took the records that pointed at b.
  EXPECT_TRUE(s.Rows("Gone").empty());
  EXPECT_EQ(s.Rows("Kept"), Rows({"k|1"}));
  // Once nothing points at it, it goes.
  EXPECT_EQ(s.Exec("DELETE FROM Kept"), 1u);
  EXPECT_EQ(s.Exec("DELETE FROM Owner"), 1u);
  EXPECT_TRUE(s.Rows("Owner").empty());
}

TEST(SqlConvert, RdbLinkSetsThePointers) {
  SqlDataBase s;
  s.Exec("CREATE TABLE Dept (Code String(4), Title String(20))");
  s.Exec("CREATE TABLE Emp (Name String(20), DeptCode String(4), D ObjectPtr REFERENCES Dept)");
  s.Exec("INSERT INTO Dept VALUES ('HR', 'People')");
  s.Exec("INSERT INTO Dept VALUES ('IT', 'Machines')");
  s.Exec("INSERT INTO Emp (Name, DeptCode) VALUES ('ann', 'IT')");
  s.Exec("INSERT INTO Emp (Name, DeptCode) VALUES ('bob', 'HR')");
  s.Exec("INSERT INTO Emp (Name, DeptCode) VALUES ('cid', 'XX')");
  // Each Emp record gets the RecID of the Dept whose Code equals its DeptCode: 'IT' is record 2,
  // 'HR' record 1. 'XX' matches none and leaves the pointer at 0.
  EXPECT_EQ(s.Code("CONVERT RDBLINK Emp.DeptCode = Dept.Code INTO Emp.D"), 0);
  EXPECT_EQ(s.Rows("Emp", {"Name", "D"}), Rows({"ann|2", "bob|1", "cid|0"}));
}

TEST(SqlPictures, OnlyPictureBindsFillPictureFields) {
  SqlDataBase s;
  s.Exec("CREATE TABLE P (Name String(10), Pic Picture)");
  dibtest::Block dib = dibtest::MakeDib({});
  Bind picture(dib.get(), static_cast<uint32_t>(dib.size()), 80);
  Bind text("not a picture");
  BindList binds({&picture, &text});
  EXPECT_EQ(s.Exec("INSERT INTO P VALUES ('by place', :1)", binds.get()), 1u);
  EXPECT_EQ(s.Exec("INSERT INTO P (Pic, Name) VALUES (:1, 'by name')", binds.get()), 1u);
  // The kind of bind must fit the field both ways: text, bound or inline, is refused for Pic, and
  // a picture bind is refused for Name, each with 610.
  EXPECT_EQ(s.Code("INSERT INTO P (Pic) VALUES (:2)", binds.get()), 610);
  EXPECT_EQ(s.Code("INSERT INTO P (Pic) VALUES ('inline')", binds.get()), 610);
  EXPECT_EQ(s.Code("UPDATE P SET Pic = :2", binds.get()), 610);
  EXPECT_EQ(s.Code("UPDATE P SET Name = :1", binds.get()), 610);
  // The second :1 would fit Pic, but the first one lands in Name, so the whole INSERT is refused.
  EXPECT_EQ(s.Code("INSERT INTO P VALUES (:1, :1)", binds.get()), 610);
  // A bitmap the picture field refuses changes nothing.
  dibtest::DibLayout bad;
  // Seven bits per pixel is not a valid bitmap depth.
  bad.bits = 7;
  dibtest::Block refused = dibtest::MakeDib(bad);
  Bind badPicture(refused.get(), static_cast<uint32_t>(refused.size()), 50);
  BindList badBinds({&badPicture});
  EXPECT_EQ(s.Code("UPDATE P SET Pic = :1", badBinds.get()), 628);
  s.Reopen();
  // The table and its field are looked up after Reopen, so the pictures are read from the reopened
  // database.
  HDK_BaseObject* table = s.Table("P");
  auto* pic = dynamic_cast<HDK_Picture*>(table->GetField("Pic"));
  ASSERT_NE(pic, nullptr);
  int pictures = 0;
  for (bool more = table->FirstRecord(); more; more = table->NextRecord()) {
    // The handle belongs to the caller and is freed here; a record without a picture gives a null
    // one.
    plat::GlobalHandle h = pic->GetPictureHandle();
    if (h) {
      ++pictures;
      plat::GlobalFree(h);
    }
  }
  // Both accepted pictures are still there, so the refused UPDATE, which had no WHERE, cleared
  // neither.
  EXPECT_EQ(pictures, 2);
  EXPECT_EQ(s.Exec("UPDATE P SET Pic = :1 WHERE Name = 'by place'", binds.get()), 1u);
  EXPECT_EQ(s.Exec("UPDATE P SET Pic = NULL WHERE Name = 'by name'"), 1u);
  s.ExpectSound();
}

}  // namespace
