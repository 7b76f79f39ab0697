// Paths whose names were written with another case: each part that does not exist as
// written is found without regard to case, by the upper case of Windows Latin-1.
#include "platform/casepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(CasePath, NamesCompareByWindowsLatin1UpperCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"readme.txt", "README.TXT", true},
      {"Caf\xC3\xA9", "CAF\xC3\x89", true},             // e acute, both UTF-8
      {"caf\xE9", "CAF\xC3\x89", true},                 // a Windows Latin-1 name on the disc
      {"\xC5\x93uvre", "\xC5\x92UVRE", true},           // oe ligature
      {"\xC5\xA1\xC5\xBE\xC3\xBF", "\xC5\xA0\xC5\xBD\xC5\xB8", true},  // s and z caron, y diaeresis
      {"stra\xC3\x9F" "e", "STRASSE", false},           // sharp s has no upper case of its own
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", true},
      {"\xC3\xB7", "\xC3\x97", false},                  // the division and multiplication signs
      {"\xCE\xB1\xCE\xB2", "\xCE\x91\xCE\x92", false},  // Greek letters are not in the code page
      {"a.txt", "a.txt ", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::SameNameIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(plat::SameNameIgnoringCase(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

class CasePathFiles : public ::testing::Test {
 protected:
  CasePathFiles() {
    for (const char* folder : {"Disc", "Disc/Docs", "Disc/Both"}) ::mkdir(dir.File(folder).c_str(), 0755);
    for (const char* file : {"Disc/pellmark.xml", "Disc/Docs/ReadMe.txt", "Disc/\xC3\x84pfel.txt", "Disc/latin\xE9.txt",
                             "Disc/stra\xC3\x9F" "e.txt", "Disc/Both/data.txt", "Disc/Both/DATA.TXT",
                             "Disc/Both/Data.Txt"}) {
      std::ofstream(dir.File(file)) << "x";
    }
  }
  std::string Root() const { return dir.Path().string() + "/"; }
  TempDir dir;
};

TEST_F(CasePathFiles, EachPartIsMatchedWhereTheNameAsWrittenIsMissing) {
  struct Case {
    std::string written, found;  // both below the test's folder; empty: the path as written
  };
  const Case cases[] = {
      {"Disc/pellmark.xml", ""},  // exists as written
      {"DISC/PELLMARK.XML", "Disc/pellmark.xml"},
      {"disc\\docs\\README.TXT", "Disc/Docs/ReadMe.txt"},
      {"Disc\\pellmark.xml", "Disc/pellmark.xml"},
      {"DISC/DOCS/", "Disc/Docs/"},
      {"Disc//Docs/./readme.TXT", "Disc/Docs/./ReadMe.txt"},
      {"DISC/\xC3\xA4PFEL.TXT", "Disc/\xC3\x84pfel.txt"},
      {"DISC/LATIN\xC3\x89.TXT", "Disc/latin\xE9.txt"},
      {"DISC/STRA\xC3\x9F" "E.TXT", "Disc/stra\xC3\x9F" "e.txt"},
      // An exact match always wins; among the others the first in byte order.
      {"Disc/Both/data.txt", ""},
      {"Disc/Both/Data.Txt", ""},
      {"DISC/BOTH/DATA.TXT", "Disc/Both/DATA.TXT"},
      {"disc/both/dATA.txt", "Disc/Both/DATA.TXT"},
      // Nothing to match: the path stays as written.
      {"DISC/STRASSE.TXT", ""},
      {"DISC/NONE/README.TXT", ""},
      {"DISC/DOCS/README.TXT/MORE", ""},
  };
  for (const Case& c : cases) {
    const std::string expected = Root() + (c.found.empty() ? c.written : c.found);
    EXPECT_EQ(plat::FindPathIgnoringCase(Root() + c.written), expected) << c.written;
  }
  EXPECT_EQ(plat::FindPathIgnoringCase(""), "");
}

TEST_F(CasePathFiles, RelativePathsAreFoundFromTheCurrentFolder) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  const std::string found = plat::FindPathIgnoringCase("DISC\\DOCS\\readme.txt");
  const std::string missing = plat::FindPathIgnoringCase("DISC/none.txt");
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(found, "Disc/Docs/ReadMe.txt");
  EXPECT_EQ(missing, "DISC/none.txt");
}

}  // namespace
