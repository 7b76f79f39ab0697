// Delimited import and export of table records: the bytes an export writes,
// round trips of awkward values through a file in both line-ending
// conventions and with other delimiters, the import's NULLs, cut values,
// refused records and long lines, progress and stopping, and the export of a
// cursor's rows.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/storage/file.h"
#include "kernel/base/hex.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/sets.h"
#include "kernel/base/task.h"
#include "kernel/tasks/textio.h"
#include "tests/support/progress_sink.h"
#include "tests/support/table_fixture.h"
#include "tests/support/text_field.h"

using namespace tabletest;
using testsupport::RecordingSink;
using bulktest::TextField;

namespace {

using Value = std::optional<std::string>;  // nullopt: NULL

// A Long "n" and a text "s".
void LongAndText(TableOf<>& t) {
  // The order of the Add calls fixes the field indexes: N and S below rely on 0 being the number
  // and 1 the text.
  t.Add<BF_LONG>("n", KNL_FIELD_NULLABLE);
  t.Add<TextField>("s");
}

// Valid for tables set up by LongAndText; the index counts from 0.
BF_LONG& N(TableOf<>& t) { return t.Field<BF_LONG>(0); }
TextField& S(TableOf<>& t) { return t.Field<TextField>(1); }

// Fills the fields' current values and stores them as a new record. Both fields are set on each
// call, to NULL if need be, so nothing left over from an earlier row or a ReadRecord gets into the
// new one.
uint32_t AddRow(TableOf<>& t, std::optional<int32_t> n, const Value& s) {
  if (n) {
    N(t).SetValue(*n);
  } else {
    N(t).SetNull();
  }
  if (s) {
    S(t).SetText(*s);
  } else {
    S(t).SetNull();
  }
  return t->AddRecord(true);
}

// Loads the record into the table's own field objects and copies the values out. The fields'
// current values are overwritten, so call it between AddRow calls, not while a record is being
// filled.
std::pair<std::optional<int32_t>, Value> Row(TableOf<>& t, uint32_t recID) {
  N(t).ReadRecord(recID, nullptr);
  S(t).ReadRecord(recID, nullptr);
  std::optional<int32_t> n;
  if (!N(t).IsNull()) n = N(t).GetValue();
  Value s;
  if (!S(t).IsNull()) s = S(t).Text();
  return {n, s};
}

// Binary mode, so that CR LF is compared byte for byte. A file that cannot be opened also gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Exports every record of the table with both fields.
std::string Export(Env& env, TableOf<>& t, char field, char line, KNL_ProgressSink* sink = nullptr) {
  std::string path = env.Dir().File("out.txt");
  // Nothing here deletes the set or the file object; each is passed to the exporter with a true
  // beside it.
  KNL_BitSet* rows = t->GetLiveRecords();
  KNL_TextExporter exporter(rows, true, new KNL_FileWin(path.c_str()), true, field, line);
  exporter.AddField(&N(t));
  exporter.AddField(nullptr);  // ignored
  exporter.AddField(&S(t));
  exporter.SetProgressSink(sink, false);
  exporter.Run();
  // Run does the whole export before it returns; a stopped task also ends in this state.
  EXPECT_EQ(exporter.GetState(), KNL_TASK_FINISHED);
  // The exporter still exists at this point, so the file must be complete when Run returns, not
  // just after the destructor.
  return ReadFile(path);
}

struct ImportResult {
  uint32_t imported = 0;
  uint32_t skipped = 0;
  std::vector<uint32_t> added;
  bool ready = false;
};

ImportResult Import(Env& env, TableOf<>& t, const std::string& bytes, char field, char line,
                    std::vector<KNL_BaseField*> fields = {}, KNL_ProgressSink* sink = nullptr) {
  // A different name from Export's out.txt, so a round trip within one Env does not overwrite its
  // own source.
  std::string path = env.Dir().File("in.txt");
  WriteFile(path, bytes);
  // An empty list stands for both fields in table order. A null entry in a given list skips the
  // column at that place.
  if (fields.empty()) fields = {&N(t), &S(t)};
  KNL_TextImporter importer(new KNL_FileWin(path.c_str()), true, field, line);
  ImportResult result;
  // Columns are counted before fields are added and the task runs. If this fails, the import ends
  // here with zero counts and the table untouched.
  result.ready = importer.CountColumns();
  if (!result.ready) return result;
  for (KNL_BaseField* f : fields) importer.AddField(f);
  KNL_ArraySet added(1000);
  importer.SetAddedRecords(&added);
  if (sink) importer.SetProgressSink(sink, false);
  // Gives the sink the task it may stop when its stopOn value arrives. The cast of a null sink is
  // null, so calls without progress pass by. The pointer is good until this function returns.
  if (auto* s = dynamic_cast<RecordingSink*>(sink)) s->task = &importer;
  importer.Run();
  // Holds for a stopped import as well: the stop test below comes through here.
  EXPECT_EQ(importer.GetState(), KNL_TASK_FINISHED);
  result.imported = importer.GetImportedCount();
  result.skipped = importer.GetSkippedCount();
  // The set counts its entries from 1.
  for (uint32_t i = 1; i <= added.Count(); ++i) result.added.push_back(added.GetAt(i));
  return result;
}

// ---------------------------------------------------------------- export bytes

struct ExportCase {
  const char* name;
  char field;
  std::string bytes;
};

void PrintTo(const ExportCase& c, std::ostream* out) { *out << c.name; }

class ExportBytes : public ::testing::TestWithParam<ExportCase> {};

// Shows how NULL leaves the table: as "" with comma, as nothing after the tab with tab. The
// records appear in the order they were added.
TEST_P(ExportBytes, TwoRecordsWriteTheseLines) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  AddRow(t, 1, "a,b");
  AddRow(t, 2, std::nullopt);
  EXPECT_EQ(Export(env, t, GetParam().field, '\r'), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Delimiters, ExportBytes,
                         ::testing::Values(ExportCase{"Comma", ',', "\"1\",\"a,b\"\r\"2\",\"\"\r"},
                                           ExportCase{"Tab", '\t', "1\ta,b\r2\t\r"}));

TEST(Export, AnEmptyTableOrNoFieldWritesAnEmptyFile) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  RecordingSink sink;
  // With no record there is no progress at all, not even the closing 100 and 200.
  EXPECT_EQ(Export(env, t, ',', '\r', &sink), "");
  EXPECT_TRUE(sink.values.empty());
  AddRow(t, 1, "x");
  std::string path = env.Dir().File("none.txt");
  // The old contents prove that the exporter truncates its file even when it has no field to
  // write.
  WriteFile(path, "old contents");
  KNL_TextExporter exporter(t->GetLiveRecords(), true, new KNL_FileWin(path.c_str()), true, ',', '\r');
  exporter.Run();
  EXPECT_EQ(ReadFile(path), "");
}

// ---------------------------------------------------------------- round trips

const std::vector<Value> kAwkward = {
    "plain", "a,b", "\"", "\"\"", "\"lead", "trail\"", "mid\"dle", "\",\"", "cr\rinside", "lf\ninside",
    "crlf\r\ninside", "\r", "\n", ",", "tab\there", "semi;colon", "\xe9t\xe9", std::nullopt, "|", " "};

struct TripCase {
  const char* name;
  char field;
  char line;
  bool crLf;  // the exported line ends rewritten as CR LF before the import
};

// Found by GoogleTest through the argument's type; failures then show the name of the case.
void PrintTo(const TripCase& c, std::ostream* out) { *out << c.name; }

class TableRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(TableRoundTrip, EveryValueComesBackAsItWas) {
  const TripCase& c = GetParam();
  // The same rule as in the line builder: comma means quoted values, other delimiters mean bare
  // ones.
  const bool quoting = c.field == ',';
  Env env;
  TableOf<> from(env, 20, LongAndText);
  std::vector<Value> values;
  for (const Value& v : kAwkward) {
    // Without quoting a value cannot hold a delimiter or a line break.
    if (!quoting && v && v->find_first_of(std::string("\r\n") + c.field) != std::string::npos) continue;
    values.push_back(v);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    std::optional<int32_t> n;
    // Every third number is NULL: rows 0, 3 and 6 have none, row 1 gets -1000 and row 2 gets
    // -2000. The cast comes before the multiplication because size_t times a negative number would
    // wrap.
    if (i % 3) n = static_cast<int32_t>(i) * -1000;
    AddRow(from, n, values[i]);
  }
  std::string bytes = Export(env, from, c.field, c.line);
  if (c.crLf) {
    // Only the line ends (outside the values) become CR LF: write the
    // expected file line by line.
    std::string converted;
    for (size_t i = 0; i < values.size(); ++i) {
      // End is never called on this line, so it carries no delimiter of its own and the CR LF
      // added below is its only line end. Replacing bytes in the exported text would also change
      // the breaks inside quoted values.
      KNL_DelimitedLine line(c.field, c.line);
      std::optional<int32_t> n;
      if (i % 3) n = static_cast<int32_t>(i) * -1000;
      // A NULL number is written here as a value of length zero. The import reads that as NULL,
      // just as it reads AddNull's output.
      std::string text = n ? std::to_string(*n) : "";
      line.AddValue(text.data(), static_cast<uint32_t>(text.size()));
      if (values[i]) {
        line.AddValue(values[i]->data(), static_cast<uint32_t>(values[i]->size()));
      } else {
        line.AddNull();
      }
      converted += std::string(line.Data(), line.Size()) + "\r\n";
    }
    bytes = converted;
  }
  TableOf<> to(env, 21, LongAndText);
  ImportResult r = Import(env, to, bytes, c.field, c.line);
  ASSERT_TRUE(r.ready);
  EXPECT_EQ(r.imported, values.size());
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(to->GetRecordCount(), values.size());
  // RecIDs start at 1 and the import adds records in file order, so equal RecIDs in both tables
  // mean the same row.
  for (uint32_t rec = 1; rec <= values.size(); ++rec) {
    SCOPED_TRACE(rec);
    EXPECT_EQ(Row(to, rec), Row(from, rec));
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, TableRoundTrip,
                         ::testing::Values(TripCase{"CommaCr", ',', '\r', false}, TripCase{"CommaCrLf", ',', '\r', true},
                                           TripCase{"CommaLf", ',', '\n', false},
                                           TripCase{"CommaLfDelimiterCrLfFile", ',', '\n', true},
                                           TripCase{"TabCr", '\t', '\r', false}, TripCase{"TabCrLf", '\t', '\r', true},
                                           TripCase{"SemicolonLf", ';', '\n', false}));

// ---------------------------------------------------------------- import rules

struct ImportCase {
  const char* name;
  char field;
  std::string bytes;
  std::vector<std::pair<std::optional<int32_t>, Value>> rows;
};

void PrintTo(const ImportCase& c, std::ostream* out) { *out << c.name; }

class ImportRows : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportRows, GiveTheseRecords) {
  const ImportCase& c = GetParam();
  Env env;
  TableOf<> t(env, 20, LongAndText);
  // The line delimiter is CR for each case, the LF file included.
  ImportResult r = Import(env, t, c.bytes, c.field, '\r');
  EXPECT_EQ(r.imported, c.rows.size());
  ASSERT_EQ(t->GetRecordCount(), c.rows.size());
  for (uint32_t rec = 1; rec <= c.rows.size(); ++rec) EXPECT_EQ(Row(t, rec), c.rows[rec - 1]) << rec;
}

// The number is read from at most 11 characters: "-12345678901" gives -1234567890, which fits 32
// bits where the full text would not. Empty values become NULL, quoted or not, and so do values
// the line lacks: "7" alone fills the number and leaves the text NULL. Of the 80 characters the
// text field keeps 63.
INSTANTIATE_TEST_SUITE_P(
    Files, ImportRows,
    ::testing::Values(
        ImportCase{"VerticalTabBecomesCr", '\t', "1\ta\x0b" "b\r", {{1, "a\rb"}}},
        ImportCase{"TwelveCharactersParseEleven", '\t', "-12345678901\tx\r", {{-1234567890, "x"}}},
        ImportCase{"EmptyValuesAreNull", ',', "\"\",\"\"\r\"5\",\"\"\r", {{std::nullopt, std::nullopt}, {5, std::nullopt}}},
        ImportCase{"EmptyLineIsARecordOfNulls", '\t', "1\tx\r\r2\ty\r",
                   {{1, "x"}, {std::nullopt, std::nullopt}, {2, "y"}}},
        ImportCase{"ValuesBeyondTheFieldsAreIgnored", '\t', "1\ta\textra\tmore\r", {{1, "a"}}},
        ImportCase{"MissingValuesStayNull", '\t', "1\ta\r7\r", {{1, "a"}, {7, std::nullopt}}},
        ImportCase{"TextLongerThanTheFieldIsCut", '\t', "1\t" + std::string(80, 'q') + "\r",
                   {{1, std::string(63, 'q')}}},
        ImportCase{"LastLineWithoutEnd", '\t', "1\ta\r2\tb", {{1, "a"}, {2, "b"}}},
        ImportCase{"LfLines", '\t', "1\ta\n2\tb\n", {{1, "a"}, {2, "b"}}}));

TEST(Import, AFirstLineWithoutLineEndImportsNothing) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  // The single line has no line end, so the columns cannot be counted. A last line without one is
  // accepted once an earlier line had it, as the case LastLineWithoutEnd shows.
  ImportResult r = Import(env, t, "1\ta", '\t', '\r');
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(t->GetRecordCount(), 0u);
  r = Import(env, t, "", '\t', '\r');
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(t->GetRecordCount(), 0u);
}

TEST(Import, ColumnsAreCountedOnTheFirstLineAndAnEmptyEntrySkipsItsColumn) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  std::string path = env.Dir().File("cols.txt");
  WriteFile(path, "skip\t4\tfour\r\"x\"\t5\tfive\r");
  KNL_TextImporter importer(new KNL_FileWin(path.c_str()), true, '\t', '\r');
  ASSERT_TRUE(importer.CountColumns());
  EXPECT_EQ(importer.GetColumnCount(), 3u);
  EXPECT_STREQ(importer.GetName().c_str(), "Import");
  // The null entry uses up column 1, so N reads column 2 and S column 3. It is not counted as a
  // field, hence 2 fields for 3 columns.
  importer.AddField(nullptr);
  importer.AddField(&N(t));
  importer.AddField(&S(t));
  EXPECT_EQ(importer.GetFieldCount(), 2u);
  importer.Run();
  // Counting the columns looked at the first line already, yet that line must still be imported:
  // two lines, two records.
  ASSERT_EQ(t->GetRecordCount(), 2u);
  EXPECT_EQ(Row(t, 2), (std::pair<std::optional<int32_t>, Value>{5, "five"}));
}

// A line far longer than the read buffer: its values are all there.
TEST(Import, LinesLongerThanTheReadBufferAreReadWhole) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  std::string filler(25000, 'z');
  std::string bytes = "\"1\",\"" + filler + "\",\"short\"\r\n\"2\",\"\",\"b\"\r\n";
  // The long middle value goes to no field. It still has to be scanned to its closing quote, or
  // the third value would not be found.
  ImportResult r = Import(env, t, bytes, ',', '\r', {&N(t), nullptr, &S(t)});
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(Row(t, 1), (std::pair<std::optional<int32_t>, Value>{1, "short"}));
  EXPECT_EQ(Row(t, 2), (std::pair<std::optional<int32_t>, Value>{2, "b"}));
}

// A record that a unique field refuses is skipped and counted; the others
// arrive, listed in the added records, and the unique index stays right.
struct UniqueCase {
  const char* name;
  uint32_t existing;  // records in the table before the import
  int lines;
  int distinct;  // values of the unique field among the lines
};

void PrintTo(const UniqueCase& c, std::ostream* out) { *out << c.name; }

class ImportUnique : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(ImportUnique, RefusedRecordsAreSkippedAndCounted) {
  Env env;
  TableOf<> t(env, 20, [](TableOf<>& x) {
    // The unique field decides whether a record is refused. The plain indexed one shows whether a
    // refused record left anything behind in another index.
    x.Add<BF_LONG>("n", KNL_FIELD_UNIQUE);
    x.Add<BF_LONG>("m", KNL_FIELD_INDEXED);
  });
  auto& n = t.Field<BF_LONG>(0);
  auto& m = t.Field<BF_LONG>(1);
  for (uint32_t i = 1; i <= GetParam().existing; ++i) {
    // From 100001 upwards, clear of the imported 0 to 249, so refusals come from repeats within
    // the file alone. Likewise m is 7 here, while imported lines hold 0 to 4.
    n.SetValue(static_cast<int32_t>(100000 + i));
    m.SetValue(7);
    t->AddRecord(true);
  }
  const UniqueCase& c = GetParam();
  std::string bytes;
  for (int i = 0; i < c.lines; ++i) bytes += std::to_string(i % c.distinct) + "\t" + std::to_string(i % 5) + "\r\n";
  ImportResult r = Import(env, t, bytes, '\t', '\r', {&n, &m});
  const uint32_t distinct = static_cast<uint32_t>(c.distinct);
  EXPECT_EQ(r.imported, distinct);
  EXPECT_EQ(r.skipped, static_cast<uint32_t>(c.lines - c.distinct));
  EXPECT_EQ(r.added.size(), distinct);
  EXPECT_EQ(t->GetRecordCount(), c.existing + distinct);
  // Both indexes answer for every record.
  for (int32_t v : {0, 17, c.distinct - 1}) {
    EXPECT_EQ(Members(n.FindValue(&v)).size(), 1u) << v;
  }
  int32_t three = 3;
  // Among the first 250 lines every fifth has m = 3, which makes 50. The 50 refused lines hold ten
  // more, so an entry left by them would show up as a higher count. The division is exact because
  // both cases use a multiple of 5; keep that in new cases.
  EXPECT_EQ(Members(m.FindValue(&three)).size(), distinct / 5);
  int32_t seven = 7;
  // The records from before the import must still be found, whether the index was kept up or built
  // again.
  EXPECT_EQ(Members(m.FindValue(&seven)).size(), c.existing);
}

// A small import into a large table keeps the indexes record by record; a
// large one (or one into an empty table) drops the plain index and builds
// it again on its next use.
INSTANTIATE_TEST_SUITE_P(Tables, ImportUnique,
                         ::testing::Values(UniqueCase{"EmptyTable", 0, 300, 250},
                                           UniqueCase{"LargeTable", 20000, 30, 25}));

// ---------------------------------------------------------------- progress

TEST(ImportProgress, RisesWithTheFilePositionThenHundredAndTwoHundred) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  std::string bytes;
  // The lines are 4 to 6 bytes long and make 2890 bytes, so one percent is about 29 bytes. No line
  // can jump over a whole percent, which is why the values can be expected without gaps.
  for (int i = 0; i < 500; ++i) bytes += std::to_string(i) + "\tv\r";
  RecordingSink sink;
  ImportResult r = Import(env, t, bytes, '\t', '\r', {}, &sink);
  EXPECT_EQ(r.imported, 500u);
  // Guards the index arithmetic below, where size() - 2 would wrap for a shorter list.
  ASSERT_GE(sink.values.size(), 3u);
  EXPECT_EQ(sink.values.back(), 200u);
  EXPECT_EQ(sink.values[sink.values.size() - 2], 100u);
  // All but the last two values must be 1, 2, 3 and so on, without repeats.
  for (size_t i = 0; i + 2 < sink.values.size(); ++i) EXPECT_EQ(sink.values[i], i + 1);
  EXPECT_GE(sink.values.size() - 2, 95u);
}

TEST(ImportProgress, AStoppedImportKeepsWhatItAddedAndReportsNoCompletion) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  std::string bytes;
  for (int i = 0; i < 500; ++i) bytes += std::to_string(i) + "\tv\r";
  RecordingSink sink;
  // The sink stops the task when 10 is reported, about a tenth into the file.
  sink.stopOn = 10;
  ImportResult r = Import(env, t, bytes, '\t', '\r', {}, &sink);
  // The value that caused the stop stays the last: neither 100 nor 200 follows.
  EXPECT_EQ(sink.values.back(), 10u);
  EXPECT_GT(r.imported, 0u);
  EXPECT_LT(r.imported, 500u);
  // Records added before the stop are not taken back, and the importer's count agrees with the
  // table.
  EXPECT_EQ(t->GetRecordCount(), r.imported);
}

TEST(ExportProgress, OneStepPerRecordBelowAHundredThenHundredAndTwoHundred) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  for (int i = 1; i <= 10; ++i) AddRow(t, i, "v");
  RecordingSink sink;
  std::string bytes = Export(env, t, '\t', '\n', &sink);
  // Ten records give nine steps of their own; for the tenth the closing 100 comes instead of a 10.
  EXPECT_EQ(sink.values, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200}));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 10);
}

TEST(ExportProgress, AStoppedSetExportKeepsTheLinesWrittenBeforeTheStop) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  for (int i = 1; i <= 50; ++i) AddRow(t, i, "v");
  std::string path = env.Dir().File("stop.txt");
  RecordingSink sink;
  {
    KNL_TextExporter exporter(t->GetLiveRecords(), true, new KNL_FileWin(path.c_str()), true, '\t', '\r');
    exporter.AddField(&N(t));
    // The sink needs the task before Run, since it stops it from within a progress call.
    sink.task = &exporter;
    sink.stopOn = 5;
    exporter.SetProgressSink(&sink, false);
    exporter.Run();
    EXPECT_EQ(exporter.GetState(), KNL_TASK_FINISHED);
    // The stop arrives with value 5, when one more line still gets written. Count and file must
    // agree on six.
    EXPECT_EQ(exporter.GetExportedCount(), 6u);
  }
  EXPECT_EQ(sink.values, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // Whole lines, no bytes of lines that were never written.
  EXPECT_EQ(ReadFile(path), "1\r2\r3\r4\r5\r6\r");
}

// ---------------------------------------------------------------- cursor rows

// The rows of a cursor: a list of RecIDs of one table, loaded on moving.
class FakeCursor : public KNL_I_Table {
 public:
  // Columns are borrowed field pointers, null for a column without a field; the caller's table
  // must outlive the cursor.
  FakeCursor(std::vector<KNL_BaseField*> columns, std::vector<uint32_t> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  uint32_t GetFieldCount() override { return static_cast<uint32_t>(columns_.size()); }
  // Numbered from 1. Zero and numbers past the end give null, as an empty column does.
  KNL_BaseField* GetField(uint32_t i) override { return i && i <= columns_.size() ? columns_[i - 1] : nullptr; }
  uint32_t GetRecordCount() override { return static_cast<uint32_t>(rows_.size()); }
  // Starts over from the first row, whatever was read before; false if there are no rows.
  bool FirstRecord() override {
    at_ = 0;
    return Load();
  }
  // Past the last row this returns false, and the fields keep the values of the row loaded last.
  bool NextRecord() override {
    ++at_;
    return Load();
  }

 private:
  bool Load() {
    if (at_ >= rows_.size()) return false;
    // Moving changes the current values of the table's own fields, so a reader takes them before
    // the next move.
    for (KNL_BaseField* c : columns_) {
      if (c) c->ReadRecord(rows_[at_], nullptr);
    }
    return true;
  }
  std::vector<KNL_BaseField*> columns_;
  std::vector<uint32_t> rows_;
  size_t at_ = 0;
};

TEST(ExportCursor, RowsInCursorOrderWithEmptyColumnsAsNull) {
  Env env;
  TableOf<> t(env, 20, LongAndText);
  AddRow(t, 1, "one");
  AddRow(t, 2, "two\"q");
  AddRow(t, 3, std::nullopt);
  // Three columns with an empty one in the middle, and rows out of RecID order. The empty column
  // keeps its place and is written as NULL in each line, whereas a null passed to AddField is
  // ignored.
  FakeCursor cursor({&S(t), nullptr, &N(t)}, {3, 1, 2});
  std::string path = env.Dir().File("cursor.txt");
  RecordingSink sink;
  KNL_TextExporter exporter(&cursor, new KNL_FileWin(path.c_str()), true, ',', '\n', "rows");
  EXPECT_STREQ(exporter.GetName().c_str(), "rows");
  exporter.SetProgressSink(&sink, false);
  exporter.Run();
  EXPECT_EQ(ReadFile(path), "\"\",\"\",\"3\"\n\"one\",\"\",\"1\"\n\"two\"\"q\",\"\",\"2\"\n");
  // Three rows give two steps; the last row is covered by the closing 100.
  EXPECT_EQ(sink.values, (std::vector<uint32_t>{1, 2, 100, 200}));
}

// Binary values travel as their hexadecimal text and come back whole: a full
// FixedBinary and VarBinary value (whose text is three times its length) and
// BLOB values, with zero bytes and a value longer than a BLOB segment.
TEST(TableRoundTripOfBinaryFields, EveryByteComesBack) {
  for (char delimiter : {'\t', ','}) {
    SCOPED_TRACE(delimiter);
    Env env;
    // One setup for both tables, so that field indexes and types agree on the two sides.
    auto make = [](TableOf<>& x) {
      x.Add<BF_FixedBinary>("f", 8, KNL_FIELD_NULLABLE);
      x.Add<BF_VarBinary>("v", 20, KNL_FIELD_NULLABLE);
      x.Add<BF_BLOB>("b", 0);
    };
    using Bytes = std::string;
    std::string big;
    // Cast to a byte, multiples of 7 run through all 256 values before they repeat, so CR, LF,
    // comma, quote and zero all occur in the 3000 bytes.
    for (int i = 0; i < 3000; ++i) big += static_cast<char>(i * 7);
    // Lengths are given because a plain C string would stop at the first zero byte. The single
    // byte in the 8-byte field must come back as one byte, not filled up. The last row is empty
    // throughout.
    const std::vector<std::array<Bytes, 3>> rows = {
        {Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8), Bytes(20, '\xFF'), Bytes("\0\0\x7F\x80", 4)},
        {Bytes("\0", 1), Bytes("ab\0c", 4), big},
        {Bytes(), Bytes(), Bytes()},
    };
    TableOf<> from(env, 20, make);
    auto& f = from.Field<BF_FixedBinary>(0);
    auto& v = from.Field<BF_VarBinary>(1);
    auto& b = from.Field<BF_BLOB>(2);
    // Sets a binary field through its hexadecimal text; both binary types are reached through
    // BF_STRING. Empty bytes become NULL, the form in which an empty value returns from a file.
    auto setBinary = [](BF_STRING& field, const Bytes& bytes) {
      if (bytes.empty()) {
        field.SetNull();
      } else {
        field.SetString(HexDump(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())).c_str());
      }
    };
    for (const auto& row : rows) {
      setBinary(f, row[0]);
      setBinary(v, row[1]);
      b.WriteData(row[2].data(), static_cast<uint32_t>(row[2].size()), 0);
      from->AddRecord(true);
    }
    std::string path = env.Dir().File("binary.txt");
    {
      // The block ends the exporter before the importer opens the same path.
      KNL_TextExporter exporter(from->GetLiveRecords(), true, new KNL_FileWin(path.c_str()), true, delimiter, '\r');
      exporter.AddField(&f);
      exporter.AddField(&v);
      exporter.AddField(&b);
      exporter.Run();
    }
    TableOf<> to(env, 21, make);
    KNL_TextImporter importer(new KNL_FileWin(path.c_str()), true, delimiter, '\r');
    ASSERT_TRUE(importer.CountColumns());
    // The three fields differ in type, so they are fetched by their common base.
    for (int i = 0; i < 3; ++i) importer.AddField(&to.Field<KNL_BaseField>(i));
    importer.Run();
    EXPECT_EQ(importer.GetSkippedCount(), 0u);
    ASSERT_EQ(to->GetRecordCount(), rows.size());
    auto& f2 = to.Field<BF_FixedBinary>(0);
    auto& v2 = to.Field<BF_VarBinary>(1);
    auto& b2 = to.Field<BF_BLOB>(2);
    // The reverse of setBinary: the text of the field is parsed back to bytes, and NULL gives an
    // empty string. The text and the byte array belong to the caller, hence the two unique_ptrs.
    auto binaryOf = [](BF_STRING& field) {
      std::unique_ptr<KNL_String> text(field.GetString());
      if (!text) return Bytes();
      uint32_t n = 0;
      std::unique_ptr<uint8_t[]> bytes(HexParse(text->c_str(), text->Length(), &n));
      return Bytes(reinterpret_cast<const char*>(bytes.get()), n);
    };
    for (uint32_t r = 1; r <= rows.size(); ++r) {
      SCOPED_TRACE(r);
      f2.ReadRecord(r, nullptr);
      v2.ReadRecord(r, nullptr);
      b2.ReadRecord(r, nullptr);
      EXPECT_EQ(binaryOf(f2), rows[r - 1][0]);
      EXPECT_EQ(binaryOf(v2), rows[r - 1][1]);
      // Sized first, then filled in place. An empty BLOB has nothing to read, so ReadData is not
      // called for it.
      Bytes blob(b2.GetDataSize(), '\0');
      if (!blob.empty()) b2.ReadData(blob.data(), static_cast<uint32_t>(blob.size()), 0);
      EXPECT_EQ(blob, rows[r - 1][2]);
    }
  }
}

// The engine's own String and Text fields: awkward texts, and a Text value
// far longer than the read buffer, travel through a file and back.
TEST(TableRoundTripOfTextFields, StringAndTextValuesComeBack) {
  for (char line : {'\r', '\n'}) {
    // Shown as 13 or 10, since the characters themselves would break the trace message.
    SCOPED_TRACE(static_cast<int>(line));
    Env env;
    auto make = [](TableOf<>& x) {
      x.Add<BF_STRING>("s", 40, KNL_FIELD_NULLABLE);
      x.Add<BF_TEXT>("t", 0);
    };
    TableOf<> from(env, 20, make);
    auto& s = from.Field<BF_STRING>(0);
    auto& t = from.Field<BF_TEXT>(1);
    std::string longText;
    // Each piece holds two quotes, a comma and a CR LF. Together they make 40890 characters, and
    // doubling the quotes adds 6000 more in the file.
    for (int i = 0; i < 3000; ++i) longText += "line \"" + std::to_string(i) + "\",\r\n";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a,b", "say \"hi\""}, {"\"", longText}, {"x\ry", "\n"}, {"", ""}};
    for (const auto& [sv, tv] : rows) {
      // An empty string is stored as NULL, because that is what the import makes of an empty
      // value.
      if (sv.empty()) {
        s.SetNull();
      } else {
        s.SetText(sv.c_str());
      }
      t.WriteData(tv.data(), static_cast<uint32_t>(tv.size()), 0);
      from->AddRecord(true);
    }
    std::string path = env.Dir().File("text.txt");
    {
      KNL_TextExporter exporter(from->GetLiveRecords(), true, new KNL_FileWin(path.c_str()), true, ',', line);
      exporter.AddField(&s);
      exporter.AddField(&t);
      exporter.Run();
    }
    TableOf<> to(env, 21, make);
    KNL_TextImporter importer(new KNL_FileWin(path.c_str()), true, ',', line);
    ASSERT_TRUE(importer.CountColumns());
    importer.AddField(&to.Field<BF_STRING>(0));
    importer.AddField(&to.Field<BF_TEXT>(1));
    importer.Run();
    // The long value must have made the buffer grow at least once; otherwise this test would not
    // cover a record read again.
    EXPECT_GE(importer.GetBufferSize(), 2u * KNL_IMPORT_BUFFER_SIZE);
    ASSERT_EQ(to->GetRecordCount(), rows.size());
    for (uint32_t r = 1; r <= rows.size(); ++r) {
      SCOPED_TRACE(r);
      auto& s2 = to.Field<BF_STRING>(0);
      auto& t2 = to.Field<BF_TEXT>(1);
      s2.ReadRecord(r, nullptr);
      t2.ReadRecord(r, nullptr);
      std::unique_ptr<KNL_String> sv(s2.GetString());
      // GetString hands over a new object, or null for NULL, which compares equal to the empty
      // text of the last row.
      EXPECT_EQ(sv ? std::string(sv->c_str()) : std::string(), rows[r - 1].first);
      std::string tv(t2.GetDataSize(), '\0');
      if (!tv.empty()) t2.ReadData(tv.data(), static_cast<uint32_t>(tv.size()), 0);
      EXPECT_EQ(tv, rows[r - 1].second);
    }
  }
}

}  // namespace
