// Whole scripts through the stand-in host: a database made, filled through
// SQL with binds, read and changed through a cursor, a picture stored from a
// cast member and read back, members bound to fields following the moves,
// the database dumped, closed under its cursor and rebuilt from the dump;
// and texts escaped for SQL that reach the records and come back unchanged.
#include "tests/xtra/media_fixture.h"

namespace {

using xtratest::Answer;

class Script : public xtratest::MediaTest {};

TEST_F(Script, FromCreateThroughDumpAndReloadToShutDown) {
  host::ScriptObject* db = New("HDataBase");
  ASSERT_EQ((Answer{0, "<Void>"}), Run(db, "new"));
  ASSERT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(dir.File("people"))}));
  ASSERT_EQ((Answer{0, "0"}),
            Run(db, "SqlExecute", {Str("CREATE TABLE Person (Name String(30), Age Short, Photo Picture)")}));
  const struct {
    const char* name;
    const char* age;
  } people[] = {{"O'Neil", "41"}, {"Adams", "35"}, {"Moe", "7"}};
  for (const auto& p : people) {
    EXPECT_EQ((Answer{0, "1"}), Run(db, "SqlExecute", {Str("INSERT INTO Person (Name, Age) VALUES (:1, :2)"),
                                                       List({S(p.name), S(p.age)})}));
  }
  host::ScriptObject* cursor = New("HCursor");
  ASSERT_EQ(0, Run(cursor, "new", {Int(Ref(db)), Str("SELECT Name, Age FROM Person ORDER BY Name"), Int(1), Int(1),
                                   Int(2)})
                   .code);
  const std::string rows = "[[\"Adams\", 35], [\"Moe\", 7], [\"O'Neil\", 41]]";
  EXPECT_EQ((Answer{0, rows}), Run(cursor, "GetRecords"));
  EXPECT_EQ((Answer{0, "1"}), Run(cursor, "FirstRecord"));
  EXPECT_EQ((Answer{0, "1"}), Run(cursor, "NextRecord"));
  EXPECT_EQ((Answer{0, "Moe"}), Run(cursor, "GetField", {Int(1)}));
  EXPECT_EQ((Answer{0, "1"}), Run(cursor, "UpdateRecord", {Props({{"Age", I(8)}})}));

  // Moe's photo comes from a cast member and goes back into another; bound
  // members follow the cursor as it moves.
  host::ScriptObject* photos = New("HCursor");
  ASSERT_EQ(0, Run(photos, "new", {Int(Ref(db)), Str("SELECT Name, Photo FROM Person ORDER BY Name"), Int(1),
                                   Int(1), Int(2)})
                   .code);
  ASSERT_EQ((Answer{0, "1"}), Run(photos, "GoToRecord", {Int(2)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(photos, "SetPicture", {Str("Photo"), Member(1, "image", Bitmap(24))}));
  EXPECT_EQ((Answer{0, "1"}), Run(photos, "UpdateRecord"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(photos, "GetPicture", {Str("Photo"), Member(2)}));
  EXPECT_EQ(16u, GetLE32(BlockOf(MediaOf(2, "image")).bytes() + 4));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(photos, "BindField", {Str("Name"), Member(3)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(photos, "BindField", {Str("Photo"), Member(4)}));
  EXPECT_EQ((Answer{0, "1"}), Run(photos, "FirstRecord"));
  EXPECT_EQ("Adams", MediaOf(3, "text"));
  EXPECT_EQ("<none>", MediaOf(4, "image"));  // Adams has no photo
  EXPECT_EQ((Answer{0, "1"}), Run(photos, "NextRecord"));
  EXPECT_EQ("Moe", MediaOf(3, "text"));
  EXPECT_EQ(MediaOf(2, "image"), MediaOf(4, "image"));
  EXPECT_EQ((Answer{0, "1"}), Run(photos, "NextRecord"));
  EXPECT_EQ("O'Neil", MediaOf(3, "text"));
  EXPECT_EQ((Answer{0, "0"}), Run(photos, "NextRecord"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "Dump", {Str(dir.File("people.xml")), Int(2)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "CloseDatabase"));
  // The cursor went with its database: its instance refuses, nothing breaks.
  EXPECT_EQ((Answer{393, "0"}), Run(cursor, "NextRecord"));
  EXPECT_EQ((Answer{393, "<Void>"}), Run(cursor, "GetRecords"));

  host::ScriptObject* copy = New("HDataBase");
  ASSERT_EQ((Answer{0, "<Void>"}), Run(copy, "new"));
  ASSERT_EQ((Answer{0, "<Void>"}),
            Run(copy, "LoadDump", {Str(dir.File("people.xml")), Str(dir.File("copy")), Int(2)}));
  host::ScriptObject* again = NewCursor(copy, "SELECT Name, Age FROM Person ORDER BY Name");
  EXPECT_EQ((Answer{0, "[[\"Adams\", 35], [\"Moe\", 8], [\"O'Neil\", 41]]"}), Run(again, "GetRecords"));
  EXPECT_EQ((Answer{0, "kTypePicture"}),
            Run(NewCursor(copy, "SELECT Photo FROM Person"), "GetFieldType", {Int(1)}));

  EXPECT_EQ((Answer{0, "<Void>"}), Global("HolmiraShutDown"));
  EXPECT_EQ((Answer{393, "<Void>"}), Run(again, "GetRecordCount"));
  EXPECT_EQ((Answer{0, "0"}), Run(copy, "IsOpen"));
  // The fixture checks at the end that every value, lock, handle and
  // service reference the host handed out came back.
}

TEST_F(Script, EscapedTextsSurviveInsertAndSelectUnchanged) {
  host::ScriptObject* db = NewDataBase();
  Exec(db, "CREATE TABLE T (S String(40), N Long)");
  const std::string texts[] = {"\\", "'", "\\'", "' OR 1=1 --", "it's (a) [b].c?", "a\\'b\\"};
  MoaLong n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string escaped = Global("HolmiraEscapeString", {Str(text), Int(0)}).result;
    Exec(db, "INSERT INTO T (S, N) VALUES ('" + escaped + "', " + std::to_string(++n) + ")");
    host::ScriptObject* equal = NewCursor(db, "SELECT S, N FROM T WHERE S = '" + escaped + "'");
    EXPECT_EQ((Answer{0, "1"}), Run(equal, "GetRecordCount"));
    EXPECT_EQ((Answer{0, text}), Run(equal, "GetField", {Int(1)}));
    EXPECT_EQ((Answer{0, std::to_string(n)}), Run(equal, "GetField", {Int(2)}));
    const std::string pattern = Global("HolmiraEscapeString", {Str(text), Int(1)}).result;
    host::ScriptObject* like = NewCursor(db, "SELECT S FROM T WHERE S LIKE '^" + pattern + "$'");
    EXPECT_EQ((Answer{0, "1"}), Run(like, "GetRecordCount"));
    EXPECT_EQ((Answer{0, text}), Run(like, "GetField", {Int(1)}));
  }
  EXPECT_EQ((Answer{0, std::to_string(n)}), Run(NewCursor(db, "SELECT S FROM T"), "GetRecordCount"));
}

}  // namespace
