// Record operations of a base object: deleting sets of records through the
// deletion task (progress, stopping, shared locks) and all records at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "objects/deleterecords.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/progress_sink.h"

using namespace objecttest;

namespace {

// Record i holds the value i in its one field, so in these tests a value found by FindLongs also
// names the RecID. The tests use this to tell which records are left.
ENT_BaseObject* TableOfRecords(ObjectEnv& env, int32_t count) {
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
  for (int32_t i = 1; i <= count; ++i) AddLongs(t, {i});
  return t;
}

// The set is allocated here and not released here, so the caller has to take it over. Its size is
// the last RecID of the main table, so the records must be added before this is called, and last
// must not lie beyond them.
KNL_BitSet* RecordsUpTo(ENT_BaseObject* t, uint32_t last) {
  auto* set = new KNL_BitSet(t->GetMainTable()->GetMaxRecID());
  set->SetRange(1, last);
  return set;
}

}  // namespace

TEST(RecordOperationsTest, DeletingEveryRecordTakesTheFastPath) {
  ObjectEnv env;
  ENT_BaseObject* t = TableOfRecords(env, 30);
  std::unique_ptr<KNL_BitSet> all(t->GetAllRecords());
  t->DeleteRecords(all.get());
  EXPECT_EQ(t->GetRecordCount(), 0u);
  // The last RecID falls to 0 together with the count, so the table ends up like a new one and the
  // next add gets RecID 1 again.
  EXPECT_EQ(t->GetMainTable()->GetMaxRecID(), 0u);
  EXPECT_EQ(AddLongs(t, {5}), 1u);
}

// A set with as many members as there are live records looks like the whole table if counts are
// all that is compared. The members have to be compared too: {1, 2, 3} against the live 1, 4 and 5
// removes just 1 and must leave 4 and 5.
TEST(RecordOperationsTest, ASetOfAsManyRecordsButOtherMembersIsDeletedRecordByRecord) {
  // Live records 1, 4 and 5; each set has three members.
  struct Case {
    std::vector<uint32_t> members;
    std::vector<uint32_t> left;
  };
  const Case cases[] = {
      {{1, 2, 3}, {4, 5}},    // deleted ones among the members
      {{1, 4, 99}, {5}},      // a member beyond the last RecID
      {{1, 4, 5}, {}},        // exactly the live records
  };
  for (const Case& c : cases) {
    ObjectEnv env;
    ENT_BaseObject* t = TableOfRecords(env, 5);
    // Deleting 2 and 3 leaves holes below the last record, so RecIDs that were valid once can turn
    // up as members of the set under test.
    KNL_ArraySet gone(2);
    for (uint32_t r : {2u, 3u}) gone.Push(r);
    t->DeleteRecords(&gone);
    // The cases depend on this count being equal to the three members of each set; with any other
    // count the two could be told apart without looking at the members.
    ASSERT_EQ(t->GetRecordCount(), 3u);
    KNL_ArraySet set(4);
    for (uint32_t r : c.members) set.Push(r);
    t->DeleteRecords(&set);
    std::unique_ptr<KNL_BitSet> live(t->GetAllRecords());
    EXPECT_EQ(ENT_Members(*live), c.left) << "members " << c.members[0] << "," << c.members[1] << "," << c.members[2];
  }
}

// The set covers 200 of 250 records, so it is not the whole table and the task works through it
// step by step. The sink receives rising percentages, then 100 and finally 200.
TEST(RecordOperationsTest, TheDeletionTaskReportsEachPercentThenOneHundredAndTwoHundred) {
  ObjectEnv env;
  ENT_BaseObject* t = TableOfRecords(env, 250);
  testsupport::RecordingSink sink;
  std::unique_ptr<KNL_BitSet> some(RecordsUpTo(t, 200));
  t->DeleteRecords(some.get(), &sink);
  EXPECT_EQ(t->GetRecordCount(), 50u);
  // 201 is the first record outside the set and 200 the last one inside, so these two lookups
  // check both sides of the boundary, and that a deleted record can no longer be found by its
  // value.
  EXPECT_EQ(FindLongs(t, "n", 201), (std::vector<uint32_t>{201}));
  EXPECT_EQ(FindLongs(t, "n", 200), std::vector<uint32_t>{});
  // Three values are needed before the last two can be addressed, since size() - 2 is unsigned and
  // would wrap round on a shorter list.
  ASSERT_GE(sink.values.size(), 3u);
  EXPECT_EQ(sink.values[sink.values.size() - 2], 100u);
  EXPECT_EQ(sink.values.back(), 200u);
  for (size_t i = 0; i + 2 < sink.values.size(); ++i) EXPECT_EQ(sink.values[i], i + 1) << i;
}

// A stop takes effect at the record being worked on: what has been deleted stays deleted, the rest
// of the set stays live, and neither 100 nor 200 is reported.
TEST(RecordOperationsTest, AStoppedDeletionTaskDeletesNothingMoreAndReportsNoEnd) {
  // Both states have to end the run, the request to stop as well as a task already marked
  // finished.
  for (uint32_t state : {uint32_t{KNL_TASK_FINISHED}, uint32_t{KNL_TASK_STOP_REQUESTED}}) {
    ObjectEnv env;
    ENT_BaseObject* t = TableOfRecords(env, 300);
    ENT_DeleteRecords task(t, RecordsUpTo(t, 200), true);
    EXPECT_STREQ(task.GetName().c_str(), "DeleteRecords");
    testsupport::RecordingSink sink;
    sink.stopOn = 10;
    sink.stopState = state;
    // Sink and task have to know each other before Run: the task reports to the sink, and the sink
    // changes the state of the task when the chosen percentage arrives.
    sink.task = &task;
    task.SetProgressSink(&sink, false);
    task.Run();
    EXPECT_EQ(sink.values.back(), 10u) << state;
    EXPECT_EQ(task.GetState(), uint32_t{KNL_TASK_FINISHED});
    // 10 comes once the count passes the tenth step of two records.
    EXPECT_EQ(t->GetRecordCount(), 300u - 21u) << state;
  }
}

// The complete list of reports is compared here, for sets below, at and above a hundred members,
// and for runs stopped early. A set of 7 gives 1 to 7, then 100 and 200; a set of 1000 gives 1 to
// 99 before the same two end values.
TEST(RecordOperationsTest, TheDeletionTaskReportsOneStepAPercentOfItsSetOrOneARecordBelowAHundred) {
  // The set's members, of a table with ten records more; a stop asked when
  // a percentage arrives (0: none).
  struct Case {
    uint32_t members;
    uint32_t stopOn;
    uint32_t stopState;
  };
  const Case cases[] = {
      {1, 0, 0},   {7, 0, 0},   {99, 0, 0},  {100, 0, 0}, {150, 0, 0}, {1000, 0, 0},
      {7, 3, KNL_TASK_STOP_REQUESTED},       {150, 1, KNL_TASK_FINISHED},
      {1000, 99, KNL_TASK_STOP_REQUESTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members, stop on " + std::to_string(c.stopOn));
    ObjectEnv env;
    // The ten extra records keep the set smaller than the table, so the deletion does not cover
    // every record, and they are what a completed run must leave.
    ENT_BaseObject* t = TableOfRecords(env, static_cast<int32_t>(c.members + 10));
    // The name given as the last argument takes the place of "DeleteRecords", which the task bears
    // when none is given.
    ENT_DeleteRecords task(t, RecordsUpTo(t, c.members), true, "Deletion of BaseObject records");
    EXPECT_STREQ(task.GetName().c_str(), "Deletion of BaseObject records");
    testsupport::RecordingSink sink;
    sink.stopOn = c.stopOn;
    sink.stopState = c.stopState;
    sink.task = &task;
    task.SetProgressSink(&sink, false);
    task.Run();
    std::vector<uint32_t> expected;
    // A stopped run ends with the percentage it was stopped on. A completed run counts up to its
    // number of members but no further than 99, because 100 belongs to the end of the run.
    const uint32_t last = c.stopOn ? c.stopOn : std::min(c.members, 99u);
    for (uint32_t p = 1; p <= last; ++p) expected.push_back(p);
    if (!c.stopOn) {
      expected.push_back(100);
      expected.push_back(200);
    }
    EXPECT_EQ(sink.values, expected);
    EXPECT_EQ(task.GetState(), uint32_t{KNL_TASK_FINISHED});
    if (!c.stopOn) EXPECT_EQ(t->GetRecordCount(), 10u);
    else EXPECT_GT(t->GetRecordCount(), 10u) << "a stopped task leaves the rest of its set";
  }
}

// A record with two shared holders is passed over without ending the run. Of the three picked
// records 2 and 5 go and 3 stays, which leaves 8 of 10.
TEST(RecordOperationsTest, RecordsSharedByManyHoldersAreSkippedAndArraySetsAreTaken) {
  ObjectEnv env;
  ENT_BaseObject* t = TableOfRecords(env, 10);
  ENT_ObjectTable* table = t->GetMainTable();
  ASSERT_TRUE(table->LockRecord(3, KNL_LOCK_SHARED, 1));
  ASSERT_TRUE(table->LockRecord(3, KNL_LOCK_SHARED, 2));
  ASSERT_EQ(table->GetLockState(3), KNL_LOCK_SHARED_MANY);
  KNL_ArraySet picked(4);
  // The members are not in RecID order, and the locked record stands between the two others, so
  // the run has to go on after skipping it.
  for (uint32_t r : {5u, 3u, 2u}) picked.Push(r);
  t->DeleteRecords(&picked);
  EXPECT_EQ(t->GetRecordCount(), 8u);
  EXPECT_TRUE(table->IsLive(3));
  EXPECT_FALSE(table->IsLive(2));
  EXPECT_FALSE(table->IsLive(5));
}

// ---------------------------------------------------------------- sorting

namespace {

// A refused sort returns null, which becomes an empty vector here, so an empty result in the tests
// below means that no order was given. If starts is passed, the set it receives is left for the
// caller to delete.
std::vector<uint32_t> Sorted(ENT_BaseObject* t, std::vector<ENT_SortKey> keys, uint32_t* applied = nullptr,
                             KNL_BitSet** starts = nullptr, uint32_t threshold = 0) {
  std::unique_ptr<KNL_BitSet> all(t->GetAllRecords());
  std::unique_ptr<KNL_ArraySet> sorted(
      t->SortRecords(all.get(), keys.data(), static_cast<uint32_t>(keys.size()), applied, starts, threshold, nullptr));
  std::vector<uint32_t> out;
  if (!sorted) return out;
  // Positions in an array set count from 1, so the loop runs up to and including Count().
  for (uint32_t i = 1; i <= sorted->Count(); ++i) out.push_back(sorted->GetAt(i));
  return out;
}

}  // namespace

TEST(RecordOperationsTest, RecordsAreSortedByAFirstKeyAndTiesByTheNextInItsOwnDirection) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  KNL_BaseField* a = t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* b = t->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr);
  // By RecID, a is 2, 1, 2, 1, 3 and b is 1, 5, 9, 7, 0. Records 2 and 4 tie on a, as do 1 and 3,
  // so the second key has something to decide.
  const std::vector<std::vector<int32_t>> rows = {{2, 1}, {1, 5}, {2, 9}, {1, 7}, {3, 0}};
  for (const auto& row : rows) AddLongs(t, row);
  EXPECT_EQ(Sorted(t, {{a, true}}), (std::vector<uint32_t>{2, 4, 1, 3, 5})) << "ties in RecID order";
  // Turning the direction round reverses the groups but not the ties: 1 still comes before 3, and
  // 2 before 4.
  EXPECT_EQ(Sorted(t, {{a, false}}), (std::vector<uint32_t>{5, 1, 3, 2, 4}));
  uint32_t applied = 0;
  KNL_BitSet* starts = nullptr;
  // Within a = 1 the larger b comes first, so 4 (7) precedes 2 (5); within a = 2, 3 (9) precedes 1
  // (1).
  EXPECT_EQ(Sorted(t, {{a, true}, {b, false}}, &applied, &starts, 1), (std::vector<uint32_t>{4, 2, 3, 1, 5}));
  EXPECT_EQ(applied, 2u);
  ASSERT_NE(starts, nullptr);
  // The members are positions in the sorted result, not RecIDs: the groups 4 2, 3 1 and 5 begin at
  // positions 1, 3 and 5.
  EXPECT_EQ(ENT_Members(*starts), (std::vector<uint32_t>{1, 3, 5})) << "the groups of the first key";
  delete starts;
  // RecID ranks by itself.
  KNL_BaseField* recID = t->FindField("RecID");
  ASSERT_NE(recID, nullptr);
  EXPECT_EQ(Sorted(t, {{recID, false}}), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(Sorted(t, {{a, false}, {recID, false}}), (std::vector<uint32_t>{5, 3, 1, 4, 2}));
  EXPECT_EQ(Sorted(t, {{recID, true}}), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // A first key indexed by words, or none, sorts nothing.
  KNL_BaseField* words = t->CreateField("w", KNL_TYPE_VARCHAR, 20, 0, nullptr);
  words->SetFlags(KNL_FIELD_WORDS, false);
  EXPECT_EQ(Sorted(t, {{words, true}}), std::vector<uint32_t>{});
  EXPECT_EQ(Sorted(t, {}), std::vector<uint32_t>{});
  EXPECT_EQ(t->SortRecords(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  // The caller keeps its set, whether it is sorted or refused.
  KNL_ArraySet picked(4);
  for (uint32_t r : {5u, 1u, 2u}) picked.Push(r);
  const ENT_SortKey byA{a, true};
  // The array set holds 5, 1, 2 with a = 3, 2, 1, so the sorted copy reads 2, 1, 5.
  std::unique_ptr<KNL_ArraySet> sorted(t->SortRecords(&picked, &byA, 1, nullptr, nullptr, 0, nullptr));
  ASSERT_NE(sorted, nullptr);
  ASSERT_EQ(sorted->Count(), 3u);
  EXPECT_EQ(sorted->GetAt(1), 2u);
  EXPECT_EQ(sorted->GetAt(2), 1u);
  EXPECT_EQ(sorted->GetAt(3), 5u);
  // A key count of 0 refuses the sort even though a key is passed. An empty set is refused in the
  // same way below.
  EXPECT_EQ(t->SortRecords(&picked, &byA, 0, nullptr, nullptr, 0, nullptr), nullptr);
  KNL_ArraySet none(1);
  EXPECT_EQ(t->SortRecords(&none, &byA, 1, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(picked.Count(), 3u);
}

TEST(RecordOperationsTest, AChildSortsByAnUpperLevelFieldThroughItsParts) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  // These three records use up the first RecIDs of the parent, so the parts of the child's records
  // have other RecIDs in the parent than in the child. A sort that mixed up the two levels would
  // give a wrong order.
  for (int32_t i = 0; i < 3; ++i) AddLongs(parent, {100 - i});  // parent-only records first
  AddLongs(child, {30, 1});
  AddLongs(child, {10, 2});
  AddLongs(child, {20, 3});
  AddLongs(child, {10, 4});
  // By the child's RecIDs, p is 30, 10, 20, 10, so 2 and 4 tie and stay in RecID order until c
  // decides between them in the next check.
  EXPECT_EQ(Sorted(child, {{child->FindField("p"), true}}), (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(Sorted(child, {{child->FindField("p"), true}, {child->FindField("c"), false}}),
            (std::vector<uint32_t>{4, 2, 3, 1}));
  EXPECT_EQ(Sorted(child, {{child->FindField("c"), false}, {child->FindField("p"), true}}),
            (std::vector<uint32_t>{4, 3, 2, 1}));
  // A field of another base object gives no order.
  ENT_BaseObject* other = env.Db()->MakeNewBaseObject("O");
  KNL_BaseField* foreign = other->CreateField("o", KNL_TYPE_LONG, 0, 0, nullptr);
  EXPECT_EQ(Sorted(child, {{foreign, true}}), std::vector<uint32_t>{});
}

// ---------------------------------------------------------------- dropping

TEST(RecordOperationsTest, ADroppedChildTakesItsRecordsItemAndPlaceAndLeavesTheParentsOwn) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  AddLongs(parent, {1});
  AddLongs(child, {2, 20});
  AddLongs(child, {3, 30});
  // A parent that still has a child refuses to be dropped with error 307 and stays usable, as the
  // steps below rely on it.
  EXPECT_EQ(ErrorCodeOf([&] { parent->Drop(); }), 307);
  // The item and the count are read before the drop, because the child can no longer be asked
  // afterwards.
  const uint32_t item = child->GetItem();
  const uint32_t items = env.Items()->GetRecordCount();
  child->Drop();
  EXPECT_EQ(env.Db()->FindBaseObject("C"), nullptr);
  EXPECT_EQ(parent->GetChildCount(), 0u);
  // With its last child gone the parent has no children type any more, which is what allows a
  // child of type 2 below where type 1 was in use.
  EXPECT_EQ(parent->GetChildrenType(), 0);
  EXPECT_EQ(parent->GetRecordCount(), 1u);
  EXPECT_FALSE(env.Items()->GetMainTable()->IsLive(item));
  EXPECT_LT(env.Items()->GetRecordCount(), items);
  // A new child may now have the other type.
  ASSERT_NE(env.Db()->MakeNewBaseObject("D", parent, 2), nullptr);
  env.Reopen();
  EXPECT_EQ(env.Db()->FindBaseObject("C"), nullptr);
  // Reopening makes the earlier object pointers stale, so the parent is looked up again by name.
  parent = env.Db()->FindBaseObject("P");
  EXPECT_EQ(ReadLongs(parent, 1), (std::vector<int32_t>{1}));
  EXPECT_EQ(parent->GetRecordCount(), 1u);
}

TEST(RecordOperationsTest, DroppingATargetLeavesItsPointersAtZeroAndTheirFieldWithoutTarget) {
  ObjectEnv env;
  ENT_BaseObject* target = env.Db()->MakeNewBaseObject("Target");
  target->CreateField("t", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* owner = env.Db()->MakeNewBaseObject("Owner");
  // For a pointer field the size argument carries the address of the target base object, and the
  // next argument its deletion control.
  auto* pointer = static_cast<F_ObjectPTR*>(owner->CreateField(
      "ToTarget", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(target), ENT_DELETE_CLEARS, nullptr));
  for (int32_t i = 1; i <= 3; ++i) AddLongs(target, {i});
  // The owner gets two real pointers and one that is already 0, and after the drop all three must
  // read 0 while the records themselves remain.
  for (uint32_t ptr : {1u, 3u, 0u}) {
    owner->SetBlank();
    pointer->SetValue(ptr);
    owner->AddRecord();
  }
  target->Drop();
  EXPECT_EQ(env.Db()->FindBaseObject("Target"), nullptr);
  EXPECT_EQ(pointer->GetTargetBaseObject(), nullptr);
  EXPECT_EQ(owner->GetRecordCount(), 3u);
  for (uint32_t r = 1; r <= 3; ++r) {
    ASSERT_TRUE(owner->GoToRecord(r));
    EXPECT_EQ(pointer->GetValue(), 0u) << r;
  }
  EXPECT_EQ(owner->CountLinksWith(owner), 0u);
}

TEST(RecordOperationsTest, PointerFieldsKeepTheirTargetAndControlInTheSchema) {
  ObjectEnv env;
  ENT_BaseObject* target = env.Db()->MakeNewBaseObject("Target");
  target->CreateField("t", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* owner = env.Db()->MakeNewBaseObject("Owner");
  auto* pointer = static_cast<F_ObjectPTR*>(owner->CreateField(
      "ToTarget", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(target), ENT_DELETE_REFUSES, nullptr));
  EXPECT_NE(pointer->GetItem(), 0u);
  AddLongs(target, {1});
  owner->SetBlank();
  pointer->SetValue(1);
  owner->AddRecord();
  env.Reopen();
  target = env.Db()->FindBaseObject("Target");
  owner = env.Db()->FindBaseObject("Owner");
  pointer = dynamic_cast<F_ObjectPTR*>(owner->FindField("ToTarget"));
  ASSERT_NE(pointer, nullptr);
  // The target must be the very object found after reopening, so the stored link is resolved to
  // the new instance.
  EXPECT_EQ(pointer->GetTargetBaseObject(), target);
  EXPECT_EQ(pointer->GetDeletionControl(), ENT_DELETE_REFUSES);
  ASSERT_TRUE(target->GoToRecord(1));
  EXPECT_FALSE(target->DeleteRecord()) << "still pointed at";
  // Dropped, the target leaves the field without one, also when opened again.
  std::unique_ptr<KNL_BitSet> links(env.Items()->FindItems(env.Db()->GetDataBaseItem(), ENT_KIND_LINK));
  EXPECT_EQ(links->Count(), 1u);
  // The control that refused to delete the single record does not hold back the drop of the whole
  // target; the pointer is set to 0 instead.
  target->Drop();
  env.Reopen();
  owner = env.Db()->FindBaseObject("Owner");
  pointer = dynamic_cast<F_ObjectPTR*>(owner->FindField("ToTarget"));
  EXPECT_EQ(pointer->GetTargetBaseObject(), nullptr);
  ASSERT_TRUE(owner->GoToRecord(1));
  EXPECT_EQ(pointer->GetValue(), 0u);
  // The owner's drop takes the link's item with it.
  owner->Drop();
  std::unique_ptr<KNL_BitSet> left(env.Items()->FindItems(env.Db()->GetDataBaseItem(), ENT_KIND_LINK));
  EXPECT_TRUE(left->IsEmpty());
}
