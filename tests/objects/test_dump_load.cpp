// The XML dump loader on documents made by hand: values split across the
// 8192-byte pieces and entities, malformed and hostile documents (each a
// clear error that closes the database the load made), what is skipped and
// counted, formulas that name later fields, inheritance flattened, and
// names and separators that need escaping.
#include <expat.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "kernel/fields/fixedfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

// Both settings are needed before the first description: a document with the mode alone fails with
// KNL_ERR_DB_NOT_OPENED, as one of the malformed cases shows.
constexpr const char kHead[] = "<DatabaseMode>4</DatabaseMode><DatabaseSegment>4096</DatabaseSegment>";

// A dump of one base object T with the field descriptions and the records
// given; `head` holds the database's settings.
std::string Doc(const std::string& fields, const std::string& records, const std::string& head = kHead,
                const std::string& beforeData = "") {
  // The arguments go in as ready markup, without escaping, so a test can pass entities or broken
  // structure. Text in `head` shifts everything after the settings, and text in `beforeData`
  // shifts the records alone; the boundary tests place their padding this way.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Database Name=\"d\"><DatabaseDesc Name=\"d\">\n" + head +
         "<BaseObjectDesc Name=\"T\">" + fields + "</BaseObjectDesc></DatabaseDesc>\n" + beforeData +
         "<DatabaseData><BaseObjectData Name=\"T\">" + records + "</BaseObjectData></DatabaseData></Database>\n";
}

// `more` holds further property elements as markup, such as MaxLength or Method, and follows the
// type.
std::string Field(const std::string& name, const std::string& type, const std::string& more = "") {
  return "<FieldDesc Name=\"" + name + "\"><Type>" + type + "</Type>" + more + "</FieldDesc>";
}

std::string Record(const std::string& values) { return "<Record>" + values + "</Record>"; }

// The text is not escaped: a test that wants an ampersand in the value writes "&amp;" itself.
std::string Value(const std::string& name, const std::string& text) { return "<f n=\"" + name + "\">" + text + "</f>"; }

// Code 0 with an empty text means that the load threw nothing.
struct Failure {
  int32_t code = 0;
  std::string text;
};

// Returns the error instead of letting it end the test, so the caller can look at the target
// afterwards. A load that succeeds gives code 0, which the callers' comparisons reject; exceptions
// of other types pass through.
Failure LoadFails(LoadTarget& target, const std::string& document) {
  const std::string path = target.Dir().File("in.xml");
  WriteText(path, document);
  try {
    target.Load(path);
  } catch (const xKNL_Exception& e) {
    KNL_String text;
    e.GetErrorText(&text);
    return {e.GetCode(), text.c_str()};
  }
  return {};
}

// For documents that should load: an exception is not caught and fails the test. The document
// stays in the target's in.xml until the next one overwrites it.
ENT_DumpLoadReport LoadDoc(LoadTarget& target, const std::string& document) {
  const std::string path = target.Dir().File("in.xml");
  WriteText(path, document);
  return target.Load(path);
}

// Makes recID the table's current record. "?" stands for a missing table or record, and an empty
// text for a field that returns no string, so the two can be told apart. The field itself must
// exist. The string returned by GetString is owned and freed here.
std::string TextOf(ENT_BaseObject* table, uint32_t recID, const char* field) {
  if (!table || !table->GoToRecord(recID)) return "?";
  std::unique_ptr<KNL_String> text(table->FindField(field)->GetString());
  return text ? text->c_str() : "";
}

}  // namespace

TEST(DumpLoadTest, ValuesSplitAcrossPiecesAndEntitiesLoadWhole) {
  ObjectEnv env;
  const std::string fields = Field("v", "VarChar", "<MaxLength>200</MaxLength>") + Field("n", "Long");
  // The carriage return is written as a character reference because an XML parser turns a literal
  // one into a newline. The value takes 20 bytes in the document and 9 characters once read.
  const std::string value = "ab&amp;cd&#13;ef&lt;";
  const std::string plain = Doc(fields, Record(Value("RecID", "1") + Value("v", value) + Value("n", "123456")));
  const size_t valueAt = plain.find(value);
  const size_t numberAt = plain.find("123456");
  const size_t segmentAt = plain.find("4096");
  // The paddings below are unsigned differences from 8192, so the unpadded positions must lie
  // before the boundary. The number is the last of the three in the document, so checking it
  // covers the other two.
  ASSERT_LT(numberAt, 8192u);
  // The 8192-byte boundary falls on every byte of the value, of the number
  // and of the segment size in turn.
  for (size_t k = 0; k <= value.size(); ++k) {
    // A fresh target for each boundary, so that record 1 is the one just loaded.
    LoadTarget target;
    // The padding moves the value to 8192 - k, which leaves k of its bytes before the boundary.
    // With k = 4 the first piece ends in "ab&a" and the next starts with "mp;cd"; k = 0 and k = 20
    // put the boundary right before and right after the value.
    const std::string doc = Doc(fields, Record(Value("RecID", "1") + Value("v", value) + Value("n", "123456")), kHead,
                                std::string(8192 - valueAt - k, ' '));
    ASSERT_EQ(doc.find(value), 8192 - k);
    EXPECT_TRUE(LoadDoc(target, doc).IsComplete());
    // The literal reads as "ab&cd", a carriage return and "ef<".
    EXPECT_EQ(TextOf(target.Db()->FindBaseObject("T"), 1, "v"), "ab&cd\ref<") << "boundary " << k;
  }
  // From 1 to 5, so that both pieces hold at least one of the six digits. The padding stands
  // between two values of the same record, where blanks must not count as data.
  for (size_t k = 1; k < 6; ++k) {
    LoadTarget target;
    const std::string padding(8192 - numberAt - k, ' ');
    const std::string doc =
        Doc(fields, Record(Value("RecID", "1") + Value("v", value) + padding + Value("n", "123456")));
    ASSERT_EQ(doc.find("123456"), 8192 - k);
    EXPECT_TRUE(LoadDoc(target, doc).IsComplete());
    EXPECT_EQ(TextOf(target.Db()->FindBaseObject("T"), 1, "n"), "123456") << "boundary " << k;
  }
  for (size_t k = 1; k < 4; ++k) {
    LoadTarget target;
    // The settings come before `beforeData`, so here the padding has to go ahead of them. With k =
    // 2 the size arrives as "40" and "96"; a loader that took either part alone would make a
    // database with another cluster size.
    const std::string head = std::string(8192 - segmentAt - k, ' ') + kHead;
    const std::string doc = Doc(fields, Record(Value("n", "5")), head);
    ASSERT_EQ(doc.find("4096"), 8192 - k);
    EXPECT_TRUE(LoadDoc(target, doc).IsComplete());
    EXPECT_EQ(target.Db()->GetClusterSize(), 4096u) << "boundary " << k;
  }
}

TEST(DumpLoadTest, MalformedAndHostileDocumentsAreClearErrors) {
  ObjectEnv env;
  const std::string fields = Field("n", "Long");
  const std::string good = Doc(fields, Record(Value("n", "1")));
  std::string mismatched = good;
  // The 17 characters replaced are exactly the closing tag "</BaseObjectDesc>".
  mismatched.replace(mismatched.find("</BaseObjectDesc>"), 17, "</Wrong>");
  // Fully expanded, c is 10 * 10 * 10 = 1000 letters and the three references 3000. The document
  // is expected to fail for declaring entities at all, whatever their size.
  const std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Database [\n<!ENTITY a \"aaaaaaaaaa\">\n"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n"
      "<Database Name=\"d\"><DatabaseDesc Name=\"d\">" + std::string(kHead) + "</DatabaseDesc><x>&c;&c;&c;</x></Database>\n";
  struct Case {
    const char* what;
    std::string document;
    // For documents that are not well formed this is expat's own error number; for those that
    // parse but make no sense as a dump it is a KNL_ERR code.
    int32_t code;
    const char* message;
  };
  // The system table case takes the position of the name from `good` and applies it to a document
  // without records. That works because the two are identical up to the records, and the first
  // Name="T" is in the description.
  const Case cases[] = {
      {"mismatched tag", mismatched, XML_ERROR_TAG_MISMATCH, "mismatched tag"},
      {"not XML", "no markup here", XML_ERROR_SYNTAX, "syntax error"},
      {"empty file", "", XML_ERROR_NO_ELEMENTS, "no element found"},
      {"entity bomb", bomb, KNL_ERR_READ_DOMAIN, "Entity declarations are not accepted"},
      {"value outside a record", Doc(fields, Value("n", "1")), KNL_ERR_READ_DOMAIN, "A field value outside a record"},
      {"field description outside a base object's",
       Doc("", "", std::string(kHead) + Field("n", "Long")),
       KNL_ERR_READ_DOMAIN, "A field description outside a base object's description"},
      {"property outside a field description", Doc("<Type>Long</Type>", ""), KNL_ERR_READ_DOMAIN,
       "Type outside a field description"},
      {"unknown type", Doc(Field("n", "Gizmo"), ""), KNL_ERR_CANNOT_CREATE_FIELD,
       "The type \"Gizmo\" of field \"n\" is unknown"},
      {"type without a field class", Doc(Field("n", "Sound"), ""), KNL_ERR_CANNOT_CREATE_FIELD,
       "The type \"Sound\" of field \"n\" has no field class"},
      {"mode out of range", Doc(fields, "", "<DatabaseMode>9</DatabaseMode><DatabaseSegment>4096</DatabaseSegment>"),
       KNL_ERR_WRONG_PARAMETER, "The database mode 9 is out of range"},
      {"segment out of range", Doc(fields, "", "<DatabaseMode>4</DatabaseMode><DatabaseSegment>1000</DatabaseSegment>"),
       KNL_ERR_WRONG_PARAMETER, "The database segment 1000 is out of range"},
      {"number that does not read", Doc(Field("s", "String", "<MaxLength>ten</MaxLength>"), ""),
       KNL_ERR_WRONG_PARAMETER, "The value \"ten\" of MaxLength does not read"},
      {"deletion control out of range", Doc(Field("p", "ObjectPtr", "<DeletionControl>3</DeletionControl>"), ""),
       KNL_ERR_WRONG_PARAMETER, "The value \"3\" of DeletionControl does not read"},
      {"a system table", Doc(fields, "").replace(good.find("Name=\"T\""), 8, "Name=\"sysItem\""),
       KNL_ERR_READ_DOMAIN, "The dump describes the system table \"sysItem\""},
      {"no database to load into", Doc(fields, "", "<DatabaseMode>4</DatabaseMode>"), KNL_ERR_DB_NOT_OPENED,
       "DatabaseDesc comes before the database is made or open"},
  };
  // The pattern has to match the whole text, so the place must be the last thing in the message.
  const std::regex placed(".*, line: [0-9]+, position [0-9]+");
  for (const Case& c : cases) {
    LoadTarget target;
    Failure failure = LoadFails(target, c.document);
    EXPECT_EQ(failure.code, c.code) << c.what;
    // rfind with position 0 tests the start of the text alone: the message must begin with the
    // expected words, and the place may follow.
    EXPECT_EQ(failure.text.rfind(c.message, 0), 0u) << c.what << ": " << failure.text;
    EXPECT_TRUE(std::regex_match(failure.text, placed)) << c.what << ": " << failure.text;
    EXPECT_FALSE(target.Db()->IsOpen()) << c.what << ": the database the load made is closed";
  }
  // The line and column are expat's.
  LoadTarget target;
  // Lines count from 1 and positions from 0. In "  <b></c>" the two blanks are 0 and 1, <b> is 2
  // to 4 and "</" is 5 and 6, so 7 is the name that does not match.
  EXPECT_EQ(LoadFails(target, "<a>\n  <b></c>\n</a>").text, "mismatched tag, line: 2, position 7");
  // A file that is not there is reported with the platform's code and not as an empty document,
  // which would give XML_ERROR_NO_ELEMENTS.
  EXPECT_EQ(ErrorCodeOf([&] { target.Load(target.Dir().File("missing.xml")); }), plat::kErrFileNotFound);
}

TEST(DumpLoadTest, ACutDumpIsMalformedWhereverItIsCut) {
  ObjectEnv env;
  ENT_BaseObject* table = MakeEveryTypeTable(env.Db(), "All");
  for (int32_t i = 0; i < 40; ++i) {
    table->SetBlank();
    SetFieldText(table->FindField("fString"), "row " + std::to_string(i));
    // Forty records of 100 equal bytes, with values from 0 to 39, so the dump carries control
    // characters as well as the quote and the ampersand.
    SetFieldText(table->FindField("fBlob"), std::string(100, static_cast<char>(i)));
    table->AddRecord();
  }
  const std::string whole = XmlDumpOf(env.Db(), env.Dir().File("whole.xml"));
  // substr with a cut beyond the end would return the whole dump, which loads; the dump must
  // therefore be longer than the largest fixed cut, 24576 bytes.
  ASSERT_GT(whole.size(), 3 * 8192u);
  // Three cuts fall exactly where a piece ends, so the loader must notice the missing rest when no
  // piece is left to read. The cut two bytes short is there for a document that lacks just the end
  // of its last tag.
  for (size_t cut : {size_t{8192}, size_t{2 * 8192}, size_t{3 * 8192}, whole.size() - 2, whole.size() / 2}) {
    LoadTarget target;
    Failure failure = LoadFails(target, whole.substr(0, cut));
    // LoadFails gives 0 for a document that was accepted, so this fails if a cut dump loads.
    EXPECT_GT(failure.code, 0) << "cut at " << cut;
    EXPECT_NE(failure.text.find(", line: "), std::string::npos) << failure.text;
    EXPECT_FALSE(target.Db()->IsOpen());
  }
}

TEST(DumpLoadTest, WhatCannotBeLoadedIsSkippedAndCounted) {
  ObjectEnv env;
  LoadTarget target;
  const std::string fields = Field("n", "Long", "<Unique>1</Unique>") + Field("s", "String", "<MaxLength>8</MaxLength>");
  // The first record loads, the second repeats n = 1 and is refused, the third loses both its
  // values but is still added, and the fourth has no RecID and is added too. The three that load
  // get RecIDs 1, 2 and 3, so the dump's record 3 is found as record 2 below.
  const std::string records = Record(Value("RecID", "1") + Value("n", "1") + Value("s", "one")) +
                              Record(Value("RecID", "2") + Value("n", "1") + Value("s", "twin")) +
                              Record(Value("RecID", "3") + Value("n", "abc") + Value("ghost", "x")) +
                              Record(Value("n", "4") + Value("s", "four"));
  const std::string other =
      "<BaseObjectData Name=\"Nowhere\"><Record><f n=\"n\">1</f></Record></BaseObjectData>";
  std::string doc = Doc(fields, records);
  // The second table's data goes in after that of T, so the skipping starts after records have
  // already been loaded.
  doc.insert(doc.find("</DatabaseData>"), other);
  ENT_DumpLoadReport report = LoadDoc(target, doc);
  EXPECT_FALSE(report.IsComplete());
  EXPECT_EQ(report.recordsAdded, 3u);
  EXPECT_EQ(report.recordsRefused, 1u) << "the second repeats a unique value";
  EXPECT_EQ(report.recordsSkipped, 1u) << "data of a table the dump does not describe";
  EXPECT_EQ(report.valuesSkipped, 2u) << "a number that does not read and a field T lacks";
  ENT_BaseObject* t = target.Db()->FindBaseObject("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetRecordCount(), 3u);
  EXPECT_EQ(TextOf(t, 1, "s"), "one");
  // The unreadable "abc" left the field at its blank value; the record was not dropped for it.
  EXPECT_EQ(TextOf(t, 2, "n"), "0");
  EXPECT_EQ(TextOf(t, 3, "s"), "four");
  EXPECT_EQ(target.Db()->FindBaseObject("Nowhere"), nullptr);
  // Another kind loads nothing.
  LoadTarget untouched;
  // This is the same file that gave an incomplete report above. A complete report and a database
  // that was not opened show that with this kind its contents were not loaded.
  EXPECT_TRUE(untouched.Db()->LoadDump(target.Dir().File("in.xml").c_str(), untouched.Location().c_str(), 1).IsComplete());
  EXPECT_FALSE(untouched.Db()->IsOpen());
}

TEST(DumpLoadTest, AFormulaMayNameALaterField) {
  ObjectEnv env;
  LoadTarget target;
  // Twice is described before the field its formula names, so the formula cannot be settled while
  // the descriptions are still being read in order.
  const std::string fields = Field("Twice", "Long", "<Method>Base * 2</Method>") + Field("Base", "Long");
  EXPECT_TRUE(LoadDoc(target, Doc(fields, Record(Value("Base", "21")))).IsComplete());
  EXPECT_EQ(TextOf(target.Db()->FindBaseObject("T"), 1, "Twice"), "42");
  // A value given for the calculated field is not taken.
  ENT_DumpLoadReport report = LoadDoc(target, Doc(fields, Record(Value("Base", "5") + Value("Twice", "99"))));
  EXPECT_EQ(report.valuesSkipped, 1u);
  EXPECT_EQ(TextOf(target.Db()->FindBaseObject("T"), 2, "Twice"), "10");
}

TEST(DumpLoadTest, InheritanceIsFlattened) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("Shape");
  auto* sides = static_cast<BF_LONG*>(parent->CreateField("Sides", KNL_TYPE_LONG, 0, 0, nullptr));
  // The child is made after the parent has its field, and finds a field of the same name as its
  // own. Both are filled below, since `sides` belongs to the parent and is not the field the child
  // holds.
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("Square", parent, 1);
  auto* edge = static_cast<BF_LONG*>(child->CreateField("Edge", KNL_TYPE_LONG, 0, 0, nullptr));
  child->SetBlank();
  sides->SetValue(4);
  edge->SetValue(3);
  // The child's own clone of the parent's field holds its part.
  static_cast<BF_LONG*>(child->FindField("Sides"))->SetValue(4);
  child->AddRecord();
  const std::string dump = env.Dir().File("dump.xml");
  env.Db()->Dump(dump.c_str(), ENT_DUMP_XML);
  LoadTarget target;
  EXPECT_TRUE(target.Load(dump).IsComplete());
  ENT_BaseObject* square = target.Db()->FindBaseObject("Square");
  ASSERT_NE(square, nullptr);
  // What comes back is a plain table: no parent, and the inherited Sides next to Edge as a field
  // of its own, which makes two.
  EXPECT_EQ(square->GetParent(), nullptr);
  EXPECT_EQ(square->GetFieldCount(ENT_FIELDS_ALL), 2u);
  EXPECT_EQ(TextOf(square, 1, "Sides"), "4");
  EXPECT_EQ(TextOf(square, 1, "Edge"), "3");
  EXPECT_EQ(target.Db()->FindBaseObject("Shape")->GetRecordCount(), 1u) << "the parent's part, as a record of its own";
}

TEST(DumpLoadTest, NamesAndSeparatorsThatNeedEscapingComeBack) {
  ObjectEnv env;
  env.Db()->SetDateSeparator('<');
  env.Db()->SetTimeSeparator('&');
  ENT_BaseObject* table = env.Db()->MakeNewBaseObject(" Two  Spaces ");
  // In an attribute, a literal tab or line break is read back as a blank, and the control
  // character is not allowed in XML 1.0 at all, so names survive only if the dump writes them in
  // an escaped form that the loader undoes.
  const std::vector<std::string> names = {"tab\there", "q\"<&>'", "ctl\x01", "line\nend", "cr\rhere"};
  for (const std::string& name : names) table->CreateField(name.c_str(), KNL_TYPE_STRING, 20, 0, nullptr);
  table->SetBlank();
  for (const std::string& name : names) table->FindField(name.c_str())->SetString(("v " + name).c_str());
  table->AddRecord();
  const std::string first = XmlDumpOf(env.Db(), env.Dir().File("first.xml"));
  LoadTarget target;
  EXPECT_TRUE(target.Load(env.Dir().File("first.xml")).IsComplete());
  // Equal dumps show that the round trip lost nothing the dump records. The direct checks after it
  // are still needed: a name spoiled the same way in both dumps would pass here.
  EXPECT_EQ(XmlDumpOf(target.Db(), target.Dir().File("second.xml")), first);
  EXPECT_EQ(target.Db()->GetDateSeparator(), '<');
  EXPECT_EQ(target.Db()->GetTimeSeparator(), '&');
  ENT_BaseObject* loaded = target.Db()->FindBaseObject(" Two  Spaces ");
  ASSERT_NE(loaded, nullptr);
  for (const std::string& name : names) {
    ASSERT_NE(loaded->FindField(name.c_str()), nullptr) << name;
    EXPECT_EQ(TextOf(loaded, 1, name.c_str()), "v " + name);
  }
}

TEST(DumpLoadTest, UserFieldsNamedLikeTheHelpersStayAndOnlyTheHelpersGo) {
  ObjectEnv env;
  LoadTarget target;
  // Two fields of the user's own carry the names of the loader's helpers, "p_RDB_PTR" being formed
  // from the pointer field p. Removing helpers by name alone would take these with them.
  const std::string fields = Field("__RDB_KEY", "Long") + Field("p_RDB_PTR", "Long") +
                             Field("p", "ObjectPtr", "<Target>T</Target><DeletionControl>0</DeletionControl>");
  // The records point at each other, so the first names a record that has not been loaded yet and
  // its pointer has to be settled later.
  const std::string records = Record(Value("RecID", "10") + Value("__RDB_KEY", "7") + Value("p_RDB_PTR", "8") + Value("p", "20")) +
                              Record(Value("RecID", "20") + Value("__RDB_KEY", "9") + Value("p_RDB_PTR", "6") + Value("p", "10"));
  EXPECT_TRUE(LoadDoc(target, Doc(fields, records)).IsComplete());
  ENT_BaseObject* t = target.Db()->FindBaseObject("T");
  ASSERT_NE(t, nullptr);
  // Three fields, the ones described: the user's two are kept and nothing is left over from the
  // load.
  ASSERT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), 3u);
  EXPECT_EQ(TextOf(t, 1, "__RDB_KEY"), "7");
  EXPECT_EQ(TextOf(t, 2, "p_RDB_PTR"), "6");
  // RecIDs 10 and 20 became 1 and 2, and the pointers follow: the first record's 20 is now 2, and
  // the second one's 10 is now 1.
  EXPECT_EQ(TextOf(t, 1, "p"), "2");
  EXPECT_EQ(TextOf(t, 2, "p"), "1");
}
