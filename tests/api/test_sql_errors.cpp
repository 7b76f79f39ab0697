// Every error of the statements, each from a statement of its own, leaves
// the database as it was: its schema, its records and no report file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/api/sql_fixture.h"

namespace {

using sqltest::SqlDataBase;

// The longest table name accepted: 128 letters make a table, 129 give 602. The DROP TABLE case
// adds one more L to this name; if the name were cut to 128 letters instead of refused, it would
// drop this existing table and the snapshot would show it.
const std::string kLongName(128, 'L');

// Makes what the error cases need to get past their earlier checks, so that each fails for its own
// reason. Needs an open, writable database. Person comes before Item, because a REFERENCES to an
// unknown table is itself error 602.
void MakeSchema(SqlDataBase& s) {
  s.Exec("CREATE TABLE Person (Name String(40) INDEXED, Age Short, Boss ObjectPtr REFERENCES Person, "
         "Photo Picture, Notes Text, Code FixedBinary(4))");
  // Owner is a link to Person, so the CONVERT RDBLINK cases have a proper target and fail only for
  // the part they get wrong.
  s.Exec("CREATE TABLE Item (Title String(20), Owner ObjectPtr REFERENCES Person ON DELETE CASCADE)");
  s.Exec("CREATE TABLE " + kLongName + " (A Long)");
  // The bracket stands in the table name and in one field name. The field h is plain, so that an
  // UPDATE of h fails with 602 for the table alone.
  s.Exec("CREATE TABLE \"Odd]Name\" (\"f]g\" Long, h Long)");
  s.Exec("INSERT INTO Person (Name, Age) VALUES ('Ann', 30)");
  s.Exec("INSERT INTO Person (Name, Age) VALUES ('Bob', 40)");
  // The title equals the Name of a Person record, so a conversion that ran in spite of its error
  // would have a match to link.
  s.Exec("INSERT INTO Item (Title) VALUES ('Ann')");
}

// One statement and the code it must give. The text is a std::string because some cases are put
// together from names of a computed length.
struct ErrorCase {
  std::string sql;
  int32_t code;
};

// In most groups a table name that is absent, too long or unknown gives 602, and a field name
// gives 603. The same slip can have another code in another statement: a name of 256 letters for a
// new field gives 604, while one of 505 letters in an UPDATE gives 603.
const std::vector<ErrorCase>& Cases() {
  // Several cases would do harm if the bad part were skipped. With WHER ignored, the DELETE on Age
  // > 1 would remove both Ann, 30, and Bob, 40, and the UPDATE would set both ages to 1.
  static const std::vector<ErrorCase> cases = {
      // CREATE TABLE
      {"CREATE Person2 (a Long)", 620},
      {"CREATE TABLE", 602},
      {"CREATE TABLE " + std::string(129, 'N') + " (a Long)", 602},
      {"CREATE TABLE X a Long", 607},
      {"CREATE TABLE X ()", 603},
      {"CREATE TABLE X (a Long b)", 618},
      {"CREATE TABLE X (a Long, A Short)", 346},
      {"CREATE TABLE X (RecID Long)", 346},
      {"CREATE TABLE X (a Integer)", 610},
      {"CREATE TABLE X (p Long REFERENCES Person)", 610},
      {"CREATE TABLE X (a String(40, 'English' NOT NULL)", 608},
      {"CREATE TABLE X (a Long METHOD (1 + (2)", 608},
      {"CREATE TABLE X (a Long METHOD 1)", 607},
      {"CREATE TABLE X (a Long NOT x)", 606},
      {"CREATE TABLE X (p ObjectPtr REFERENCES Person ON DELETE SET x)", 606},
      {"CREATE TABLE X (a String(x))", 627},
      {"CREATE TABLE X (a String(70000))", 627},
      {"CREATE TABLE X (a Long(4, 'English'))", 604},
      {"CREATE TABLE X (" + std::string(256, 'f') + " Long)", 604},
      {"CREATE TABLE X (a Long, p ObjectPtr REFERENCES Nowhere)", 602},
      {"CREATE TABLE sysItem (a Long)", 605},
      {"CREATE TABLE person (a Long)", 302},
      // A field that cannot be made takes the new table with it.
      {"CREATE TABLE X (a Long, b Long METHOD(b + 1))", 616},
      // ALTER TABLE
      {"ALTER Person ADD x Long", 620},
      {"ALTER TABLE Nobody ADD x Long", 602},
      {"ALTER TABLE Person RENAME x", 604},
      {"ALTER TABLE Person DROP Nobody", 603},
      {"ALTER TABLE Person DROP RecID", 603},
      {"ALTER TABLE Person ADD name Long", 346},
      {"ALTER TABLE Person ADD x Long NOT", 606},
      {"ALTER TABLE sysItem DROP Name", 605},
      // DROP TABLE
      {"DROP Person", 620},
      {"DROP TABLE", 602},
      {"DROP TABLE " + kLongName + "L", 602},
      {"DROP TABLE sysItemDescription", 605},
      // REINDEX and DIAGNOSE
      {"REINDEX", 604},
      {"REINDEX TABLE Nobody", 602},
      {"REINDEX FIELD Person Name", 626},
      {"REINDEX FIELD Person.Nobody", 603},
      {"REINDEX FIELD Nobody.Name", 602},
      {"REINDEX TABLE sysItem", 605},
      {"DIAGNOSE EVERYTHING", 604},
      {"DIAGNOSE TABLE Nobody", 602},
      {"DIAGNOSE FIELD Person Name", 626},
      {"DIAGNOSE FIELD Person.Nobody", 603},
      // INSERT
      {"INSERT Person VALUES ('x')", 607},
      {"INSERT INTO", 602},
      {"INSERT INTO Person (Name Age) VALUES ('x', 1)", 618},
      {"INSERT INTO Person (Name, ) VALUES ('x')", 603},
      {"INSERT INTO Person (Name) ('x')", 623},
      {"INSERT INTO Person VALUES 'x'", 607},
      {"INSERT INTO Person VALUES ('x' 1)", 618},
      {"INSERT INTO Person VALUES ('x', , 1)", 628},
      {"INSERT INTO Person VALUES (:1)", 628},
      {"INSERT INTO Nobody VALUES ('x')", 602},
      {"INSERT INTO Person (Nobody) VALUES ('x')", 603},
      {"INSERT INTO Person (RecID) VALUES (5)", 603},
      {"INSERT INTO Person (Name, Age) SELECT Name FROM Person", 629},
      {"INSERT INTO Person (Photo) VALUES ('x')", 610},
      {"INSERT INTO Person (Name, Photo) VALUES ('x', :1)", 628},
      {"INSERT INTO sysItem VALUES ('x')", 605},
      // UPDATE
      {"UPDATE", 607},
      {"UPDATE Person Age = 1", 607},
      {"UPDATE " + std::string(129, 'P') + " SET Age = 1", 602},
      {"UPDATE Person SET = 1", 603},
      {"UPDATE Person SET Age 1", 625},
      {"UPDATE Person SET Age =", 628},
      {"UPDATE Person SET Age = Age + 1", 604},
      {"UPDATE Person SET Age = 1 WHER Age = 30", 604},
      {"UPDATE Person SET Age = 1 WHERE", 604},
      {"UPDATE Person SET Nobody = 1", 603},
      {"UPDATE Person SET RecID = 1", 603},
      {"UPDATE Person SET Age = 1, " + std::string(505, 'F') + " = 2", 603},
      {"UPDATE Nobody SET a = 1", 602},
      {"UPDATE Person SET Photo = 'x'", 610},
      {"UPDATE sysItem SET Name = 'x'", 605},
      // DELETE
      {"DELETE Person", 601},
      {"DELETE FROM Nobody", 602},
      {"DELETE FROM Person WHER Age > 1", 604},
      {"DELETE FROM Person Age > 1", 604},
      {"DELETE FROM sysItem", 605},
      // Names that would end the brackets of a generated SELECT early.
      {"DELETE FROM \"Odd]Name\"", 602},
      {"UPDATE \"Odd]Name\" SET h = 1", 602},
      {"UPDATE \"Odd]Name\" SET \"f]g\" = 1", 603},
      // CONVERT RDBLINK
      {"CONVERT LINK Item.Title = Person.Name INTO Owner", 604},
      {"CONVERT RDBLINK Nobody.Title = Person.Name INTO Owner", 602},
      {"CONVERT RDBLINK Item Title = Person.Name INTO Owner", 626},
      {"CONVERT RDBLINK Item.Nobody = Person.Name INTO Owner", 603},
      {"CONVERT RDBLINK Item. = Person.Name INTO Owner", 603},
      {"CONVERT RDBLINK Item.Title Person.Name INTO Owner", 625},
      {"CONVERT RDBLINK Item.Title = Nobody.Name INTO Owner", 602},
      {"CONVERT RDBLINK Item.Title = Person Name INTO Owner", 626},
      {"CONVERT RDBLINK Item.Title = Person.Nobody INTO Owner", 603},
      {"CONVERT RDBLINK Item.Title = Person.Name Owner", 607},
      {"CONVERT RDBLINK Item.Title = Person.Name INTO Person.Owner", 602},
      {"CONVERT RDBLINK Item.Title = Person.Name INTO Item.", 603},
      {"CONVERT RDBLINK Item.Title = Person.Name INTO Nobody", 603},
      {"CONVERT RDBLINK Item.Title = Person.Name INTO Title", 610},
      {"CONVERT RDBLINK Person.Name = Item.Title INTO Boss", 610},
  };
  return cases;
}

// All cases run on one database against one snapshot taken at the start. A case that changes
// something therefore fails the later comparisons too, and the first failure printed names the
// statement at fault.
TEST(SqlErrors, EveryCodeLeavesTheDatabaseUnchanged) {
  SqlDataBase s;
  MakeSchema(s);
  const std::string report = s.Dir().File("Diagnose report.txt");
  const std::string before = s.Snapshot();
  // Shows that the snapshot holds records and not just the schema; without them the comparisons
  // below would miss a lost or changed record.
  ASSERT_NE(before.find("Bob"), std::string::npos);
  for (const ErrorCase& c : Cases()) {
    EXPECT_EQ(s.Code(c.sql), c.code) << c.sql;
    EXPECT_EQ(s.Snapshot(), before) << c.sql;
    // No DIAGNOSE in the list is valid, so a report found here was written by a statement that
    // failed.
    EXPECT_FALSE(std::filesystem::exists(report)) << c.sql;
  }
  // The same after the files are read again: nothing was stored either.
  s.Reopen();
  // The comparisons in the loop see the open database, which could differ from its files. This one
  // sees what was stored.
  EXPECT_EQ(s.Snapshot(), before);
}

TEST(SqlErrors, ClosedDatabase) {
  SqlDataBase s;
  MakeSchema(s);
  // Closes only the database; the object stays, so the statements below still have something to
  // run on.
  s.Db()->Close();
  // CREATE TABLE X lacks its field list, yet must give 327 like the others: the check for an open
  // database comes before the complaint about the missing part.
  for (const char* sql : {"INSERT INTO Person VALUES ('x')", "UPDATE Person SET Age = 1", "DELETE FROM Person",
                          "CREATE TABLE X", "ALTER TABLE Person DROP Age", "DROP TABLE Person",
                          "CONVERT RDBLINK Item.Title = Person.Name INTO Owner", "REINDEX DATABASE", "COMPACT",
                          "DEFRAGMENT", "DIAGNOSE DATABASE"}) {
    EXPECT_EQ(s.Code(sql), 327) << sql;
  }
  // Other words do nothing, open or closed.
  EXPECT_EQ(s.Code("SELECT * FROM Person"), 0);
  // Begins with the letters of INSERT but is another word. Matched by its beginning, it would
  // count as a statement and give 327 on the closed database.
  EXPECT_EQ(s.Code("inserted"), 0);
}

TEST(SqlErrors, ReadOnlyDatabase) {
  SqlDataBase s;
  MakeSchema(s);
  // Must come before the permissions change: on POSIX systems a file already open for writing
  // stays writable whatever its mode becomes, so only files opened afresh meet the new one.
  s.Db()->Close();
  for (const auto& entry : std::filesystem::directory_iterator(s.Dir().Path())) {
    // With replace the mode becomes exactly these two read bits, and the write bits go for
    // everyone. Only the files are changed, not the folder itself.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::replace);
  }
  s.Reopen();
  // Stops here if the database opened writable, since the statements below would then really
  // change it.
  ASSERT_TRUE(s.Db()->IsReadOnly());
  const std::string before = s.Snapshot();
  // Unlike the cases above, these are well formed and name tables and fields that exist, so the
  // read-only state is what is left to refuse them.
  for (const char* sql : {"INSERT INTO Person (Name) VALUES ('x')", "UPDATE Person SET Age = 1",
                          "DELETE FROM Person", "DELETE FROM Person WHERE Age > 1", "CREATE TABLE X (a Long)",
                          "ALTER TABLE Person DROP Age", "ALTER TABLE Person ADD x Long", "DROP TABLE Item",
                          "INSERT INTO Item (Title) SELECT Name FROM Person"}) {
    // The same code as for a change to a system table.
    EXPECT_EQ(s.Code(sql), 605) << sql;
    // The snapshot was taken after the reopen, so both sides of the comparison are read from the
    // read-only database.
    EXPECT_EQ(s.Snapshot(), before) << sql;
  }
}

}  // namespace
