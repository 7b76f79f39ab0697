// DIAGNOSE writes "Diagnose report.txt" beside the description file: a
// verdict line, a blank line and the report, byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/fields/field.h"
#include "kernel/storage/container.h"
#include "platform/faults.h"
#include "tests/api/sql_fixture.h"

namespace {

using sqltest::SqlDataBase;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SqlDiagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Exec("CREATE TABLE T (A Long, B String(8) INDEXED)");
    s.Exec("INSERT INTO T VALUES (1, 'one')");
    s.Exec("INSERT INTO T VALUES (2, 'two')");
    s.Exec("INSERT INTO T VALUES (3, 'three')");
    report = s.Dir().File("Diagnose report.txt");
  }
  // Cuts the column file of field A to one value.
  void Damage() {
    KNL_EmbededFile* file = s.Table("T")->GetField("A")->GetKernelField()->GetDataFile();
    file->Open();
    file->SetLength(4);
    file->Close();
  }
  SqlDataBase s;
  std::string report;
};

const char kSoundField[] =
    "All right!\n\n"
    "-----> Field: \"A\" of type Long\n"
    "All right.\n\n";

const char kDamagedField[] =
    "Problems found!\n\n"
    "-----> Field: \"A\" of type Long\n"
    "Problems found!\n\n"
    "(!) Table has 3 physical records but field has 1\n"
    "\n\n";

TEST_F(SqlDiagnose, FieldReportSoundAndDamaged) {
  s.Exec("DIAGNOSE FIELD T.A");
  EXPECT_EQ(ReadFile(report), kSoundField);
  Damage();
  s.Exec("diagnose field t.a");
  EXPECT_EQ(ReadFile(report), kDamagedField);
}

TEST_F(SqlDiagnose, TableAndDatabaseReports) {
  s.Exec("DIAGNOSE TABLE T");
  const std::string table = ReadFile(report);
  EXPECT_EQ(table.rfind("All right!\n\n", 0), 0u) << table;
  s.Exec("DIAGNOSE DATABASE");
  const std::string sound = ReadFile(report);
  ASSERT_EQ(sound.rfind("All right!\n\n", 0), 0u) << sound;
  // The table's report is part of the database's.
  EXPECT_NE(sound.find(table.substr(12)), std::string::npos);
  Damage();
  s.Exec("DIAGNOSE DATABASE");
  const std::string damaged = ReadFile(report);
  EXPECT_EQ(damaged.rfind("Problems found!\n\n", 0), 0u) << damaged;
  EXPECT_NE(damaged.find("(!) Table has 3 physical records but field has 1\n"), std::string::npos);
  // A shorter report replaces a longer one whole.
  s.Exec("DIAGNOSE FIELD T.A");
  EXPECT_EQ(ReadFile(report), kDamagedField);
}

TEST_F(SqlDiagnose, UnwritableFolderLeavesNoFile) {
  PLT_FailNth(PLT_FAULT_OPEN, 1, EACCES);
  EXPECT_EQ(s.Code("DIAGNOSE DATABASE"), 5);
  PLT_ClearFaults();
  EXPECT_FALSE(std::filesystem::exists(report));
  PLT_FailNth(PLT_FAULT_WRITE, 1, ENOSPC, PLT_FAULT_STICKY);
  EXPECT_EQ(s.Code("DIAGNOSE TABLE T"), 112);
  PLT_ClearFaults();
  EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
