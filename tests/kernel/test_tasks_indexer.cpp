// The index-building task as a task: the progress a client's sink watches,
// a client stopping it, and the in-place scan over values that lie across
// the windows the scan reads the column in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/index/indexer.h"
#include "kernel/base/task.h"
#include "tests/support/index_fixture.h"
#include "tests/support/progress_sink.h"

using namespace indextest;
using testsupport::RecordingSink;

namespace {

// A text of exactly `length` characters that differs for every n and sorts
// like n.
std::string TextOf(uint32_t n, uint32_t length) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08u", n);
  std::string text(digits);
  text.resize(length, 'x');
  return text;
}

// Fills the column of RecIDs 1 .. n of a string field and the live bits,
// without index keys.
void WriteStrings(Harness& h, StringField& field, uint32_t n, uint32_t length) {
  for (uint32_t r = 1; r <= n; ++r) {
    field.Set(TextOf(n - r, length));  // descending, so the sorter has work
    field.WriteRecord(r);
  }
  std::vector<uint8_t> bits((n + 7) / 8, 0xFF);
  if (n % 8) bits.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
  h.Table().WriteLiveBits(bits);
  h.Table().SetHeader(n, n);
}

std::vector<uint8_t> Key(const std::string& text) {
  std::vector<uint8_t> key(text.size() + 1);
  key[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), key.begin() + 1);
  return key;
}

// Values of 22 bytes (and other sizes that do not divide the scan's window)
// straddle the border of two windows; every one of them must reach the index
// with its own bytes.
struct StraddleCase {
  uint32_t valueSize;   // the column's value size (a length byte and the text)
  uint32_t records;
  uint32_t cacheSize;
};

void PrintTo(const StraddleCase& c, std::ostream* out) {
  *out << c.valueSize << " bytes x " << c.records << " records, cache " << c.cacheSize;
}

class InPlaceScan : public ::testing::TestWithParam<StraddleCase> {};

TEST_P(InPlaceScan, ValuesAcrossWindowBordersAreIndexedWhole) {
  const StraddleCase& c = GetParam();
  Harness h(kLittle, c.cacheSize);
  auto& field = h.Add<StringField>("Code", KNL_FIELD_INDEXED, c.valueSize - 1);
  ASSERT_EQ(field.GetValueSize(), c.valueSize);
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Remove();
  WriteStrings(h, field, c.records, c.valueSize - 1);
  // At least one value lies across a border of the scan's windows.
  ASSERT_GT(static_cast<uint64_t>(c.records) * c.valueSize, KNL_INDEXER_HINT_BLOCK);
  ASSERT_NE(KNL_INDEXER_HINT_BLOCK % c.valueSize, 0u);

  auto* task = new KNL_IndexerTask(index->GetBuildTaskName().c_str(), index);
  ASSERT_EQ(RunTaskAndDelete(task), 0);
  ASSERT_TRUE(index->Exists());
  EXPECT_EQ(index->GetKeyCount(), c.records);
  ExpectSound(index);
  // In key order the records come out in descending RecID order: every
  // value reached the index with its own bytes.
  std::vector<uint32_t> descending(c.records);
  std::iota(descending.rbegin(), descending.rend(), 1u);
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, nullptr, nullptr, true)), descending);
  // Every value finds exactly its own record, those at the borders included.
  const uint64_t window = KNL_INDEXER_HINT_BLOCK;
  std::vector<uint32_t> probes = {1, c.records};
  for (uint64_t border = window; border < static_cast<uint64_t>(c.records) * c.valueSize; border += window) {
    uint32_t straddler = static_cast<uint32_t>(border / c.valueSize) + 1;  // the value holding the border
    probes.insert(probes.end(), {straddler - 1, straddler, straddler + 1});
  }
  for (uint32_t r : probes) {
    if (r < 1 || r > c.records) continue;
    SCOPED_TRACE(r);
    std::vector<uint8_t> key = Key(TextOf(c.records - r, c.valueSize - 1));
    EXPECT_EQ(Members(index->FindRangeAsArraySet(true, key.data(), key.data(), true)), std::vector<uint32_t>{r});
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, InPlaceScan,
                         ::testing::Values(StraddleCase{22, 8000, 8u << 20}, StraddleCase{22, 15000, 8u << 20},
                                           StraddleCase{22, 8000, 1u << 20}, StraddleCase{13, 12000, 8u << 20},
                                           StraddleCase{41, 4000, 8u << 20}));

// A String(21) field whose index is gone over a table of the records given,
// and the task that builds the index again, reporting to a recording sink.
struct Rebuild {
  explicit Rebuild(uint32_t records)
      : field(h.Add<StringField>("Code", KNL_FIELD_INDEXED, 21)), index(field.GetIndex()) {
    index->Remove();
    if (records) WriteStrings(h, field, records, 21);
    task = new KNL_IndexerTask(index->GetBuildTaskName().c_str(), index);
    task->SetProgressSink(&sink, false);
  }

  Harness h;
  StringField& field;
  KNL_SecondaryIndex* index;
  RecordingSink sink;
  KNL_IndexerTask* task = nullptr;  // run and deleted by the test
};

// The percentages that a client's sink receives from a build, and a client
// stopping the build through its sink.
TEST(IndexerProgress, ASinkSeesRisingPercentagesThenHundredAndTwoHundred) {
  Rebuild r(1000);
  KNL_SecondaryIndex* index = r.index;
  const RecordingSink& sink = r.sink;
  EXPECT_EQ(RunTaskAndDelete(r.task), 0);
  ASSERT_GE(sink.values.size(), 3u);
  EXPECT_EQ(sink.values[sink.values.size() - 2], 100u);
  EXPECT_EQ(sink.values.back(), 200u);
  std::vector<uint32_t> percentages(sink.values.begin(), sink.values.end() - 2);
  std::vector<uint32_t> rising(percentages.size());
  std::iota(rising.begin(), rising.end(), 1u);
  EXPECT_EQ(percentages, rising);
  EXPECT_LE(percentages.size(), 100u);
  EXPECT_GE(percentages.size(), 90u);
  EXPECT_EQ(index->GetKeyCount(), 1000u);
}

struct StopCase {
  uint32_t stopOn;
  uint32_t state;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << "state " << c.state << " on " << c.stopOn; }

class IndexerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(IndexerStop, AStoppedBuildLeavesNoIndexAndReportsNoCompletion) {
  const StopCase& c = GetParam();
  Rebuild r(1000);
  KNL_SecondaryIndex* index = r.index;
  RecordingSink& sink = r.sink;
  sink.task = r.task;
  sink.stopOn = c.stopOn;
  sink.stopState = c.state;
  EXPECT_EQ(RunTaskAndDelete(r.task), 0);
  EXPECT_FALSE(index->Exists());
  ASSERT_FALSE(sink.values.empty());
  EXPECT_EQ(sink.values.back(), c.stopOn);
  EXPECT_EQ(std::count(sink.values.begin(), sink.values.end(), 200u), 0);
  // The next open builds the index in full.
  index->Open();
  index->Close();
  EXPECT_EQ(index->GetKeyCount(), 1000u);
  ExpectSound(index);
}

// Stopped in the scan (below 50) and in the sorter's insertion pass (above).
INSTANTIATE_TEST_SUITE_P(Points, IndexerStop,
                         ::testing::Values(StopCase{1, KNL_TASK_STOP_REQUESTED}, StopCase{20, KNL_TASK_FINISHED},
                                           StopCase{70, KNL_TASK_STOP_REQUESTED}));

TEST(IndexerProgress, AnEmptyTableReportsNothing) {
  Rebuild r(0);
  EXPECT_EQ(RunTaskAndDelete(r.task), 0);
  EXPECT_TRUE(r.index->Exists());
  EXPECT_TRUE(r.index->IsEmpty());
  EXPECT_TRUE(r.sink.values.empty());
}

}  // namespace
