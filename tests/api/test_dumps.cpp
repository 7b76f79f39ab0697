// Dumps through the database object: a dump loaded into a closed object
// builds a new database left open once, wrappers bind to what the load made,
// and the kinds and paths that are refused.
#include <filesystem>
#include <string>

#include "tests/api/api_fixture.h"

namespace apitest {
namespace {

class Dumps : public ApiTest {
 protected:
  HDK_DataBase* MakeSource() {
    HDK_String* name = nullptr;
    HDK_Date* born = nullptr;
    HDK_BaseObject* table = nullptr;
    HDK_DataBase* db = CreateWith("source", [&] {
      table = new HDK_BaseObject("People");
      name = new HDK_String("Name", 20, "", 0);
      born = new HDK_Date("Born", 0);
    });
    const char* names[] = {"Ada", "Grace"};
    for (uint32_t i = 0; i < 2; ++i) {
      table->SetBlank();
      name->SetValue(names[i]);
      born->SetValue(1815 + i * 91, 12, 10);
      table->AddRecord();
    }
    return db;
  }
};

TEST_F(Dumps, ALoadedDumpOpensTheNewDatabaseOnce) {
  HDK_DataBase* source = MakeSource();
  source->Dump(Path("people.xml").c_str(), HDK_DUMP_XML);
  source->Dump(Path("people.sql").c_str(), HDK_DUMP_SQL);
  EXPECT_GT(std::filesystem::file_size(Path("people.sql")), 0u);
  delete source;

  auto* copy = new HDK_DataBase;
  copy->LoadDump(Path("people.xml").c_str(), Path("copy").c_str(), HDK_DUMP_XML);
  ASSERT_TRUE(copy->IsOpen());
  EXPECT_EQ(copy->GetOpenCount(), 1u);
  EXPECT_STREQ(copy->GetName(), "copy.hdb");
  HDK_BaseObject* people = copy->FindBaseObject("People");
  ASSERT_NE(people, nullptr);
  EXPECT_EQ(people->GetRecordCount(), 2u);
  ASSERT_TRUE(people->FirstRecord());
  auto* born = dynamic_cast<HDK_Date*>(people->GetField("Born"));
  ASSERT_NE(born, nullptr);
  uint32_t y, m, d;
  born->GetValue(&y, &m, &d);
  EXPECT_EQ(y, 1815u);

  // Loading into the open database of the same path adds the records again.
  copy->LoadDump(Path("people.xml").c_str(), Path("copy").c_str(), HDK_DUMP_XML);
  EXPECT_EQ(copy->GetOpenCount(), 1u);
  EXPECT_EQ(copy->FindBaseObject("People")->GetRecordCount(), 4u);
  EXPECT_EQ(copy->GetTableWrapperCount(), 1u);

  copy->Close();
  EXPECT_FALSE(copy->IsOpen());
  delete copy;
}

TEST_F(Dumps, BadKindsAndMissingFilesAreRefused) {
  HDK_DataBase* source = MakeSource();
  EXPECT_EQ(ErrorCodeOf([&] { source->Dump(Path("x").c_str(), 3); }), KNL_ERR_WRONG_PARAMETER);
  delete source;
  auto* db = new HDK_DataBase;
  EXPECT_EQ(ErrorCodeOf([&] { db->LoadDump(Path("x.sql").c_str(), Path("n").c_str(), HDK_DUMP_SQL); }),
            KNL_ERR_WRONG_PARAMETER);
  EXPECT_NE(ErrorCodeOf([&] { db->LoadDump(Path("absent.xml").c_str(), Path("n").c_str(), HDK_DUMP_XML); }), 0);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetOpenCount(), 0u);
  delete db;
}

}  // namespace
}  // namespace apitest
