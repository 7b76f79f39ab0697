// CREATE TABLE with every type and attribute, read back from the schema
// after the files are opened again; ALTER TABLE ADD and DROP; DROP TABLE;
// REINDEX, COMPACT and DEFRAGMENT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/base/language.h"
#include "tests/api/sql_fixture.h"

namespace {

using sqltest::SqlDataBase;

// Rows stand in field order, because CheckFields matches them by position. A null language skips
// that check, but method must be non-null: "" states that the field has no method.
struct Expected {
  const char* name;
  uint8_t type;
  uint16_t flags;  // the bits among 0x0001, 0x0002, 0x0010, 0x0020, 0x0040
  uint32_t size;   // length or segment size; 0 not checked
  const char* language;
  const char* method;
};

// The mask is 0x0073. It is applied only to the flags read from the field, so an expected value
// holding any other bit could never match.
constexpr uint16_t kCheckedFlags = 0x0001 | 0x0002 | 0x0010 | 0x0020 | 0x0040;

// Returns 0 for a field that none of the casts fit. CheckFields skips only rows whose expected
// size is 0, so a row that gives a size to a Long, say, fails instead of passing unnoticed.
uint32_t SizeOf(HDK_Field* f) {
  if (auto* s = dynamic_cast<HDK_String*>(f)) return s->GetLength();
  if (auto* b = dynamic_cast<HDK_FixedBinary*>(f)) return b->GetLength();
  if (auto* b = dynamic_cast<HDK_BLOB*>(f)) return b->GetSegmentSize();
  return 0;
}

// Returns a copy of the name. A field without a language gives "", so a row that names a language
// for such a field fails.
std::string LanguageOf(HDK_Field* f) {
  if (auto* s = dynamic_cast<HDK_String*>(f)) return s->GetLanguage()->GetName().c_str();
  if (auto* t = dynamic_cast<HDK_Text*>(f)) return t->GetLanguage()->GetName().c_str();
  return "";
}

// The ASSERT macros leave only this helper, not the calling test, which goes on after a failed
// check.
void CheckFields(HDK_BaseObject* table, const std::vector<Expected>& expected) {
  ASSERT_NE(table, nullptr);
  // Must hold before the loop, which dereferences each GetField result without a null check.
  ASSERT_EQ(table->GetFieldCount(0), expected.size());
  // Declared fields are numbered from 1 and the vector from 0, hence expected[i - 1].
  for (uint32_t i = 1; i <= expected.size(); ++i) {
    const Expected& e = expected[i - 1];
    HDK_Field* f = table->GetField(i);
    EXPECT_STREQ(f->GetName(), e.name);
    EXPECT_EQ(f->GetType(), e.type) << e.name;
    EXPECT_EQ(f->GetFlags() & kCheckedFlags, e.flags) << e.name;
    if (e.size) {
      EXPECT_EQ(SizeOf(f), e.size) << e.name;
    }
    if (e.language) {
      EXPECT_EQ(LanguageOf(f), e.language) << e.name;
    }
    // A null method and an empty one count as the same; without the substitution EXPECT_STREQ
    // would tell null from "".
    EXPECT_STREQ(f->GetMethod() ? f->GetMethod() : "", e.method) << e.name;
  }
}

// Nothing about the fields is checked before Reopen, so the values compared come from the stored
// schema. Person is created first because All Types refers to it.
TEST(SqlCreate, EveryTypeAndAttributeSurvivesReopen) {
  SqlDataBase s;
  // 0xFFFFFFFF is the result of a statement that reports no number of records; a DELETE, by
  // contrast, returns how many it removed.
  EXPECT_EQ(s.Exec("create table Person (Name String(40, 'English') NOT NULL INDEXED, Age Short, "
                   "Boss ObjectPtr REFERENCES Person ON DELETE SET NULL)"),
            0xFFFFFFFFu);
  // The last METHOD holds a ')' inside quotes, so the definition reads correctly only if the
  // search for the closing parenthesis skips quoted text. The table name needs its brackets
  // because of the space.
  s.Exec(
      "CREATE TABLE [All Types] (b Boolean NULL, by byte, sh Short UNIQUE, us UShort COMPRESSED, "
      "me Medium, ume UMedium, lo Long INDEXED NOT NULL, ul ULong, ll LLong, ull ULLong, fl Float, "
      "do Double, dt Date, ti Time, dtt DateTime, st String, st2 String(12) WORDS, "
      "vc VarChar(300, 'German') INDEXED, fb FixedBinary(8), vb VarBinary(16), bl BLOB(2048), "
      "tx Text(4096, 'French') WORDS, pi Picture, "
      "owner ObjectPtr REFERENCES Person ON DELETE CASCADE, "
      "keeper ObjectPtr REFERENCES Person ON DELETE RESTRICT, "
      "twice Long METHOD(lo * 2), "
      "label String(30) METHOD(IF(lo > 1, 'a)b', st)))");
  s.Reopen();

  // Boss has neither INDEXED nor NOT NULL in its definition, yet it is expected with 0x0001 set
  // and 0x0010 clear, as every pointer field here is.
  CheckFields(s.Table("Person"), {
                                     {"Name", 10, 0x0001, 40, "English", ""},
                                     {"Age", 4, 0x0010, 0, nullptr, ""},
                                     {"Boss", 15, 0x0001, 0, nullptr, ""},
                                 });
  // Attributes add up in the flags: UNIQUE brings the index bit along, so sh is 0x0001 + 0x0002 +
  // 0x0010 = 0x0013, and COMPRESSED on a nullable field gives 0x0040 + 0x0010 = 0x0050. The
  // Boolean is expected as 0x0001 although it says NULL. A String without a length gets 20. The
  // lookup uses another case than the CREATE.
  CheckFields(s.Table("all types"),
              {
                  {"b", 2, 0x0001, 0, nullptr, ""},
                  {"by", 3, 0x0010, 0, nullptr, ""},
                  {"sh", 4, 0x0013, 0, nullptr, ""},
                  {"us", 5, 0x0050, 0, nullptr, ""},
                  {"me", 22, 0x0010, 0, nullptr, ""},
                  {"ume", 23, 0x0010, 0, nullptr, ""},
                  {"lo", 6, 0x0001, 0, nullptr, ""},
                  {"ul", 7, 0x0010, 0, nullptr, ""},
                  {"ll", 27, 0x0010, 0, nullptr, ""},
                  {"ull", 28, 0x0010, 0, nullptr, ""},
                  {"fl", 8, 0x0010, 0, nullptr, ""},
                  {"do", 9, 0x0010, 0, nullptr, ""},
                  {"dt", 12, 0x0010, 0, nullptr, ""},
                  {"ti", 13, 0x0010, 0, nullptr, ""},
                  {"dtt", 14, 0x0010, 0, nullptr, ""},
                  {"st", 10, 0x0010, 20, nullptr, ""},
                  {"st2", 10, 0x0030, 12, nullptr, ""},
                  {"vc", 26, 0x0011, 300, "German", ""},
                  {"fb", 24, 0x0010, 8, nullptr, ""},
                  {"vb", 25, 0x0010, 16, nullptr, ""},
                  {"bl", 21, 0x0000, 2048, nullptr, ""},
                  {"tx", 17, 0x0020, 4096, "French", ""},
                  {"pi", 19, 0x0000, 0, nullptr, ""},
                  {"owner", 15, 0x0001, 0, nullptr, ""},
                  {"keeper", 15, 0x0001, 0, nullptr, ""},
                  {"twice", 6, 0x0010, 0, nullptr, "lo * 2"},
                  {"label", 10, 0x0010, 30, nullptr, "IF(lo > 1, 'a)b', st)"},
              });
  // The pointers' targets and deletion controls.
  HDK_BaseObject* person = s.Table("Person");
  // Looks the field up anew on each call and yields null if it is not a pointer field. The table
  // itself must exist, since its result is dereferenced at once.
  auto pointer = [&](const char* table, const char* field) {
    return dynamic_cast<HDK_ObjectPtr*>(s.Table(table)->GetField(field));
  };
  ASSERT_NE(pointer("Person", "Boss"), nullptr);
  EXPECT_EQ(pointer("Person", "Boss")->GetTarget(), person);
  // The stored numbers are 0 for SET NULL, 1 for CASCADE and 2 for RESTRICT.
  EXPECT_EQ(pointer("Person", "Boss")->GetDeletionControl(), 0);
  EXPECT_EQ(pointer("All Types", "owner")->GetTarget(), person);
  EXPECT_EQ(pointer("All Types", "owner")->GetDeletionControl(), 1);
  EXPECT_EQ(pointer("All Types", "keeper")->GetDeletionControl(), 2);
}

TEST(SqlCreate, TablesWithoutFieldsAndEmptyStatements) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T");
  s.Exec("CREATE TABLE [Two Words] ;");
  ASSERT_NE(s.Table("T"), nullptr);
  // The count leaves out the RecID field, so a table created without a field list has 0.
  EXPECT_EQ(s.Table("T")->GetFieldCount(0), 0);
  EXPECT_NE(s.Table("Two Words"), nullptr);
  // A pointer may aim at the table being made, in any case.
  s.Exec("CREATE TABLE Node (Parent ObjectPtr REFERENCES node, Other ObjectPtr REFERENCES T)");
  // The reference is written "node" while the table is "Node"; it must resolve to the very table
  // that the statement is creating.
  EXPECT_EQ(dynamic_cast<HDK_ObjectPtr*>(s.Table("Node")->GetField("Parent"))->GetTarget(), s.Table("Node"));
  EXPECT_EQ(dynamic_cast<HDK_ObjectPtr*>(s.Table("Node")->GetField("Other"))->GetTarget(), s.Table("T"));
  // Words that are no statement, and SELECT, do nothing.
  const std::string before = s.Snapshot();
  // "created table X" and "create_table X" start with the letters of CREATE but run on, so they
  // must not be taken for the keyword.
  for (const char* sql : {"", "   ", "SELECT * FROM T", "created table X", "create_table X", "hello"}) {
    EXPECT_EQ(s.Exec(sql), 0xFFFFFFFFu) << sql;
  }
  EXPECT_EQ(s.Snapshot(), before);
  // The three are T, Two Words and Node; a table X would make it four.
  EXPECT_EQ(s.Db()->GetBaseObjectCount(), 3u);
}

// Changes the fields of a table that already holds a record, then checks both the schema and the
// record after reopening.
TEST(SqlAlter, AddAndDropFields) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long, B String(10))");
  s.Exec("INSERT INTO T VALUES (1, 'one')");
  // NOT NULL is accepted here even though the existing record has no value for C.
  s.Exec("ALTER TABLE T ADD C VarChar(50) NOT NULL INDEXED");
  s.Exec("alter table t add D ObjectPtr REFERENCES T ON DELETE CASCADE");
  // Dropping the first field moves the others up, so B is expected at position 1, C at 2 and D at
  // 3.
  s.Exec("ALTER TABLE T DROP A");
  s.Reopen();
  CheckFields(s.Table("T"), {
                                {"B", 10, 0x0010, 10, nullptr, ""},
                                {"C", 26, 0x0001, 50, nullptr, ""},
                                {"D", 15, 0x0001, 0, nullptr, ""},
                            });
  EXPECT_EQ(s.Rows("T", {"B"}), std::vector<std::string>({"one"}));
  EXPECT_EQ(dynamic_cast<HDK_ObjectPtr*>(s.Table("T")->GetField("D"))->GetDeletionControl(), 1);
}

// The long name has exactly 128 characters, the longest the statement accepts: one more gives
// error 602.
TEST(SqlDrop, DropsOnlyTheNamedTable) {
  SqlDataBase s;
  const std::string longName(128, 'x');
  s.Exec("CREATE TABLE " + longName + " (A Long)");
  s.Exec("CREATE TABLE Gone (A Long)");
  s.Exec("CREATE TABLE Ref (P ObjectPtr REFERENCES Gone)");
  s.Exec("INSERT INTO Gone VALUES (1)");
  // A name that no table has changes nothing.
  EXPECT_EQ(s.Code("DROP TABLE Nobody"), 0);
  // A name longer than the buffer never matches its cut prefix.
  EXPECT_EQ(s.Code("DROP TABLE " + longName + "x"), 602);
  EXPECT_NE(s.Table(longName.c_str()), nullptr);
  // Gone holds a record and is the target of Ref.P, and neither stops the drop.
  s.Exec("drop table gone");
  s.Reopen();
  EXPECT_EQ(s.Table("Gone"), nullptr);
  EXPECT_NE(s.Table(longName.c_str()), nullptr);
  ASSERT_NE(s.Table("Ref"), nullptr);
  // The pointer field outlives its target: P is still there after reopening, with a null target.
  EXPECT_EQ(dynamic_cast<HDK_ObjectPtr*>(s.Table("Ref")->GetField("P"))->GetTarget(), nullptr);
}

// Of 30 records the DELETE removes those with A from 0 to 9, leaving 20; the last DELETE takes one
// more, hence 19 at the end.
TEST(SqlMaintenance, ReindexCompactDefragmentKeepTheRecords) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long INDEXED, B String(10) INDEXED)");
  for (int i = 0; i < 30; ++i) s.Exec("INSERT INTO T VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "')");
  s.Exec("DELETE FROM T WHERE A < 10");
  const std::string before = s.Snapshot();
  // Words after COMPACT and DEFRAGMENT are tolerated, and a field may be written with brackets and
  // with blanks around the dot.
  for (const char* sql : {"REINDEX DATABASE", "REINDEX TABLE T", "REINDEX FIELD T.B", "reindex field [T] . A",
                          "COMPACT", "COMPACT anything", "DEFRAGMENT", "DEFRAGMENT now"}) {
    EXPECT_EQ(s.Code(sql), 0) << sql;
    EXPECT_EQ(s.Snapshot(), before) << sql;
  }
  // Finding exactly one record shows that B can still be searched after its index was rebuilt and
  // the files were reorganised.
  EXPECT_EQ(s.Exec("DELETE FROM T WHERE B = 'v15'"), 1u);
  s.Reopen();
  EXPECT_EQ(s.Rows("T").size(), 19u);
}

}  // namespace
