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

// Binary mode keeps line ends as they are on disk, since the reports are compared byte for byte. A
// file that is not there gives an empty string, which matches none of the expected texts, so a
// missing report fails the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets an instance of its own, so the column file cut by one test is whole again in the
// next.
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
    // Four bytes hold one Long, so of the values 1, 2 and 3 only the first stays, while the table
    // still counts three records. The damaged reports name just this mismatch, 3 against 1.
    file->SetLength(4);
    file->Close();
  }
  SqlDataBase s;
  std::string report;
};

// The verdict line ends in an exclamation mark and the line of the field in a full stop.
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

// A macro and not a constant, because only literals join with their neighbours at compile time.
#define HOLX_STARS "************************************************************************\n"

// The two system tables of the fixture, sound.
const char kSystemTables[] =
    HOLX_STARS
    "* BaseObject: \"sysItemDescription\"\n"
    HOLX_STARS
    "All right.\n\n"
    "-----> Field: \"Kind\" of type Long\nAll right.\n\n"
    "-----> Field: \"ParentPtr\" of type ObjectPtr\nAll right.\n\n"
    "-----> Field: \"ColumnName\" of type VarChar\nAll right.\n\n"
    "-----> Field: \"ColumnType\" of type Byte\nAll right.\n\n"
    "\n\n"
    HOLX_STARS
    "* BaseObject: \"sysItem\"\n"
    HOLX_STARS
    "All right.\n\n"
    "-----> Field: \"ItemDescrPtr\" of type ObjectPtr\nAll right.\n\n"
    "-----> Field: \"Value\" of type VarChar\nAll right.\n\n"
    "-----> Field: \"TextValue\" of type Text\nAll right.\n\n"
    "-----> Field: \"ParentPtr\" of type ObjectPtr\nAll right.\n\n"
    "\n\n";

// Holds no verdict line: the tests put it in front, so the same text serves the TABLE and the
// DATABASE report.
const char kSoundTable[] =
    HOLX_STARS
    "* BaseObject: \"T\"\n"
    HOLX_STARS
    "All right.\n\n"
    "-----> Field: \"A\" of type Long\nAll right.\n\n"
    "-----> Field: \"B\" of type String\nAll right.\n\n"
    "\n\n";

// One bad field marks the whole table, while B keeps its own sound entry. The line of the table
// ends in a full stop here, that of the field in an exclamation mark.
const char kDamagedTable[] =
    HOLX_STARS
    "* BaseObject: \"T\"\n"
    HOLX_STARS
    "Problems found.\n\n"
    "-----> Field: \"A\" of type Long\n"
    "Problems found!\n\n"
    "(!) Table has 3 physical records but field has 1\n\n\n"
    "-----> Field: \"B\" of type String\nAll right.\n\n"
    "\n\n";

#undef HOLX_STARS

TEST_F(SqlDiagnose, FieldReportSoundAndDamaged) {
  s.Exec("DIAGNOSE FIELD T.A");
  EXPECT_EQ(ReadFile(report), kSoundField);
  Damage();
  // Lower case on purpose: keywords, table and field names must be found in either case.
  s.Exec("diagnose field t.a");
  EXPECT_EQ(ReadFile(report), kDamagedField);
}

TEST_F(SqlDiagnose, TableAndDatabaseReportsSoundAndDamaged) {
  s.Exec("DIAGNOSE TABLE T");
  EXPECT_EQ(ReadFile(report), std::string("All right!\n\n") + kSoundTable);
  s.Exec("DIAGNOSE DATABASE");
  EXPECT_EQ(ReadFile(report), std::string("All right!\n\n") + kSystemTables + kSoundTable);
  Damage();
  s.Exec("DIAGNOSE TABLE [T]");
  EXPECT_EQ(ReadFile(report), std::string("Problems found!\n\n") + kDamagedTable);
  s.Exec("DIAGNOSE DATABASE");
  // The system tables are still sound, yet the damage in T alone turns the verdict of the
  // database.
  EXPECT_EQ(ReadFile(report), std::string("Problems found!\n\n") + kSystemTables + kDamagedTable);
  // A shorter report replaces a longer one whole.
  s.Exec("DIAGNOSE FIELD T.A");
  EXPECT_EQ(ReadFile(report), kDamagedField);
}

TEST_F(SqlDiagnose, UnwritableFolderLeavesNoFile) {
  // Armed only after SetUp has made the table, so the first open that fails belongs to DIAGNOSE.
  // EACCES must come back as code 5.
  PLT_FailNth(PLT_FAULT_OPEN, 1, EACCES);
  EXPECT_EQ(s.Code("DIAGNOSE DATABASE"), 5);
  PLT_ClearFaults();
  EXPECT_FALSE(std::filesystem::exists(report));
  // The fault now strikes at a write, later than the open, so a report already begun must not stay
  // behind either. ENOSPC must come back as code 112.
  PLT_FailNth(PLT_FAULT_WRITE, 1, ENOSPC, PLT_FAULT_STICKY);
  EXPECT_EQ(s.Code("DIAGNOSE TABLE T"), 112);
  PLT_ClearFaults();
  EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
