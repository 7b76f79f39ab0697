// The data-file reader: line kinds, tag names and values, lookups through section paths,
// depths, block values and defaults; the file read once and again only after it changed,
// and lookups in random files against a scan of their lines from the top.
#include "menu/data_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "menu/text.h"
#include "tests/menu/menu_fixture.h"
#include "tests/support/temp_dir.h"

using menu::GetXMLValue;
using menutest::Lines;
using menutest::WriteFile;

// Tests the data-file reader from single lines up to whole lookups. The first tests fix how a line
// is classified, named and split; the later ones write files into a temporary folder and ask
// GetXMLValue for a key within a section path. A read counter shows when the file was really
// loaded, since lookups on an unchanged file must share one read. At the end, random files are
// looked up both through GetXMLValue and through ScanValue, a plain forward scan built on the same
// line helpers, and the two must agree.
TEST(DataFileLines, KindsNamesAndValues) {
  struct Case {
    std::string line;
    int kind;
    std::string name, value;
  };
  // The kinds are 0 for text, 1 for an open tag, 2 for an element on one line, 3 for a parameter
  // or self-closing tag and 4 for a close tag. A text line still has a name, "bad, no tag", so a
  // lookup for that name can match it.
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
  // Outer spaces go first, then one quote at each end; the inner pair stays.
  EXPECT_EQ(menu::StripQuotes("\"\"x\"\""), "\"x\"");
  EXPECT_EQ(menu::StripQuotes("x"), "x");
  // A single quote is both the first and the last character, and the result is empty rather than
  // an error.
  EXPECT_EQ(menu::StripQuotes("\""), "");

  using V = std::vector<std::string>;
  EXPECT_EQ(menu::SplitSectionPath("Pages\\Page2\\Button3"), (V{"Pages", "Page2", "Button3"}));
  EXPECT_EQ(menu::SplitSectionPath("\\Form\\"), (V{"Form"}));
  // One backslash is dropped at each end and the rest is split, so doubled ones leave an empty
  // part on either side.
  EXPECT_EQ(menu::SplitSectionPath("\\\\Form\\\\"), (V{"", "Form", ""}));
  EXPECT_EQ(menu::SplitSectionPath(""), V{});
  EXPECT_EQ(menu::SplitSectionPath("\\"), V{});

  EXPECT_EQ(menu::SplitLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(menu::SplitLines("a\r\n\r\nb\r\n"), (V{"a", "", "b"}));
  // Only CR followed by LF counts as one line end. LF followed by CR is two, which gives the empty
  // line between a and b.
  EXPECT_EQ(menu::SplitLines("a\n\rb"), (V{"a", "", "b"}));
  // An empty text has no lines at all, and a final line end adds no empty line after it.
  EXPECT_EQ(menu::SplitLines(""), V{});
}

namespace {

// The lines are indented with spaces, since a tab would become part of the line. Code holds a
// nested block whose text must not leak into its value, Caption occurs at several depths, and Tail
// and Pellmark stay open so that the file ends inside a section. Changing the nesting changes the
// expected values in the lookup test.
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
  // A section part may lie at any depth below the previous one, which is why Form\Font finds the
  // Font inside MenuCaption. The key must lie directly in the section reached, so Size in Form
  // gives the default. A block's value is its own text lines, each followed by CR LF.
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
  // A folder exists under this path but cannot be read as a file, so the default comes back as it
  // does for a missing file.
  EXPECT_EQ(GetXMLValue("Creator", "Config", dir.Path().string(), "d"), "d");  // a folder

  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A one-line element counts even if its section never closes, but a block that never closes
  // gives the default although text was already collected. With tabs the tag name becomes
  // "Config>", which no longer matches the section.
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
    // Each case overwrites the same path, so a row also fails if the text of the previous one is
    // still remembered.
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
  // The literal is split before the e because a hex escape takes in every hex digit that follows;
  // unsplit, \x9F would swallow the letter.
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
  // Any other file is Windows Latin-1.
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Gr\xFC\xDF" "e \x80 \x96</Caption>\r\n");
  // Bytes such as \xFC followed by \xDF are not valid UTF-8, so the file is decoded as
  // Windows-1252: \x80 becomes the euro sign and \x96 the en dash.
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE2\x80\x93");
}

TEST(DataFileLookup, EveryLookupReadsTheFileAnew) {
  testsupport::TempDir dir;
  const std::string file = dir.File("f.xml");
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>One</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "One");
  // The new text has the same length as the old one, so a comparison of file sizes alone would
  // miss the change.
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Two</Caption>\r\n");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "Two");
}

TEST(DataFileLookup, TheFileIsReadOnceAndAgainOnlyAfterItChanged) {
  testsupport::TempDir dir;
  const std::string file = dir.File("f.xml");
  WriteFile(file, "<r>\r\n<Form>\r\n<Caption>One</Caption>\r\n</Form>\r\n</r>\r\n");
  // The counter covers every read so far in the process, so only differences from this starting
  // value mean anything.
  const uint64_t reads = menu::DataFileReadCount();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(GetXMLValue("Caption", "Form", file, ""), "One");
  EXPECT_EQ(menu::DataFileReadCount() - reads, 1u);
  // A file of the same name in another case, beside it, changes nothing.
  WriteFile(dir.File("other.xml"), "x");
  EXPECT_EQ(GetXMLValue("Caption", "Form", file, ""), "One");
  EXPECT_EQ(menu::DataFileReadCount() - reads, 1u);

  // Each entry changes the file through a lambda that captures the path and folder by reference,
  // so it must run while both are alive.
  struct Change {
    std::string name;
    std::function<void()> make;
    std::string expected;
  };
  // The entries run in order and build on one another: the removed file must be gone before it is
  // made again, and the last entry appends to the text that "made again" wrote.
  const Change changes[] = {
      {"written over in place", [&] { WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Two</Caption>\r\n"); }, "Two"},
      {"replaced by another file",
       [&] {
         WriteFile(dir.File("f.new"), "<r>\r\n<Form>\r\n<Caption>Three</Caption>\r\n");
         // The rename puts a different file under the old name, a change that does not write to
         // the file seen before.
         std::filesystem::rename(dir.File("f.new"), file);
       },
       "Three"},
      {"removed", [&] { std::filesystem::remove(file); }, "gone"},
      {"made again", [&] { WriteFile(file, "<r>\r\n<Form>\r\n<Caption>Four</Caption>\r\n"); }, "Four"},
      {"made longer", [&] { std::ofstream(file, std::ios::app) << "<Width>1</Width>\r\n"; }, "Four"},
  };
  for (const Change& c : changes) {
    c.make();
    EXPECT_EQ(GetXMLValue("Caption", "Form", file, "gone"), c.expected) << c.name;
    // The repeat asks again with nothing changed in between, so the remembered state, including
    // that of a missing file, must give the same answer as the fresh one.
    EXPECT_EQ(GetXMLValue("Caption", "Form", file, "gone"), c.expected) << c.name;
  }
  // The text before the appended line never closes Form, so Width still falls inside that section
  // and is found.
  EXPECT_EQ(GetXMLValue("Width", "Form", file, ""), "1");
}

namespace {

// A lookup as a scan of the file's lines from the top, line by line: the reference.
std::string ScanValue(const std::string& key, const std::string& section, const std::string& bytes,
                      const std::string& def) {
  // Decoding comes before splitting, so names and values are compared as UTF-8, the form
  // GetXMLValue returns.
  const std::vector<std::string> lines = menu::SplitLines(menu::DecodeDataText(bytes));
  // The position is shared by all the steps below and only moves forward; each step goes on where
  // the last one stopped.
  size_t at = 0;
  std::string line;
  auto next = [&] {
    if (at >= lines.size()) return false;
    line = menu::TrimSpaces(lines[at++]);
    return true;
  };
  auto kind = [&] { return menu::GetLineType(line); };
  // Everything up to and including the first open tag is skipped. In a file with an XML
  // declaration that tag is the declaration, not the root.
  do {
    if (!next()) return def;
  } while (kind() != menu::kLineOpenTag);
  // An empty path has no parts, so the key search then starts right after that first tag.
  for (const std::string& part : menu::SplitSectionPath(section)) {
    for (int depth = 0;;) {
      if (!next()) return def;
      // The comparisons count as 0 or 1: an open tag adds one, a close tag takes one away and
      // other lines leave the depth alone.
      depth += (kind() == menu::kLineOpenTag) - (kind() == menu::kLineCloseTag);
      // Below zero, the enclosing block has closed without the part turning up, so nothing after
      // it may match.
      if (depth < 0) return def;
      // There is no test of the depth here, so a part matches at any level. The count starts again
      // at 0 for the next part.
      if (menu::EqualsIgnoreCase(menu::GetTagName(line), part)) break;
    }
  }
  for (int depth = 0;;) {
    if (!next()) return def;
    // The key is tested before this line changes the depth, so an open tag directly in the section
    // is still seen at depth 0.
    if (depth == 0 && menu::EqualsIgnoreCase(menu::GetTagName(line), key)) {
      if (kind() == menu::kLineElement || kind() == menu::kLineParameter) return menu::GetTagValue(line);
      // A close tag or a text line can carry the key's name too, but has no value to give and ends
      // the search.
      if (kind() != menu::kLineOpenTag) return def;
      std::string value;
      for (int inner = 0;;) {
        if (!next()) return def;
        // Text counts only at the block's own level. For Code in the sample menu, the STARTFILE
        // and EXIT lines are joined and the text inside Nested is left out.
        if (kind() == menu::kLineText && inner == 0) value += line + "\r\n";
        inner += (kind() == menu::kLineOpenTag) - (kind() == menu::kLineCloseTag);
        // The block's own close tag takes the count from 0 to -1, which completes the value. An
        // empty block returns an empty text, not the default.
        if (inner < 0) return value;
      }
    }
    depth += (kind() == menu::kLineOpenTag) - (kind() == menu::kLineCloseTag);
    if (depth < 0) return def;
  }
}

// A file of lines of every kind with the names `names`, mostly nested as a data file is.
std::string RandomDataFile(std::mt19937& rng, const std::vector<std::string>& names) {
  // Gives 0 to n - 1, so n must not be zero. Taking the engine's numbers directly keeps a run
  // repeatable from its seed.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto name = [&] { return names[pick(names.size())]; };
  // Holds the names of the blocks still open, so that cases 3 and 4 can close the innermost one
  // properly.
  std::vector<std::string> open;
  std::string text;
  // Between 20 and 169 lines.
  const size_t count = 20 + pick(150);
  for (size_t i = 0; i < count; ++i) {
    const std::string indent(pick(3) == 0 ? pick(4) : 0, ' ');
    const std::string v = "v" + std::to_string(pick(100));
    std::string line;
    switch (pick(14)) {
      case 0: case 1: case 2: open.push_back(name()); line = "<" + open.back() + ">"; break;
      case 3: case 4:
        if (!open.empty()) {
          line = "</" + open.back() + ">";
          open.pop_back();
        } else {
          line = "</" + name() + ">";  // closes more than was opened
        }
        break;
      case 5: case 6: { const std::string n = name(); line = "<" + n + ">" + v + "</" + n + ">"; break; }
      case 7: line = "<Param Name=\"" + name() + "\" Value=\"" + v + "\"/>"; break;
      case 8: line = "text " + v; break;
      case 9: line = pick(2) ? "" : "<" + name() + "/>"; break;
      case 10: line = "\t<" + name() + ">"; break;
      // The stack is left as it is here, so the file's real nesting can drift away from it, as in
      // a damaged file.
      case 11: line = "</" + name() + ">"; break;  // a close tag that may not match
      case 12: line = pick(2) ? "<?xml version=\"1.0\"?>" : "x<" + name() + ">"; break;
      default: line = name(); break;  // a text line that is a name
    }
    // About one line in eight ends in a space and one in ten in a bare LF, so trimming and mixed
    // line ends are tried as well.
    text += indent + line + (pick(8) == 0 ? " " : "") + (pick(10) == 0 ? "\n" : "\r\n");
  }
  return text;
}

}  // namespace

TEST(DataFileLookup, RandomFilesAnswerAsAScanFromTheTop) {
  testsupport::TempDir dir;
  const std::string file = dir.File("pellmark.xml");
  // "A" and "a" try the comparison without case, "bad, no tag" is the name that text lines report,
  // and the empty name matches lines such as a self-closing tag.
  const std::vector<std::string> names = {"A", "a", "B", "Code", "Pages", "bad, no tag", ""};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const std::string text = RandomDataFile(rng, names);
    WriteFile(file, text);
    // Taken after the file is written but before the first lookup, so the one read expected below
    // is the one that notices the new text.
    const uint64_t reads = menu::DataFileReadCount();
    for (int lookup = 0; lookup < 400; ++lookup) {
      std::string section;
      const size_t parts = rng() % 4;
      // Up to three parts are joined. An empty name in front gives a path such as \A, whose
      // leading backslash is dropped again.
      for (size_t p = 0; p < parts; ++p) section += (p ? "\\" : "") + names[rng() % names.size()];
      if (rng() % 6 == 0) section = "\\" + section + "\\";
      const std::string key = names[rng() % names.size()];
      // "(default)" never occurs in a generated file, so a default cannot pass for a found value.
      // The message prints the seed and the whole text, enough to repeat the failing lookup.
      ASSERT_EQ(GetXMLValue(key, section, file, "(default)"), ScanValue(key, section, text, "(default)"))
          << "seed " << seed << ", key \"" << key << "\" in \"" << section << "\" of\n" << text;
    }
    // All 400 lookups on one file together may cost a single read.
    ASSERT_EQ(menu::DataFileReadCount() - reads, 1u) << "seed " << seed;
  }
}
