// Databases of older formats: the structure read from the old stream (289 to
// 390) or from the schema of 393, converted and stored at format 400, and
// the formats that open only writable.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/container.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/stored_format.h"

using namespace objecttest;

namespace {

// Builds, in the layout of an old format, a database with a parent "P"
// (VarChar "name") and a child "C" (Long "n") holding two records; for the
// formats of the stream the structure goes into the stream and the system
// tables are removed. The files are then marked with the format.
void MakeOldDataBase(const std::string& path, uint16_t format) {
  const uint16_t saved = KNL_GetOpeningFormatVersion();
  KNL_SetOpeningFormatVersion(format);
  {
    ENT_DataBase db;
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* parent = db.MakeNewBaseObject("P");
    parent->CreateField("name", KNL_TYPE_VARCHAR, 40, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    ENT_BaseObject* child = db.MakeNewBaseObject("C", parent, 1);
    child->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
    for (int32_t i = 1; i <= 2; ++i) {
      child->SetBlank();
      child->FindField("name")->SetString(("record " + std::to_string(i)).c_str());
      LongField(child, "n")->SetValue(i * 10);
      child->AddRecord();
    }
    if (format <= KNL_LAST_STREAM_FORMAT) {
      KNL_FileStream stream(db.GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
      stream.Create();
      stream.Open();
      db.WriteStructure(&stream);
      stream.Close();
      db.GetSysItem()->GetMainTable()->DropFiles();
      db.GetSysItem()->GetDescription()->GetMainTable()->DropFiles();
    }
  }
  KNL_SetOpeningFormatVersion(saved);
  testsupport::SetStoredFormat(path + ".hdb", format);
}

void ExpectStructure(ENT_DataBase* db) {
  ENT_BaseObject* child = db->FindBaseObject("C");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->GetParent(), db->FindBaseObject("P"));
  EXPECT_EQ(child->GetInheritanceType(), 1);
  ASSERT_EQ(child->GetRecordCount(), 2u);
  for (uint32_t r = 1; r <= 2; ++r) {
    ASSERT_TRUE(child->GoToRecord(r));
    std::unique_ptr<KNL_String> name(child->FindField("name")->GetString());
    EXPECT_EQ(std::string(name->c_str()), "record " + std::to_string(r));
    EXPECT_EQ(LongField(child, "n")->GetValue(), static_cast<int32_t>(r * 10));
  }
  ENT_SearchSet search(child);
  search.GetGroup(1)->AddCondition(child->FindField("name"), "='record 2'");
  std::unique_ptr<KNL_BitSet> found(child->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2}));
}

}  // namespace

TEST(OldFormatTest, DatabasesOfOlderFormatsAreConvertedTo400AndOpenAgainFromTheSchema) {
  for (uint16_t format : {uint16_t{292}, uint16_t{384}, uint16_t{390}, uint16_t{393}}) {
    SCOPED_TRACE(format);
    ObjectEnv env;
    const std::string path = env.Dir().File("old" + std::to_string(format));
    MakeOldDataBase(path, format);
    {
      ENT_DataBase db;
      db.Open(path.c_str(), nullptr);
      EXPECT_EQ(db.GetFormatVersion(), KNL_FORMAT_400);
      EXPECT_EQ(KNL_GetOpeningFormatVersion(), KNL_FORMAT_400) << "the format being read is put back";
      EXPECT_EQ(db.GetSysItem()->GetDescription()->GetRecordCount(), ENT_CATALOGUE_ROWS);
      ExpectStructure(&db);
    }
    ENT_DataBase db;
    db.Open(path.c_str(), nullptr);
    ExpectStructure(&db);
    EXPECT_EQ(db.GetBaseObjectLastID(), 2);
    EXPECT_EQ(db.GetSysItem()->GetDescription()->FindKind(-504), ENT_CATALOGUE_ROWS);
  }
}

TEST(OldFormatTest, AFormat289DatabaseOfNumberFieldsIsConverted) {
  ObjectEnv env;
  const std::string path = env.Dir().File("old289");
  const uint16_t saved = KNL_GetOpeningFormatVersion();
  KNL_SetOpeningFormatVersion(289);
  {
    ENT_DataBase db;
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* t = db.MakeNewBaseObject("T");
    t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
    t->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    AddLongs(t, {7, 8});
    KNL_FileStream stream(db.GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    stream.Create();
    stream.Open();
    db.WriteStructure(&stream);
    stream.Close();
    db.GetSysItem()->GetMainTable()->DropFiles();
    db.GetSysItem()->GetDescription()->GetMainTable()->DropFiles();
  }
  KNL_SetOpeningFormatVersion(saved);
  testsupport::SetStoredFormat(path + ".hdb", 289);
  for (int open = 0; open < 2; ++open) {
    ENT_DataBase db;
    db.Open(path.c_str(), nullptr);
    EXPECT_EQ(db.GetFormatVersion(), KNL_FORMAT_400);
    ENT_BaseObject* t = db.FindBaseObject("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), 2u);
    EXPECT_EQ(ReadLongs(t, 1), (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(FindLongs(t, "b", 8), (std::vector<uint32_t>{1}));
  }
}

TEST(OldFormatTest, ReadOnlyTheStreamFormatsOpenUnconvertedAnd390And393AreRefused) {
  namespace fs = std::filesystem;
  const struct {
    uint16_t format;
    int32_t code;
  } cases[] = {{292, 0}, {384, 0}, {390, 321}, {393, 321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ObjectEnv env;
    const std::string path = env.Dir().File("ro" + std::to_string(c.format));
    MakeOldDataBase(path, c.format);
    for (const char* ext : {".hdb", ".dat", ".ind"}) {
      fs::permissions(path + ext, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    ENT_DataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(path.c_str(), nullptr); }), c.code);
    if (c.code) {
      EXPECT_FALSE(db.IsOpen());
      continue;
    }
    EXPECT_TRUE(db.IsReadOnly());
    EXPECT_EQ(db.GetFormatVersion(), c.format);
    ExpectStructure(&db);
  }
}
