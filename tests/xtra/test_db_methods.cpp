// The HDataBase script methods and the global functions, called by name
// through the stand-in host: engine start and stop, the last error and its
// text, the debug log, extensions, escaping, memory buffers, databases made,
// opened, protected, dumped and loaded, SQL statements with bind lists, and
// references that are refused.
#include <filesystem>
#include <fstream>

#include "tests/xtra/script_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::ScriptTest;

constexpr MoaError kWrongParameter = 310;

// Adds no shared database, because several tests need an instance that has none. The engine is
// already running when a test starts.
class DataBaseMethods : public ScriptTest {};

// ---------------------------------------------------------------- engine

TEST_F(DataBaseMethods, NewNeedsTheEngineAndAnInstanceWithoutADatabaseRefusesOrAnswersZero) {
  // The fixture has started the engine, so it is stopped here to see "new" fail with 306.
  ASSERT_EQ((Answer{0, "<Void>"}), Global("HolmiraShutDown"));
  host::ScriptObject* db = New("HDataBase");
  EXPECT_EQ((Answer{306, "<Void>"}), Run(db, "new"));
  // The failed "new" leaves an instance without a database object. Asking for its state, flushing
  // or closing it is harmless and gives code 0, while calls that need a database give 390.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
  } cases[] = {
      {"IsOpen", {}, {0, "0"}},
      {"GetSchemaVersion", {}, {0, "0"}},
      {"CloseDatabase", {}, {0, "<Void>"}},
      {"Flush", {}, {0, "<Void>"}},
      {"SetSchemaVersion", {Int(3)}, {0, "<Void>"}},
      {"CreateDatabase", {Str(dir.File("x"))}, {390, "0"}},
      {"OpenDatabase", {Str(dir.File("x"))}, {390, "0"}},
      {"GetRef", {}, {390, "<Void>"}},
      {"SqlExecute", {Str("CREATE TABLE T (A Long)")}, {390, "<Void>"}},
      {"Dump", {Str(dir.File("d.xml")), Int(2)}, {390, "<Void>"}},
      {"GetDateTimeFormat", {}, {390, "<Void>"}},
      {"SetPassword", {Str(""), Str("pw")}, {390, "<Void>"}},
      {"SetEncryption", {Str("key")}, {390, "<Void>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, Run(db, c.method, c.args)) << c.method;

  ASSERT_EQ((Answer{0, "<Void>"}), Global("HolmiraInit", {Int(1 << 20)}));
  // The same instance can be set up later, once the engine runs.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "new"));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(dir.File("x"))}));
  // A second start keeps the running engine and its open database.
  EXPECT_EQ((Answer{0, "<Void>"}), Global("HolmiraInit", {Int(8 << 20)}));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "IsOpen"));
}

TEST_F(DataBaseMethods, ShutDownLeavesInstancesWithoutTheirDatabaseAndTheirReferencesDead) {
  host::ScriptObject* db = NewDataBase();
  // Taken while the database is open, to be tried after the restart.
  const MoaLong ref = Ref(db);
  ASSERT_EQ((Answer{0, "<Void>"}), Global("HolmiraShutDown"));
  EXPECT_EQ((Answer{0, "0"}), Run(db, "IsOpen"));
  EXPECT_EQ((Answer{390, "<Void>"}), Run(db, "GetRef"));
  // The engine is started again so that the cursor is refused for its dead reference and not for a
  // stopped engine.
  ASSERT_EQ((Answer{0, "<Void>"}), Global("HolmiraInit", {Int(1 << 20)}));
  host::ScriptObject* cursor = New("HCursor");
  EXPECT_EQ(390, Run(cursor, "new", {Int(ref), Str("SELECT * FROM sysItem")}).code);
}

TEST_F(DataBaseMethods, TheLastErrorAndItsTextStayUntilTheNextCall) {
  host::ScriptObject* db = New("HDataBase");  // no database object
  EXPECT_EQ(390, Run(db, "GetRef").code);
  // Read twice, because reading the error must not clear it. Both functions also return the last
  // error as their own code, so 390 appears there as well as in the result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((Answer{390, "390"}), Global("HolmiraError"));
    EXPECT_EQ((Answer{390, "Wrong dbRef"}), Global("HolmiraErrorString"));
  }
  // A code the error table has no text for: the host's, for a value that
  // names no cast member.
  host::ScriptObject* media = NewDataBase("media");
  Exec(media, "CREATE TABLE M (Data BLOB)");
  EXPECT_EQ(kMoaErrBadArgument, Run(NewCursor(media, "SELECT Data FROM M"), "SetMedia", {Int(1), Int(5)}).code);
  EXPECT_EQ((Answer{kMoaErrBadArgument, ""}), Global("HolmiraErrorString"));
  // This succeeds even without a database object, and a successful method call sets the last error
  // back to 0.
  EXPECT_EQ((Answer{0, "0"}), Run(db, "IsOpen"));
  EXPECT_EQ((Answer{0, "0"}), Global("HolmiraError"));
  EXPECT_EQ((Answer{0, "No error"}), Global("HolmiraErrorString"));
}

// Reading the error is logged with the error it found, so the HolmiraError line repeats the 602 of
// the statement before it. The successful GetRef then clears it and logs "done".
TEST_F(DataBaseMethods, LogLinesAtLevelTwoNameEachCallAndItsOutcome) {
  host::ScriptObject* db = New("HDataBase");
  ASSERT_EQ(0, Global("HolmiraDebugLevel", {Int(2), Int(1)}).code);
  // Drops what has been written so far, so that the comparison starts at "new".
  h->messages.text.clear();
  Run(db, "new");
  Run(db, "CreateDatabase", {Str(dir.File("logged"))});
  Run(db, "SqlExecute", {Str("CREATE TABLE T (A Long)")});
  Run(db, "SqlExecute", {Str("INSERT INTO Nowhere (A) VALUES (1)")});
  Global("HolmiraError");
  Run(db, "GetRef");
  // With 0 as its second argument the output goes to the debugger text and no longer to the
  // messages. At level 1 the failed open below leaves a single line there.
  ASSERT_EQ(0, Global("HolmiraDebugLevel", {Int(1), Int(0)}).code);
  EXPECT_EQ((std::vector<std::string>{
                "* HOLX *: new HDatabase...done",
                "* HOLX *: CreateDatabase...done",
                "* HOLX *: DB_SqlExecute...done",
                "* HOLX *: DB_SqlExecute...error 602",
                "* HOLX *: HolmiraError...error 602",
                "* HOLX *: GetRef...done",
            }),
            host::Lines(h->messages.text));
  h->debugger.clear();
  Run(db, "OpenDatabase", {Str(dir.File("missing"))});
  EXPECT_EQ(1u, host::Lines(h->debugger).size());
  // rfind with position 0 can match only at the start, so this checks how the line begins.
  EXPECT_EQ(0u, h->debugger.rfind("error  ", 0)) << h->debugger;
  ASSERT_EQ(0, Global("HolmiraDebugLevel", {Int(0), Int(1)}).code);
}

TEST_F(DataBaseMethods, ExtensionsChangeWholeOrNotAtAll) {
  host::ScriptObject* db = New("HDataBase");
  Run(db, "new");
  const std::string tooLong(31, 'x');
  // Refused are path separators, double dots, 31 characters and a zero byte. The list of 30
  // characters further down is the longest one tried that passes.
  const std::vector<std::string> refused = {"a/b", "a\\b", "..", "x..y", tooLong, std::string("a\0b", 3)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    // The valid "one" stands first in each list. If it were taken over before the second was
    // checked, the database made below would not be called plain.hdb.
    EXPECT_EQ(kWrongParameter, Global("HolmiraSetExtensions", {List({S("one"), S(bad)})}).code);
  }
  EXPECT_EQ(kWrongParameter, Global("HolmiraSetExtensions", {Str("one")}).code);
  EXPECT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(dir.File("plain"))}));
  EXPECT_TRUE(std::filesystem::exists(dir.File("plain.hdb")));
  Run(db, "CloseDatabase");

  EXPECT_EQ(0, Global("HolmiraSetExtensions", {List({S("h1"), S(std::string(30, 'd'))})}).code);
  EXPECT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(dir.File("other"))}));
  EXPECT_TRUE(std::filesystem::exists(dir.File("other.h1")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("other." + std::string(30, 'd'))));
  Run(db, "CloseDatabase");
  // The setting belongs to the engine and not to an instance, so it is put back to a full list of
  // four before the test ends.
  EXPECT_EQ(0, Global("HolmiraSetExtensions", {List({S("hdb"), S("dat"), S("ind"), S("blb")})}).code);
}

// Quotes and backslashes are escaped in both modes, brackets, dots and question marks only with
// the regex flag. A backslash then needs escaping twice: the one in a\b becomes two without the
// flag and four with it, while a dot gets a single backslash. The C++ literals double each of
// these again.
TEST_F(DataBaseMethods, EscapeStringTable) {
  const struct {
    std::string text;
    MoaLong forRegex;
    std::string escaped;
  } cases[] = {
      {"it's (a)", 0, "it\\'s (a)"},
      {"it's (a)", 1, "it\\'s \\(a\\)"},
      {"a\\b", 0, "a\\\\b"},
      {"a\\b", 1, "a\\\\\\\\b"},
      {"\\'", 0, "\\\\\\'"},
      {"1.5? [x]", 1, "1\\.5\\? \\[x\\]"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Answer{0, c.escaped}), Global("HolmiraEscapeString", {Str(c.text), Int(c.forRegex)})) << c.text;
  }
  EXPECT_EQ(kWrongParameter, Global("HolmiraEscapeString", {Str(std::string("a\0'", 3)), Int(0)}).code);
}

// ---------------------------------------------------------------- memory buffers

TEST_F(DataBaseMethods, MemoryBuffersAreCheckedAgainstTheirBounds) {
  // A size of zero or less gives 311, and the result is 0 in place of a reference.
  EXPECT_EQ((Answer{311, "0"}), Global("MemBuffer_Allocate", {Int(0)}));
  EXPECT_EQ((Answer{311, "0"}), Global("MemBuffer_Allocate", {Int(-5)}));
  Global("HolmiraDebugLevel", {Int(0)});  // clears the last error
  MoaMmValue made = kMoaMmVoid;
  ASSERT_EQ(0, h->CallGlobal("MemBuffer_Allocate", {Int(8)}, &made));
  const MoaLong buffer = IntOf(Own(made));
  EXPECT_NE(0, buffer);
  // A swap touches four bytes, so in a buffer of eight the last valid offset is 4, which covers
  // bytes 4 to 7. Offset 5 would need a ninth byte.
  const struct {
    MoaLong ref, offset;
    MoaError code;
  } swaps[] = {
      {buffer, 4, 0}, {buffer, 0, 0}, {buffer, 5, kWrongParameter}, {buffer, -1, kWrongParameter},
      {buffer, 8, kWrongParameter}, {0, 0, kWrongParameter}, {buffer + 1000, 0, kWrongParameter},
  };
  for (const auto& s : swaps) {
    // The buffer functions return the last error and do not reset it, so without this call one
    // refused case would give its 310 to the next.
    Global("HolmiraDebugLevel", {Int(0)});
    EXPECT_EQ(s.code, Global("MemBuffer_SwapLong", {Int(s.ref), Int(s.offset)}).code) << s.ref << " " << s.offset;
  }
  Global("HolmiraDebugLevel", {Int(0)});
  EXPECT_EQ(0, Global("MemBuffer_Free", {Int(buffer)}).code);
  // A reference dies with its buffer: freeing it twice is refused.
  EXPECT_EQ(kWrongParameter, Global("MemBuffer_Free", {Int(buffer)}).code);
  EXPECT_EQ(kWrongParameter, Global("MemBuffer_SwapLong", {Int(buffer), Int(0)}).code);
}

// These functions return the error that was there before, even when they succeed. The allocation
// gives 390 and still hands out a usable buffer, so a script cannot judge it by the code alone.
TEST_F(DataBaseMethods, TheMemoryFunctionsLeaveTheLastError) {
  host::ScriptObject* db = New("HDataBase");
  EXPECT_EQ(390, Run(db, "GetRef").code);
  MoaMmValue made = kMoaMmVoid;
  EXPECT_EQ(390, h->CallGlobal("MemBuffer_Allocate", {Int(4)}, &made));
  const MoaLong buffer = IntOf(Own(made));
  EXPECT_EQ(390, Global("MemBuffer_SwapLong", {Int(buffer), Int(0)}).code);
  EXPECT_EQ(390, Global("MemBuffer_Free", {Int(buffer)}).code);
  EXPECT_EQ((Answer{390, "390"}), Global("HolmiraError"));
}

// ---------------------------------------------------------------- databases

TEST_F(DataBaseMethods, CreateOpenCloseAndTheFailuresOfOpen) {
  // Databases are named without an extension; the engine adds its own for each file.
  host::ScriptObject* db = NewDataBase("shop");
  EXPECT_EQ((Answer{0, "1"}), Run(db, "IsOpen"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "Flush"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "CloseDatabase"));
  EXPECT_EQ((Answer{0, "0"}), Run(db, "IsOpen"));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "OpenDatabase", {Str(dir.File("shop"))}));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "IsOpen"));
  Run(db, "CloseDatabase");

  // The operating system's "file not found", for which the error table
  // has no text.
  EXPECT_EQ((Answer{2, "0"}), Run(db, "OpenDatabase", {Str(dir.File("none"))}));
  EXPECT_EQ((Answer{2, ""}), Global("HolmiraErrorString"));
  EXPECT_EQ((Answer{0, "0"}), Run(db, "IsOpen"));
  // Paths longer than 1023 characters are refused, not cut.
  EXPECT_EQ((Answer{kWrongParameter, "0"}), Run(db, "OpenDatabase", {Str(std::string(1024, 'a'))}));
  // Five characters and 1019 more make 1024, one past the limit, in a path that starts like a real
  // one.
  EXPECT_EQ((Answer{kWrongParameter, "0"}), Run(db, "CreateDatabase", {Str("/tmp/" + std::string(1019, 'a'))}));
  // The path is good here; it is the password of 256 characters that is refused.
  EXPECT_EQ((Answer{kWrongParameter, "0"}), Run(db, "OpenDatabase", {Str(dir.File("shop")), Str(std::string(256, 'p'))}));
}

TEST_F(DataBaseMethods, OpenTakesPathsLongerThan255Characters) {
  // Adds 41 characters at a time until the folder has at least 300, well under the limit of 1023.
  // Each folder name stays at 40 because file systems commonly limit a single name to 255.
  std::string folder = dir.File("");
  while (folder.size() < 300) folder += std::string(40, 'f') + "/";
  std::filesystem::create_directories(folder);
  host::ScriptObject* db = New("HDataBase");
  Run(db, "new");
  ASSERT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(folder + "deep")}));
  Run(db, "CloseDatabase");
  EXPECT_EQ((Answer{0, "1"}), Run(db, "OpenDatabase", {Str(folder + "deep")}));
}

TEST_F(DataBaseMethods, PasswordsAreCheckedAtOpenAndWhenChanged) {
  host::ScriptObject* db = NewDataBase("locked");
  EXPECT_EQ((Answer{0, "1"}), Run(db, "SetPassword", {Str(""), Str("secret")}));
  // The old password has to match before a new one is taken. That "secret" still opens the
  // database further down shows that this refused change had no effect.
  EXPECT_EQ((Answer{325, "0"}), Run(db, "SetPassword", {Str("wrong"), Str("other")}));
  Run(db, "CloseDatabase");
  EXPECT_EQ((Answer{325, "0"}), Run(db, "OpenDatabase", {Str(dir.File("locked")), Str("wrong")}));
  // A refused password leaves the instance closed, and it can be tried again with the right one.
  EXPECT_EQ((Answer{0, "0"}), Run(db, "IsOpen"));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "OpenDatabase", {Str(dir.File("locked")), Str("secret")}));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "SetPassword", {Str("secret"), Str("")}));
  Run(db, "CloseDatabase");
  EXPECT_EQ((Answer{0, "1"}), Run(db, "OpenDatabase", {Str(dir.File("locked"))}));
}

TEST_F(DataBaseMethods, SchemaVersionAndDateTimeFormat) {
  host::ScriptObject* db = NewDataBase();
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "SetSchemaVersion", {Int(7)}));
  EXPECT_EQ((Answer{0, "7"}), Run(db, "GetSchemaVersion"));
  const Answer initial = Run(db, "GetDateTimeFormat");
  ASSERT_EQ(0, initial.code);
  // Only the first character of each separator is kept, so ".-" reads back as ".".
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "SetDateTimeFormat", {List({I(2), S(".-"), S("h"), I(30)})}));
  EXPECT_EQ((Answer{0, "[2, \".\", \"h\", 30]"}), Run(db, "GetDateTimeFormat"));
  // Absent elements keep their settings.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "SetDateTimeFormat", {List({I(1)})}));
  EXPECT_EQ((Answer{0, "[1, \".\", \"h\", 30]"}), Run(db, "GetDateTimeFormat"));
  // A refused element changes nothing.
  EXPECT_EQ(kWrongParameter, Run(db, "SetDateTimeFormat", {List({I(0), S("/"), S(":"), S("x")})}).code);
  // Right kind, but out of range for the first element.
  EXPECT_EQ(kWrongParameter, Run(db, "SetDateTimeFormat", {List({I(9)})}).code);
  EXPECT_EQ((Answer{0, "[1, \".\", \"h\", 30]"}), Run(db, "GetDateTimeFormat"));
}

TEST_F(DataBaseMethods, SqlExecuteCountsRowsAndBindsTheStringsOfItsList) {
  host::ScriptObject* db = NewDataBase();
  // Statements that change no rows count 0; an INSERT counts 1 and the UPDATE below counts both
  // rows.
  EXPECT_EQ((Answer{0, "0"}), Run(db, "SqlExecute", {Str("CREATE TABLE P (Name String(20), Note String(20))")}));
  // Integers are skipped: :1 and :2 are the two strings.
  EXPECT_EQ((Answer{0, "1"}), Run(db, "SqlExecute", {Str("INSERT INTO P (Name, Note) VALUES (:1, :2)"),
                                                     List({S("O'Neil"), I(5), S("a\\b")})}));
  EXPECT_EQ((Answer{0, "1"}), Run(db, "SqlExecute", {Str("INSERT INTO P (Name, Note) VALUES ('Ann', 'x')")}));
  EXPECT_EQ((Answer{0, "2"}), Run(db, "SqlExecute", {Str("UPDATE P SET Note = 'y'")}));
  host::ScriptObject* cursor = NewCursor(db, "SELECT Name, Note FROM P ORDER BY Name");
  EXPECT_EQ((Answer{0, "[[\"Ann\", \"y\"], [\"O'Neil\", \"y\"]]"}), Run(cursor, "GetRecords"));

  // A failed statement still gives a count of 0 beside its code: 602 for an unknown table, 603 for
  // an unknown field, 302 for a table that exists already.
  const struct {
    const char* sql;
    MoaError code;
  } failures[] = {
      {"INSERT INTO Nowhere (A) VALUES (1)", 602},
      {"INSERT INTO P (Nothing) VALUES (1)", 603},
      {"CREATE TABLE P (Name String(20))", 302},
  };
  for (const auto& f : failures) EXPECT_EQ((Answer{f.code, "0"}), Run(db, "SqlExecute", {Str(f.sql)})) << f.sql;
  // A zero byte would hide the rest of the statement.
  EXPECT_EQ((Answer{kWrongParameter, "0"}),
            Run(db, "SqlExecute", {Str(std::string("DELETE FROM P\0 WHERE Name = 'Ann'", 34))}));
  // The second argument has to be a list, even for a single value.
  EXPECT_EQ(kWrongParameter, Run(db, "SqlExecute", {Str("DELETE FROM P"), Int(3)}).code);
  // A picture binds, but only into a Picture field.
  EXPECT_EQ(610, Run(db, "SqlExecute", {Str("INSERT INTO P (Name) VALUES (:1)"),
                                        List({h->values.Picture("BM")})}).code);
  EXPECT_EQ((Answer{0, "2"}), Run(cursor, "GetRecordCount"));
}

// The last argument of Dump picks the format: 2 for the XML file, 1 for the SQL one, and 3 is
// refused. Loading takes 2 and refuses 1, so the SQL dump is only checked for not being empty.
TEST_F(DataBaseMethods, DumpAndLoadDumpRebuildTheRows) {
  host::ScriptObject* db = NewDataBase();
  Exec(db, "CREATE TABLE T (Name String(20), N Long)");
  Exec(db, "INSERT INTO T (Name, N) VALUES ('a', 1)");
  Exec(db, "INSERT INTO T (Name, N) VALUES ('b', 2)");
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "Dump", {Str(dir.File("t.xml")), Int(2)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "Dump", {Str(dir.File("t.sql")), Int(1)}));
  EXPECT_EQ(kWrongParameter, Run(db, "Dump", {Str(dir.File("t.bad")), Int(3)}).code);
  EXPECT_TRUE(std::filesystem::file_size(dir.File("t.sql")) > 0);

  host::ScriptObject* copy = New("HDataBase");
  Run(copy, "new");
  EXPECT_EQ(kWrongParameter, Run(copy, "LoadDump", {Str(dir.File("t.sql")), Str(dir.File("copy")), Int(1)}).code);
  // LoadDump makes the new database at the second path and leaves it open in this instance, so no
  // CreateDatabase or OpenDatabase is needed before the cursor.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(copy, "LoadDump", {Str(dir.File("t.xml")), Str(dir.File("copy")), Int(2)}));
  host::ScriptObject* cursor = NewCursor(copy, "SELECT Name, N FROM T ORDER BY N");
  EXPECT_EQ((Answer{0, "[[\"a\", 1], [\"b\", 2]]"}), Run(cursor, "GetRecords"));
}

TEST_F(DataBaseMethods, TheStructureKeyIsNeededToOpen) {
  host::ScriptObject* db = NewDataBase("shape");
  Exec(db, "CREATE TABLE T (Name String(20))");
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "ChangeStructureEncryption", {Str(""), Str("shape key")}));
  Run(db, "CloseDatabase");
  // A second instance, so that nothing the first one holds can help it to open the files.
  host::ScriptObject* other = New("HDataBase");
  Run(other, "new");
  const Answer without = Run(other, "OpenDatabase", {Str(dir.File("shape"))});
  // Only that the open fails is checked, not the code it fails with.
  EXPECT_NE(0, without.code);
  EXPECT_EQ("0", without.result);
  // The key has to be set before OpenDatabase, which needs it to read the structure.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(other, "SetStructureEncryption", {Str("shape key")}));
  EXPECT_EQ((Answer{0, "1"}), Run(other, "OpenDatabase", {Str(dir.File("shape"))}));
  // The table is empty; a cursor that opens and counts 0 shows that its definition could be read.
  EXPECT_EQ((Answer{0, "0"}), Run(NewCursor(other, "SELECT Name FROM T"), "GetRecordCount"));
}

TEST_F(DataBaseMethods, KeysOfTheDataBaseTablesAndFields) {
  host::ScriptObject* db = NewDataBase("crypt");
  Exec(db, "CREATE TABLE T (Name String(20))");
  Exec(db, "INSERT INTO T (Name) VALUES ('hidden')");
  // The row is stored before the key is changed, so its existing data has to be enciphered here
  // for the read with "key" below to succeed.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "ChangeEncryption", {Str(""), Str("key")}));
  Run(db, "CloseDatabase");

  host::ScriptObject* other = New("HDataBase");
  Run(other, "new");
  EXPECT_EQ((Answer{0, "<Void>"}), Run(other, "SetEncryption", {Str("key")}));
  EXPECT_EQ((Answer{0, "1"}), Run(other, "OpenDatabase", {Str(dir.File("crypt"))}));
  host::ScriptObject* cursor = NewCursor(other, "SELECT Name FROM T");
  EXPECT_EQ((Answer{0, "[\"hidden\"]"}), Run(cursor, "GetRecord"));
  // A key of 256 characters is refused rather than cut.
  EXPECT_EQ(kWrongParameter, Run(other, "SetEncryption", {Str(std::string(256, 'k'))}).code);

  // A field's own key (its column was under the database's): the column is
  // enciphered again and still reads back.
  // A cursor's column is not the table's field: its key is not changed
  // through it.
  const MoaLong column = IntOf(Value(cursor, "GetFieldRef", {Str("Name")}));
  EXPECT_EQ(392, Run(other, "Field_ChangeEncryption", {Int(column), Str("key"), Str("fieldkey")}).code);
  // The way to the table's own field leads through the table's reference, unlike the cursor column
  // above.
  const MoaLong table = IntOf(Value(other, "GetBaseObjectRef", {Str("T")}));
  const MoaLong field = IntOf(Value(other, "GetFieldRef", {Int(table), Str("Name")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(other, "Field_ChangeEncryption", {Int(field), Str("key"), Str("fieldkey")}));
  // The open database goes on reading the column after the change, without being given the new key
  // again.
  EXPECT_EQ((Answer{0, "[\"hidden\"]"}), Run(NewCursor(other, "SELECT Name FROM T"), "GetRecord"));

  // References of other kinds are refused.
  const MoaLong database = Ref(other);
  // Most of these numbers are live references of the wrong kind, the others 0 and one not given
  // out. The code names what was expected: 391 for a table, 392 for a field.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    MoaError code;
  } refused[] = {
      {"BaseObject_SetEncryption", {Int(0), Str("k")}, 391},
      {"BaseObject_SetEncryption", {Int(field), Str("k")}, 391},
      {"BaseObject_ChangeEncryption", {Int(database), Str(""), Str("k")}, 391},
      {"Field_SetEncryption", {Int(0), Str("k")}, 392},
      {"Field_SetEncryption", {Int(database), Str("k")}, 392},
      {"Field_ChangeEncryption", {Int(field + 1000), Str(""), Str("k")}, 392},
  };
  for (const auto& r : refused) EXPECT_EQ(r.code, Run(other, r.method, r.args).code) << r.method;
}

}  // namespace
