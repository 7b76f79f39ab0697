// Formula application: one value written into many records with the
// indexes suspended or kept record by record (the same result either way),
// constant fields, records under shared locks, unique fields refused before
// any write, NULL values, progress and stopping; and the inspecting
// formulas: NULL BLOB references, pointed records and regular expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/base/errors.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/tasks/formula.h"
#include "kernel/base/language.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "tests/support/error_code.h"
#include "tests/support/progress_sink.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;
using testsupport::RecordingSink;
using testsupport::ErrorCodeOf;

namespace {

// A Long field that counts how its index is kept.
class CountingLong : public BF_LONG {
 public:
  using BF_LONG::BF_LONG;
  // Counts a removal and passes it on unchanged, so the index behaves as it does for a plain Long
  // field while the tests see how often a key was taken out.
  void IndexRemove(bool updateSortMap, uint32_t recID) override {
    ++removes;
    BF_LONG::IndexRemove(updateSortMap, recID);
  }
  void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) override {
    // A call that carries a sorter is left out, so inserts holds just the keys put in one at a
    // time. The suspended cases expect 0 here although the index is built again.
    if (!sorter) ++inserts;
    BF_LONG::IndexInsert(recID, sorter, value, dropSortMap);
  }
  void ClearFlags(uint16_t bits, bool save) override {
    // Only calls whose bits include the indexed flag count as a drop. The count goes up before the
    // base class acts, so it tells what was asked for, even if the base call throws.
    if (bits & KNL_FIELD_INDEXED) ++drops;
    BF_LONG::ClearFlags(bits, save);
  }
  void SetFlags(uint16_t bits, bool save) override {
    if (bits & KNL_FIELD_INDEXED) ++rebuilds;
    BF_LONG::SetFlags(bits, save);
  }
  void ResetCounts() { removes = inserts = drops = rebuilds = 0; }
  int removes = 0, inserts = 0, drops = 0, rebuilds = 0;
};

CountingLong& N(TableOf<>& t) { return t.Field<CountingLong>(0); }

// "n" (indexed, or with the given flags) holding 1 .. count.
std::unique_ptr<TableOf<>> Numbers(Env& env, uint32_t count, uint16_t flags = KNL_FIELD_INDEXED) {
  // flags is captured by value, so the maker does not depend on a parameter that ends with this
  // call.
  auto t = std::make_unique<TableOf<>>(env, 30, [flags](TableOf<>& x) { x.Add<CountingLong>("n", flags); });
  for (uint32_t r = 1; r <= count; ++r) {
    // Record r holds the value r. The tests lean on this: they fill the expected column with 1, 2,
    // 3 and look for record r under the value r.
    N(*t).SetValue(static_cast<int32_t>(r));
    (*t)->AddRecord(true);
  }
  // Filling the table runs through the same counted methods, so the counts go back to zero and
  // cover only what the test does next.
  N(*t).ResetCounts();
  return t;
}

// Reads the column record by record without asking the index, so that it can be compared with what
// Holders finds. Entry i belongs to record i + 1. NULL comes out as -1, so a test must not use -1
// as a real value. The field is left holding the last record's value.
std::vector<int32_t> Column(TableOf<>& t) {
  std::vector<int32_t> out;
  for (uint32_t r = 1; r <= t->GetMaxRecID(); ++r) {
    N(t).ReadRecord(r, nullptr);
    out.push_back(N(t).IsNull() ? -1 : N(t).GetValue());
  }
  return out;
}

// The set is sized by the highest RecID, so the table must be filled first. The caller has to hand
// it to an owner; the tests pass it to a task that owns its set.
KNL_BitSet* SetOf(TableOf<>& t, const std::vector<uint32_t>& recIDs) {
  auto* set = new KNL_BitSet(t->GetMaxRecID());
  for (uint32_t r : recIDs) set->Include(r);
  return set;
}

// The formula is given the address of a parameter that ends with this call, while Run comes later,
// so the tests rest on the formula keeping its own copy of the four bytes. With owns left true the
// set goes to the task as well and must not be deleted by the test.
KNL_ApplyFormula* Replace(TableOf<>& t, int32_t value, KNL_Set* set, bool owns = true) {
  return new KNL_ApplyFormula(&N(t), new KNL_ReplaceFormula(&value, sizeof value), set, owns);
}

std::vector<uint32_t> Holders(TableOf<>& t, int32_t value) { return Members(N(t).FindValue(&value)); }

// ---------------------------------------------------------------- the 0.3 rule

struct ShareCase {
  const char* name;
  uint32_t records;
  uint32_t written;
  // Whether the share of written records reaches 0.3: 29 of 100 stays below and keeps the index,
  // 30 of 100 is on the line and suspends it.
  bool suspends;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

class SuspendRule : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SuspendRule, EitherWayTheColumnAndTheIndexAgree) {
  const ShareCase& c = GetParam();
  Env env;
  auto t = Numbers(env, c.records);
  // Every third record from 1 on, as many as asked.
  std::vector<uint32_t> chosen;
  // With 100 records r runs 1, 4, .. 100 and then 103, which wraps to ((103 - 1) % 100) + 1 = 3.
  // As 3 does not divide 100, a hundred steps meet each record once, which the case that writes
  // all of them needs.
  for (uint32_t r = 1; chosen.size() < c.written; r += 3) chosen.push_back(((r - 1) % c.records) + 1);
  // The wrap breaks the ascending order, which unique, binary_search and the comparison with
  // Holders depend on.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  // The loop counts duplicates too. With a record count divisible by 3 the wrap would meet the
  // same records again, and the case would write fewer than it says; this stops it before that.
  ASSERT_EQ(chosen.size(), c.written);
  // 5000 lies outside 1 .. 100, so a record holding it can only have got it from the task.
  std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, 5000, SetOf(*t, chosen)));
  task->Run();
  EXPECT_EQ(task->GetWrittenCount(), c.written);
  EXPECT_EQ(task->DidSuspendIndexes(), c.suspends);
  if (c.suspends) {
    // Dropped once, built once; no key moved on its own.
    EXPECT_EQ(N(*t).drops, 1);
    // The flag has to be set again exactly once, however many records were written; a second build
    // would give the same index at twice the cost and show only here.
    EXPECT_EQ(N(*t).rebuilds, 1);
    EXPECT_EQ(N(*t).removes, 0);
    EXPECT_EQ(N(*t).inserts, 0);
  } else {
    EXPECT_EQ(N(*t).drops, 0);
    EXPECT_EQ(N(*t).rebuilds, 0);
    // Each written record costs one removal of its old key and one insertion of the new one, so 29
    // records give 29 of both.
    EXPECT_EQ(N(*t).removes, static_cast<int>(c.written));
    EXPECT_EQ(N(*t).inserts, static_cast<int>(c.written));
  }
  EXPECT_TRUE(N(*t).IsIndexed());
  std::vector<int32_t> expected(c.records);
  std::iota(expected.begin(), expected.end(), 1);
  for (uint32_t r : chosen) expected[r - 1] = 5000;
  EXPECT_EQ(Column(*t), expected);
  EXPECT_EQ(Holders(*t, 5000), chosen);
  // Looks up the old values as well as the new one. An untouched value r must still lead to record
  // r alone, and an overwritten one to nothing, which shows that the old keys are gone and not
  // just joined by new ones.
  for (uint32_t r = 1; r <= c.records; ++r) {
    if (!std::binary_search(chosen.begin(), chosen.end(), r)) {
      ASSERT_EQ(Holders(*t, static_cast<int32_t>(r)), std::vector<uint32_t>{r});
    } else {
      ASSERT_TRUE(Holders(*t, static_cast<int32_t>(r)).empty()) << r;
    }
  }
  // The same after the database was closed and opened again.
  t->Reopen();
  EXPECT_EQ(Holders(*t, 5000), chosen);
}

INSTANTIATE_TEST_SUITE_P(Shares, SuspendRule,
                         ::testing::Values(ShareCase{"TwentyNineOfAHundred", 100, 29, false},
                                           ShareCase{"ThirtyOfAHundred", 100, 30, true},
                                           ShareCase{"AllOfAHundred", 100, 100, true},
                                           ShareCase{"OneOfAHundred", 100, 1, false}));

TEST(ApplyFormula, AFieldWithoutIndexIsWrittenWithoutKeys) {
  Env env;
  auto t = Numbers(env, 20, 0);
  // Twenty of twenty records is far over the 0.3 line, yet without an index there is nothing to
  // suspend.
  std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, 9, t->Get()->GetLiveRecords()));
  task->Run();
  EXPECT_FALSE(task->DidSuspendIndexes());
  EXPECT_EQ(Column(*t), std::vector<int32_t>(20, 9));
}

// ---------------------------------------------------------------- refusals

TEST(ApplyFormula, AConstantFieldIsRefusedWith341) {
  Env env;
  // The constant flag does not hinder the first filling: the records still get 1 to 5, and the
  // formula is what gets refused.
  auto t = Numbers(env, 5, KNL_FIELD_INDEXED | KNL_FIELD_CONSTANT);
  int32_t v = 1;
  // Nothing calls Run here, so the refusal has to come from the task's constructor.
  EXPECT_EQ(ErrorCodeOf([&] {
              KNL_ApplyFormula task(&N(*t), new KNL_ReplaceFormula(&v, 4), t->Get()->GetLiveRecords(), true);
            }),
            KNL_ERR_CONSTANT);
  EXPECT_EQ(Column(*t), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A unique field: a write that would leave two records with one value is
// refused before any record changes, on both sides of the 0.3 line.
struct UniqueCase {
  const char* name;
  std::vector<uint32_t> records;
  int32_t value;
  bool refused;
};

void PrintTo(const UniqueCase& c, std::ostream* out) { *out << c.name; }

class UniqueWrite : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueWrite, IsRefusedBeforeAnythingIsWritten) {
  const UniqueCase& c = GetParam();
  Env env;
  auto t = Numbers(env, 10, KNL_FIELD_UNIQUE);
  // Taken before the task is made, so a refused write can be compared with the whole column and
  // not just with the chosen records.
  std::vector<int32_t> before = Column(*t);
  std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, c.value, SetOf(*t, c.records)));
  int32_t code = ErrorCodeOf([&] { task->Run(); });
  // The state must be finished in the refused cases too, where Run has thrown.
  EXPECT_EQ(task->GetState(), KNL_TASK_FINISHED);
  if (c.refused) {
    EXPECT_EQ(code, KNL_ERR_UNIQUE);
    EXPECT_EQ(task->GetWrittenCount(), 0u);
    EXPECT_EQ(Column(*t), before);
  } else {
    // ErrorCodeOf gives 0 when nothing was thrown.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Holders(*t, c.value), c.records);
  }
  EXPECT_TRUE(N(*t).IsUnique());
  // Holds for refused and accepted writes alike: whatever value a record has now, the lookup leads
  // to that record and no other. An index left half changed by a refusal would fail here.
  for (uint32_t r = 1; r <= 10; ++r) {
    N(*t).ReadRecord(r, nullptr);
    int32_t v = N(*t).GetValue();
    EXPECT_EQ(Holders(*t, v), std::vector<uint32_t>{r});
  }
}

// Of ten records, one or two stay under the 0.3 line while three or five reach it. The value 77 is
// free, so it clashes only when several records take it. Record 2 taking 8 clashes with record 8,
// but record 6 taking 6 meets only itself and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Writes, UniqueWrite,
    ::testing::Values(UniqueCase{"TwoRecordsRecordByRecord", {3, 4}, 77, true},
                      UniqueCase{"FiveRecordsSuspended", {1, 3, 5, 7, 9}, 77, true},
                      UniqueCase{"OneRecordTakingAnotherRecordsValue", {2}, 8, true},
                      UniqueCase{"OneRecordAndAFreeValue", {2}, 77, false},
                      UniqueCase{"OneRecordKeepingItsOwnValue", {6}, 6, false},
                      UniqueCase{"SuspendedOneOfThreeWithATakenValue", {1, 2, 3}, 5, true}));

// ---------------------------------------------------------------- locks

TEST(ApplyFormula, RecordsSharedBySeveralHoldersAreSkippedAndCounted) {
  Env env;
  auto t = Numbers(env, 10, 0);
  // Three owners are needed because the rule counts the holders of a shared lock: records 2 and 5
  // get two each, record 8 just one.
  uint32_t a = KNL_NewLockOwner(), b = KNL_NewLockOwner(), c = KNL_NewLockOwner();
  ASSERT_TRUE(t->Get()->LockRecord(2, KNL_LOCK_SHARED, a));
  ASSERT_TRUE(t->Get()->LockRecord(2, KNL_LOCK_SHARED, b));
  ASSERT_TRUE(t->Get()->LockRecord(5, KNL_LOCK_SHARED, a));
  ASSERT_TRUE(t->Get()->LockRecord(5, KNL_LOCK_SHARED, c));
  ASSERT_TRUE(t->Get()->LockRecord(7, KNL_LOCK_EXCLUSIVE, c));  // written all the same
  ASSERT_TRUE(t->Get()->LockRecord(8, KNL_LOCK_SHARED, b));     // one holder: written
  std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, 0, t->Get()->GetLiveRecords()));
  task->Run();
  // Two skipped and eight written make up the ten records. As no record held 0 before, the skipped
  // ones stand out in the column by their old values 2 and 5.
  EXPECT_EQ(task->GetLockedCount(), 2u);
  EXPECT_EQ(task->GetWrittenCount(), 8u);
  EXPECT_EQ(Column(*t), (std::vector<int32_t>{0, 2, 0, 0, 5, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------- values

TEST(ApplyFormula, WithoutBytesANullableFieldBecomesNullAndAnotherKeepsItsValues) {
  Env env;
  auto nullable = Numbers(env, 4, KNL_FIELD_NULLABLE | KNL_FIELD_INDEXED);
  std::unique_ptr<KNL_ApplyFormula> task(
      new KNL_ApplyFormula(&N(*nullable), new KNL_ReplaceFormula(nullptr, 0), SetOf(*nullable, {2, 3}), true));
  task->Run();
  // Column gives -1 for the two NULL records; their neighbours 1 and 4 keep their values.
  EXPECT_EQ(Column(*nullable), (std::vector<int32_t>{1, -1, -1, 4}));
  EXPECT_EQ(Members(N(*nullable).FindNulls()), (std::vector<uint32_t>{2, 3}));
  nullable.reset();

  Env other;
  auto plain = Numbers(other, 4, KNL_FIELD_INDEXED);
  std::unique_ptr<KNL_ApplyFormula> again(
      new KNL_ApplyFormula(&N(*plain), new KNL_ReplaceFormula(nullptr, 0), SetOf(*plain, {2, 3}), true));
  again->Run();
  // This field cannot hold NULL and the formula has no bytes to give, so the values stay. The
  // lookup of 3 shows that its key stayed too.
  EXPECT_EQ(Column(*plain), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Holders(*plain, 3), std::vector<uint32_t>{3});
}

TEST(ReplaceFormula, CopiesAtMostTheFieldsValueSize) {
  Env env;
  auto t = Numbers(env, 3, 0);
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  auto* formula = new KNL_ReplaceFormula(bytes, sizeof bytes);
  // The formula itself is given sixteen bytes and no field, so it has to learn the four-byte limit
  // by being handed to the task. That is why the task is made before Apply is called by hand.
  KNL_ApplyFormula task(&N(*t), formula, SetOf(*t, {1}), true);
  uint8_t buffer[16];
  // A fill that does not occur in the formula's bytes, so a copy running past the fourth byte
  // would show in the rest of the buffer.
  std::memset(buffer, 0x11, sizeof buffer);
  bool isNull = true;
  EXPECT_TRUE(formula->Apply(1, buffer, &isNull));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::memcmp(buffer, bytes, 4), 0);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(buffer[i], 0x11) << i;
  task.Run();
  // The bytes A0 A1 A2 A3 read with the lowest first give 0xA3A2A1A0, which is above the range of
  // a signed Long. Taking off 2^32 in 64 bits gives the negative number the field returns.
  EXPECT_EQ(Column(*t)[0], 0xA3A2A1A0 - (int64_t{1} << 32));
}

TEST(ApplyFormula, ArraySetsAreSortedWhenOwnedAndCopiedWhenBorrowed) {
  Env env;
  auto t = Numbers(env, 10, KNL_FIELD_INDEXED);
  auto* owned = new KNL_ArraySet(4);
  // Pushed out of order on purpose: an array set keeps what it is given, unlike a bit set, so the
  // task has to cope with 9, 2, 5.
  for (uint32_t r : {9u, 2u, 5u}) owned->Push(r);
  std::unique_ptr<KNL_ApplyFormula> first(Replace(*t, 50, owned, true));
  first->Run();
  EXPECT_EQ(Holders(*t, 50), (std::vector<uint32_t>{2, 5, 9}));
  // This set lives on the stack and is passed with owns false. The inner block ends the second
  // task before the set is counted, so a task that deleted or emptied it would be noticed.
  KNL_ArraySet borrowed(4);
  for (uint32_t r : {8u, 1u}) borrowed.Push(r);
  {
    std::unique_ptr<KNL_ApplyFormula> second(Replace(*t, 60, &borrowed, false));
    second->Run();
  }
  EXPECT_EQ(borrowed.Count(), 2u);  // the caller's set outlives the task
  EXPECT_EQ(Holders(*t, 60), (std::vector<uint32_t>{1, 8}));
}

// ---------------------------------------------------------------- progress

TEST(ApplyFormula, TenRecordsReportOneToTenThenHundredAndTwoHundred) {
  Env env;
  auto t = Numbers(env, 40, 0);
  RecordingSink sink;
  std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, 1, SetOf(*t, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
  EXPECT_STREQ(task->GetName().c_str(), "ApplyFormula");
  task->SetProgressSink(&sink, false);
  task->Run();
  // The first values count records and are not percentages: the tenth of ten reports 10. Then 100
  // closes the pass and 200 the whole run.
  EXPECT_EQ(sink.values, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200}));
}

// A stop ends the pass after the current record; 100 is reported all the
// same, and a suspended index is built again.
TEST(ApplyFormula, AStoppedTaskReportsHundredButNotTwoHundred) {
  for (uint16_t flags : {uint16_t{0}, uint16_t{KNL_FIELD_INDEXED}}) {
    SCOPED_TRACE(flags);
    Env env;
    auto t = Numbers(env, 10, flags);
    RecordingSink sink;
    // The task takes all ten records, so in the indexed round the share is 1.0 and the stop falls
    // while the index is suspended.
    std::unique_ptr<KNL_ApplyFormula> task(Replace(*t, 0, t->Get()->GetLiveRecords()));
    sink.task = task.get();
    // The stop is asked for from inside the report for the third record. That record is already
    // written, which is why the column starts with three zeros and goes on with 4.
    sink.stopOn = 3;
    task->SetProgressSink(&sink, false);
    task->Run();
    EXPECT_EQ(task->GetState(), KNL_TASK_FINISHED);
    EXPECT_EQ(sink.values, (std::vector<uint32_t>{1, 2, 3, 100}));
    EXPECT_EQ(Column(*t), (std::vector<int32_t>{0, 0, 0, 4, 5, 6, 7, 8, 9, 10}));
    if (flags) {
      // The index must come back even though the pass was cut short, with both the new key 0 and
      // the old keys of the records not reached.
      EXPECT_TRUE(N(*t).IsIndexed());
      EXPECT_EQ(Holders(*t, 0), (std::vector<uint32_t>{1, 2, 3}));
      EXPECT_EQ(Holders(*t, 4), std::vector<uint32_t>{4});
    }
  }
}

TEST(ApplyFormula, AMethodFieldChangesNothingAndReportsNothing) {
  Env env;
  TableOf<> t(env, 31, [](TableOf<>& x) {
    x.Add<BF_LONG>("n", 0);
    x.Add<BF_LONG>("m", KNL_FIELD_METHOD);
  });
  auto& n = t.Field<BF_LONG>(0);
  n.SetValue(4);
  t->AddRecord(true);
  auto& m = t.Field<BF_LONG>(1);
  ASSERT_TRUE(m.IsMethod());
  RecordingSink sink;
  int32_t v = 9;
  // The field is of the method kind, so Run has no column to write to: it ends normally, with no
  // record counted and not even 100 or 200 reported.
  KNL_ApplyFormula task(&m, new KNL_ReplaceFormula(&v, 4), t->GetLiveRecords(), true);
  task.SetProgressSink(&sink, false);
  task.Run();
  EXPECT_EQ(task.GetState(), KNL_TASK_FINISHED);
  EXPECT_EQ(task.GetWrittenCount(), 0u);
  EXPECT_TRUE(sink.values.empty());
  // Reads the record again, since the buffer still holds the 4 set before and would hide a change
  // in the column.
  n.ReadRecord(1, nullptr);
  EXPECT_EQ(n.GetValue(), 4);
}

// ---------------------------------------------------------------- BLOB values

// A replace formula on a field of the BLOB family carries a block number; every
// record written gets a chain of its own with the value's bytes, and the chain
// it held before is freed: no two records share a chain, none is orphaned.
struct BlobReplaceCase {
  const char* name;
  uint8_t type;
  uint16_t flags;
  bool compressed;
};

void PrintTo(const BlobReplaceCase& c, std::ostream* out) { *out << c.name; }

class BlobReplace : public ::testing::TestWithParam<BlobReplaceCase> {};

// Gives the whole value of the record the table stands on, so GoToRecord has to come first. An
// empty value is returned without a read.
std::string TextOf(BF_BLOB& field) {
  std::string bytes(field.GetDataSize(), '\0');
  if (!bytes.empty()) field.ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return bytes;
}

TEST_P(BlobReplace, EveryRecordGetsAChainOfItsOwn) {
  const BlobReplaceCase& c = GetParam();
  constexpr uint32_t kRecords = 10;
  struct Run {
    bool fromRecord;  // the value record 1 holds, or one written into the buffer
    std::vector<uint32_t> records;
  };
  // Three of ten records suspend an index, two keep it record by record.
  for (const Run& run : {Run{true, {1, 2, 3}}, Run{false, {1, 2, 3}}, Run{true, {2, 5}}, Run{false, {2, 5}}}) {
    SCOPED_TRACE(std::string(run.fromRecord ? "record 1's value" : "a new value") + " into " +
                 std::to_string(run.records.size()) + " records");
    Env env;
    TableOf<> t(env, 33, [&c](TableOf<>& x) {
      BF_BLOB& v = c.type == KNL_TYPE_TEXT ? x.Add<BF_TEXT>("v", c.flags) : x.Add<BF_BLOB>("v", c.flags);
      // Set in the maker, before a record holds data, so the values are all written under the same
      // setting.
      if (c.compressed) v.SetFlags(KNL_FIELD_COMPRESSED, false);
    });
    auto& v = t.Field<BF_BLOB>(0);
    // Values of two blocks and more; the first word tells them apart.
    std::string filler;
    // Seven characters two hundred times make 1400 bytes behind the first word.
    for (int i = 0; i < 200; ++i) filler += " filler";
    std::vector<std::string> expected;
    for (uint32_t r = 1; r <= kRecords; ++r) {
      expected.push_back("v" + std::to_string(r) + filler);
      v.WriteData(expected.back().data(), static_cast<uint32_t>(expected.back().size()), 0);
      t->AddRecord(true);
    }
    // expected is changed below to what the records should hold after the task; this copy keeps
    // the old texts, whose keys must be gone.
    const std::vector<std::string> before = expected;
    ASSERT_TRUE(t->GoToRecord(1));
    std::string value = expected[0];
    if (!run.fromRecord) {
      // Writing without storing the record leaves the new value's chain known to the field's
      // buffer alone. Record 1 is the current record but still has its own old text.
      value = "fresh" + filler + filler;
      v.WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
    }
    // The formula gets the four bytes of the field's value, which is the block number and not the
    // text. Copying them as they are would make the written records share one chain.
    std::unique_ptr<KNL_ApplyFormula> task(
        new KNL_ApplyFormula(&v, new KNL_ReplaceFormula(v.GetValuePointer(), 4), SetOf(t, run.records), true));
    task->Run();
    EXPECT_EQ(task->GetWrittenCount(), run.records.size());
    for (uint32_t r : run.records) expected[r - 1] = value;

    std::set<uint32_t> chains;
    for (uint32_t r = 1; r <= kRecords; ++r) {
      ASSERT_TRUE(t->GoToRecord(r));
      EXPECT_EQ(TextOf(v), expected[r - 1]) << r;
      chains.insert(v.GetFirstBlock());
    }
    // Ten different first blocks for ten records: a shared chain would make the set smaller.
    EXPECT_EQ(chains.size(), kRecords);
    KNL_String report;
    EXPECT_TRUE(v.Diagnose(&report, true)) << report.c_str();
    if (c.flags & KNL_FIELD_INDEXED) {
      // The cast holds because the cases with an index are all Text fields. An indexed case of
      // plain BLOB type must not be added without changing this.
      auto& x = static_cast<BF_TEXT&>(v);
      // A words index is searched by the first word, a whole-text index by the text.
      auto holders = [&x](const std::string& text) {
        // The first word ends at the first blank, so "v1" and "v10" stay different keys.
        std::string key = x.IsByWords() ? text.substr(0, text.find(' ')) : text;
        return Members(x.FindRangeByText(key.c_str(), true, key.c_str(), true));
      };
      std::vector<uint32_t> expectedHolders;
      for (uint32_t r = 1; r <= kRecords; ++r) {
        // Record 1 counts as a holder even if it was not written: its own value copied into
        // records 2 and 5 is found in 1, 2 and 5, a new value just in 2 and 5.
        if (expected[r - 1] == value) expectedHolders.push_back(r);
      }
      EXPECT_EQ(holders(value), expectedHolders);
      for (uint32_t r : run.records) {
        // When record 1 receives its own value, its old text is also the new one and is rightly
        // still found, so it is passed over.
        if (before[r - 1] != value) {
          EXPECT_EQ(holders(before[r - 1]), std::vector<uint32_t>{}) << r;
        }
      }
    }
    // The first record written goes; the others keep their bytes.
    ASSERT_TRUE(t->GoToRecord(run.records[0]));
    // Deleting frees the record's chain. If another record used the same chain, its text would be
    // damaged now, though it read well before.
    ASSERT_TRUE(t->DeleteRecord(true));
    for (uint32_t r = 1; r <= kRecords; ++r) {
      if (r == run.records[0]) continue;
      ASSERT_TRUE(t->GoToRecord(r));
      EXPECT_EQ(TextOf(v), expected[r - 1]) << r;
    }
    report = KNL_String();
    EXPECT_TRUE(v.Diagnose(&report, true)) << report.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, BlobReplace,
                         ::testing::Values(BlobReplaceCase{"Blob", KNL_TYPE_BLOB, 0, false},
                                           BlobReplaceCase{"CompressedBlob", KNL_TYPE_BLOB, 0, true},
                                           BlobReplaceCase{"IndexedText", KNL_TYPE_TEXT, KNL_FIELD_INDEXED, false},
                                           BlobReplaceCase{"CompressedWordsText", KNL_TYPE_TEXT,
                                                           KNL_FIELD_INDEXED | KNL_FIELD_WORDS, true}));

// ---------------------------------------------------------------- inspecting formulas

std::vector<uint32_t> Inspected(Env& env, const std::vector<uint32_t>& values,
                                KNL_ConstFormula* (*make)(KNL_BitSet*), uint32_t bits,
                                std::vector<uint32_t>* progress = nullptr) {
  TableOf<> t(env, 32, [](TableOf<>& x) { x.Add<BF_ULONG>("u", 0); });
  auto& u = t.Field<BF_ULONG>(0);
  for (uint32_t v : values) {
    u.SetValue(v);
    t->AddRecord(true);
  }
  // The set may be smaller than the values or the number of records; bits is chosen by the tests
  // to see that nothing is set past its end. It is declared before the task, so it outlives the
  // formula that writes to it.
  KNL_BitSet result(bits);
  RecordingSink sink;
  KNL_UseFormula task(&u, make(&result), t->GetLiveRecords(), true);
  EXPECT_STREQ(task.GetName().c_str(), "UseFormula");
  task.SetProgressSink(&sink, false);
  task.Run();
  if (progress) *progress = sink.values;
  std::vector<uint32_t> out;
  for (uint32_t r = 1; r <= bits; ++r) {
    if (result.IsIncluded(r)) out.push_back(r);
  }
  return out;
}

TEST(UseFormula, PointedRecordsAreTheValuesNotTheRecordsInspected) {
  Env env;
  std::vector<uint32_t> progress;
  // A lambda without captures turns into the plain function pointer that Inspected takes.
  auto make = [](KNL_BitSet* r) -> KNL_ConstFormula* { return new KNL_GetPointedFormula(r); };
  // The zero points to no record, 7 appears twice but is one bit, and 99 lies past the ten bits.
  // Had the inspected RecIDs been set, the answer would hold 2 and 4.
  EXPECT_EQ(Inspected(env, {1, 7, 0, 7, 99}, make, 10, &progress), (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(progress, (std::vector<uint32_t>{1, 2, 3, 4, 5, 100, 200}));
}

TEST(UseFormula, NullBlobReferencesAreTheZeroEntries) {
  Env env;
  auto make = [](KNL_BitSet* r) -> KNL_ConstFormula* { return new KNL_FindNullBlobsFormula(r); };
  // Records 1, 3 and 5 hold zero, but the set has four bits, so 5 is left out.
  EXPECT_EQ(Inspected(env, {0, 5, 0, 12, 0}, make, 4), (std::vector<uint32_t>{1, 3}));
}

TEST(RegExprFormula, APatternThatDoesNotCompileGives305) {
  KNL_BitSet result(10);
  // One pattern has an open group, the next a range that runs backwards. Both fail in the
  // constructor, before a text is inspected, and leave the set empty.
  EXPECT_EQ(ErrorCodeOf([&] { KNL_RegExprFormula bad(&result, "ab(c", true, nullptr); }), KNL_ERR_PARSER);
  EXPECT_EQ(ErrorCodeOf([&] { KNL_RegExprFormula bad(&result, "[z-a]", false, nullptr); }), KNL_ERR_PARSER);
  EXPECT_TRUE(result.IsEmpty());
}

struct MatchCase {
  const char* pattern;
  bool caseSensitive;
  std::vector<uint32_t> found;
};

void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.pattern << (c.caseSensitive ? " cs" : " ci"); }

class RegExprInspect : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegExprInspect, SetsTheBitsOfMatchingTexts) {
  const MatchCase& c = GetParam();
  // The fifth entry is NULL and must match no pattern. The sixth has a capital and a small
  // accented e as single bytes, so finding it without regard to case depends on the language given
  // to the formula.
  const char* texts[] = {"Hello world", "hello", "HELLO there", "bye", nullptr, "\xc9t\xe9"};
  // Five bits for six texts: Inspect still answers true for a matching sixth text, but there is no
  // bit to set for it.
  KNL_BitSet result(5);
  KNL_RegExprFormula formula(&result, c.pattern, c.caseSensitive, KNL_Language::Get("French"));
  EXPECT_STREQ(formula.GetPattern().c_str(), c.pattern);
  for (uint32_t r = 1; r <= 6; ++r) {
    bool answer = formula.Inspect(r, texts[r - 1], texts[r - 1] == nullptr);
    EXPECT_EQ(answer, std::find(c.found.begin(), c.found.end(), r) != c.found.end()) << r;
  }
  std::vector<uint32_t> members;
  for (uint32_t r = 1; r <= 5; ++r) {
    if (result.IsIncluded(r)) members.push_back(r);
  }
  std::vector<uint32_t> expected;
  for (uint32_t r : c.found) {
    if (r <= 5) expected.push_back(r);  // beyond the set nothing is set
  }
  EXPECT_EQ(members, expected);
}

// With case kept, "^h" finds only "hello", as "Hello world" starts with a capital. "o w|by" takes
// either side: "Hello world" has the first, "bye" the second.
INSTANTIATE_TEST_SUITE_P(Patterns, RegExprInspect,
                         ::testing::Values(MatchCase{"hello", true, {2}}, MatchCase{"hello", false, {1, 2, 3}},
                                           MatchCase{"^h", true, {2}}, MatchCase{"o w|by", true, {1, 4}},
                                           MatchCase{"\xe9t", false, {6}}, MatchCase{"zzz", false, {}}));

}  // namespace
