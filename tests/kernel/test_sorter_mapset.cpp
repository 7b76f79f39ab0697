// Sorters of the bulk index build (memory budget, flushing of a full buffer,
// order of the keys, a task stopped before the keys go in) and map sets
// (ordering record sets by one or more sort maps, ties, groups).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sorter.h"
#include "kernel/index/sortmap.h"
#include "kernel/base/task.h"
#include "kernel/base/utils.h"
#include "tests/support/container_env.h"
#include "tests/support/index_fixture.h"

using namespace indextest;

namespace {

// ---------------------------------------------------------------- sorter helpers

// A task that only carries a state and a percentage.
class PlainTask : public KNL_Task {
 public:
  // The state starts as running, so a sorter given this task keeps working until a test sets
  // another state.
  PlainTask() : KNL_Task("sort") { SetState(KNL_TASK_RUNNING); }
  void Run() override {}
};

// Feeds a sorter as the field's IndexInsert does: the value bytes at the
// write position, then Add.
void Feed(KNL_FieldSorter& sorter, int32_t value, uint32_t recID) {
  // The value must be in place before Add, which is handed nothing but the RecID. The write
  // position is asked for again on each call because it moves on with the entries. Four bytes are
  // copied, so this helper suits fields with 4-byte values.
  std::memcpy(sorter.GetWritePosition(), &value, 4);
  sorter.Add(recID);
}

// The (key, RecID) pairs of a Long index in key order.
std::vector<std::pair<int32_t, uint32_t>> IndexPairs(LongField& field) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  // With no lower and no upper bound the range is the whole index, and the set keeps the order of
  // the keys.
  KNL_ArraySet* set = field.GetIndex()->FindRangeAsArraySet(true, nullptr, nullptr, true);
  std::vector<uint32_t> recIDs = Members(set);
  for (uint32_t r : recIDs) {
    int32_t v = 0;
    // The value comes from the column and not from the index, so a test has to write its records
    // before it calls this, besides feeding the sorter.
    field.ReadRecord(r, &v);
    out.emplace_back(v, r);
  }
  return out;
}

// The sorter's own heap sort, observed through the entry pointers.
class SortProbe : public KNL_FieldSorter {
 public:
  // Start has to run before the first Put, which writes straight through write_. There is no task,
  // so nothing can stop the sort.
  SortProbe(KNL_BaseField* field, uint32_t records) : KNL_FieldSorter(field, records, nullptr) { Start(); }
  void Put(int32_t value, uint32_t recID) { PutBytes(&value, recID); }
  // An entry of the field's value size.
  void PutBytes(const void* value, uint32_t recID) {
    // An entry is the value followed at once by its 4-byte RecID. The pointer is stored before
    // write_ moves on by stride_. Unlike Add, this path never flushes, so a test must not put more
    // entries than the record count it gave the constructor.
    std::memcpy(write_, value, valueSize_);
    pointers_.push_back(write_);
    std::memcpy(write_ + valueSize_, &recID, 4);
    write_ += stride_;
    ++entries_;
  }
  std::vector<std::pair<int32_t, uint32_t>> Sorted() {
    // The sort's result is read by walking pointers_ from front to back.
    SortEntries();
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (uint8_t* entry : pointers_) {
      int32_t v;
      // Four bytes are read whatever the value size. For a 1-byte field the upper three are the
      // start of the RecID: value 80 with RecID 4 reads as 0x450 on a little-endian machine, so
      // the caller has to mask the low byte.
      std::memcpy(&v, entry, 4);
      out.emplace_back(v, RecIDOf(entry));
    }
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- budget

TEST(SorterOrderTest, TheBudgetIsTheLeastOfATenthOfMemoryWhatTheRecordsNeedAnd256MiB) {
  const uint64_t tenth = PhysicalMemorySize() / 10;
  // The cap depends on the machine: below 2560 MiB of memory the tenth is the smaller limit, above
  // it the fixed maximum is.
  const uint64_t cap = std::min<uint64_t>(tenth, KNL_SORTER_MAX_BUDGET);
  struct Case {
    uint32_t records;
    uint64_t cost;
    uint64_t expected;
  } cases[] = {
      {1000, 12, 12000},
      {0, 12, 0},
      // 357913942 x 12 is 8 modulo 2^32: the product must not wrap.
      {357913942u, 12, std::min<uint64_t>(cap, 357913942ull * 12)},
      {UINT32_MAX, 12, cap},
      {UINT32_MAX, 390, cap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KNL_FieldSorter::BudgetFor(c.records, c.cost), c.expected) << c.records << " x " << c.cost;
  }
  EXPECT_LE(cap, 256ull << 20);
}

// The keys run down from 29 to 5 while the RecIDs rise, so the entries arrive in exactly the wrong
// order. The index has to merge three separate batches into one ordered run.
TEST(SorterOrderTest, AFullBufferFlushesAndEveryKeyArrives) {
  Harness h;
  LongField& field = h.Add<LongField>("n");
  field.GetIndex()->Create();
  // Room for 11 entries: the 11th add fills the buffer and flushes.
  KNL_FieldSorter sorter(&field, 10, nullptr);
  sorter.Start();
  ASSERT_EQ(sorter.GetCapacity(), 11u);
  for (uint32_t r = 1; r <= 25; ++r) {
    // Column values for the check below.
    field.Set(static_cast<int32_t>(30 - r));
    field.WriteRecord(r);
    Feed(sorter, static_cast<int32_t>(30 - r), r);
  }
  // The 11th and the 22nd add each flushed 11 entries. The last three wait in the buffer and reach
  // the index with the explicit Flush below.
  EXPECT_EQ(sorter.GetInsertedCount(), 22u);
  sorter.Flush();
  std::vector<std::pair<int32_t, uint32_t>> pairs = IndexPairs(field);
  // The count is checked first, since a list with lost keys could still be sorted.
  ASSERT_EQ(pairs.size(), 25u);
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
}

// ---------------------------------------------------------------- order

TEST(SorterOrderTest, TheHeapSortLeavesEveryEntryInValueThenRecIDOrder) {
  Harness h;
  LongField& field = h.Add<LongField>("n");
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    // An even count leaves the last parent of the heap with one child, an odd count gives it two.
    // The small sizes reach both shapes with hardly any other entries around.
    for (uint32_t n : {2u, 3u, 4u, 5u, 17u, 100u, 1000u}) {
      SortProbe probe(&field, n);
      std::vector<std::pair<int32_t, uint32_t>> expected;
      // Few distinct values: many ties that only the RecID orders.
      std::uniform_int_distribution<int32_t> value(-3, 3);
      std::vector<uint32_t> recIDs(n);
      for (uint32_t i = 0; i < n; ++i) recIDs[i] = i + 1;
      // Shuffling keeps the order of arrival from passing for the order of the RecIDs. With 1000
      // entries on seven values, many ties have to be settled.
      std::shuffle(recIDs.begin(), recIDs.end(), random);
      for (uint32_t r : recIDs) {
        int32_t v = value(random);
        probe.Put(v, r);
        expected.emplace_back(v, r);
      }
      // Pairs compare by value and then by RecID, which is the order the sorter promises.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(probe.Sorted(), expected) << "seed " << seed << ", " << n << " entries";
    }
  }
}

TEST(SorterOrderTest, ByteValuesComeInValueThenRecIDOrderWhateverOrderTheRecIDsArriveIn) {
  Harness h;
  ByteField& field = h.Add<ByteField>("b");
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    for (uint32_t n : {2u, 3u, 100u, 5000u}) {
      // RecIDs ascending (as the build's scan adds them) and shuffled.
      for (bool shuffled : {false, true}) {
        SortProbe probe(&field, n);
        std::vector<uint32_t> recIDs(n);
        // The RecIDs are 1, 4, 7 and so on, so that a RecID differs from its position and a mix-up
        // of the two would show.
        for (uint32_t i = 0; i < n; ++i) recIDs[i] = 3 * i + 1;
        if (shuffled) std::shuffle(recIDs.begin(), recIDs.end(), random);
        std::vector<std::pair<int32_t, uint32_t>> expected;
        for (uint32_t r : recIDs) {
          // Values above 127 too: the order is unsigned.
          const uint8_t v = static_cast<uint8_t>(n < 200 ? random() % 4 * 80 : random());
          probe.PutBytes(&v, r);
          expected.emplace_back(v, r);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::pair<int32_t, uint32_t>> got;
        // Sorted reads four bytes per value, and the three above the lowest belong to the RecID,
        // so they are masked off.
        for (const auto& [raw, r] : probe.Sorted()) got.emplace_back(static_cast<uint8_t>(raw & 0xFF), r);
        EXPECT_EQ(got, expected) << "seed " << seed << ", " << n << " entries" << (shuffled ? ", shuffled" : "");
      }
    }
  }
}

TEST(SorterOrderTest, TwoEqualValuesReachTheIndexInRecIDOrder) {
  Harness h;
  LongField& field = h.Add<LongField>("n");
  field.GetIndex()->Create();
  KNL_FieldSorter* sorter = field.CreateSorter(3, nullptr);
  // The caller owns what CreateSorter returns; the guard deletes it even when an assertion ends
  // the test early.
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  for (uint32_t r : {3u, 1u, 2u}) {
    // Records 3 and 1 get the value 4 and record 2 gets 9, the same values that are fed to the
    // sorter below, because IndexPairs reads them back from the column.
    field.Set(r == 2 ? 9 : 4);
    field.WriteRecord(r);
  }
  Feed(*sorter, 4, 3);
  Feed(*sorter, 4, 1);
  Feed(*sorter, 9, 2);
  sorter->Flush();
  // RecID 3 was fed before RecID 1, yet 1 comes first among the two fours.
  std::vector<std::pair<int32_t, uint32_t>> expected = {{4, 1}, {4, 3}, {9, 2}};
  EXPECT_EQ(IndexPairs(field), expected);
}

// ---------------------------------------------------------------- progress and stopping

TEST(SorterOrderTest, AStoppedTaskStopsTheSortBeforeAnyKeyIsInserted) {
  Harness h;
  LongField& field = h.Add<LongField>("n");
  field.GetIndex()->Create();
  PlainTask task;
  KNL_FieldSorter* sorter = field.CreateSorter(50, &task);
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  for (uint32_t r = 1; r <= 50; ++r) Feed(*sorter, static_cast<int32_t>(100 - r), r);
  // The task stops after the last add, so Flush is the first call that meets the new state.
  task.SetState(KNL_TASK_FINISHED);
  sorter->Flush();
  EXPECT_EQ(sorter->GetInsertedCount(), 0u);
  // The entries are still in the buffer: a stopped flush neither inserts them nor throws them
  // away.
  EXPECT_EQ(sorter->GetEntryCount(), 50u);
}

TEST(SorterOrderTest, TextKeysOfEveryLengthReachTheIndexInOrder) {
  Harness h;
  StringField& field = h.Add<StringField>("s");
  field.GetIndex()->Create();
  std::mt19937 random(7);
  std::vector<std::string> values;
  for (uint32_t r = 1; r <= 300; ++r) {
    // Lengths run from 0 to 40 over three letters, so empty texts, repeated texts and texts that
    // begin with one another can occur. The text of RecID r is values[r - 1].
    std::string text(random() % 41, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 3);
    values.push_back(text);
    field.Set(text);
    field.WriteRecord(r);
  }
  // A sorter of a few records' room flushes many times on the way.
  KNL_FieldSorter* sorter = field.CreateSorter(3, nullptr);
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  for (uint32_t r = 1; r <= 300; ++r) {
    // The field holds one current value, and after the first loop that is the text of record 300.
    // It must be set again before each IndexInsert, which takes the key from the field.
    field.Set(values[r - 1]);
    field.IndexInsert(r, sorter, nullptr, false);
  }
  sorter->Flush();
  std::vector<uint32_t> order = Members(field.GetIndex()->FindRangeAsArraySet(true, nullptr, nullptr, true));
  ASSERT_EQ(order.size(), 300u);
  for (size_t i = 1; i < order.size(); ++i) {
    const std::string& a = values[order[i - 1] - 1];
    const std::string& b = values[order[i] - 1];
    // A text that begins another one comes first, as "ab" before "abc". Equal texts must follow in
    // RecID order, even when different flushes brought them in.
    EXPECT_TRUE(a < b || (a == b && order[i - 1] < order[i])) << i;
  }
}

// ---------------------------------------------------------------- map sets

namespace {

// A sort-map file of ranks (entry 0 first) in a container of the byte order.
class MapFile {
 public:
  // Entry i is the rank of RecID i. RecIDs start at 1, so entry 0 is a filler. The id goes into
  // the upper half of the second file ID, which lets two maps live in one container.
  MapFile(KNL_DataFile* host, uint32_t id, const std::vector<uint32_t>& ranks)
      : file_(host, 7, (id << 16) | KNL_SORT_MAP_KIND) {
    file_.Create();
    file_.Open();
    for (uint32_t i = 0; i < ranks.size(); ++i) WriteULong(&file_, i, ranks[i]);
  }
  // The file closes while its container still exists, provided that the map is declared after the
  // environment, as the tests below do.
  ~MapFile() { file_.Close(); }
  KNL_File* File() { return &file_; }

 private:
  KNL_FileStream file_;
};

// Members are numbered from 1 up to and including bits.
std::unique_ptr<KNL_BitSet> MembersOf(uint32_t bits, const std::vector<uint32_t>& members) {
  auto set = std::make_unique<KNL_BitSet>(bits);
  for (uint32_t r : members) set->Include(r);
  return set;
}

std::vector<uint32_t> RecIDs(const KNL_MapSet& set) {
  std::vector<uint32_t> out;
  // Pairs are numbered from 1 to GetCount, not from 0.
  for (uint32_t i = 1; i <= set.GetCount(); ++i) out.push_back(set.GetPair(i).recID);
  return out;
}

std::vector<uint32_t> Keys(const KNL_MapSet& set) {
  std::vector<uint32_t> out;
  for (uint32_t i = 1; i <= set.GetCount(); ++i) out.push_back(set.GetPair(i).key);
  return out;
}

}  // namespace

// The parameter is the byte order of the container that holds the sort maps.
class MapSetTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MapSetTest, OneKeyOrdersTheSetAscendingOrDescendingAndTiesGoByRecID) {
  testsupport::ContainerEnv env(GetParam());
  // RecIDs 1..8; ranks of the field's values.
  MapFile map(env.Container(), 1, {1, 3, 1, 2, 3, 2, 4, 1, 2});
  std::unique_ptr<KNL_BitSet> members = MembersOf(8, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    bool ascending;
    std::vector<uint32_t> order;
  } cases[] = {
      {true, {2, 7, 3, 5, 8, 1, 4, 6}},
      {false, {6, 1, 4, 3, 5, 8, 2, 7}},
  };
  for (const Case& c : cases) {
    KNL_MapSet set(members->Count());
    // The order of calls matters: the RecIDs must be in the set before LoadKeys can look up their
    // ranks, and the keys must be loaded before Sort.
    set.FillFromBitSet(*members);
    set.LoadKeys(map.File());
    set.SetOrder(c.ascending);
    set.Sort();
    EXPECT_TRUE(set.HasTies());
    KNL_ArraySet* array = set.GetArraySet();
    EXPECT_EQ(Members(array), c.order) << (c.ascending ? "ascending" : "descending");
  }
}

TEST_P(MapSetTest, ASecondKeyRefinesTheTiesAndTheKeysBecomeDenseRanks) {
  testsupport::ContainerEnv env(GetParam());
  // First key: RecIDs 1..6 with ranks 2, 1, 2, 1, 3, 2.
  MapFile first(env.Container(), 1, {1, 2, 1, 2, 1, 3, 2});
  // Second key: ranks 5, 9, 4, 9, 1, 5.
  MapFile second(env.Container(), 2, {1, 5, 9, 4, 9, 1, 5});
  struct Case {
    bool ascending;
    std::vector<uint32_t> order;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> groups;
  } cases[] = {
      // By the first key 2, 4 | 1, 3, 6 | 5; within it by the second key.
      {true, {2, 4, 3, 1, 6, 5}, {1, 1, 2, 3, 3, 4}, {1, 3, 4, 6}},
      {false, {2, 4, 1, 6, 3, 5}, {1, 1, 2, 2, 3, 4}, {1, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KNL_BitSet> members = MembersOf(6, {1, 2, 3, 4, 5, 6});
    KNL_MapSet set(6);
    set.FillFromBitSet(*members);
    set.LoadKeys(first.File());
    // The first key is sorted with the default direction in both cases; c.ascending applies to the
    // second key alone. Sort comes first because RefineBy works inside runs of equal keys. In the
    // group 1, 3, 6 the second ranks are 5, 4, 5, which gives 3, 1, 6 ascending and 1, 6, 3
    // descending.
    set.Sort();
    set.RefineBy(second.File(), c.ascending);
    EXPECT_EQ(set.IsAscending(), c.ascending);
    EXPECT_EQ(Keys(set), c.keys);
    EXPECT_TRUE(set.HasTies());
    // Group starts are positions in the set, not RecIDs. Keys 1, 1, 2, 3, 3, 4 change at positions
    // 3, 4 and 6.
    EXPECT_EQ(Members(set.GetGroupStarts()), c.groups);
    EXPECT_EQ(Members(set.GetArraySet()), c.order);
  }
}

TEST_P(MapSetTest, RefiningKeysOneOneTwoByRanksFiveAndThreeSwapsThePairAndEndsTheTies) {
  testsupport::ContainerEnv env(GetParam());
  MapFile second(env.Container(), 2, {0, 5, 3, 8});
  KNL_MapSet set(3);
  // The pairs are entered already in key order, so no Sort is needed. RecIDs 1 and 2 share key 1
  // and have the second ranks 5 and 3, so 2 moves ahead and 1 gets the new key 2. RecID 3 then
  // moves from key 2 to 3.
  set.SetPair(1, 1, 1);
  set.SetPair(2, 1, 2);
  set.SetPair(3, 2, 3);
  set.RefineBy(second.File(), true);
  EXPECT_EQ(Keys(set), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(RecIDs(set), (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_FALSE(set.HasTies());
  EXPECT_EQ(Members(set.GetGroupStarts()), (std::vector<uint32_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, MapSetTest, ::testing::Values(KNL_BYTE_ORDER_LITTLE, 1u));

TEST(MapSetStandaloneTest, GroupStartsFollowRunsOfEqualKeys) {
  struct Case {
    std::vector<uint32_t> keys;
    std::vector<uint32_t> starts;
  } cases[] = {
      {{1, 1, 2, 3, 3}, {1, 3, 4}},
      {{4, 4, 4}, {1}},
      {{1, 2, 3}, {1, 2, 3}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    KNL_MapSet set(static_cast<uint32_t>(c.keys.size()));
    for (uint32_t i = 1; i <= c.keys.size(); ++i) set.SetPair(i, c.keys[i - 1], i);
    // The keys were set by hand, without Sort or RefineBy, so the tie flag has to be brought up to
    // date before the groups are asked for.
    set.UpdateHasTies();
    EXPECT_EQ(Members(set.GetGroupStarts()), c.starts);
  }
}

TEST(MapSetStandaloneTest, TheHeapSortsOrderKeysAsUnsignedNumbersInBothDirections) {
  std::mt19937 random(11);
  for (uint32_t n : {1u, 2u, 3u, 10u, 257u}) {
    std::vector<KNL_MapPair> pairs(n);
    // The factors 0 to 3 give keys up to 0xC0000000, and factor 4 wraps around to 0. Keys from
    // 0x80000000 upwards would sort before 0 if they were compared as signed numbers.
    for (uint32_t i = 0; i < n; ++i) pairs[i] = {static_cast<uint32_t>(random() % 5) * 0x40000000u, i + 1};
    std::vector<KNL_MapPair> up = pairs;
    // The second argument points at the last pair, not past it; for a single pair both arguments
    // are the same.
    KNL_MapSet::SortPairsAscending(up.data(), up.data() + n - 1);
    std::vector<KNL_MapPair> down = pairs;
    KNL_MapSet::SortPairsDescending(down.data(), down.data() + n - 1);
    for (uint32_t i = 1; i < n; ++i) {
      EXPECT_LE(up[i - 1].key, up[i].key);
      EXPECT_GE(down[i - 1].key, down[i].key);
    }
    // Each RecID keeps its key.
    for (const KNL_MapPair& p : up) EXPECT_EQ(p.key, pairs[p.recID - 1].key);
  }
}

TEST(MapSetStandaloneTest, SortingOrdersByKeyThenRecIDAtEverySize) {
  // Small and large sets, keys of one and of both 16-bit halves, RecIDs in
  // ascending order (as a filled set holds them) and shuffled, both
  // directions: always key order, ties by ascending RecID.
  std::mt19937 random(5);
  for (uint32_t n : {100u, 4095u, 4096u, 20000u}) {
    for (uint32_t keyRange : {7u, 60000u, 0xFFFFFFFFu}) {
      for (bool shuffled : {false, true}) {
        for (bool ascending : {true, false}) {
          std::vector<KNL_MapPair> pairs(n);
          for (uint32_t i = 0; i < n; ++i) {
            // The sum is taken in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and
            // the modulo would divide by zero. A range of 7 or 60000 stays within the low 16 bits
            // of the key.
            pairs[i] = {static_cast<uint32_t>(random() % (uint64_t(keyRange) + 1)), 2 * i + 1};
          }
          if (shuffled) std::shuffle(pairs.begin(), pairs.end(), random);
          KNL_MapSet set(n);
          for (uint32_t i = 0; i < n; ++i) set.SetPair(i + 1, pairs[i].key, pairs[i].recID);
          set.SetOrder(ascending);
          set.Sort();
          std::sort(pairs.begin(), pairs.end(), [ascending](const KNL_MapPair& x, const KNL_MapPair& y) {
            if (x.key != y.key) return ascending ? x.key < y.key : x.key > y.key;
            // The direction applies to the key alone; equal keys go by ascending RecID both ways.
            return x.recID < y.recID;
          });
          std::vector<uint32_t> keys, ids;
          for (const KNL_MapPair& p : pairs) {
            keys.push_back(p.key);
            ids.push_back(p.recID);
          }
          const std::string where = std::to_string(n) + " pairs, keys up to " + std::to_string(keyRange) +
                                    (shuffled ? ", shuffled" : "") + (ascending ? "" : ", descending");
          EXPECT_EQ(Keys(set), keys) << where;
          EXPECT_EQ(RecIDs(set), ids) << where;
        }
      }
    }
  }
}

TEST(MapSetStandaloneTest, AFilledSetTakesMembersAtEveryWordEdgeAndStopsWhenFull) {
  struct Case {
    uint32_t bits;
    std::vector<uint32_t> members;
    uint32_t pairs;
  };
  const std::vector<Case> cases = {
      {1, {1}, 1},
      {32, {1, 31, 32}, 3},
      {33, {32, 33}, 2},
      {200, {1, 32, 33, 64, 65, 96, 97, 128, 129, 200}, 10},
      {200, {8, 9, 64, 65, 199, 200}, 4},  // room for four pairs: the four lowest
      {70, {}, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KNL_BitSet> members = MembersOf(c.bits, c.members);
    KNL_MapSet set(c.pairs);
    set.FillFromBitSet(*members);
    std::vector<uint32_t> expected = c.members;
    // The smaller of both sizes is taken so that resize can cut the list but never pad it with
    // zeros.
    expected.resize(std::min<size_t>(expected.size(), c.pairs));
    EXPECT_EQ(RecIDs(set), expected) << c.bits << " bits, " << c.pairs << " pairs";
  }
}

TEST(MapSetStandaloneTest, AFilledSetTakesTheMembersInAscendingOrder) {
  std::unique_ptr<KNL_BitSet> members = MembersOf(100, {77, 2, 9, 64});
  KNL_MapSet set(members->Count());
  set.FillFromBitSet(*members);
  EXPECT_EQ(RecIDs(set), (std::vector<uint32_t>{2, 9, 64, 77}));
  // Filling sets no ranks: the keys stay 0 until they are loaded from a map.
  EXPECT_EQ(Keys(set), (std::vector<uint32_t>{0, 0, 0, 0}));
  // A set without room takes none of the four members and still hands out an array set, an empty
  // one.
  KNL_MapSet empty(0);
  empty.FillFromBitSet(*members);
  EXPECT_EQ(empty.GetCount(), 0u);
  EXPECT_EQ(Members(empty.GetArraySet()), std::vector<uint32_t>{});
}
