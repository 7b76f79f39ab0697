// Maintenance of a whole database: the diagnosis report word for word on a
// sound database, after the indexes are rebuilt and the files defragmented,
// and with one field's files damaged in each way the report names; an index
// rebuild mends a damaged index.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "kernel/index/index.h"
#include "kernel/index/indexpage.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/file.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

const std::string kStars(72, '*');

struct FieldReport {
  std::string name;
  std::string type;
  std::string findings;  // shown only when the field is not sound
  bool sound;
};

std::string FieldText(const FieldReport& f) {
  std::string text = "-----> Field: \"" + f.name + "\" of type " + f.type + "\n";
  return text + (f.sound ? "All right.\n\n" : "Problems found!\n\n" + f.findings + "\n\n");
}

std::string BaseObjectText(const std::string& name, const std::vector<FieldReport>& fields) {
  bool sound = true;
  std::string collected;
  for (const FieldReport& f : fields) {
    sound = sound && f.sound;
    collected += FieldText(f);
  }
  return kStars + "\n* BaseObject: \"" + name + "\"\n" + kStars + "\n" +
         (sound ? "All right.\n\n" : "Problems found.\n\n") + collected + "\n\n";
}

// "T" holds five records: a Long, a Boolean, a VarChar and a BLOB with values
// in records 1 and 2; "E" holds no record: a Long, a VarChar and a BLOB.
struct Tables {
  ENT_BaseObject* t;
  ENT_BaseObject* e;
};

Tables Fill(ObjectEnv& env) {
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  t->CreateField("b", KNL_TYPE_BOOLEAN, 0, 0, nullptr);
  t->CreateField("v", KNL_TYPE_VARCHAR, 20, 0, nullptr);
  t->CreateField("blob", KNL_TYPE_BLOB, 0, 0, nullptr);
  for (int32_t i = 1; i <= 5; ++i) {
    t->SetBlank();
    LongField(t, "n")->SetValue(i * 10);
    t->FindField("b")->SetString(i % 2 ? "1" : "0");
    t->FindField("v")->SetString(("value " + std::to_string(i)).c_str());
    if (i <= 2) {
      const std::string bytes(3000 * i, static_cast<char>('a' + i));
      static_cast<BF_BLOB*>(t->FindField("blob"))->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    }
    t->AddRecord();
  }
  ENT_BaseObject* e = env.Db()->MakeNewBaseObject("E");
  e->CreateField("e", KNL_TYPE_LONG, 0, 0, nullptr);
  e->CreateField("ev", KNL_TYPE_VARCHAR, 20, 0, nullptr);
  e->CreateField("eb", KNL_TYPE_BLOB, 0, 0, nullptr);
  return {t, e};
}

// The whole report of the database of Fill with one field's findings.
std::string ExpectedReport(const std::string& damagedField, const std::string& findings, bool sound) {
  auto field = [&](const char* name, const char* type) {
    return name == damagedField ? FieldReport{name, type, findings, sound} : FieldReport{name, type, "", true};
  };
  return BaseObjectText("sysItemDescription", {field("Kind", "Long"), field("ParentPtr", "ObjectPtr"),
                                               field("ColumnName", "VarChar"), field("ColumnType", "Byte")}) +
         BaseObjectText("sysItem", {field("ItemDescrPtr", "ObjectPtr"), field("Value", "VarChar"),
                                    field("TextValue", "Text"), field("ParentPtr", "ObjectPtr")}) +
         BaseObjectText("T", {field("n", "Long"), field("b", "Boolean"), field("v", "VarChar"), field("blob", "BLOB")}) +
         BaseObjectText("E", {field("e", "Long"), field("ev", "VarChar"), field("eb", "BLOB")});
}

std::string Report(ENT_DataBase* db, bool* sound) {
  KNL_String report;
  *sound = db->Diagnose(&report, true);
  return report.c_str();
}

void SetLength(KNL_File* file, uint64_t length) {
  ASSERT_NE(file, nullptr);
  KNL_FileOpenScope open(file);
  file->SetLength(length);
}

}  // namespace

TEST(DiagnosisTest, ASoundDatabaseIsReportedAllRightBeforeAndAfterRebuildAndDefragmentation) {
  ObjectEnv env;
  Tables tables = Fill(env);
  const std::string expected = ExpectedReport("", "", true);
  bool sound = false;
  EXPECT_EQ(Report(env.Db(), &sound), expected);
  EXPECT_TRUE(sound);
  env.Db()->RebuildIndexes();
  EXPECT_EQ(Report(env.Db(), &sound), expected) << "after the index rebuild";
  EXPECT_TRUE(sound);
  env.Db()->Defragment();
  EXPECT_EQ(Report(env.Db(), &sound), expected) << "after defragmenting";
  EXPECT_TRUE(sound);
  EXPECT_EQ(FindLongs(tables.t, "n", 30), (std::vector<uint32_t>{3}));
  // Quiet, the diagnosis writes nothing and still answers.
  KNL_String quiet;
  EXPECT_TRUE(env.Db()->Diagnose(&quiet, false));
  EXPECT_TRUE(quiet.IsEmpty());
  env.Reopen();
  EXPECT_EQ(Report(env.Db(), &sound), expected) << "after reopening";
}

TEST(DiagnosisTest, EachDamageOfAFieldsFilesIsReportedInTheWordsOfItsKind) {
  struct Case {
    const char* field;
    std::function<void(Tables&)> damage;
    std::string findings;
    bool sound;
  };
  const Case cases[] = {
      {"n", [](Tables& t) { SetLength(t.t->FindField("n")->GetDataFile(), 16); },
       "(!) Table has 5 physical records but field has 4\n", false},
      {"b", [](Tables& t) { SetLength(t.t->FindField("b")->GetDataFile(), 0); },
       "(!) Table has 5 physical records so Bool field must have length = 1 but it is = 0\n", false},
      {"blob", [](Tables& t) { SetLength(t.t->FindField("blob")->GetDataFile(), 16); },
       "(!) Table has 5 physical records but field has 4\n............Record 5 is after EOF.\n", false},
      {"eb",
       [](Tables& t) {
         KNL_BLOBFile* blob = static_cast<BF_BLOB*>(t.e->FindField("eb"))->GetBLOBFile();
         ASSERT_NE(blob, nullptr);
         if (!blob->Exists()) blob->Create();
         KNL_FileOpenScope open(blob);
         const char bytes[] = "left behind";
         blob->Write(bytes, sizeof bytes, 0, 0);
       },
       "(!) Table is empty but BLOB file is not.\n", false},
      // An empty table's column with bytes in it is noted but sound: the
      // report shows it all right.
      {"e", [](Tables& t) { SetLength(t.e->FindField("e")->GetDataFile(), 8); }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ObjectEnv env;
    Tables tables = Fill(env);
    c.damage(tables);
    bool sound = true;
    EXPECT_EQ(Report(env.Db(), &sound), ExpectedReport(c.field, c.findings, c.sound));
    EXPECT_EQ(sound, c.sound);
    EXPECT_EQ(env.Db()->Diagnose(nullptr, false), c.sound);
    // The damaged base object's verdict alone fails.
    const bool inT = std::string(c.field) != "e" && std::string(c.field) != "eb";
    EXPECT_EQ(tables.t->Diagnose(nullptr, false), !inT || c.sound);
    EXPECT_EQ(tables.e->Diagnose(nullptr, false), inT || c.sound);
  }
}

TEST(DiagnosisTest, AnIndexRebuildMendsADamagedIndexAndTheReportStaysAllRight) {
  ObjectEnv env;
  Tables tables = Fill(env);
  KNL_SecondaryIndex* index = tables.t->FindField("n")->GetIndex();
  ASSERT_NE(index, nullptr);
  const uint32_t first = index->GetFirstID(), second = index->GetSecondID();
  env.Db()->Close();
  // The first page's RecID count runs past the page.
  RewriteIndexFileOf(env.Path(), first, second, [](KNL_FileStream& f) {
    ASSERT_GE(f.GetLength(), uint64_t{KNL_INDEX_HEADER_AREA} + 2 * KNL_INDEX_PAGE_SIZE);
    const uint8_t count[2] = {0xFF, 0xFF};
    f.SetPosition(KNL_INDEX_HEADER_AREA + KNL_INDEX_PAGE_SIZE + 2);
    f.Write(count, 2);
  });
  env.Reopen();
  tables.t = env.Db()->FindBaseObject("T");
  index = tables.t->FindField("n")->GetIndex();
  ASSERT_NE(index, nullptr);
  KNL_IndexReport damaged;
  EXPECT_FALSE(index->Verify(&damaged));
  // The diagnosis reads the fields' columns, not their indexes.
  bool sound = false;
  EXPECT_EQ(Report(env.Db(), &sound), ExpectedReport("", "", true));
  env.Db()->RebuildIndexes();
  index = tables.t->FindField("n")->GetIndex();
  KNL_IndexReport rebuilt;
  EXPECT_TRUE(index->Verify(&rebuilt)) << rebuilt.GetText().c_str();
  EXPECT_EQ(FindLongs(tables.t, "n", 40), (std::vector<uint32_t>{4}));
  EXPECT_EQ(Report(env.Db(), &sound), ExpectedReport("", "", true));
  EXPECT_TRUE(sound);
}

TEST(DiagnosisTest, DeletedRecordsLeaveNothingBehindThatTheReportWouldName) {
  ObjectEnv env;
  Tables tables = Fill(env);
  // A record with a BLOB value goes on its own; every record of "E", which
  // held a VarChar and a BLOB value, goes at once.
  ASSERT_TRUE(tables.t->GoToRecord(1));
  ASSERT_TRUE(tables.t->DeleteRecord());
  tables.e->SetBlank();
  tables.e->FindField("ev")->SetString("something");
  const std::string bytes(5000, 'x');
  static_cast<BF_BLOB*>(tables.e->FindField("eb"))->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  tables.e->AddRecord();
  tables.e->DeleteAllRecords();
  const std::string expected = ExpectedReport("", "", true);
  bool sound = false;
  EXPECT_EQ(Report(env.Db(), &sound), expected);
  EXPECT_TRUE(sound);
  env.Reopen();
  EXPECT_EQ(Report(env.Db(), &sound), expected) << "after reopening";
  EXPECT_TRUE(sound);
}
