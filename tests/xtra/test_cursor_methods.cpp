// The HCursor script methods, called by name through the stand-in host on a
// table of five people: moves, rows as lists, property lists and text,
// fields by index and name, record changes, BLOB data through memory
// buffers, delimited text, read-only and forward-only cursors, and
// references that are refused.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/xtra/script_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::ScriptTest;

constexpr MoaError kWrongParameter = 310;
constexpr MoaError kFieldNotFound = 324;
constexpr MoaError kRecordNotFound = 362;
constexpr MoaError kReadOnly = 605;

class CursorMethods : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    db = NewDataBase();
    // Note and Data are left out of the inserts below; tests that need them fill them first.
    Exec(db, "CREATE TABLE P (Name String(20), Age Short, Note Text, Data BLOB)");
    const char* names[] = {"Ann", "Bob", "Cid", "Dan", "Eve"};
    // Ages rise with the names, so in name order row n has age 19 + n: Ann is row 1 with 20, Eve
    // row 5 with 24.
    for (int i = 0; i < 5; ++i) {
      Exec(db, "INSERT INTO P (Name, Age) VALUES ('" + std::string(names[i]) + "', " + std::to_string(20 + i) + ")");
    }
  }
  // The ORDER BY fixes the row numbers that the tests rely on. Each call opens a new cursor, so it
  // also shows what the table holds now, whatever an older cursor has selected.
  host::ScriptObject* People(MoaLong lockType = 1, MoaLong direction = 2) {
    return NewCursor(db, "SELECT Name, Age FROM P ORDER BY Name", lockType, direction);
  }
  // Drops the code and keeps the text, so the count is compared as a string.
  std::string Count(host::ScriptObject* cursor) { return Run(cursor, "GetRecordCount").result; }

  host::ScriptObject* db = nullptr;
};

// The steps run in order on one cursor, and each starts where the last one ended. PrevRecord and
// NextRecord at an end answer 0 and stay, while GoToRecord to 9 or 0 answers 0 and leaves position
// 0, from which FirstRecord recovers. None of these is an error: the code stays 0.
TEST_F(CursorMethods, MovesAnswerOneOrZeroAndKeepThePositionAtTheEnds) {
  host::ScriptObject* c = People();
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    std::string result, position;
  } steps[] = {
      {"GetPosition", {}, "1", "1"},       {"PrevRecord", {}, "0", "1"},    {"NextRecord", {}, "1", "2"},
      {"LastRecord", {}, "1", "5"},        {"NextRecord", {}, "0", "5"},    {"PrevRecord", {}, "1", "4"},
      // A move that fails leaves no current row.
      {"GoToRecord", {Int(2)}, "1", "2"},  {"GoToRecord", {Int(9)}, "0", "0"}, {"GoToRecord", {Int(0)}, "0", "0"},
      {"FirstRecord", {}, "1", "1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method);
    EXPECT_EQ((Answer{0, s.result}), Run(c, s.method, s.args));
    EXPECT_EQ((Answer{0, s.position}), Run(c, "GetPosition"));
  }
  // A position has to be a number; text is an error and not just a failed move.
  EXPECT_EQ(kWrongParameter, Run(c, "GoToRecord", {Str("two")}).code);
}

TEST_F(CursorMethods, LogLinesAtLevelTwo) {
  ASSERT_EQ(0, Global("HolmiraDebugLevel", {Int(2), Int(1)}).code);
  // Cleared after the level is set, so the expected list starts with the first call below.
  h->messages.text.clear();
  host::ScriptObject* c = New("HCursor");
  // Ref(db) is worked out before "new" is called, which is why a GetRef line comes ahead of each
  // "new HCursor" line. The first "new" fails on the unknown table, and the same instance can then
  // be set up by the second.
  Run(c, "new", {Int(Ref(db)), Str("SELECT Name FROM Nowhere")});
  Run(c, "new", {Int(Ref(db)), Str("SELECT Name FROM P")});
  Run(c, "GetRecordCount");
  Run(c, "GetField", {Str("none")});
  // Logging is switched off before the comparison, and this call adds no line of its own.
  Global("HolmiraDebugLevel", {Int(0)});
  EXPECT_EQ((std::vector<std::string>{
                "* HOLX *: GetRef...done",
                "* HOLX *: new HCursor...error 602",
                "* HOLX *: GetRef...done",
                "* HOLX *: new HCursor...done",
                "* HOLX *: Cursor_GetRecordCount...done",
                "* HOLX *: Cursor_GetField...error 324",
            }),
            host::Lines(h->messages.text));
}

TEST_F(CursorMethods, AboutTheCursor) {
  host::ScriptObject* c = People();
  EXPECT_EQ((Answer{0, std::to_string(Ref(db))}), Run(c, "GetDataBaseRef"));
  EXPECT_EQ((Answer{0, "SELECT Name, Age FROM P ORDER BY Name"}), Run(c, "GetSQLstring"));
  EXPECT_EQ((Answer{0, "0"}), Run(c, "GetIsReadOnly"));
  // Lock type 2 makes the cursor read-only; the fixture's default of 1 allows changes.
  EXPECT_EQ((Answer{0, "1"}), Run(NewCursor(db, "SELECT Name FROM P", 2), "GetIsReadOnly"));
  EXPECT_EQ((Answer{0, "2"}), Run(c, "GetFieldCount"));
  EXPECT_EQ((Answer{0, "5"}), Run(c, "GetRecordCount"));
}

// The cases run in order on one cursor, so each position carries over to the next. GetRecord with
// no argument reads the current row, and therefore fails with 362 after GetRecord(9) has left
// position 0. GetRecords is milder: past the end it gives an empty list and code 0, though the
// position still becomes 0. With a count of 0 it does not move at all, and the position stays 3.
TEST_F(CursorMethods, RowsAsLists) {
  host::ScriptObject* c = People();
  // GetRecords takes a first row and a count, and without the count it runs to the end: (4) gives
  // rows 4 and 5, (2, 2) gives rows 2 and 3 and stops on 3. Field names match whatever their case,
  // a float such as 1.0 works as an index, and an unknown column gives 324 with an empty list.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
    std::string position;  // after the call
  } cases[] = {
      {"GetRecord", {}, {0, "[\"Ann\", 20]"}, "1"},
      {"GetRecord", {Int(3)}, {0, "[\"Cid\", 22]"}, "3"},
      {"GetRecord", {Int(9)}, {kRecordNotFound, "<Void>"}, "0"},
      {"GetRecord", {}, {kRecordNotFound, "<Void>"}, "0"},
      {"GetRecordAsPropList", {Int(2)}, {0, "[#Name: \"Bob\", #Age: 21]"}, "2"},
      {"GetRecords", {Int(4)}, {0, "[[\"Dan\", 23], [\"Eve\", 24]]"}, "5"},
      {"GetRecords", {Int(2), Int(2)}, {0, "[[\"Bob\", 21], [\"Cid\", 22]]"}, "3"},
      {"GetRecords", {Int(1), Int(0)}, {0, "[]"}, "3"},
      {"GetRecords", {Int(9)}, {0, "[]"}, "0"},
      {"GetRecordsAsPropList", {Int(5)}, {0, "[[#Name: \"Eve\", #Age: 24]]"}, "5"},
      {"GetColumn", {Str("age")}, {0, "[20, 21, 22, 23, 24]"}, "5"},
      {"GetColumn", {Float(1.0)}, {0, "[\"Ann\", \"Bob\", \"Cid\", \"Dan\", \"Eve\"]"}, "5"},
      {"GetColumn", {Str("Nothing")}, {kFieldNotFound, "[]"}, "5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    EXPECT_EQ(k.answer, Run(c, k.method, k.args));
    EXPECT_EQ((Answer{0, k.position}), Run(c, "GetPosition"));
  }
  // On an empty selection, asking for a row is an error, but asking for a column gives an empty
  // list.
  EXPECT_EQ((Answer{kRecordNotFound, "<Void>"}), Run(NewCursor(db, "SELECT Name FROM P WHERE Age > 99"), "GetRecord"));
  EXPECT_EQ((Answer{0, "[]"}), Run(NewCursor(db, "SELECT Name FROM P WHERE Age > 99"), "GetColumn", {Int(1)}));
}

// GetRecordsAsString moves differently from GetRecords. Rows 2 and 3 of five end with a row
// delimiter and leave the cursor on row 4, the next one to read, so a script can go on in
// portions. When the last row is reached there is no closing delimiter and the position is 5. A
// count of -1 takes the rows up to the end, and a start past the end gives Void with code 0.
TEST_F(CursorMethods, RowsAsText) {
  host::ScriptObject* c = People();
  // Only the first character of a delimiter counts, so ";x" separates with a semicolon. In the
  // last case the literal is split after the zero byte because "\024" would be read as one octal
  // character; its length of 6 is three letters, the zero byte and two digits.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
    std::string position;
  } cases[] = {
      {"GetRecordAsString", {}, {0, "Ann\t20"}, "1"},
      {"GetRecordAsString", {Int(2), Str(";x")}, {0, "Bob;21"}, "2"},
      {"GetRecordAsString", {Int(7)}, {kRecordNotFound, "<Void>"}, "0"},
      {"GetRecordsAsString", {Int(2), Int(2)}, {0, "Bob\t21\rCid\t22\r"}, "4"},
      {"GetRecordsAsString", {Int(4), Int(5)}, {0, "Dan\t23\rEve\t24"}, "5"},
      {"GetRecordsAsString", {Int(1), Int(-1), Str(","), Str("\n")}, {0, "Ann,20\nBob,21\nCid,22\nDan,23\nEve,24"}, "5"},
      {"GetRecordsAsString", {Int(6)}, {0, "<Void>"}, "5"},
      {"GetRecordsAsString", {Int(5), Int(1), Str(""), Str("|")}, {0, std::string("Eve\0" "24", 6)}, "5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    EXPECT_EQ(k.answer, Run(c, k.method, k.args));
    EXPECT_EQ((Answer{0, k.position}), Run(c, "GetPosition"));
  }
}

TEST_F(CursorMethods, RowTextsGrowWithTheirContent) {
  // No WHERE, so the long text goes into each of the five rows.
  Exec(db, "UPDATE P SET Note = '" + std::string(2048, 'n') + "'");
  host::ScriptObject* c = NewCursor(db, "SELECT Name, Note FROM P ORDER BY Name");
  EXPECT_EQ((Answer{0, "Ann\t" + std::string(2048, 'n')}), Run(c, "GetRecordAsString"));
  const Answer all = Run(c, "GetRecordsAsString");
  EXPECT_EQ(0, all.code);
  // Each row is a three-letter name, a tab and 2048 characters, and only the four gaps between the
  // five rows have a delimiter: 5 * 2052 + 4 = 10264.
  EXPECT_EQ(5 * (4 + 2048) + 4, all.result.size());
}

TEST_F(CursorMethods, FieldsByIndexOrName) {
  // A name made of digits is the hard case for telling an index from a name, and Name is indexed
  // so that the field flags differ between the two columns.
  Exec(db, "CREATE TABLE Y ([2001] Long, Name String(10) INDEXED)");
  Exec(db, "INSERT INTO Y ([2001], Name) VALUES (7, 'x')");
  host::ScriptObject* c = NewCursor(db, "SELECT [2001], Name FROM Y");
  // How an unknown field is reported depends on the method: GetField and SetField fail with 324,
  // while GetFieldName, GetFieldType, GetFieldFlag, IsNull, SetNull and GetFieldRef return code 0
  // and Void. Indexes count from 1, so 0 is as unknown as 3. Flag 1 is set for the indexed Name
  // and not for the field called 2001.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
  } cases[] = {
      // A string is always a name, so the field named 2001 is reachable.
      {"GetField", {Str("2001")}, {0, "7"}},
      {"GetField", {Int(2)}, {0, "x"}},
      {"GetField", {Float(2.0)}, {0, "x"}},
      {"GetField", {Int(3)}, {kFieldNotFound, "<Void>"}},
      {"GetField", {Int(0)}, {kFieldNotFound, "<Void>"}},
      {"GetField", {Str("none")}, {kFieldNotFound, "<Void>"}},
      {"SetField", {Str("none"), Int(1)}, {kFieldNotFound, "<Void>"}},
      {"GetFieldName", {Int(1)}, {0, "2001"}},
      {"GetFieldName", {Int(0)}, {0, "<Void>"}},
      {"GetFieldName", {Int(3)}, {0, "<Void>"}},
      {"GetFieldName", {Str("1")}, {0, "<Void>"}},
      {"GetFieldType", {Str("NAME")}, {0, "kTypeString"}},
      {"GetFieldType", {Int(1)}, {0, "kTypeLong"}},
      {"GetFieldType", {Str("none")}, {0, "<Void>"}},
      {"GetFieldFlag", {Str("Name"), Int(1)}, {0, "1"}},
      {"GetFieldFlag", {Str("Name"), Int(3)}, {0, "0"}},
      {"GetFieldFlag", {Int(1), Int(1)}, {0, "0"}},
      {"GetFieldFlag", {Int(5), Int(1)}, {0, "<Void>"}},
      {"IsNull", {Int(1)}, {0, "0"}},
      {"IsNull", {Int(7)}, {0, "<Void>"}},
      {"SetNull", {Str("none")}, {0, "<Void>"}},
      {"GetFieldRef", {Str("none")}, {0, "<Void>"}},
  };
  for (const auto& k : cases) EXPECT_EQ(k.answer, Run(c, k.method, k.args)) << k.method;
  // SetNull gives code 0 and Void for an unknown field too, so only the IsNull call after it shows
  // that the field was changed.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetNull", {Int(1)}));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "IsNull", {Str("2001")}));
  // A field has one reference, the same each time it is asked for.
  const MoaLong ref = IntOf(Value(c, "GetFieldRef", {Int(2)}));
  EXPECT_EQ((Answer{0, std::to_string(ref)}), Run(c, "GetFieldRef", {Str("name")}));
}

TEST_F(CursorMethods, AddUpdateAndDeleteWithListsAndPropertyLists) {
  host::ScriptObject* c = People();
  // A list fills the fields in the cursor's order. A property list goes by name, in any order and
  // whatever the case, as the next call shows.
  EXPECT_EQ((Answer{0, "1"}), Run(c, "AddRecord", {List({S("Fay"), I(30)})}));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "AddRecord", {Props({{"aGE", I(31)}, {"NAME", S("Gus")}})}));
  // Refused for an item too many, an unknown name, a very long name, a number for a String field,
  // and an argument that is no list. Each gives "0" beside its code.
  const struct {
    std::vector<MoaMmValue> args;
    Answer answer;
  } refused[] = {
      {{List({S("Hal"), I(1), I(2)})}, {kFieldNotFound, "0"}},
      {{Props({{"Name", S("Hal")}, {"Height", I(2)}})}, {kFieldNotFound, "0"}},
      {{Props({{std::string(2000, 'N'), S("Hal")}})}, {kFieldNotFound, "0"}},
      {{List({I(5)})}, {kWrongParameter, "0"}},
      {{Int(4)}, {kWrongParameter, "0"}},
  };
  for (const auto& r : refused) EXPECT_EQ(r.answer, Run(c, "AddRecord", r.args));
  host::ScriptObject* check = NewCursor(db, "SELECT Name, Age FROM P WHERE Age > 29 ORDER BY Name");
  EXPECT_EQ((Answer{0, "[[\"Fay\", 30], [\"Gus\", 31]]"}), Run(check, "GetRecords"));
  // Five rows and two added. The Age > 29 query would miss a "Hal" stored with a low age or none,
  // so it is this count that shows the refused calls added nothing.
  EXPECT_EQ("7", Count(People()));

  // Updates change the current row; SetField and SetBlank work on the buffer.
  ASSERT_EQ((Answer{0, "1"}), Run(c, "GoToRecord", {Int(2)}));
  // Fields that the property list does not name keep their values, so Bob keeps his name.
  EXPECT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord", {Props({{"Age", I(99)}})}));
  EXPECT_EQ((Answer{0, "[\"Bob\", 99]"}), Run(c, "GetRecord", {Int(2)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetField", {Str("Age"), Int(98)}));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
  EXPECT_EQ((Answer{0, "[\"Bob\", 98]"}), Run(c, "GetRecord"));
  // SetBlank clears the buffer of Bob's values first, and AddRecord without an argument then
  // stores the buffer as a new row.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetBlank"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetField", {Str("Name"), Str("Ida")}));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "AddRecord"));
  EXPECT_EQ("8", Count(People()));
  // Reaches the whole selection, including the three rows added through this cursor: eight ones in
  // the next check.
  EXPECT_EQ((Answer{0, "1"}), Run(c, "UpdateAllRecords", {List({S("Joe"), I(1)})}));
  EXPECT_EQ((Answer{0, "[1, 1, 1, 1, 1, 1, 1, 1]"}), Run(People(), "GetColumn", {Str("Age")}));
  EXPECT_EQ((Answer{0, "[\"Joe\", 1]"}), Run(People(), "GetRecord"));

  ASSERT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "DeleteRecord"));
  EXPECT_EQ("7", Count(People()));
  // DropRecord takes the current row out of the cursor's selection only, so the table still has
  // seven rows.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "DropRecord"));
  EXPECT_EQ("7", Count(People()));
  // The dropped row is no longer the cursor's: it stays.
  EXPECT_EQ((Answer{0, "1"}), Run(c, "DeleteAllRecords"));
  // After one deletion and one drop the cursor had six of the seven rows left to delete.
  EXPECT_EQ("1", Count(People()));
}

// With only a reference and a statement, "new" makes the most restricted cursor: changes give 605
// and moves back answer 0 with code 0. Reading forward still works, so after one NextRecord the
// rows from 4 on can be fetched.
TEST_F(CursorMethods, ADefaultCursorIsReadOnlyAndForwardOnly) {
  host::ScriptObject* c = New("HCursor");
  ASSERT_EQ(0, Run(c, "new", {Int(Ref(db)), Str("SELECT Name, Age FROM P ORDER BY Name")}).code);
  EXPECT_EQ((Answer{0, "1"}), Run(c, "GetIsReadOnly"));
  EXPECT_EQ((Answer{kReadOnly, "0"}), Run(c, "AddRecord", {List({S("Fay"), I(1)})}));
  EXPECT_EQ((Answer{kReadOnly, "0"}), Run(c, "DeleteRecord"));
  EXPECT_EQ((Answer{0, "1"}), Run(c, "NextRecord"));
  // The column starts at the first row, which the cursor cannot go back
  // to: 362, not an empty list that looks like no data.
  EXPECT_EQ((Answer{kRecordNotFound, "[]"}), Run(c, "GetColumn", {Int(1)}));
  EXPECT_EQ((Answer{0, "0"}), Run(c, "PrevRecord"));
  EXPECT_EQ((Answer{0, "0"}), Run(c, "FirstRecord"));
  EXPECT_EQ((Answer{0, "[[\"Dan\", 23], [\"Eve\", 24]]"}), Run(c, "GetRecords", {Int(4)}));
  EXPECT_EQ("5", Count(People()));
}

TEST_F(CursorMethods, BlobDataThroughMemoryBuffers) {
  host::ScriptObject* c = NewCursor(db, "SELECT Name, Note, Data FROM P ORDER BY Name");
  MoaMmValue made = kMoaMmVoid;
  // Six bytes are asked for and only four are filled from Note, which lets the later cases try
  // lengths just past the buffer's end.
  ASSERT_EQ(0, h->CallGlobal("MemBuffer_Allocate", {Int(6)}, &made));
  const MoaLong buffer = IntOf(Own(made));
  // Bytes 01 02 03 04 go in through a Text field, are swapped in the buffer
  // and come back.
  ASSERT_EQ(0, Run(c, "SetField", {Str("Note"), Str("\x01\x02\x03\x04")}).code);
  // Copies from the field into the buffer; BLOB_WriteData goes the other way.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "BLOB_ReadData", {Str("Note"), Int(buffer), Int(4)}));
  // Reverses the four bytes at offset 0, so the buffer begins 04 03 02 01.
  EXPECT_EQ(0, Global("MemBuffer_SwapLong", {Int(buffer), Int(0)}).code);
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "BLOB_WriteData", {Str("Data"), Int(buffer), Int(6)}));
  // The last argument is an offset in the field, not in the buffer: the buffer's first two bytes,
  // 04 03, replace the bytes at 1 and 2 of 01 02 03 04. The field's last byte stays, which gives
  // 01 04 03 04.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "BLOB_WriteData", {Str("Note"), Int(buffer), Int(2), Int(1)}));
  ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
  // Moving to the row again loads it from the table, so the checks below see stored data and not
  // the buffer's.
  ASSERT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
  EXPECT_EQ((Answer{0, "6"}), Run(c, "BLOB_GetDataSize", {Int(3)}));
  EXPECT_EQ((Answer{0, "\x01\x04\x03\x04"}), Run(c, "GetField", {Str("Note")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetField", {Str("Data")}));  // BLOBs have no host value

  // Lengths and offsets below zero, a length of 7 with six bytes there, and a reference that names
  // no buffer all give 310. An unknown field gives 324. A field of another type returns code 0 and
  // does nothing, which the GetField on Name after the loop confirms.
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
  } cases[] = {
      {"BLOB_ReadData", {Str("Data"), Int(buffer), Int(7)}, {kWrongParameter, "<Void>"}},
      {"BLOB_ReadData", {Str("Data"), Int(buffer), Int(-1)}, {kWrongParameter, "<Void>"}},
      {"BLOB_ReadData", {Str("Data"), Int(buffer), Int(2), Int(-1)}, {kWrongParameter, "<Void>"}},
      {"BLOB_ReadData", {Str("Data"), Int(buffer + 99), Int(1)}, {kWrongParameter, "<Void>"}},
      {"BLOB_WriteData", {Str("Data"), Int(0), Int(1)}, {kWrongParameter, "<Void>"}},
      {"BLOB_WriteData", {Str("none"), Int(buffer), Int(1)}, {kFieldNotFound, "<Void>"}},
      {"BLOB_GetDataSize", {Str("none")}, {kFieldNotFound, "<Void>"}},
      // Fields outside the BLOB family are left alone.
      {"BLOB_GetDataSize", {Str("Name")}, {0, "<Void>"}},
      {"BLOB_WriteData", {Str("Name"), Int(buffer), Int(2)}, {0, "<Void>"}},
      {"BLOB_DeleteData", {Str("Name")}, {0, "<Void>"}},
  };
  for (const auto& k : cases) EXPECT_EQ(k.answer, Run(c, k.method, k.args)) << k.method;
  EXPECT_EQ((Answer{0, "Ann"}), Run(c, "GetField", {Str("Name")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "BLOB_DeleteData", {Int(3)}));
  EXPECT_EQ((Answer{0, "0"}), Run(c, "BLOB_GetDataSize", {Int(3)}));
  EXPECT_EQ(0, Global("MemBuffer_Free", {Int(buffer)}).code);
  // Once freed, the buffer's number is refused like one that was never given out.
  EXPECT_EQ(kWrongParameter, Run(c, "BLOB_ReadData", {Str("Note"), Int(buffer), Int(1)}).code);
}

TEST_F(CursorMethods, DelimitedTextOutAndIn) {
  const std::string file = dir.File("people.txt");
  EXPECT_EQ((Answer{0, "1"}), Run(People(), "ExportASCII", {Str(file), Str(";"), Str("\n")}));
  // Binary mode, so that the line ends are read as they were written on any platform.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Looks for one row only, which leaves the rest of the layout free to change.
  EXPECT_NE(std::string::npos, text.str().find("Cid;22")) << text.str();

  Exec(db, "CREATE TABLE Q (Name String(20), Age Short)");
  host::ScriptObject* q = NewCursor(db, "SELECT Name, Age FROM Q");
  // Has to use the delimiters of the export, or the rows would not split into the same fields.
  EXPECT_EQ((Answer{0, "1"}), Run(q, "ImportASCII", {Str(file), Str(";"), Str("\n")}));
  EXPECT_EQ("5", Count(NewCursor(db, "SELECT Name FROM Q")));
  EXPECT_EQ(kWrongParameter, Run(q, "ExportASCII", {Str(std::string(1024, 'p')), Str(";"), Str("\n")}).code);
}

TEST_F(CursorMethods, StaleAndForeignReferencesAreRefused) {
  host::ScriptObject* c = People();
  // A live reference of the wrong kind: the number exists but belongs to a field, so "new" must
  // check the kind as well as the number.
  const MoaLong field = IntOf(Value(c, "GetFieldRef", {Int(1)}));
  host::ScriptObject* fresh = New("HCursor");
  const struct {
    MoaMmValue ref;
    MoaError code;
  } refs[] = {{Int(0), 390}, {Int(field), 390}, {Int(-1), 390}, {Str("db"), 390}};
  for (const auto& r : refs) EXPECT_EQ(r.code, Run(fresh, "new", {r.ref, Str("SELECT Name FROM P")}).code);
  // The refused "new" calls have left the instance without a cursor, which its methods report as
  // 393.
  EXPECT_EQ(393, Run(fresh, "GetRecordCount").code);
  // The length of 33 takes in the zero byte and the WHERE after it. Read as a C string, the
  // statement would end at the P and select the whole table, so it is refused.
  EXPECT_EQ(kWrongParameter,
            Run(fresh, "new", {Int(Ref(db)), Str(std::string("SELECT Name FROM P\0 WHERE Age = 1", 33))}).code);
  EXPECT_EQ(602, Run(fresh, "new", {Int(Ref(db)), Str("SELECT Name FROM Nowhere")}).code);

  // Closing the database deletes its cursors: their instances refuse, and
  // the field's reference is gone with them.
  ASSERT_EQ(0, Run(db, "CloseDatabase").code);
  const char* methods[] = {"GetRecordCount", "NextRecord", "GetRecord", "GetDataBaseRef", "AddRecord", "GetFieldCount"};
  for (const char* m : methods) EXPECT_EQ(393, Run(c, m).code) << m;
  EXPECT_EQ((Answer{393, "0"}), Run(c, "FirstRecord"));
  // The database is opened again so that the 392 below is about the old field reference and not
  // about a closed database.
  ASSERT_EQ((Answer{0, "1"}), Run(db, "OpenDatabase", {Str(dir.File("db"))}));
  EXPECT_EQ(392, Run(db, "Field_SetEncryption", {Int(field), Str("k")}).code);
}

}  // namespace
