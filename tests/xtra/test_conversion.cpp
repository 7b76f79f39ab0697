// Host values to and from fields of every type, through SetField, GetField,
// GetFieldType and the row lists: what each field type takes, what it gives
// back, NULLs, and the values a field refuses.
#include "tests/xtra/script_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::ScriptTest;

constexpr MoaError kWrongParameter = 310;

// Each test gets a table V with one row, and since a new cursor starts on its first row, the tests
// can set and read fields without moving first.
class Conversion : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    db = NewDataBase();
    // Target has to exist before V, whose OP column references it, and its one row gives the value
    // 1 stored in OP something to point to.
    Exec(db, "CREATE TABLE Target (Name String(10))");
    Exec(db,
         "CREATE TABLE V (Bo Boolean, By Byte, Sh Short, US UShort, Me Medium, UM UMedium, Lo Long, UL ULong, "
         "Fl Float, Do Double, OP ObjectPtr REFERENCES Target, Da Date, Ti Time, DT DateTime, St String(12), "
         "VC VarChar(40), FB FixedBinary(8), VB VarBinary(16), Bl BLOB, Te Text, Pi Picture, LL LLong, ULL ULLong)");
    Exec(db, "INSERT INTO Target (Name) VALUES ('t')");
    Exec(db, "INSERT INTO V (Bo) VALUES (0)");
    cursor = NewCursor(db, "SELECT * FROM V");
  }
  // Sets the field, stores the record and reads it back from a new cursor.
  Answer RoundTrip(const std::string& field, MoaMmValue value) {
    // SetField changes only the cursor's buffer. A refused value returns here, before
    // UpdateRecord, so the caller sees the field's own error code.
    Answer set = Run(cursor, "SetField", {Str(field), value});
    if (set.code) return set;
    EXPECT_EQ((Answer{0, "1"}), Run(cursor, "UpdateRecord"));
    // The old cursor would give back its buffer even if nothing had been stored, so a second
    // cursor does the reading.
    return Run(NewCursor(db, "SELECT * FROM V"), "GetField", {Str(field)});
  }

  host::ScriptObject* db = nullptr;
  host::ScriptObject* cursor = nullptr;
};

// The cases share one row and one cursor, and each compares only the field it has just set.
// Narrowing follows the column: 300 in a Byte leaves 300 - 256 = 44, and a String(12) keeps the
// first twelve characters, so "much longer than twelve" ends after the second space.
// FixedBinary(8) gives back the four bytes it was given, without padding.
TEST_F(Conversion, EveryTypeTakesItsValueAndGivesItBack) {
  const struct {
    const char* field;
    MoaMmValue value;
    // A std::string with an explicit length, because the binary cases contain zero bytes at which
    // a plain C string would end.
    std::string back;
  } cases[] = {
      {"Bo", Int(5), "1"},
      {"Bo", Int(0), "0"},
      {"By", Int(300), "44"},  // narrowed to the field's width
      {"Sh", Int(-2), "-2"},
      {"US", Int(65535), "65535"},
      {"Me", Int(-5), "-5"},
      {"UM", Int(7), "7"},
      {"Lo", Int(-100000), "-100000"},
      {"UL", Int(-1), "-1"},  // 32 bits as the host's integer
      {"OP", Int(1), "1"},
      {"Fl", Float(1.5), "1.5000"},
      {"Do", Float(2.25), "2.2500"},
      {"Da", Str("12/31/2026"), "12/31/2026"},
      {"Ti", Str("13:45:10"), "13:45:10"},
      {"St", Str("hello"), "hello"},
      {"St", Str("much longer than twelve"), "much longer "},
      {"VC", Str("vary"), "vary"},
      {"FB", Str(std::string("ab\0c", 4)), std::string("ab\0c", 4)},
      {"VB", Str(std::string("\0z\0", 3)), std::string("\0z\0", 3)},
      {"Te", Str("a long text"), "a long text"},
      {"Te", Str(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ((Answer{0, c.back}), RoundTrip(c.field, c.value));
  }
  // Date and time are looked for separately, so the test does not depend on what stands between
  // them.
  Answer both = RoundTrip("DT", Str("12/31/2026 13:45:10"));
  EXPECT_EQ(0, both.code);
  EXPECT_NE(std::string::npos, both.result.find("12/31/2026")) << both.result;
  EXPECT_NE(std::string::npos, both.result.find("13:45:10")) << both.result;
}

// Nothing is converted between kinds: an integer is refused for a Float field just as a float is
// for a Long. UpdateRecord is not called, so the 42 and "kept" read at the end come from the
// cursor's buffer, which the refusals must leave as it was.
TEST_F(Conversion, ValuesOfAnotherKindAreRefusedAndTheFieldKeepsItsValue) {
  ASSERT_EQ((Answer{0, "<Void>"}), Run(cursor, "SetField", {Str("Lo"), Int(42)}));
  ASSERT_EQ((Answer{0, "<Void>"}), Run(cursor, "SetField", {Str("St"), Str("kept")}));
  const struct {
    const char* field;
    MoaMmValue value;
  } refused[] = {
      {"Bo", Float(1.0)},  {"Lo", Str("42")},  {"Lo", Float(1.0)}, {"St", Int(1)},  {"Da", Int(20261231)},
      {"Fl", Int(1)},      {"Bl", Str("x")},   {"Pi", Str("x")},   {"LL", Int(1)},  {"St", Sym("name")},
      {"St", List({})},    {"Te", Int(3)},     {"FB", Float(2.0)},
  };
  for (const auto& r : refused) EXPECT_EQ(kWrongParameter, Run(cursor, "SetField", {Str(r.field), r.value}).code) << r.field;
  EXPECT_EQ((Answer{0, "42"}), Run(cursor, "GetField", {Str("Lo")}));
  EXPECT_EQ((Answer{0, "kept"}), Run(cursor, "GetField", {Str("St")}));
  // A picture value for a field that is not a picture changes nothing.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(cursor, "SetField", {Str("St"), Own(h->values.Picture("BM"))}));
  EXPECT_EQ((Answer{0, "kept"}), Run(cursor, "GetField", {Str("St")}));
}

// The values are 2^32 + 7 and 2^32 + 10, so their low 32 bits read as 7 and 10. They are stored
// through SQL because SetField refuses an integer for an LLong field.
TEST_F(Conversion, SixtyFourBitValuesReadAsTheirLowWordAndBlobsGiveNothing) {
  Exec(db, "UPDATE V SET LL = 4294967303, ULL = 4294967306");
  host::ScriptObject* c = NewCursor(db, "SELECT LL, ULL, Bl, Pi FROM V");
  EXPECT_EQ((Answer{0, "7"}), Run(c, "GetField", {Str("LL")}));
  EXPECT_EQ((Answer{0, "10"}), Run(c, "GetField", {Str("ULL")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetField", {Str("Bl")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetField", {Str("Pi")}));
}

TEST_F(Conversion, TypeSymbolsOfEveryType) {
  const char* symbols[] = {
      "kTypeBoolean", "kTypeByte",     "kTypeShort",       "kTypeUShort",      "kTypeMedium", "kTypeUMedium",
      "kTypeLong",    "kTypeULong",    "kTypeFloat",       "kTypeDouble",      "kTypeObjectPtr", "kTypeDate",
      "kTypeTime",    "kTypeDateTime", "kTypeString",      "kTypeVarChar",     "kTypeFixedBinary",
      "kTypeVarBinary", "kTypeBLOB",   "kTypeText",        "kTypePicture",
  };
  // Runs parallel to the symbols above: entry i here must have the type named by entry i there.
  // The loop takes its length from this array, so a new field needs its symbol at the same place
  // or the loop reads past the end of the other.
  const char* fields[] = {"Bo", "By", "Sh", "US", "Me", "UM", "Lo", "UL", "Fl", "Do", "OP",
                          "Da", "Ti", "DT", "St", "VC", "FB", "VB", "Bl", "Te", "Pi"};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    MoaMmValue type = Value(cursor, "GetFieldType", {Str(fields[i])});
    EXPECT_EQ(symbols[i], h->values.SymbolOf(type)) << fields[i];
  }
  // The types without a symbol give their type code.
  EXPECT_EQ((Answer{0, "27"}), Run(cursor, "GetFieldType", {Str("LL")}));
  EXPECT_EQ((Answer{0, "28"}), Run(cursor, "GetFieldType", {Str("ULL")}));
}

TEST_F(Conversion, NullsGoInAsVoidAndComeOutOfRowsAsVoid) {
  host::ScriptObject* c = NewCursor(db, "SELECT Lo, St, Te, FB FROM V");
  // The row first gets real values, so that the Voids read later can only come from the SetField
  // calls below.
  ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord", {List({I(3), S("s"), S("t"), S("f")})}));
  EXPECT_EQ((Answer{0, "[3, \"s\", \"t\", \"f\"]"}), Run(c, "GetRecord"));
  for (const char* field : {"Lo", "St", "Te", "FB"}) {
    EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetField", {Str(field), Own(kMoaMmVoid)})) << field;
  }
  // Without a list, UpdateRecord stores the buffer as the SetField calls left it.
  ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
  host::ScriptObject* again = NewCursor(db, "SELECT Lo, St, Te, FB FROM V");
  EXPECT_EQ((Answer{0, "[<Void>, <Void>, <Void>, <Void>]"}), Run(again, "GetRecord"));
  EXPECT_EQ((Answer{0, "[#Lo: <Void>, #St: <Void>, #Te: <Void>, #FB: <Void>]"}), Run(again, "GetRecordAsPropList"));
  EXPECT_EQ((Answer{0, "[<Void>]"}), Run(again, "GetColumn", {Int(1)}));
  EXPECT_EQ((Answer{0, "1"}), Run(again, "IsNull", {Str("St")}));
  // NULL fields give empty text but keep their delimiters: four fields, three tabs.
  EXPECT_EQ((Answer{0, "\t\t\t"}), Run(again, "GetRecordAsString"));
}

}  // namespace
