// The data-file reader: line kinds, tag names and values, lookups through section paths,
// depths, block values and defaults.
#include "menu/data_file.h"

#include <gtest/gtest.h>

#include "tests/menu/menu_fixture.h"
#include "tests/support/temp_dir.h"

using menu::GetXMLValue;
using menutest::Lines;
using menutest::WriteFile;

TEST(DataFileLines, KindsNamesAndValues) {
  struct Case {
    std::string line;
    int kind;
    std::string name, value;
  };
  const Case cases[] = {
      {"just text", 0, "bad, no tag", "just text"},
      {"a > b", 0, "bad, no tag", "a > b"},
      {"", 0, "bad, no tag", ""},
      {"<Form>", 1, "Form", ""},
      {"<?xml version=\"1.0\"?>", 1, "?xml version=\"1.0\"?", ""},
      {"<Form id=\"1\">", 1, "Form id=\"1\"", ""},
      {"</Form>", 4, "Form", ""},
      {"</Form >", 4, "Form ", ""},
      {"<Caption>Start</Caption>", 2, "Caption", "Start"},
      {"<Caption></Caption>", 2, "Caption", ""},
      {"<Caption>a<b</Caption>", 2, "Caption", "a<b"},
      {"<Param Name=\"Caption\" Value=\"Start now\"/>", 3, "Caption", "Start now"},
      {"<Param Name=\"Caption\" Value = \"x\"/>", 3, "Caption", "x"},
      {"<Param Name=\"Caption\" value=\"low\" />", 3, "Caption", "low"},
      {"<Param Name=\"Caption\" Value=\"say \"hi\"\"/>", 3, "Caption", "say \"hi\""},
      {"<Param Name=\"Caption\" Value=plain/>", 3, "Caption", ""},
      // The first "VALUE" of the line is taken, even inside the name.
      {"<Param Name=\"MyValue\" Value=\"x\"/>", 3, "MyValue", "Value=\"x"},
      {"<Caption/>", 3, "", ""},
      // A tab stays part of the line: the name then takes in the ">".
      {"\t<Caption>Start</Caption>", 2, "Caption>", "Start"},
      {"\t</Form>", 2, "/Form>", ""},
      {"x<a>", 1, "a>", ""},
      {"><", 1, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu::GetLineType(c.line), c.kind) << c.line;
    EXPECT_EQ(menu::GetTagName(c.line), c.name) << c.line;
    EXPECT_EQ(menu::GetTagValue(c.line), c.value) << c.line;
  }
}

TEST(DataFileLines, QuotesSectionPathsAndLineEnds) {
  EXPECT_EQ(menu::StripQuotes("  \"a b\"  "), "a b");
  EXPECT_EQ(menu::StripQuotes("\"\"x\"\""), "\"x\"");
  EXPECT_EQ(menu::StripQuotes("x"), "x");
  EXPECT_EQ(menu::StripQuotes("\""), "");

  using V = std::vector<std::string>;
  EXPECT_EQ(menu::SplitSectionPath("Pages\\Page2\\Button3"), (V{"Pages", "Page2", "Button3"}));
  EXPECT_EQ(menu::SplitSectionPath("\\Form\\"), (V{"Form"}));
  EXPECT_EQ(menu::SplitSectionPath("\\\\Form\\\\"), (V{"", "Form", ""}));
  EXPECT_EQ(menu::SplitSectionPath(""), V{});
  EXPECT_EQ(menu::SplitSectionPath("\\"), V{});

  EXPECT_EQ(menu::SplitLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(menu::SplitLines("a\r\n\r\nb\r\n"), (V{"a", "", "b"}));
  EXPECT_EQ(menu::SplitLines("a\n\rb"), (V{"a", "", "b"}));
  EXPECT_EQ(menu::SplitLines(""), V{});
}

namespace {

const std::vector<std::string> kMenu = {
    "<?xml version=\"1.0\"?>",
    "<Pellmark>",
    "  <Config>",
    "    <Creator>Maker</Creator>",
    "  </Config>",
    "  <Form>",
    "    <Caption>Main caption</Caption>",
    "    <Code>",
    "      STARTFILE(a.pdf);",
    "      <Nested>",
    "        skipped text",
    "        <Inner>x</Inner>",
    "      </Nested>",
    "      EXIT()",
    "    </Code>",
    "    <Empty>",
    "    </Empty>",
    "    <MenuCaption>",
    "      <Param Name=\"Caption\" Value=\"Label caption\"/>",
    "      <Font>",
    "        <Size>14</Size>",
    "      </Font>",
    "    </MenuCaption>",
    "    <Width>3000</Width>",
    "  </Form>",
    "  <Pages>",
    "    <Page2>",
    "      <Button1>",
    "      </Button1>",
    "      <Button2>",
    "        <Caption>Sibling</Caption>",
    "      </Button2>",
    "    </Page2>",
    "  </Pages>",
    "  <Tail>",
    "    <Last>on the last line</Last>"};

}  // namespace

TEST(DataFileLookup, KeysOfSectionsAtTheirDepthWithDefaults) {
  testsupport::TempDir dir;
  const std::string file = dir.File("pellmark.xml");
  WriteFile(file, Lines(kMenu));
  struct Case {
    std::string key, section, expected;
  };
  const Case cases[] = {
      {"Creator", "Config", "Maker"},
      {"creator", "CONFIG", "Maker"},                // names ignore case
      {"Caption", "Form", "Main caption"},           // not the label's caption one level down
      {"Caption", "Form\\MenuCaption", "Label caption"},
      {"Caption", "\\Form\\MenuCaption\\", "Label caption"},
      {"Size", "Form\\MenuCaption\\Font", "14"},
      {"Size", "Form", "default"},                   // keys only at the section's own depth
      {"Size", "Form\\Font", "14"},
      {"Width", "Form", "3000"},
      {"Width", "Form\\MenuCaption", "default"},     // the section closes before the key
      {"Code", "Form", "STARTFILE(a.pdf);\r\nEXIT()\r\n"},
      {"Empty", "Form", ""},                         // an empty block
      {"Inner", "Form", "default"},                  // deeper than the section's own keys
      {"Missing", "Form", "default"},
      {"Caption", "Nowhere", "default"},
      {"Caption", "Pages\\Page2\\Button1", "default"},  // not the sibling's value
      {"Caption", "Pages\\Page2\\Button2", "Sibling"},
      {"Anything", "Pages\\Page2\\Button1", "default"},
      // An empty section starts after the first open tag, here the declaration: the root
      // is a block that never closes, and its children lie one level deeper.
      {"Pellmark", "", "default"},
      {"Config", "", "default"},
      {"Code", "Form\\Code", "default"},            // a part's own close tag ends it
      {"Last", "Tail", "on the last line"},            // the file's last line is read too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetXMLValue(c.key, c.section, file, "default"), c.expected) << c.key << " in " << c.section;
  }
}

TEST(DataFileLookup, FilesThatGiveTheDefault) {
  testsupport::TempDir dir;
  EXPECT_EQ(GetXMLValue("Creator", "Config", dir.File("none.xml"), "d"), "d");
  EXPECT_EQ(GetXMLValue("Creator", "Config", "", "d"), "d");
  EXPECT_EQ(GetXMLValue("Creator", "Config", dir.Path().string(), "d"), "d");  // a folder

  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", "d"},
      {"no open tag", "text only\r\n</Config>\r\n", "d"},
      {"ends inside the section", "<r>\r\n<Config>\r\n", "d"},
      {"ends inside a block", "<r>\r\n<Config>\r\n<Creator>\r\nline\r\n", "d"},
      {"unindented", "<r>\r\n<Config>\r\n<Creator>Me</Creator>\r\n</Config>\r\n</r>\r\n", "Me"},
      {"indented with spaces", "<r>\r\n   <Config>\r\n      <Creator>Me</Creator>   \r\n", "Me"},
      {"indented with tabs", "<r>\r\n\t<Config>\r\n\t\t<Creator>Me</Creator>\r\n", "d"},
      {"lines ending in CR", "<r>\r<Config>\r<Creator>Me</Creator>\r</Config>\r</r>", "Me"},
      {"lines ending in LF", "<r>\n<Config>\n<Creator>Me</Creator>\n</Config>\n</r>\n", "Me"},
      {"key on the last line", "<r>\r\n<Config>\r\n<Creator>Me</Creator>", "Me"},
      {"as a parameter", "<r>\r\n<Config>\r\n<Param Name=\"Creator\" Value=\"Me\"/>\r\n", "Me"},
      {"section closes first", "<r>\r\n<Config>\r\n</Config>\r\n<Creator>Me</Creator>\r\n", "d"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.File("f.xml");
    WriteFile(file, c.text);
    EXPECT_EQ(GetXMLValue("Creator", "Config", file, "d"), c.expected) << c.name;
  }
}

TEST(DataFileLookup, TextsComeBackAsUtf8) {
  testsupport::TempDir dir;
  const std::string file = dir.File("f.xml");
  // Valid UTF-8 stays as it is.
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
  // Any other file is Windows Latin-1.
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Gr\xFC\xDF" "e \x80 \x96</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE2\x80\x93");
}

TEST(DataFileLookup, EveryLookupReadsTheFileAnew) {
  testsupport::TempDir dir;
  const std::string file = dir.File("f.xml");
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>One</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "One");
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Two</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Two");
}
