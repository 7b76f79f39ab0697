// The XML dump and its loader: the document parses with expat and holds
// what the writer promises; dump -> load -> dump gives the same document
// for every field type; pointers reach the same records under new RecIDs;
// no helper field is left; control bytes, names and separators come back.
#include <expat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

// What expat reads of a document: every element's name, first attribute
// and text, in document order.
struct Element {
  std::string name;
  // Holds the value of the first attribute, not its name, and is empty for an element without
  // attributes.
  std::string attribute;
  std::string text;
};

struct ParsedDocument {
  bool wellFormed = false;
  std::vector<Element> elements;
  // A stack of the elements started but not yet ended, innermost last. It keeps indices because
  // pointers into elements would dangle when that vector grows.
  std::vector<size_t> open;
};

ParsedDocument ParseWithExpat(const std::string& text) {
  ParsedDocument doc;
  // Passing no encoding makes expat follow the one declared in the document's prolog. Expat hands
  // text over as UTF-8, so a byte above 127 in an ISO-8859-1 document arrives here as two bytes.
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &doc);
  // Expat takes plain function pointers, so the lambdas capture nothing and reach the document
  // through the user data set above.
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* d = static_cast<ParsedDocument*>(data);
        // The index is taken before the element is appended, so it is the index the new element is
        // about to get.
        d->open.push_back(d->elements.size());
        // Expat passes attributes as a null-terminated array of alternating names and values, so
        // entry 1 may be read only when entry 0 is not null.
        d->elements.push_back({name, attributes[0] ? attributes[1] : "", ""});
      },
      [](void* data, const XML_Char*) { static_cast<ParsedDocument*>(data)->open.pop_back(); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int n) {
    auto* d = static_cast<ParsedDocument*>(data);
    // Expat may deliver one text in several pieces, so each piece is appended. It goes to the
    // innermost open element, which means a parent also collects the line ends and tabs between
    // its children.
    if (!d->open.empty()) d->elements[d->open.back()].text.append(s, static_cast<size_t>(n));
  });
  // The whole text is passed as the final piece, so a document that breaks off before its last end
  // tag counts as not well formed.
  doc.wellFormed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return doc;
}

// The result points into doc.elements, so the document must outlive it and stay unchanged while it
// is used.
std::vector<const Element*> Named(const ParsedDocument& doc, const std::string& name) {
  std::vector<const Element*> found;
  for (const Element& e : doc.elements) {
    if (e.name == name) found.push_back(&e);
  }
  return found;
}

// Texts of every type for three records: plain values, NULLs, and edge
// values (markup characters, quotes, backslashes, bytes above 127, control
// bytes, line ends).
const std::vector<std::map<std::string, std::string>>& EveryTypeRecords() {
  // Binary values that contain a zero byte are built with an explicit length, because construction
  // from a bare literal would stop at the first zero. The length has to be kept in step with the
  // bytes. The empty second map stands for a record in which no field is set.
  static const std::vector<std::map<std::string, std::string>> records = {
      {{"fBool", "1"},
       {"fByte", "-7"},
       {"fShort", "-1234"},
       {"fUShort", "65535"},
       {"fLong", "-2000000000"},
       {"fULong", "4000000000"},
       {"fFloat", "1.5"},
       {"fDouble", "-2.25e+300"},
       {"fString", "O'Brien & <Sons>"},
       {"fDate", "12/31/2026"},
       {"fTime", "23:59:58"},
       {"fDateTime", "12/31/2026 01:02:03"},
       {"fText", "a text\nof two lines \\ and a quote '"},
       {"fPicture", std::string("\xFF\xD8\x00\x01", 4)},
       {"fBlob", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13", 20)},
       {"fMedium", "-8000000"},
       {"fUMedium", "16000000"},
       {"fFixed", "AB\x01Z"},
       {"fVarBin", std::string("\x00\xFF\x7F", 3)},
       {"fVarChar", std::string(290, 'v') + "\\"},
       {"fLLong", "-9000000000000000000"},
       {"fULLong", "18000000000000000000"}},
      {},
      {{"fBool", "0"},
       {"fString", ""},
       {"fText", "\xE9t\xE9 \x80 \xFF"},
       {"fVarChar", "ctl\x01\x1F\x7F tab\t cr\r lf\n end"},
       {"fBlob", std::string(33, '\x5A')},
       {"fDouble", "0"}},
  };
  return records;
}

void FillEveryType(ENT_BaseObject* table) {
  for (const auto& record : EveryTypeRecords()) {
    table->SetBlank();
    // Fields that a map does not name stay as SetBlank left them, which is how the NULLs of
    // records 2 and 3 come about.
    for (const auto& [name, text] : record) SetFieldText(table->FindField(name.c_str()), text);
    table->AddRecord();
  }
}

bool HasHelperField(ENT_DataBase* db) {
  // Base objects are numbered from 1 with the system tables first, so the scan begins just after
  // those and includes the last number.
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= db->GetBaseObjectCount(); ++i) {
    ENT_BaseObject* table = db->GetBaseObject(i);
    for (uint32_t f = 1; f <= table->GetFieldCount(ENT_FIELDS_ALL); ++f) {
      if (std::string(table->GetField(f)->GetName().c_str()).find("_RDB_") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

TEST(DumpXmlTest, TheDocumentParsesAndHoldsDescriptionAndRecords) {
  ObjectEnv env;
  ENT_BaseObject* table = MakeEveryTypeTable(env.Db(), "All");
  // Adds one field description beyond those of EveryType, which accounts for the + 1 in the count
  // of FieldDesc below.
  table->CreateField("Calc", KNL_TYPE_LONG, 0, 0, "fLong + 1");
  FillEveryType(table);
  env.Db()->MakeNewBaseObject("Bare");
  const std::string text = XmlDumpOf(env.Db(), env.Dir().File("dump.xml"));

  ParsedDocument doc = ParseWithExpat(text);
  ASSERT_TRUE(doc.wellFormed);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\" ?>\n\n<!DOCTYPE Database [\n", 0), 0u);
  // The exact offset pins the length of everything ahead of the root element. A change to the
  // prolog or the document type moves it.
  EXPECT_EQ(text.find("<Database Name=\"objects"), 1433u) << "prolog and document type";
  ASSERT_FALSE(doc.elements.empty());
  EXPECT_EQ(doc.elements.front().name, "Database");
  EXPECT_EQ(Named(doc, "DatabaseMode").at(0)->text, "4");
  EXPECT_EQ(Named(doc, "DatabaseSegment").at(0)->text, "4096");
  // All and Bare are counted; the system tables are not.
  EXPECT_EQ(Named(doc, "BaseObjectCount").at(0)->text, "2");
  EXPECT_EQ(Named(doc, "FieldDesc").size(), EveryType().size() + 1);
  EXPECT_EQ(Named(doc, "Method").at(0)->text, "fLong + 1");
  EXPECT_EQ(Named(doc, "RecordCount").at(0)->text, "3");
  EXPECT_EQ(Named(doc, "RecordCount").at(1)->text, "0");
  EXPECT_EQ(Named(doc, "Record").size(), 3u) << "the bare table has no records";
  // Record 1 has every value, record 2 only its RecID and the Boolean,
  // which is never NULL (the rest is NULL; the calculated field is never
  // among the values), record 3 its seven.
  std::vector<size_t> values(3, 0);
  // Counts the records started so far. An element f ahead of the first Record would make record -
  // 1 wrap to a huge index, and at() would throw instead of counting it wrongly.
  size_t record = 0;
  for (const Element& e : doc.elements) {
    if (e.name == "Record") ++record;
    if (e.name != "f") continue;
    ++values.at(record - 1);
    EXPECT_NE(e.attribute, "Calc");
    if (record == 2) {
      EXPECT_TRUE(e.attribute == "RecID" || e.attribute == "fBool") << e.attribute;
    }
  }
  // Record 1 has one value for each type plus its RecID. The seven of record 3 are its RecID and
  // the six fields that the third map sets.
  EXPECT_EQ(values, (std::vector<size_t>{EveryType().size() + 1, 2, 7}));
  // Markup characters are escaped; the 20-byte BLOB at depth 4 takes a line
  // of 16 pairs and one of 4, indented by 5 tabs, then 4 tabs.
  EXPECT_NE(text.find("<f n=\"fString\">O\\'Brien &amp; &lt;Sons&gt;</f>"), std::string::npos);
  EXPECT_NE(text.find("\t\t\t\t<f n=\"fBlob\">\n\t\t\t\t\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
                      "\t\t\t\t\t10 11 12 13\n\t\t\t\t</f>\n"),
            std::string::npos);
  // Control bytes take the marked hexadecimal form; CR a reference.
  EXPECT_NE(text.find("<f n=\"fVarChar\" form=\"hex\">\n\t\t\t\t\t63 74 6C 01"), std::string::npos);
  // An XML parser turns a raw CR into a line feed, so one written as it is could not come back
  // from a load.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(DumpXmlTest, ABaseObjectDocumentHoldsTheDescriptionOnly) {
  ObjectEnv env;
  ENT_BaseObject* table = MakeEveryTypeTable(env.Db(), "All");
  // The records are there so that finding no Record element below shows they were left out of the
  // document, not that there were none to write.
  FillEveryType(table);
  const std::string path = env.Dir().File("table.xml");
  ENT_Dump::Create(path.c_str(), ENT_DUMP_XML)->DumpBaseObject(table, 0);
  const std::string text = ReadText(path);
  // The XML declaration takes 61 characters and the two line feeds after it 2 more, so the
  // document type starts at offset 63.
  EXPECT_EQ(text.find("<!DOCTYPE BaseObject [\n"), 63u);
  EXPECT_EQ(text.find("<BaseObjectDesc Name=\"All\">\n"), 1256u);
  ParsedDocument doc = ParseWithExpat(text);
  ASSERT_TRUE(doc.wellFormed);
  EXPECT_EQ(Named(doc, "FieldDesc").size(), EveryType().size());
  EXPECT_TRUE(Named(doc, "Record").empty());
  // A kind of 0 gives no dump object at all, so a caller has to check for null before using the
  // result.
  EXPECT_EQ(ENT_Dump::Create(path.c_str(), 0), nullptr);
}

TEST(DumpXmlTest, DumpLoadDumpGivesTheSameDocumentForEveryType) {
  ObjectEnv env;
  ENT_BaseObject* table = MakeEveryTypeTable(env.Db(), "All");
  FillEveryType(table);
  const std::string first = XmlDumpOf(env.Db(), env.Dir().File("first.xml"));

  LoadTarget target;
  ENT_DumpLoadReport report = target.Load(env.Dir().File("first.xml"));
  EXPECT_TRUE(report.IsComplete());
  EXPECT_EQ(report.recordsAdded, 3u);
  ASSERT_TRUE(target.Db()->IsOpen());
  // The target's own dump is compared with the source's as whole text, so descriptions, values and
  // their order all have to agree. No record was deleted here, so the RecIDs run from 1 to 3.
  EXPECT_EQ(XmlDumpOf(target.Db(), target.Dir().File("second.xml")), first);
  ENT_BaseObject* loaded = target.Db()->FindBaseObject("All");
  ASSERT_NE(loaded, nullptr);
  for (uint32_t recID = 1; recID <= 3; ++recID) {
    // Comparing the records themselves catches a value that the first dump already lost, since
    // both documents would then agree on the loss.
    EXPECT_EQ(RecordTexts(loaded, recID), RecordTexts(table, recID)) << "record " << recID;
  }
  // Text values come back byte for byte, control bytes and line ends too.
  ASSERT_TRUE(loaded->GoToRecord(3));
  // The caller owns the string that GetString returns, so it is held in a unique_ptr.
  std::unique_ptr<KNL_String> varchar(loaded->FindField("fVarChar")->GetString());
  // Comparing through c_str is enough because this value holds control bytes but no zero byte.
  EXPECT_EQ(std::string(varchar->c_str()), EveryTypeRecords()[2].at("fVarChar"));
}

TEST(DumpXmlTest, PointersReachTheSameRecordsUnderNewRecIDsAndNoHelperRemains) {
  ObjectEnv env;
  ENT_BaseObject* towns = env.Db()->MakeNewBaseObject("Towns");
  KNL_BaseField* townName = towns->CreateField("Name", KNL_TYPE_STRING, 20, 0, nullptr);
  // The towns get RecIDs 1 to 5. Once 1 and 3 are deleted, Cork keeps 2, Kells 4 and Sligo 5, so
  // the pointers in the dump hold numbers that do not simply count the surviving records.
  for (const char* name : {"gone", "Cork", "gone too", "Kells", "Sligo"}) {
    towns->SetBlank();
    townName->SetString(name);
    towns->AddRecord();
  }
  for (uint32_t recID : {1u, 3u}) {
    ASSERT_TRUE(towns->GoToRecord(recID));
    ASSERT_TRUE(towns->DeleteRecord());
  }
  ENT_BaseObject* people = env.Db()->MakeNewBaseObject("People");
  KNL_BaseField* name = people->CreateField("Name", KNL_TYPE_STRING, 20, 0, nullptr);
  F_ObjectPTR* home = MakePointer(people, "Home", towns, ENT_DELETE_CLEARS);
  F_ObjectPTR* seat = MakePointer(people, "Seat", towns, ENT_DELETE_REFUSES);
  // A unique pointer allows each town only once, so the three persons below have the distinct
  // seats 2, 5 and 4.
  seat->SetFlags(KNL_FIELD_UNIQUE, true);
  // This pointer leads back into People itself, so a record may point to one that comes later in
  // the same base object.
  F_ObjectPTR* friendOf = MakePointer(people, "Friend", people, ENT_DELETE_CLEARS);
  struct Person {
    const char* name;
    uint32_t home, seat, friendOf;
  };
  // The numbers are RecIDs, with 0 for no target. Ann's 4, 2, 2 mean Kells, Cork and Bob, and Bob
  // has not been added yet when her record is stored.
  for (const Person& p : {Person{"Ann", 4, 2, 2}, Person{"Bob", 2, 5, 0}, Person{"Cy", 0, 4, 1}}) {
    people->SetBlank();
    name->SetString(p.name);
    home->SetValue(p.home);
    seat->SetValue(p.seat);
    friendOf->SetValue(p.friendOf);
    people->AddRecord();
  }
  const std::string dump = env.Dir().File("dump.xml");
  env.Db()->Dump(dump.c_str(), ENT_DUMP_XML);

  // The name a pointer leads to, "-" for none.
  auto follow = [](ENT_BaseObject* from, uint32_t recID, const char* pointer, ENT_BaseObject* to) -> std::string {
    if (!from->GoToRecord(recID)) return "?";
    // The target is copied before the next move. For Friend, from and to are the same base object,
    // so going to the target replaces the record the pointer was read from.
    const uint32_t target = static_cast<F_ObjectPTR*>(from->FindField(pointer))->GetValue();
    if (target == 0) return "-";
    // No expected row contains "?", so a pointer to a record that is missing shows up as a
    // mismatch and is not mistaken for an empty pointer.
    if (!to->GoToRecord(target)) return "?";
    std::unique_ptr<KNL_String> text(to->FindField("Name")->GetString());
    return text->c_str();
  };
  using Row = std::vector<std::string>;
  auto rows = [&](ENT_BaseObject* p, ENT_BaseObject* t, uint32_t first, uint32_t last) {
    std::vector<Row> out;
    for (uint32_t r = first; r <= last; ++r) {
      // Each call to follow goes to record r afresh, because an earlier lookup may have moved the
      // base object elsewhere.
      out.push_back({follow(p, r, "Home", t), follow(p, r, "Seat", t), follow(p, r, "Friend", p)});
    }
    return out;
  };
  const std::vector<Row> expected = {{"Kells", "Cork", "Bob"}, {"Cork", "Sligo", "-"}, {"-", "Kells", "Ann"}};
  // Checks the source first, so that a mismatch after the load can be put down to the dump or the
  // loader.
  ASSERT_EQ(rows(people, towns, 1, 3), expected);

  LoadTarget target;
  EXPECT_TRUE(target.Load(dump).IsComplete());
  ENT_BaseObject* loadedTowns = target.Db()->FindBaseObject("Towns");
  ENT_BaseObject* loadedPeople = target.Db()->FindBaseObject("People");
  ASSERT_NE(loadedTowns, nullptr);
  ASSERT_NE(loadedPeople, nullptr);
  // The two deleted towns are not part of the dump, so three arrive, not five.
  EXPECT_EQ(loadedTowns->GetRecordCount(), 3u);
  EXPECT_EQ(rows(loadedPeople, loadedTowns, 1, 3), expected);
  EXPECT_FALSE(HasHelperField(target.Db()));
  EXPECT_TRUE(loadedPeople->FindField("Seat")->IsUnique()) << "unique again after the load";
  // The four are Name, Home, Seat and Friend. The count would also reveal a leftover field whose
  // name lacks the marker that HasHelperField looks for.
  EXPECT_EQ(loadedPeople->GetFieldCount(ENT_FIELDS_ALL), 4u);

  // Loaded again into base objects that hold records: the new records link
  // among themselves, the old ones keep their pointers, and none whose
  // pointer was 0 is linked.
  ENT_DumpLoadReport again = target.Db()->LoadDump(dump.c_str(), nullptr, ENT_DUMP_XML);
  EXPECT_TRUE(again.IsComplete());
  // Three towns and three people are added, doubling what each base object holds.
  EXPECT_EQ(again.recordsAdded, 6u);
  EXPECT_EQ(loadedTowns->GetRecordCount(), 6u);
  EXPECT_EQ(rows(loadedPeople, loadedTowns, 1, 3), expected);
  // The second set has the same names but links to its own copies of the towns. That is also why
  // the unique Seat is not violated: the second Ann points to the second Cork, a different record.
  EXPECT_EQ(rows(loadedPeople, loadedTowns, 4, 6), expected);
  ASSERT_TRUE(loadedPeople->GoToRecord(6));
  // Record 6 is the second Cy, whose Home was 0 in the dump.
  EXPECT_EQ(static_cast<F_ObjectPTR*>(loadedPeople->FindField("Home"))->GetValue(), 0u);
  ASSERT_TRUE(loadedPeople->GoToRecord(4));
  // Record 4 is the second Ann. Her Friend was 2 in the dump and has to become 5, the second Bob.
  // The names alone could not tell him from the first Bob in record 2.
  EXPECT_EQ(static_cast<F_ObjectPTR*>(loadedPeople->FindField("Friend"))->GetValue(), 5u);
  EXPECT_FALSE(HasHelperField(target.Db()));
  EXPECT_TRUE(loadedPeople->FindField("Seat")->IsUnique());

  // The structure stored in the schema is the loaded one.
  target.Db()->Close();
  // Opening again reads the structure from the stored schema, where a helper field dropped only in
  // memory would still appear.
  target.Db()->Open(target.Location().c_str(), nullptr);
  EXPECT_FALSE(HasHelperField(target.Db()));
  EXPECT_EQ(target.Db()->FindBaseObject("People")->GetRecordCount(), 6u);
}
