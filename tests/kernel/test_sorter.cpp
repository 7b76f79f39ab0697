// The sorters of the index build, sort-map files and their u32 helpers, the
// index's recursive mutex and the Mac OS Roman tables of big-endian text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/base/mutex.h"
#include "kernel/index/sortmap.h"
#include "kernel/index/sorter.h"
#include "kernel/base/task.h"
#include "tests/support/index_fixture.h"
#include "tests/support/progress_sink.h"

using namespace indextest;
using testsupport::RecordingSink;

namespace {

// A task that only carries a state and a percentage for a sorter.
class BareTask : public KNL_Task {
 public:
  // The state is running from the start although Run does nothing and is never called here. A test
  // ends a flush early by changing this state from a progress sink.
  BareTask() : KNL_Task("bare") { SetState(KNL_TASK_RUNNING); }
  void Run() override {}
};

// Feeds the sorter as the field's IndexInsert does with a sorter.
void Feed(KNL_FieldSorter& sorter, LongField& field, int32_t value, uint32_t recID) {
  field.Set(value);
  // Add receives just the RecID, so the raw value must already stand at the write position when it
  // is called.
  field.GetRawValue(sorter.GetWritePosition());
  sorter.Add(recID);
}

TEST(SorterTest, ASorterForAThousandLongsHoldsThemAllAndFlushesAtTheEnd) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  BareTask task;
  KNL_FieldSorter sorter(&field, 1000, &task);
  sorter.Start();
  EXPECT_EQ(sorter.GetBudget(), 1000u * 12);
  // There is room for one entry more than the 1000 keys fed below, so the sorter does not fill up
  // and all inserting is left to Flush.
  EXPECT_EQ(sorter.GetCapacity(), 1001u);
  field.GetIndex()->Open();
  field.GetIndex()->Close();
  h.Table().SetHeader(1000, 1000);
  // Values fall from 999 to 0 while the RecIDs rise, so the sorter has to reverse the order in
  // which the keys arrive.
  for (uint32_t r = 1; r <= 1000; ++r) Feed(sorter, field, static_cast<int32_t>(1000 - r), r);
  EXPECT_EQ(sorter.GetEntryCount(), 1000u);  // nothing flushed yet
  EXPECT_EQ(sorter.GetInsertedCount(), 0u);
  sorter.Flush();
  EXPECT_EQ(sorter.GetInsertedCount(), 1000u);
  EXPECT_EQ(sorter.GetEntryCount(), 0u);
  ExpectSound(field.GetIndex());
}

TEST(SorterTest, EqualValuesReachTheIndexInRecIDOrderAndProgressFollowsEveryTwoPercent) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  field.GetIndex()->Open();
  field.GetIndex()->Close();
  BareTask task;
  RecordingSink sink;
  task.SetProgressSink(&sink, false);
  KNL_FieldSorter sorter(&field, 200, &task);
  sorter.Start();
  // RecIDs given in descending order, all of one value.
  for (uint32_t r = 200; r >= 1; --r) Feed(sorter, field, 3, r);
  h.Table().SetHeader(200, 200);
  sorter.Flush();
  // Two percent of 200 records: a step after the 5th, 9th, 13th ... key.
  std::vector<uint32_t> expected;
  // Step p comes after key 4p + 1, so step 49 follows key 197. Step 50 would need key 201, which
  // does not exist, and the list ends at 49.
  for (uint32_t p = 1; p <= 49; ++p) expected.push_back(p);
  EXPECT_EQ(sink.values, expected);
  field.Set(3);
  // The buffer holding 3 serves as both the lower and the upper bound, so the range is the run of
  // equal keys. As they were fed from RecID 200 down to 1, an ascending result shows that the
  // sorter orders ties by RecID.
  std::vector<uint32_t> all = Members(field.GetIndex()->FindRangeAsArraySet(true, field.Buffer(), field.Buffer(), true));
  ASSERT_EQ(all.size(), 200u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // The keys went in ascending: the pages were filled without a split.
  EXPECT_EQ(field.GetIndex()->GetFragmentation(), 0u);
}

TEST(SorterTest, AStoppedTaskEndsTheFlushAfterTheCurrentEntry) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  field.GetIndex()->Open();
  field.GetIndex()->Close();
  BareTask task;
  // The stop is requested from inside the progress call, that is, while Flush is still inserting.
  class StopAtTwo : public KNL_ProgressSink {
   public:
    explicit StopAtTwo(KNL_Task* task) : task_(task) {}
    void Progress(uint32_t value) override {
      if (value == 2) task_->SetState(KNL_TASK_STOP_REQUESTED);
    }
    KNL_Task* task_;
  } sink(&task);
  task.SetProgressSink(&sink, false);
  KNL_FieldSorter sorter(&field, 100, &task);
  sorter.Start();
  for (uint32_t r = 1; r <= 100; ++r) Feed(sorter, field, static_cast<int32_t>(r), r);
  sorter.Flush();
  // Steps of two keys: the second percentage comes after the 5th key.
  EXPECT_EQ(sorter.GetInsertedCount(), 5u);
  // A flush that runs to its end brings this count to 0. A stopped one leaves it at 100, the five
  // entries already inserted included.
  EXPECT_EQ(sorter.GetEntryCount(), 100u);  // the entries stay
  EXPECT_EQ(field.GetIndex()->GetKeyCount(), 5u);
}

// Byte values (one run per value) report the same percentages and stop after
// the same entry as keys inserted one by one.
TEST(SorterTest, RunsOfByteValuesKeepTheProgressStepsAndTheStop) {
  struct Case {
    const char* name;
    uint32_t values;  // RecID r gets the value r % values
  };
  // With 200 records these make one run of 200 keys, runs of 66, 67 and 67 keys, and 200 runs of a
  // single key. A stop after the 9th key therefore falls in the middle of a run in the first two
  // cases.
  const Case cases[] = {{"one value", 1}, {"three values", 3}, {"every record its own", 256}};
  for (const Case& c : cases) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ""));
      Harness h;
      auto& field = h.Add<ByteField>("Grade");
      field.GetIndex()->Open();
      field.GetIndex()->Close();
      BareTask task;
      RecordingSink sink;
      class StopAtTwo : public KNL_ProgressSink {
       public:
        StopAtTwo(KNL_Task* task, RecordingSink* record) : task_(task), record_(record) {}
        void Progress(uint32_t value) override {
          // Passing the value on before the stop keeps the record complete, so a stopped run must
          // show exactly 1 and 2.
          record_->Progress(value);
          if (value == 2) task_->SetState(KNL_TASK_STOP_REQUESTED);
        }
        KNL_Task* task_;
        RecordingSink* record_;
      } stopper(&task, &sink);
      // The two sinks are unrelated types, so one arm is cast to the common base to give the
      // conditional expression a single pointer type.
      task.SetProgressSink(stop ? static_cast<KNL_ProgressSink*>(&stopper) : &sink, false);
      KNL_FieldSorter sorter(&field, 200, &task);
      sorter.Start();
      for (uint32_t r = 1; r <= 200; ++r) {
        field.Set(static_cast<uint8_t>(r % c.values));
        field.GetRawValue(sorter.GetWritePosition());
        sorter.Add(r);
      }
      h.Table().SetHeader(200, 200);
      sorter.Flush();
      std::vector<uint32_t> expected;
      for (uint32_t p = 1; p <= (stop ? 2u : 49u); ++p) expected.push_back(p);
      EXPECT_EQ(sink.values, expected);
      // Two percent of 200 records: the second step comes after the 9th key.
      EXPECT_EQ(sorter.GetInsertedCount(), stop ? 9u : 200u);
      EXPECT_EQ(field.GetIndex()->GetKeyCount(), stop ? 9u : 200u);
      if (!stop) ExpectSound(field.GetIndex());
    }
  }
}

// A Long field whose values 2k and 2k + 1 compare equal: equal keys of
// different bytes.
class HalvingLongField : public LongField {
 public:
  using LongField::LongField;
  // The current value is the left operand, as a is in Compare. Both functions must halve in the
  // same way, or the two would disagree about which keys are equal.
  int32_t CompareWithCurrent(const void* key) override { return Sign(Half(value_), Half(key)); }
  int32_t Compare(const void* a, const void* b) override { return Sign(Half(a), Half(b)); }

 private:
  // The shift rounds down, so -2 and -1 both give -1, and 0 and 1 both give 0. A division by 2
  // would round towards zero and make -1, 0 and 1 all equal.
  static int32_t Half(const void* p) { return Load<int32_t>(p) >> 1; }
};

// Keys handed to the sorter in batches (each flushed, in random value and
// RecID order, some below the RecIDs already indexed) leave the same index
// file as the same keys inserted one by one in the order of value, then
// RecID. `set(field, v)` gives a field the v-th of `values` values.
template <class Field, class Setter>
void ExpectBatchesMakeTheFileOfSingleInserts(uint8_t order, uint32_t seed, uint32_t records, uint32_t values,
                                             Setter set) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (order == kBig ? " big-endian" : " little-endian") + ", " +
               std::to_string(records) + " records of " + std::to_string(values) + " values");
  // Shuffle, batch sizes and values all come from this one generator, so the seed in the trace is
  // enough to repeat a failing case.
  std::mt19937 rng(seed);
  Harness h(order, 32u << 20);
  auto& sorted = h.Add<Field>("Sorted");
  auto& single = h.Add<Field>("Single");
  for (Field* field : {&sorted, &single}) {
    field->GetIndex()->Open();
    field->GetIndex()->Close();
  }
  std::vector<uint32_t> recIDs(records);
  for (uint32_t r = 0; r < records; ++r) recIDs[r] = r + 1;
  std::shuffle(recIDs.begin(), recIDs.end(), rng);
  BareTask task;
  // The test owns the sorter. It is declared after the harness and the task, so it is destroyed
  // before the field and the task it was given.
  std::unique_ptr<KNL_FieldSorter> sorter(sorted.CreateSorter(records, &task));
  h.Table().SetHeader(records, records);
  for (size_t from = 0; from < records;) {
    // The draw is at least 1, so the loop always advances, and it is cut to what is left: with 10
    // records and 7 done, a draw of 8 gives a batch of 3.
    const size_t batch = std::min<size_t>(records - from, std::uniform_int_distribution<uint32_t>(1, records)(rng));
    // Mostly in RecID order, as the build's scan gives them.
    std::sort(recIDs.begin() + from, recIDs.begin() + from + batch);
    // About one batch in four loses its RecID order again.
    if (rng() % 4 == 0) std::shuffle(recIDs.begin() + from, recIDs.begin() + from + batch, rng);
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (size_t i = from; i < from + batch; ++i) {
      const uint32_t value = std::uniform_int_distribution<uint32_t>(0, values - 1)(rng);
      // The number of the value is kept, not its bytes; the setter recreates the bytes when the
      // keys are sorted and inserted below.
      keys.emplace_back(value, recIDs[i]);
      set(sorted, value);
      sorted.GetRawValue(sorter->GetWritePosition());
      sorter->Add(recIDs[i]);
    }
    sorter->Flush();
    // The numbers cannot be compared directly, because their order need not be the field's: for
    // the strings, number 10 gives "key 0x", which sorts before "key 1" of number 1.
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      set(sorted, a.first);
      // The field has a single buffer, which the next set overwrites, so the first value is copied
      // out before the two are compared.
      std::vector<uint8_t> x(sorted.Buffer(), sorted.Buffer() + sorted.GetValueSize());
      set(sorted, b.first);
      const int32_t side = sorted.Compare(x.data(), sorted.Buffer());
      // Values that compare equal fall back on the RecID even if their bytes differ, as 2 and 3 do
      // in the halving field.
      return side != 0 ? side < 0 : a.second < b.second;
    });
    for (const auto& [value, recID] : keys) {
      set(single, value);
      // InsertKey is given no value, so the field must be set to the key's value just before. Each
      // batch is finished here before the next begins, which keeps both indexes at the same keys
      // after every round.
      single.GetIndex()->InsertKey(recID);
    }
    from += batch;
  }
  // The count adds up over all the flushes; it does not start again with each batch.
  ASSERT_EQ(sorter->GetInsertedCount(), records);
  ExpectSound(sorted.GetIndex());
  for (Field* field : {&sorted, &single}) {
    field->GetIndex()->Open();
    field->GetIndex()->Flush();
    field->GetIndex()->Close();
  }
  EXPECT_EQ(sorted.GetIndex()->GetKeyCount(), single.GetIndex()->GetKeyCount());
  // The whole files are compared, so the same keys spread differently over the pages would fail
  // too.
  EXPECT_TRUE(h.FileBytes(IndexKind(sorted.GetFieldNumber())) == h.FileBytes(IndexKind(single.GetFieldNumber())));
}

TEST(SorterTest, KeysFlushedInBatchesMakeTheSameFileAsSingleInserts) {
  for (uint8_t order : {kLittle, kBig}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::mt19937 rng(seed);
      const uint32_t records = std::uniform_int_distribution<uint32_t>(1, 3000)(rng);
      // Odd seeds give at most 4 values and so long runs of equal keys; even seeds allow up to
      // 300.
      const uint32_t values = std::uniform_int_distribution<uint32_t>(1, seed % 2 ? 4 : 300)(rng);
      // A byte has 256 values. Without the limit, number 256 would wrap to 0 and stand for the
      // same key as number 0.
      ExpectBatchesMakeTheFileOfSingleInserts<ByteField>(
          order, seed, records, std::min(values, 256u), [](ByteField& f, uint32_t v) { f.Set(static_cast<uint8_t>(v)); });
      // Number 0 becomes -1000 and number 1 becomes 6919, so a negative key is covered as well.
      // The largest, number 299, gives 2366781 and stays within 32 bits.
      ExpectBatchesMakeTheFileOfSingleInserts<LongField>(
          order, seed, records, values, [](LongField& f, uint32_t v) { f.Set(static_cast<int32_t>(v * 7919) - 1000); });
      ExpectBatchesMakeTheFileOfSingleInserts<HalvingLongField>(
          order, seed, records, values, [](HalvingLongField& f, uint32_t v) { f.Set(static_cast<int32_t>(v)); });
      // Number 23 becomes "key 3xx": the last digit picks the text and the tens set the count of
      // x, so lengths differ and many keys share a prefix.
      ExpectBatchesMakeTheFileOfSingleInserts<StringField>(
          order, seed, records, values, [](StringField& f, uint32_t v) { f.Set("key " + std::to_string(v % 10) + std::string(v / 10, 'x')); });
    }
    // So many pages that the inventory grows.
    ExpectBatchesMakeTheFileOfSingleInserts<ByteField>(order, 7, 80000, 3,
                                                       [](ByteField& f, uint32_t v) { f.Set(static_cast<uint8_t>(v)); });
  }
}

TEST(SorterTest, TheTextSorterOrdersKeysOfEveryLength) {
  Harness h;
  auto& field = h.Add<StringField>("Name", KNL_FIELD_INDEXED, 255);
  field.GetIndex()->Open();
  field.GetIndex()->Close();
  BareTask task;
  // The sorter is created for 3 records but is given five keys, two of them 255 characters long.
  KNL_FieldSorterStr sorter(&field, 3, &task);
  sorter.Start();
  const std::string texts[] = {std::string(255, 'z'), "b", std::string(255, 'a'), "", "b"};
  uint32_t r = 0;
  for (const std::string& text : texts) {
    field.Set(text);
    field.GetRawValue(sorter.GetWritePosition());
    sorter.Add(++r);
  }
  sorter.Flush();
  h.Table().SetHeader(5, 5);
  // Null bounds ask for the whole index. The empty text (4) comes first, then the 255 a's (3),
  // which sort before "b" despite their length, then both "b" by RecID (2, 5) and last the z's
  // (1).
  EXPECT_EQ(Members(field.GetIndex()->FindRangeAsArraySet(true, nullptr, nullptr, true)),
            (std::vector<uint32_t>{4, 3, 2, 5, 1}));
  ExpectSound(field.GetIndex());
}

// ---------------------------------------------------------------- sort maps

TEST(SortMapTest, AMapOfTenRecIDsHasElevenEntriesInTheContainersOrder) {
  for (uint8_t order : {kLittle, kBig}) {
    Harness h(order);
    auto& field = h.Add<LongField>("Amount");
    // Entries count from 0, so 11 of them let RecID 10 be used directly as an index. At 4 bytes
    // each they take 44 bytes.
    KNL_SM map(h.Container(), 11, &field);
    EXPECT_EQ(map.GetFirstID(), kTableID);
    EXPECT_EQ(map.GetSecondID(), (1u << 16) | 6u);
    map.Create();
    map.Open();
    EXPECT_EQ(map.GetLength(), 44u);
    EXPECT_EQ(map.GetEntryCount(), 11u);
    WriteULong(&map, 10, 0x01020304);
    EXPECT_EQ(ReadULong(&map, 10), 0x01020304u);
    map.Flush();
    std::vector<uint8_t> raw = h.FileBytes((1u << 16) | 6u);
    // This must end the test on failure, since the next check reads byte 40.
    ASSERT_EQ(raw.size(), 44u);
    // Entry 10 starts at byte 40. Little-endian order stores 0x01020304 with 04 first, big-endian
    // order with 01 first.
    EXPECT_EQ(raw[40], order == kLittle ? 0x04 : 0x01);
    map.Close();
    CloseAndDeleteFile(&map);
    EXPECT_FALSE(map.Exists());
  }
}

TEST(SortMapTest, AMapWithoutAFieldRemovesItsFile) {
  Harness h;
  {
    // The map is destroyed at the end of this block, and its file has to be gone by then without
    // an explicit delete.
    KNL_SM map(h.Container(), 3, nullptr);
    map.Create();
    map.Open();
    EXPECT_TRUE(map.Exists());
  }
  // Without a field the file is found under the IDs 0 and 6, not under the table's ID.
  KNL_FileStream raw(h.Container(), 0, 6);
  EXPECT_FALSE(raw.Exists());
}

TEST(SortMapTest, RemovingAnIndexRemovesTheFieldsSortMap) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  field.Set(1);
  h.Table().AddRecord();
  // The map is handed to the field's descriptor below and the test never deletes it. Once the
  // index is removed, this pointer must not be used again.
  auto* map = new KNL_SM(h.Container(), 2, &field);
  map->Create();
  field.GetDescriptor()->sortMap = map;
  field.GetIndex()->Remove();
  EXPECT_EQ(field.GetSortMapFile(), nullptr);
  KNL_FileStream raw(h.Container(), kTableID, (1u << 16) | 6u);
  EXPECT_FALSE(raw.Exists());
  EXPECT_FALSE(field.GetIndex()->Exists());
}

// ---------------------------------------------------------------- the mutex

TEST(IndexMutexTest, TheThreadThatHoldsItTakesItAgain) {
  KNL_Mutex mutex;
  ASSERT_TRUE(mutex.Lock(KNL_INFINITE));
  ASSERT_TRUE(mutex.Lock(KNL_INFINITE));  // no deadlock
  // Starting from true, the first check passes only if the other thread really was refused.
  std::atomic<bool> other{true};
  // The attempt needs a second thread, as this one would simply be let in again. The join makes
  // sure the result is written before it is read.
  std::thread([&] { other = mutex.Lock(0); }).join();
  EXPECT_FALSE(other);
  mutex.Unlock();
  std::thread([&] { other = mutex.Lock(0); }).join();
  EXPECT_FALSE(other);  // still held once
  mutex.Unlock();
  std::thread([&] {
    other = mutex.Lock(0);
    // The thread that got the mutex must release it itself, before it ends.
    if (other) mutex.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

// ---------------------------------------------------------------- text of big-endian databases

TEST(MacRomanTest, TheTwoTablesAreEachOthersInverse) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<uint8_t>(c);
    EXPECT_EQ(macroman::WindowsToMac(macroman::MacToWindows(byte)), byte) << c;
    EXPECT_EQ(macroman::MacToWindows(macroman::WindowsToMac(byte)), byte) << c;
  }
  struct Pair {
    uint8_t mac;
    uint8_t windows;
  };
  // Two tables that change nothing would also pass the round trip above, so fixed pairs pin down
  // actual codes. The last one checks that an ASCII letter stays as it is.
  const Pair pairs[] = {{0x8E, 0xE9}, {0x80, 0xC4}, {0xCA, 0xA0}, {0xDB, 0xA4}, {0x41, 0x41}};
  for (const Pair& p : pairs) {
    EXPECT_EQ(macroman::MacToWindows(p.mac), p.windows);
    EXPECT_EQ(macroman::WindowsToMac(p.windows), p.mac);
  }
}

}  // namespace
