// Delimited text on its own: splitting files into records and values, and
// building lines, without any table. Round trips of awkward values in both
// line-ending conventions, with and without quoting; records longer than the
// read buffer; the bytes of written lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/file.h"
#include "kernel/tasks/textio.h"
#include "tests/support/temp_dir.h"

namespace {

using Record = std::vector<std::optional<std::string>>;  // nullopt: NULL
using Rows = std::vector<std::vector<std::string>>;

class TextFile : public ::testing::Test {
 protected:
  // The cache has to exist before Write opens the first kernel file. Each test gets a fresh one of
  // 1 MiB.
  void SetUp() override { KNL_Cache::Init(1u << 20); }
  void TearDown() override {
    // The file object goes first, while the cache it was opened under still exists, and before the
    // fixture destroys dir_.
    file_.reset();
    KNL_Cache::Shutdown();
  }

  // Puts the bytes on disk and opens them as a kernel file. The fixture owns the object, so the
  // returned pointer, and a reader built on it, is good until the next Write or TearDown.
  KNL_File* Write(const std::string& bytes) {
    // Each call reuses the name data.txt, so the file of the call before is let go before its path
    // is truncated.
    file_.reset();
    std::string path = dir_.File("data.txt");
    {
      // Binary mode keeps CR, LF and CR LF as given on Windows too. The inner block closes the
      // stream, so the bytes are in the file when Open runs.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    file_ = std::make_unique<KNL_FileWin>(path.c_str());
    file_->Open();
    return file_.get();
  }

  // Collects records until ReadRecord returns false. If `ended` is given, one flag per record is
  // appended to what it already holds, so a caller that uses it twice clears it in between.
  Rows ReadAll(const std::string& bytes, char field, char line, uint32_t buffer = KNL_IMPORT_BUFFER_SIZE,
               std::vector<bool>* ended = nullptr) {
    KNL_DelimitedReader reader(Write(bytes), field, line, buffer);
    Rows rows;
    while (reader.ReadRecord()) {
      std::vector<std::string> values;
      // Values are numbered from 1, hence the loop up to and including the count.
      for (uint32_t i = 1; i <= reader.GetValueCount(); ++i) {
        values.emplace_back(reader.GetValue(i), reader.GetValueLength(i));
        // A zero byte must follow each value in the reader's memory. The test of long records
        // relies on it when it takes a value as a C string.
        EXPECT_EQ(reader.GetValue(i)[reader.GetValueLength(i)], '\0');
      }
      rows.push_back(values);
      if (ended) ended->push_back(reader.EndedWithLineEnd());
    }
    // After the last record the position must be the file's length: nothing is left over, and
    // bytes read twice after a buffer grew are not counted twice.
    EXPECT_EQ(reader.GetPosition(), file_->GetLength());
    return rows;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<KNL_FileWin> file_;
};

// Builds one written line, with its line delimiter, as a string. The copy is taken by size, since
// the builder ends with this function and a value may hold any byte.
std::string Line(const Record& values, char field, char line) {
  KNL_DelimitedLine out(field, line);
  for (const auto& v : values) {
    if (v) {
      out.AddValue(v->data(), static_cast<uint32_t>(v->size()));
    } else {
      out.AddNull();
    }
  }
  out.End();
  return std::string(out.Data(), out.Size());
}

// Turns every line end of a file written with CR into CR LF.
std::string ToCrLf(const std::string& crLines, const std::vector<size_t>& lineEnds) {
  // `lineEnds` holds ascending indexes of the line-end bytes. "a\rb\r" with {1, 3} gives "a", CR
  // LF, "b", CR LF. The byte at each index is dropped whatever it is, so lines written with LF
  // convert as well, and CRs inside values stay untouched.
  std::string out;
  size_t from = 0;
  for (size_t end : lineEnds) {
    out += crLines.substr(from, end - from) + "\r\n";
    from = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- lines

struct LineCase {
  const char* name;
  char field;
  Record values;
  std::string bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineBytes : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineBytes, AreAsExpected) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Line(c.values, c.field, '\r'), c.bytes);
}

// Comma is the one delimiter here that quotes: each value is enclosed and inner quotes are
// doubled, so a lone quote becomes four (opening, two for the value, closing). With tab or
// semicolon the bytes go out unchanged. NULL is an empty pair of quotes in one style and nothing
// at all in the other.
INSTANTIATE_TEST_SUITE_P(
    Values, LineBytes,
    ::testing::Values(
        LineCase{"QuotedNumberAndText", ',', {"1", "a,b"}, "\"1\",\"a,b\"\r"},
        LineCase{"QuotedNull", ',', {"2", std::nullopt}, "\"2\",\"\"\r"},
        LineCase{"TabNumberAndText", '\t', {"1", "a,b"}, "1\ta,b\r"},
        LineCase{"TabNull", '\t', {"2", std::nullopt}, "2\t\r"},
        LineCase{"QuoteInsideIsDoubled", ',', {"say \"hi\""}, "\"say \"\"hi\"\"\"\r"},
        LineCase{"LeadingQuoteIsDoubledToo", ',', {"\"x"}, "\"\"\"x\"\r"},
        LineCase{"LoneQuote", ',', {"\""}, "\"\"\"\"\r"},
        LineCase{"TabKeepsQuotesAsTheyAre", '\t', {"\"q\""}, "\"q\"\r"},
        LineCase{"SemicolonIsNotQuoting", ';', {"a,b", "c"}, "a,b;c\r"}));

TEST(DelimitedLine, LongLinesGrowWithoutLimit) {
  std::string big(50000, 'z');
  std::string line = Line({big, big}, ',', '\n');
  // Two values of 50000 with two quotes each, plus the comma and the LF: 2 * 50002 + 2 = 100006
  // bytes.
  EXPECT_EQ(line.size(), 2 * (big.size() + 2) + 2);
  EXPECT_EQ(line.back(), '\n');
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char* name;
  char field;
  char line;
  std::string bytes;
  Rows rows;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class Reading : public TextFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reading, SplitsRecordsAndValues) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(ReadAll(c.bytes, c.field, c.line), c.rows);
}

// With CR or LF as line delimiter, CR, LF and CR LF each end a line; with '|' breaks are plain
// bytes of the value. Two tabs make three empty values, and an empty line is a record with one
// empty value. Quotes count only at the start of a comma-delimited value, so ab"c keeps its quote.
// The literal "a\x0b" "b" is split because b is a hex digit and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Files, Reading,
    ::testing::Values(
        ReadCase{"CrLines", '\t', '\r', "1\ta\r2\tb\r", {{"1", "a"}, {"2", "b"}}},
        ReadCase{"CrLfLines", '\t', '\r', "1\ta\r\n2\tb\r\n", {{"1", "a"}, {"2", "b"}}},
        ReadCase{"LfLinesWithCrDelimiter", '\t', '\r', "1\ta\n2\tb\n", {{"1", "a"}, {"2", "b"}}},
        ReadCase{"LfLinesWithLfDelimiter", '\t', '\n', "1\ta\n2\tb\n", {{"1", "a"}, {"2", "b"}}},
        ReadCase{"CrLfLinesWithLfDelimiter", '\t', '\n', "1\ta\r\n2\tb\r\n", {{"1", "a"}, {"2", "b"}}},
        ReadCase{"OtherLineDelimiterStandsAlone", ',', '|', "\"a\rb\",\"c\nd\"|x\ry|",
                 {{"a\rb", "c\nd"}, {"x\ry"}}},
        ReadCase{"EmptyValuesAndEmptyLine", '\t', '\r', "\t\t\r\r", {{"", "", ""}, {""}}},
        ReadCase{"LastLineWithoutEnd", '\t', '\r', "1\r2\t3", {{"1"}, {"2", "3"}}},
        ReadCase{"VerticalTabBecomesCr", '\t', '\r', "a\x0b" "b\r", {{"a\rb"}}},
        ReadCase{"VerticalTabInQuotes", ',', '\r', "\"a\x0b" "b\"\r", {{"a\rb"}}},
        ReadCase{"QuotedBreaksBelongToTheValue", ',', '\r', "\"a\r\nb\",\"c\rd\"\r\n\"e\nf\"\r\n",
                 {{"a\r\nb", "c\rd"}, {"e\nf"}}},
        ReadCase{"QuoteCommaInsideQuotes", ',', '\r', "\"a\"\",b\",\"\"\",\"\r", {{"a\",b", "\","}}},
        ReadCase{"EmptyQuotedIsEmpty", ',', '\r', "\"\",\"\"\r", {{"", ""}}},
        ReadCase{"UnquotedValuesInQuotingMode", ',', '\r', "1,ab\"c,\"d\"\r", {{"1", "ab\"c", "d"}}},
        ReadCase{"BytesAfterAClosingQuoteAreKept", ',', '\r', "\"ab\"cd,e\r", {{"abcd", "e"}}},
        ReadCase{"UnclosedQuoteRunsToTheEnd", ',', '\r', "\"ab\rcd", {{"ab\rcd"}}},
        ReadCase{"CrAtTheVeryEnd", '\t', '\r', "a\tb\r", {{"a", "b"}}}));

TEST_F(TextFile, TheLastRecordTellsWhetherItEndedWithALineEnd) {
  std::vector<bool> ended;
  // The returned rows are not needed here; the flags are the result. "a" ends with CR, "b" with
  // the end of the file.
  ReadAll("a\rb", '\t', '\r', KNL_IMPORT_BUFFER_SIZE, &ended);
  EXPECT_EQ(ended, (std::vector<bool>{true, false}));
  ended.clear();
  // The LF after the CR belongs to the same line end: one record, not a second empty one.
  ReadAll("a\r\n", '\t', '\r', KNL_IMPORT_BUFFER_SIZE, &ended);
  EXPECT_EQ(ended, (std::vector<bool>{true}));
}

// No bytes means no record, unlike an empty line, which gives one record with one empty value.
TEST_F(TextFile, AnEmptyFileHasNoRecord) { EXPECT_TRUE(ReadAll("", ',', '\r').empty()); }

// A record longer than the buffer is read again after the buffer doubled,
// and the position of the next record stays right. Small buffers put the
// buffer's end on every kind of byte: inside a doubled quote, between CR and
// LF, on a delimiter.
TEST_F(TextFile, RecordsLongerThanTheBufferAreReadWhole) {
  // The first record forces the buffer to grow once. The second, of over 25000 bytes, no longer
  // fits 20000 and also holds a line break and a quote, which must not end it when it is scanned
  // again.
  Record first = {std::string(15000, 'a'), "x\"\"y", "tail"};
  Record second = {"short", std::string(25000, 'b') + "\r\n\"" + std::string(3, 'c')};
  for (char line : {'\r', '\n'}) {
    std::string bytes = Line(first, ',', line) + Line(second, ',', line);
    // Reads directly instead of through ReadAll, because the buffer size has to be looked at
    // between the records.
    KNL_DelimitedReader reader(Write(bytes), ',', line);
    ASSERT_TRUE(reader.ReadRecord());
    ASSERT_EQ(reader.GetValueCount(), 3u);
    EXPECT_EQ(std::string(reader.GetValue(1), reader.GetValueLength(1)), *first[0]);
    // Built without a length on purpose: this works through the zero byte after the value.
    EXPECT_EQ(std::string(reader.GetValue(2)), *first[1]);
    EXPECT_GE(reader.GetBufferSize(), 20000u);
    ASSERT_TRUE(reader.ReadRecord());
    ASSERT_EQ(reader.GetValueCount(), 2u);
    EXPECT_EQ(std::string(reader.GetValue(2), reader.GetValueLength(2)), *second[1]);
    EXPECT_GE(reader.GetBufferSize(), 40000u);
    EXPECT_FALSE(reader.ReadRecord());
  }
}

TEST_F(TextFile, EveryBufferBorderReadsTheSameRecords) {
  const std::string bytes = "\"a\"\"b\",\"c\r\nd\"\r\n12\t,\"\"\"\"\r\n\r\n\"x\"\r\n";
  const Rows expected = {{"a\"b", "c\r\nd"}, {"12\t", "\""}, {""}, {"x"}};
  // The file has 32 bytes, its first record 15 with the line end. Sizes 2 to 39 therefore run from
  // several growths within one record to a buffer that holds the whole file.
  for (uint32_t size = 2; size < 40; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ReadAll(bytes, ',', '\r', size), expected);
  }
}

// ---------------------------------------------------------------- round trips

// Values that are hard for delimited text: every delimiter and quote, line
// breaks of both kinds, bytes above 127.
const std::vector<std::string> kAwkward = {
    "plain", "a,b", "\"", "\"\"", "\"lead", "trail\"", "mid\"dle", "\",\"", "cr\rinside", "lf\ninside",
    "crlf\r\ninside", "\r", "\n", ",", ",,", "tab\there", "semi;colon", "\xe9t\xe9 \xfc\xdf", " spaces ",
    "ends with cr\r", "\"\r\n\"", "|pipe|"};

struct TripCase {
  const char* name;
  char field;
  char line;
  bool crLf;  // line ends rewritten as CR LF
};

void PrintTo(const TripCase& c, std::ostream* out) { *out << c.name; }

class RoundTrip : public TextFile, public ::testing::WithParamInterface<TripCase> {};

TEST_P(RoundTrip, QuotedValuesReadBackAsWritten) {
  const TripCase& c = GetParam();
  std::vector<Record> records;
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    // The third column walks the same list in steps of 7. Since 7 and the 22 entries share no
    // factor, each value also appears there once, mostly beside a different neighbour: index 4
    // meets 28 % 22 = 6.
    records.push_back({std::to_string(i), kAwkward[i], kAwkward[(i * 7) % kAwkward.size()], std::nullopt});
  }
  records.push_back({std::nullopt, std::nullopt});
  std::string bytes;
  std::vector<size_t> ends;
  for (const Record& r : records) {
    bytes += Line(r, c.field, c.line);
    // The last byte of the line just added is its delimiter. Noting it here lets ToCrLf tell line
    // ends from equal bytes inside quoted values.
    ends.push_back(bytes.size() - 1);
  }
  if (c.crLf) bytes = ToCrLf(bytes, ends);
  Rows rows = ReadAll(bytes, c.field, c.line);
  ASSERT_EQ(rows.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), records[i].size());
    // The text cannot tell NULL from an empty value, so NULL is expected back as an empty string.
    for (size_t k = 0; k < records[i].size(); ++k) EXPECT_EQ(rows[i][k], records[i][k].value_or(""));
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, RoundTrip,
                         ::testing::Values(TripCase{"CommaCr", ',', '\r', false},
                                           TripCase{"CommaCrLf", ',', '\r', true},
                                           TripCase{"CommaLf", ',', '\n', false},
                                           TripCase{"CommaLfReadAsCrLf", ',', '\n', true}));

// Without quoting a value may hold anything but the delimiters themselves.
TEST_F(TextFile, UnquotedRoundTripsOfEverythingButTheDelimiters) {
  for (char field : {'\t', ';', '|'}) {
    for (bool crLf : {false, true}) {
      SCOPED_TRACE(std::string(1, field) + (crLf ? " CR LF" : " CR"));
      std::vector<Record> records;
      std::string bytes;
      std::vector<size_t> ends;
      for (const std::string& v : kAwkward) {
        // The filter depends on the delimiter of this pass: "semi;colon" is left out for ';' but
        // stays for tab and '|'. Values with quotes remain in all three, as quotes are plain bytes
        // here.
        if (v.find_first_of(std::string("\r\n") + field) != std::string::npos) continue;
        // The NULL in the middle leaves two delimiters side by side, which must still count as a
        // value of its own.
        records.push_back({v, std::nullopt, v + v});
        bytes += Line(records.back(), field, '\r');
        ends.push_back(bytes.size() - 1);
      }
      if (crLf) bytes = ToCrLf(bytes, ends);
      Rows rows = ReadAll(bytes, field, '\r');
      ASSERT_EQ(rows.size(), records.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], (std::vector<std::string>{*records[i][0], "", *records[i][2]}));
      }
    }
  }
}

// Random records of random bytes, written and read back with small buffers.
TEST_F(TextFile, RandomQuotedRecordsRoundTrip) {
  // The standard fixes the output of mt19937 for a given seed, and plain % is used instead of a
  // library distribution, so each run builds the same records.
  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  // Mixes everything the reader treats specially with ordinary bytes. The escape \x0b ends at the
  // semicolon, which is no hex digit.
  const std::string alphabet = "ab,\"\r\n\t\x0b;x\xff";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    char line = (round % 2) ? '\n' : '\r';
    std::vector<std::vector<std::string>> expected;
    std::string bytes;
    int records = 1 + static_cast<int>(rng() % 20);
    for (int r = 0; r < records; ++r) {
      Record rec;
      std::vector<std::string> back;
      int values = 1 + static_cast<int>(rng() % 6);
      for (int v = 0; v < values; ++v) {
        std::string value;
        // Lengths run from 0 to 11, so empty values occur too; they are written as "" and come
        // back empty.
        int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) value += alphabet[rng() % alphabet.size()];
        rec.push_back(value);
        std::string read = value;
        for (char& ch : read) {
          // The writer leaves a vertical tab alone and the reader turns it into CR, even inside
          // quotes. It is the one byte of the alphabet that does not come back as written, so the
          // expectation is changed the same way.
          if (ch == KNL_TEXT_VERTICAL_TAB) ch = '\r';
        }
        back.push_back(read);
      }
      bytes += Line(rec, ',', line);
      expected.push_back(back);
    }
    // Sizes from 2 to 31 bytes, so many records are longer than the starting buffer and make it
    // grow.
    uint32_t buffer = 2 + rng() % 30;
    EXPECT_EQ(ReadAll(bytes, ',', line, buffer), expected);
  }
}

}  // namespace
