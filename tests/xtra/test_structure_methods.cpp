// The HDataBase structure and field-property methods through the stand-in
// host: tables listed, made, renamed and removed; fields added, changed and
// removed; every property read; and references refused: 0, stale, of
// another database, and cursor columns handed to a change.
#include "tests/xtra/script_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::ScriptTest;

constexpr MoaError kWrong = 310, kNoTable = 323, kNoField = 324, kNotMethod = 347, kBadLength = 627;
constexpr MoaError kTableRef = 391, kFieldRef = 392;

class StructureMethods : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    db = NewDataBase();
  }
  MoaLong Table(const std::string& name) { return IntOf(Value(db, "MakeNewBaseObject", {Str(name)})); }
  // A new field; its reference.
  MoaLong Add(MoaLong table, const std::string& name, const std::string& type, std::vector<MoaMmValue> more = {}) {
    std::vector<MoaMmValue> args{Int(table), Str(name), Sym(type)};
    args.insert(args.end(), more.begin(), more.end());
    return IntOf(Value(db, "AddField", args));
  }
  Answer Field(const std::string& method, MoaLong field, std::vector<MoaMmValue> more = {}) {
    std::vector<MoaMmValue> args{Int(field)};
    args.insert(args.end(), more.begin(), more.end());
    return Run(db, method, args);
  }

  host::ScriptObject* db = nullptr;
};

TEST_F(StructureMethods, TablesAreListedMadeRenamedAndRemoved) {
  EXPECT_EQ((Answer{0, "0"}), Run(db, "GetBaseObjectCount"));
  const MoaLong people = Table("People");
  const MoaLong two = Table("2");
  EXPECT_EQ(people, Table("PEOPLE"));  // the table of that name, not a new one
  EXPECT_NE(people, two);

  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    Answer answer;
  } cases[] = {
      {"GetBaseObjectCount", {}, {0, "2"}},
      {"GetBaseObjectName", {Int(1)}, {0, "People"}},
      {"GetBaseObjectName", {Int(2)}, {0, "2"}},
      {"GetBaseObjectName", {Int(0)}, {kNoTable, ""}},
      {"GetBaseObjectName", {Int(3)}, {kNoTable, ""}},
      {"GetBaseObjectRef", {Int(1)}, {0, std::to_string(people)}},
      {"GetBaseObjectRef", {Str("people")}, {0, std::to_string(people)}},
      {"GetBaseObjectRef", {Int(0)}, {0, "0"}},
      {"GetBaseObjectRef", {Str("None")}, {0, "0"}},
      {"GetFieldCount", {Int(people)}, {0, "0"}},
      {"GetFieldCount", {Int(0)}, {kNoTable, "<Void>"}},
      {"ChangeBaseObjectName", {Int(people), Str("Persons")}, {0, "<Void>"}},
      {"GetBaseObjectName", {Int(1)}, {0, "Persons"}},
      {"ChangeBaseObjectName", {Int(people), Str("2")}, {302, "<Void>"}},
      {"ChangeBaseObjectName", {Int(0), Str("X")}, {kTableRef, "<Void>"}},
      {"RemoveBaseObject", {Str("None")}, {kNoTable, "<Void>"}},
      // An integer names the table of its decimal text.
      {"RemoveBaseObject", {Int(2)}, {0, "<Void>"}},
      {"GetBaseObjectCount", {}, {0, "1"}},
      {"GetFieldCount", {Int(two)}, {kTableRef, "<Void>"}},  // the table is gone
      {"RemoveBaseObject", {Int(1)}, {kNoTable, "<Void>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, Run(db, c.method, c.args)) << c.method;

  // An instance without a database object answers without error; one
  // whose database is not open refuses to make a table.
  host::ScriptObject* none = New("HDataBase");
  EXPECT_EQ((Answer{0, "0"}), Run(none, "GetBaseObjectCount"));
  EXPECT_EQ((Answer{0, ""}), Run(none, "GetBaseObjectName", {Int(1)}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(none, "MakeNewBaseObject", {Str("T")}));
  Run(none, "new");
  EXPECT_EQ((Answer{327, "<Void>"}), Run(none, "MakeNewBaseObject", {Str("T")}));
}

TEST_F(StructureMethods, FieldsAddedWithTheirSettingsAndTheirProperties) {
  const MoaLong t = Table("T");
  const MoaLong target = Table("Target");
  const MoaLong name = Add(t, "Name", "kTypeString", {Int(40)});
  const MoaLong word = Add(t, "Word", "kTypeVarChar", {Int(12), Str("German")});
  const MoaLong code = Add(t, "Code", "kTypeFixedBinary", {Int(8)});
  const MoaLong n = Add(t, "N", "kTypeLong");
  const MoaLong notes = Add(t, "Notes", "kTypeText", {Int(256), Str("French")});
  const MoaLong image = Add(t, "Image", "kTypePicture", {Int(1024)});
  const MoaLong link = Add(t, "Link", "kTypeObjectPtr", {Int(target), Int(2)});
  const MoaLong loose = Add(t, "Loose", "kTypeObjectPtr");
  const MoaLong twice = Add(t, "Twice", "kTypeLong", {Int(0), Int(0), Str("N * 2")});
  EXPECT_EQ((Answer{0, "9"}), Run(db, "GetFieldCount", {Int(t)}));
  EXPECT_EQ((Answer{0, std::to_string(name)}), Run(db, "GetFieldRef", {Int(t), Int(1)}));
  EXPECT_EQ((Answer{0, std::to_string(word)}), Run(db, "GetFieldRef", {Int(t), Str("WORD")}));
  EXPECT_EQ((Answer{0, "0"}), Run(db, "GetFieldRef", {Int(t), Int(10)}));
  EXPECT_EQ((Answer{0, "0"}), Run(db, "GetFieldRef", {Int(t), Str("None")}));

  const struct {
    const char* method;
    MoaLong field;
    Answer answer;
  } cases[] = {
      {"GetFieldName", name, {0, "Name"}},
      {"GetFieldType", name, {0, "kTypeString"}},
      {"GetFieldLength", name, {0, "40"}},
      {"GetFieldLanguage", name, {0, "ASCII"}},
      {"GetFieldSegmentSize", name, {kWrong, "<Void>"}},
      {"GetFieldLength", word, {0, "12"}},
      {"GetFieldLanguage", word, {0, "German"}},
      {"GetFieldLength", code, {0, "8"}},
      {"GetFieldLanguage", code, {kWrong, "<Void>"}},
      {"GetFieldType", n, {0, "kTypeLong"}},
      {"GetFieldLength", n, {kWrong, "<Void>"}},
      {"GetFieldTarget", n, {kWrong, "<Void>"}},
      {"GetFieldDeletionControl", n, {kWrong, "<Void>"}},
      {"GetFieldMethod", n, {kWrong, "<Void>"}},
      {"GetFieldSegmentSize", notes, {0, "256"}},
      {"GetFieldLanguage", notes, {0, "French"}},
      {"GetFieldSegmentSize", image, {0, "1024"}},
      {"GetFieldType", image, {0, "kTypePicture"}},
      {"GetFieldTarget", link, {0, "Target"}},
      {"GetFieldDeletionControl", link, {0, "2"}},
      {"GetFieldTarget", loose, {0, ""}},
      {"GetFieldMethod", twice, {0, "N * 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, Field(c.method, c.field)) << c.method << " " << c.field;
  EXPECT_EQ((Answer{0, "1"}), Field("GetFieldFlag", twice, {Int(16)}));
  EXPECT_EQ((Answer{0, "0"}), Field("GetFieldFlag", n, {Int(16)}));

  // Refused additions make nothing.
  const struct {
    std::vector<MoaMmValue> args;
    MoaError code;
  } refused[] = {
      {{Int(t), Str("X"), Sym("kTypeNothing")}, kWrong},
      {{Int(t), Str("name"), Sym("kTypeLong")}, 346},
      {{Int(t), Str("X"), Sym("kTypeObjectPtr"), Int(target), Int(3)}, kWrong},
      {{Int(t), Str("X"), Sym("kTypeObjectPtr"), Int(name)}, kTableRef},
      {{Int(0), Str("X"), Sym("kTypeLong")}, kTableRef},
  };
  for (const auto& r : refused) EXPECT_EQ(r.code, Run(db, "AddField", r.args).code);
  EXPECT_EQ((Answer{0, "9"}), Run(db, "GetFieldCount", {Int(t)}));
}

TEST_F(StructureMethods, FieldsChangedAndRemoved) {
  const MoaLong t = Table("T");
  const MoaLong target = Table("Target");
  const MoaLong name = Add(t, "Name", "kTypeString", {Int(40)});
  const MoaLong notes = Add(t, "Notes", "kTypeText");
  const MoaLong n = Add(t, "N", "kTypeLong");
  const MoaLong link = Add(t, "Link", "kTypeObjectPtr");
  const MoaLong twice = Add(t, "Twice", "kTypeLong", {Int(0), Int(0), Str("N * 2")});
  const struct {
    const char* method;
    MoaLong field;
    std::vector<MoaMmValue> args;
    Answer answer;
  } cases[] = {
      {"ChangeFieldLength", name, {Int(60)}, {0, "<Void>"}},
      {"GetFieldLength", name, {}, {0, "60"}},
      {"ChangeFieldLength", name, {Int(0)}, {kBadLength, "<Void>"}},
      {"ChangeFieldLength", name, {Int(65536)}, {kBadLength, "<Void>"}},
      {"ChangeFieldLength", n, {Int(10)}, {kWrong, "<Void>"}},
      {"GetFieldLength", name, {}, {0, "60"}},
      {"ChangeFieldLanguage", name, {Str("German")}, {0, "<Void>"}},
      {"GetFieldLanguage", name, {}, {0, "German"}},
      {"ChangeFieldLanguage", notes, {Str("French")}, {0, "<Void>"}},
      {"GetFieldLanguage", notes, {}, {0, "French"}},
      {"ChangeFieldLanguage", n, {Str("German")}, {kWrong, "<Void>"}},
      {"ChangeFieldTarget", link, {Int(target)}, {0, "<Void>"}},
      {"GetFieldTarget", link, {}, {0, "Target"}},
      {"ChangeFieldTarget", link, {Int(name)}, {kTableRef, "<Void>"}},
      {"ChangeFieldTarget", n, {Int(target)}, {kWrong, "<Void>"}},
      {"ChangeFieldDeletionControl", link, {Int(1)}, {0, "<Void>"}},
      {"GetFieldDeletionControl", link, {}, {0, "1"}},
      {"ChangeFieldDeletionControl", link, {Int(3)}, {kWrong, "<Void>"}},
      {"ChangeFieldDeletionControl", link, {Int(-1)}, {kWrong, "<Void>"}},
      {"GetFieldDeletionControl", link, {}, {0, "1"}},
      {"ChangeFieldDeletionControl", n, {Int(1)}, {kWrong, "<Void>"}},
      {"ChangeFieldMethod", twice, {Str("N * 3")}, {0, "<Void>"}},
      {"GetFieldMethod", twice, {}, {0, "N * 3"}},
      {"ChangeFieldMethod", n, {Str("1")}, {kNotMethod, "<Void>"}},
      // Flags: 17 is indexed and the method bit; the method bit is never
      // set or cleared here.
      {"SetFieldFlag", n, {Int(17)}, {0, "<Void>"}},
      {"GetFieldFlag", n, {Int(1)}, {0, "1"}},
      {"GetFieldFlag", n, {Int(16)}, {0, "0"}},
      {"SetFieldFlag", twice, {Int(17), Int(0)}, {0, "<Void>"}},
      {"GetFieldFlag", twice, {Int(16)}, {0, "1"}},
      {"SetFieldFlag", n, {Int(17), Int(0)}, {0, "<Void>"}},
      {"GetFieldFlag", n, {Int(1)}, {0, "0"}},
      {"ChangeFieldType", n, {Sym("kTypeNothing")}, {kWrong, "<Void>"}},
      {"GetFieldType", n, {}, {0, "kTypeLong"}},
      {"ChangeFieldType", n, {Sym("kTypeDouble")}, {0, "<Void>"}},
      // The old reference died with its wrapper.
      {"GetFieldType", n, {}, {kFieldRef, "<Void>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, Field(c.method, c.field, c.args)) << c.method << " " << c.field;
  const MoaLong changed = IntOf(Value(db, "GetFieldRef", {Int(t), Str("N")}));
  EXPECT_EQ((Answer{0, "kTypeDouble"}), Field("GetFieldType", changed));

  EXPECT_EQ(kNoField, Run(db, "RemoveField", {Int(t), Str("None")}).code);
  EXPECT_EQ(kNoField, Run(db, "RemoveField", {Int(t), Int(0)}).code);
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "RemoveField", {Int(t), Str("name")}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "RemoveField", {Int(t), Int(1)}));  // Notes, now the first
  EXPECT_EQ((Answer{kFieldRef, ""}), Field("GetFieldName", name));
  EXPECT_EQ((Answer{kFieldRef, ""}), Field("GetFieldName", notes));
  EXPECT_EQ((Answer{0, "3"}), Run(db, "GetFieldCount", {Int(t)}));
}

TEST_F(StructureMethods, ReferencesRefusedZeroStaleForeignAndCursorColumns) {
  const MoaLong t = Table("T");
  const MoaLong n = Add(t, "N", "kTypeLong");
  const MoaLong link = Add(t, "Link", "kTypeObjectPtr");
  Exec(db, "INSERT INTO T (N) VALUES (1)");
  const MoaLong column = IntOf(Value(NewCursor(db, "SELECT N, Link FROM T"), "GetFieldRef", {Str("N")}));
  const MoaLong linkColumn = IntOf(Value(NewCursor(db, "SELECT Link FROM T"), "GetFieldRef", {Int(1)}));
  host::ScriptObject* other = NewDataBase("other");
  const MoaLong foreignTable = IntOf(Value(other, "MakeNewBaseObject", {Str("T")}));
  const MoaLong foreignField =
      IntOf(Value(other, "AddField", {Int(foreignTable), Str("N"), Sym("kTypeLong")}));

  // Getters take a cursor column's field.
  EXPECT_EQ((Answer{0, "N"}), Field("GetFieldName", column));
  EXPECT_EQ((Answer{0, "kTypeLong"}), Field("GetFieldType", column));
  EXPECT_EQ((Answer{0, "0"}), Field("GetFieldFlag", column, {Int(1)}));

  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    MoaError code;
  } cases[] = {
      {"ChangeFieldLength", {Int(column), Int(5)}, kFieldRef},
      {"ChangeFieldType", {Int(column), Sym("kTypeDouble")}, kFieldRef},
      {"ChangeFieldTarget", {Int(linkColumn), Int(t)}, kFieldRef},
      {"ChangeFieldDeletionControl", {Int(linkColumn), Int(1)}, kFieldRef},
      {"ChangeFieldMethod", {Int(column), Str("1")}, kFieldRef},
      {"SetFieldFlag", {Int(column), Int(1)}, kFieldRef},
      {"Field_SetEncryption", {Int(column), Str("k")}, kFieldRef},
      {"GetFieldName", {Int(0)}, kFieldRef},
      {"GetFieldType", {Int(t)}, kFieldRef},  // a table's reference is no field's
      {"GetFieldLength", {Int(n + 1000)}, kFieldRef},
      {"GetFieldName", {Int(foreignField)}, kTableRef},
      {"SetFieldFlag", {Int(foreignField), Int(1)}, kTableRef},
      {"GetFieldCount", {Int(foreignTable)}, kTableRef},
      {"AddField", {Int(foreignTable), Str("X"), Sym("kTypeLong")}, kTableRef},
      {"RemoveField", {Int(foreignTable), Int(1)}, kTableRef},
      {"ChangeBaseObjectName", {Int(foreignTable), Str("U")}, kTableRef},
      {"ChangeFieldTarget", {Int(link), Int(foreignTable)}, kTableRef},
      {"GetFieldRef", {Int(n), Int(1)}, kTableRef},  // a field's reference is no table's
      {"BaseObject_SetEncryption", {Int(foreignTable), Str("k")}, kTableRef},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, Run(db, c.method, c.args).code) << c.method;
  // Nothing changed in either database.
  EXPECT_EQ((Answer{0, "N"}), Run(other, "GetFieldName", {Int(foreignField)}));
  EXPECT_EQ((Answer{0, "T"}), Run(other, "GetBaseObjectName", {Int(1)}));
  EXPECT_EQ((Answer{0, "kTypeLong"}), Field("GetFieldType", n));
}

}  // namespace
