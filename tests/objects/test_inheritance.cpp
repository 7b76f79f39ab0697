// Base objects in chains of inheritance: fields held level by level, records
// added, changed and deleted across the chain with both inheritance types,
// RecIDs and record sets carried between levels, and the checks that refuse
// a deletion as a whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "objects/objecttable.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

using Longs = std::vector<int32_t>;

// A parent "P" with field "p" and a child "C" of the inheritance type with
// field "c".
struct Chain {
  // The parent's field is created before the child, so the child already has a copy of "p" when
  // "c" is added. `type` goes straight to MakeNewBaseObject; the tests pass 1, where a deletion
  // takes the record at both levels, or 2, where a deletion through the child leaves the parent's
  // part.
  explicit Chain(ObjectEnv& env, int32_t type) {
    parent = env.Db()->MakeNewBaseObject("P");
    parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
    child = env.Db()->MakeNewBaseObject("C", parent, type);
    child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  }
  // Must run after env.Reopen() and before either member is used again, because both members were
  // looked up in the database as it was before the reopening. A failed ASSERT returns from Rebind
  // alone, so the calling test goes on.
  void Rebind(ObjectEnv& env) {
    parent = env.Db()->FindBaseObject("P");
    child = env.Db()->FindBaseObject("C");
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
  }
  ENT_BaseObject* parent;
  ENT_BaseObject* child;
};

// `recID` counts in the numbering of `level`, not in that of the main level. Levels start at 1
// with the topmost parent, so for a Chain child level 2 is its own table.
bool LiveAt(ENT_BaseObject* baseObject, uint32_t level, uint32_t recID) {
  return baseObject->GetTable(level)->IsLive(recID);
}

}  // namespace

TEST(InheritanceTest, AChildHoldsATableForEachLevelSharingTheParentsFiles) {
  ObjectEnv env;
  Chain chain(env, 1);
  ASSERT_EQ(chain.child->GetLevelCount(), 2u);
  ENT_ObjectTable* upper = chain.child->GetTable(1);
  // Both tables work on one record file, which is why a record added through the child also shows
  // up in the parent's count.
  EXPECT_EQ(upper->GetRecordFile(), chain.parent->GetMainTable()->GetRecordFile());
  EXPECT_TRUE(upper->IsRoot());
  EXPECT_EQ(upper->GetRecIDField(), nullptr);
  EXPECT_EQ(chain.child->GetMainTable()->GetUpperTable(), upper);
  ASSERT_NE(chain.child->GetMainTable()->GetTablePtrField(), nullptr);
  // The child's own table carries one system field, the pointer that leads from a child record to
  // its part in the upper table. The root level has nothing above it to point at.
  EXPECT_EQ(chain.child->GetMainTable()->GetSystemFieldCount(), 1u);
  // The child's field list: the parent's level first.
  ASSERT_EQ(chain.child->GetFieldCount(ENT_FIELDS_ALL), 2u);
  EXPECT_STREQ(chain.child->GetField(1)->GetName().c_str(), "p");
  EXPECT_STREQ(chain.child->GetField(2)->GetName().c_str(), "c");
  EXPECT_EQ(chain.child->GetField(1)->GetDescriptor(), chain.parent->GetField(1)->GetDescriptor());
  EXPECT_EQ(chain.child->GetField(1)->GetFieldNumber(), chain.parent->GetField(1)->GetFieldNumber())
      << "a level's fields keep their positions in every copy of it";
}

TEST(InheritanceTest, AFieldAddedToTheParentLaterTakesTheParentLevelsPlaceInTheChild) {
  ObjectEnv env;
  Chain chain(env, 2);
  // The record exists before "q" does, so the new field has to be fitted in between the values p =
  // 1 and c = 2 without disturbing either.
  AddLongs(chain.child, {1, 2});
  chain.parent->CreateField("q", KNL_TYPE_LONG, 0, 0, nullptr);
  const char* names[] = {"p", "q", "c"};
  ASSERT_EQ(chain.child->GetFieldCount(ENT_FIELDS_ALL), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(chain.child->GetField(i + 1)->GetName().c_str(), names[i]);
  ASSERT_TRUE(chain.child->GoToRecord(1));
  // "q" belongs to the parent's level, yet it is set and saved through the child. The later read
  // of the parent gives {1, 7}, which shows that the value went into the shared part.
  LongField(chain.child, "q")->SetValue(7);
  chain.child->UpdateRecord();
  env.Reopen();
  chain.Rebind(env);
  // ReadLongs lists values in field order, so the 7 stands between the parent's first field and
  // the child's own: p = 1, q = 7, c = 2.
  EXPECT_EQ(ReadLongs(chain.child, 1), (Longs{1, 7, 2}));
  EXPECT_EQ(ReadLongs(chain.parent, 1), (Longs{1, 7}));
}

TEST(InheritanceTest, RecordsAddedToAChildHaveAPartAtEveryLevelAfterParentOnlyRecords) {
  for (int32_t type : {1, 2}) {
    SCOPED_TRACE(type);
    ObjectEnv env;
    Chain chain(env, type);
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(AddLongs(chain.parent, {i}), static_cast<uint32_t>(i));
    // The child numbers its records from 1 although the parent already holds three. Child record 1
    // gets parent part 4 and child record 2 gets part 5, so the two numberings differ from here on
    // and a mix-up of levels would be noticed.
    EXPECT_EQ(AddLongs(chain.child, {40, 41}), 1u);
    EXPECT_EQ(AddLongs(chain.child, {50, 51}), 2u);
    EXPECT_EQ(chain.parent->GetRecordCount(), 5u);
    EXPECT_EQ(chain.child->GetRecordCount(), 2u);
    // The first argument is the child's RecID and the second the level wanted. Record 1 asked at
    // level 1 gives 4, record 2 gives 5.
    EXPECT_EQ(chain.child->RecIDAtLevel(1, 1), 4u);
    EXPECT_EQ(chain.child->RecIDAtLevel(2, 1), 5u);
    EXPECT_EQ(ReadLongs(chain.parent, 4), (Longs{40}));
    EXPECT_EQ(ReadLongs(chain.child, 2), (Longs{50, 51}));
    // A search on the parent level's field answers with the child's RecIDs.
    EXPECT_EQ(FindLongs(chain.child, "p", 50), (std::vector<uint32_t>{2}));
    EXPECT_EQ(FindLongs(chain.parent, "p", 50), (std::vector<uint32_t>{5}));
    // The value 2 stands in parent record 2, which has no child part, so a search through the
    // child must leave it out.
    EXPECT_EQ(FindLongs(chain.child, "p", 2), std::vector<uint32_t>{});
    // The set is given in parent RecIDs and sized for the parent's five records. Record 2 is the
    // parent's alone and drops out; record 4 is the part of child record 1, so the set {2, 4}
    // becomes {1} at the child's main level.
    KNL_BitSet parentSet(5);
    parentSet.Include(2);
    parentSet.Include(4);
    std::unique_ptr<KNL_BitSet> down(chain.child->ToMainLevel(parentSet, chain.child->GetField(1)));
    EXPECT_EQ(ENT_Members(*down), (std::vector<uint32_t>{1}));
    // An update through the child writes the parent's level too.
    ASSERT_TRUE(chain.child->GoToRecord(1));
    LongField(chain.child, "p")->SetValue(44);
    LongField(chain.child, "c")->SetValue(45);
    chain.child->UpdateRecord();
    env.Reopen();
    chain.Rebind(env);
    EXPECT_EQ(ReadLongs(chain.parent, 4), (Longs{44}));
    EXPECT_EQ(ReadLongs(chain.child, 1), (Longs{44, 45}));
    // Parent record 3 lies directly before the updated part 4. It would change if the update had
    // used a wrong RecID for the upper level.
    EXPECT_EQ(ReadLongs(chain.parent, 3), (Longs{3}));
  }
}

// The records are laid out so that RecIDs differ between levels: parent 1 stands alone, child 1
// has part 2 and child 2 has part 3. Deleting child 1 must therefore free parent 2, and deleting
// parent 3 must find child 2.
TEST(InheritanceTest, WithTypeOneARecordIsDeletedAtEveryLevelThroughWhicheverLevelAsks) {
  ObjectEnv env;
  Chain chain(env, 1);
  AddLongs(chain.parent, {1});
  AddLongs(chain.child, {2, 20});
  AddLongs(chain.child, {3, 30});
  // Through the child.
  ASSERT_TRUE(chain.child->GoToRecord(1));
  EXPECT_TRUE(chain.child->DeleteRecord());
  EXPECT_FALSE(LiveAt(chain.child, 2, 1));
  EXPECT_FALSE(chain.parent->GetMainTable()->IsLive(2));
  // Through the parent: the child that holds the record deletes it.
  ASSERT_TRUE(chain.parent->GoToRecord(3));
  EXPECT_TRUE(chain.parent->DeleteRecord());
  EXPECT_EQ(chain.child->GetRecordCount(), 0u);
  EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
  // A parent-only record goes from the parent alone.
  ASSERT_TRUE(chain.parent->GoToRecord(1));
  EXPECT_TRUE(chain.parent->DeleteRecord());
  EXPECT_EQ(chain.parent->GetRecordCount(), 0u);
}

// The two directions differ with type 2. Deleting child 1 removes the extension and leaves parent
// 1 with its value; deleting parent 2 cannot leave an extension without its upper part, so child 2
// goes with it. One parent record remains.
TEST(InheritanceTest, WithTypeTwoAChildsDeletionKeepsTheParentsPartAndTheParentsTakesTheExtensions) {
  ObjectEnv env;
  Chain chain(env, 2);
  AddLongs(chain.child, {1, 10});
  AddLongs(chain.child, {2, 20});
  ASSERT_TRUE(chain.child->GoToRecord(1));
  EXPECT_TRUE(chain.child->DeleteRecord());
  EXPECT_EQ(chain.child->GetRecordCount(), 1u);
  EXPECT_EQ(chain.parent->GetRecordCount(), 2u);
  EXPECT_EQ(ReadLongs(chain.parent, 1), (Longs{1}));
  ASSERT_TRUE(chain.parent->GoToRecord(2));
  EXPECT_TRUE(chain.parent->DeleteRecord());
  EXPECT_EQ(chain.child->GetRecordCount(), 0u);
  EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
}

// With type 1 the parent hands a deletion to the child that holds the record. Here the parent
// itself is abstract and its record was added directly, so no child answers, and the deletion ends
// in an error with the record still in place.
TEST(InheritanceTest, AnAbstractParentOfTypeOneWhoseRecordNoChildHoldsFailsWith523) {
  ObjectEnv env;
  Chain chain(env, 1);
  chain.parent->SetAbstract(true);
  AddLongs(chain.parent, {1});
  ASSERT_TRUE(chain.parent->GoToRecord(1));
  EXPECT_EQ(ErrorCodeOf([&] { chain.parent->DeleteRecord(); }), 523);
  EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
}

TEST(InheritanceTest, AChildRecordWhoseOwnPartFailsLeavesNoPartAbove) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  // The unique flag sits on the child's own field, so a duplicate is refused at the lower level,
  // where the parent's part has to be undone as well.
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_UNIQUE, true);
  AddLongs(child, {1, 5});
  // The value 5 is already taken by child record 1. The attempt must leave neither a child record
  // nor a parent part, which the two counts of 1 below confirm.
  EXPECT_EQ(ErrorCodeOf([&] { AddLongs(child, {2, 5}); }), 344);
  EXPECT_EQ(parent->GetRecordCount(), 1u);
  EXPECT_EQ(child->GetRecordCount(), 1u);
  // The next good record gets RecID 2 at both levels. Had the failed attempt left its part behind,
  // the parent's RecID would be 3 instead.
  EXPECT_EQ(AddLongs(child, {3, 6}), 2u);
  EXPECT_EQ(child->RecIDAtLevel(2, 1), 2u) << "the part taken back left its RecID free";
  EXPECT_EQ(ReadLongs(parent, 2), (Longs{3}));
}

// A deletion touches parts at two levels, so the locks of both have to be checked before either
// part is removed. In each block the lock sits on the level through which the deletion is not
// asked, where a check of the asking level alone would miss it.
TEST(InheritanceTest, ALockedPartAnywhereRefusesTheWholeDeletion) {
  const uint32_t owner = 7;
  {
    SCOPED_TRACE("type 1: the parent's part is locked");
    ObjectEnv env;
    Chain chain(env, 1);
    AddLongs(chain.child, {1, 10});
    ASSERT_TRUE(chain.parent->GetMainTable()->LockRecord(1, KNL_LOCK_EXCLUSIVE, owner));
    ASSERT_TRUE(chain.child->GoToRecord(1));
    EXPECT_FALSE(chain.child->DeleteRecord());
    EXPECT_EQ(chain.child->GetRecordCount(), 1u);
    EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
    // Comparing the values as well as the counts shows that the refused deletion did not clear one
    // part before it met the lock on the other.
    EXPECT_EQ(ReadLongs(chain.child, 1), (Longs{1, 10}));
  }
  {
    SCOPED_TRACE("type 2: the child's extension is locked");
    ObjectEnv env;
    Chain chain(env, 2);
    AddLongs(chain.child, {1, 10});
    ASSERT_TRUE(chain.child->GetMainTable()->LockRecord(1, KNL_LOCK_EXCLUSIVE, owner));
    ASSERT_TRUE(chain.parent->GoToRecord(1));
    // A refusal is reported by returning false, not by an exception, unlike the abstract parent's
    // error.
    EXPECT_FALSE(chain.parent->DeleteRecord());
    EXPECT_EQ(chain.child->GetRecordCount(), 1u);
    EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
  }
}

TEST(InheritanceTest, DeletingEveryRecordOfAParentWithChildRecordsDeletesThroughTheChildren) {
  for (int32_t type : {1, 2}) {
    SCOPED_TRACE(type);
    ObjectEnv env;
    Chain chain(env, type);
    AddLongs(chain.parent, {1});
    AddLongs(chain.child, {2, 20});
    // GetAllRecords hands over a set that the caller must free. It holds the parent's RecIDs 1 and
    // 2, of which 2 is the part of child record 1.
    std::unique_ptr<KNL_BitSet> all(chain.parent->GetAllRecords());
    chain.parent->DeleteRecords(all.get());
    EXPECT_EQ(chain.parent->GetRecordCount(), 0u);
    EXPECT_EQ(chain.child->GetRecordCount(), 0u);
    // A child of type 2 alone clears its own level at once.
    AddLongs(chain.child, {3, 30});
    chain.child->DeleteAllRecords();
    EXPECT_EQ(chain.child->GetRecordCount(), 0u);
    // Clearing the child with type 1 takes the upper part along, so the parent is empty again.
    // With type 2 the part holding p = 3 stays behind as a parent record.
    EXPECT_EQ(chain.parent->GetRecordCount(), type == 2 ? 1u : 0u);
  }
}

// The link points at the parent's level while the deletion starts at the child's. The links of the
// upper part have to be asked before anything is removed, or the owner would be left pointing at a
// missing record.
TEST(InheritanceTest, ALinkThatRefusesTheDeletionOfAnUpperPartRefusesTheWholeRecord) {
  ObjectEnv env;
  Chain chain(env, 1);
  ENT_BaseObject* owner = env.Db()->MakeNewBaseObject("Owner");
  // For a pointer field the two numeric arguments of CreateField carry other things than a size:
  // first the target base object cast to an integer, then the deletion control.
  auto* pointer = static_cast<F_ObjectPTR*>(owner->CreateField(
      "ToP", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(chain.parent), ENT_DELETE_REFUSES, nullptr));
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->GetTargetBaseObject(), chain.parent);
  AddLongs(chain.child, {1, 10});
  owner->SetBlank();
  pointer->SetValue(1);  // the child's record, seen at the parent's level
  owner->AddRecord();
  ASSERT_TRUE(chain.child->GoToRecord(1));
  EXPECT_FALSE(chain.child->DeleteRecord());
  EXPECT_EQ(chain.child->GetRecordCount(), 1u);
  EXPECT_EQ(chain.parent->GetRecordCount(), 1u);
  // Once nothing points at it the record goes.
  ASSERT_TRUE(owner->GoToRecord(1));
  // Zero means "points at nothing". UpdateRecord must follow, because the value is set in the
  // current record and has to be stored before the deletion looks for links again.
  pointer->SetValue(0);
  owner->UpdateRecord();
  ASSERT_TRUE(chain.child->GoToRecord(1));
  EXPECT_TRUE(chain.child->DeleteRecord());
  EXPECT_EQ(chain.parent->GetRecordCount(), 0u);
}

// Removing a field shifts the numbers of the fields behind it, and their files with them. Each
// level loses its first field here: child record 1 goes from {3, 4, 5, 6} to {4, 6}, and the
// parent's part of child record 2 goes from {7, 8} to {8}.
TEST(InheritanceTest, ARemovedFieldLeavesEveryLevelAndTheLaterFieldsKeepTheirValues) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p1", KNL_TYPE_LONG, 0, 0, nullptr);
  // The index gives "p2" a second file to move when "p1" goes. The searches for 4 and 8 further
  // down show that the index came along with the values.
  parent->CreateField("p2", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c1", KNL_TYPE_LONG, 0, 0, nullptr);
  child->CreateField("c2", KNL_TYPE_LONG, 0, 0, nullptr);
  AddLongs(parent, {1, 2});
  AddLongs(child, {3, 4, 5, 6});
  AddLongs(child, {7, 8, 9, 10});
  // An inherited field is removed only by the base object that defines it.
  EXPECT_EQ(ErrorCodeOf([&] { child->RemoveField(child->FindField("p1")); }), 300);
  // Confirms that the refused removal through the child left the field in the parent, before it is
  // removed there for real.
  ASSERT_NE(parent->FindField("p1"), nullptr);
  parent->RemoveField(parent->FindField("p1"));
  child->RemoveField(child->FindField("c1"));
  EXPECT_EQ(parent->FindField("p1"), nullptr);
  ASSERT_EQ(child->GetFieldCount(ENT_FIELDS_ALL), 2u);
  EXPECT_EQ(ReadLongs(child, 2), (Longs{8, 10}));
  EXPECT_EQ(ReadLongs(parent, 1), (Longs{2}));
  EXPECT_EQ(FindLongs(child, "p2", 4), (std::vector<uint32_t>{1}));
  // Reading again after a reopening checks that the stored field numbers agree with the moved
  // files, not just the objects in memory.
  env.Reopen();
  parent = env.Db()->FindBaseObject("P");
  child = env.Db()->FindBaseObject("C");
  EXPECT_EQ(ReadLongs(child, 1), (Longs{4, 6}));
  EXPECT_EQ(ReadLongs(child, 2), (Longs{8, 10}));
  EXPECT_EQ(ReadLongs(parent, 3), (Longs{8}));
  EXPECT_EQ(FindLongs(parent, "p2", 8), (std::vector<uint32_t>{3}));
  EXPECT_EQ(FindLongs(child, "c2", 10), (std::vector<uint32_t>{2}));
  // A new field after the removals keeps its own files.
  child->CreateField("c3", KNL_TYPE_LONG, 0, 0, nullptr);
  ASSERT_TRUE(child->GoToRecord(1));
  LongField(child, "c3")->SetValue(11);
  child->UpdateRecord();
  env.Reopen();
  // The 11 must come back next to the old values 4 and 6. If "c3" had shared files with a
  // renumbered field, one of the three would be wrong.
  EXPECT_EQ(ReadLongs(env.Db()->FindBaseObject("C"), 1), (Longs{4, 6, 11}));
}

namespace {

// A Long field whose files cannot move to another field number while `stuck`.
class StuckLong : public BF_LONG {
 public:
  using BF_LONG::BF_LONG;
  // Throws before the base class is called, so a refused move leaves the field with its old number
  // and files.
  void SetFieldNumber(uint16_t number) override {
    if (stuck) throw xKNL_Exception(KNL_ERR_FIELD);
    BF_LONG::SetFieldNumber(number);
  }
  // Starts out false so that the field can be set up normally; the test turns it on just before
  // the removal.
  bool stuck = false;
};

}  // namespace

TEST(InheritanceTest, AFieldThatCannotMoveAfterARemovalStopsTheRenumberingAndIsReported) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  // Set up by hand because CreateField chooses the class from a type code and could not produce a
  // StuckLong. It takes the place between "a" and "c", so it is the first field to be renumbered.
  auto* stuck = new StuckLong("b", 0);
  stuck->SetOwner(t);
  stuck->AttachToTable(t->GetMainTable(), true, false);
  stuck->Rebuild();
  t->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  AddLongs(t, {1, 2, 3});
  stuck->stuck = true;
  // The removal of "a" stands although an error is reported. "b" cannot move down, so "c" must not
  // move either: on the number of "b" it would meet that field's files and read 2 instead of 3.
  EXPECT_EQ(ErrorCodeOf([&] { t->RemoveField(t->FindField("a")); }), 303);
  EXPECT_EQ(t->FindField("a"), nullptr);
  EXPECT_EQ(ReadLongs(t, 1), (Longs{2, 3})) << "the later field keeps its own files, not the stuck one's";
}

TEST(InheritanceTest, LinksAreCountedBetweenTheBaseObjectsTheyJoin) {
  ObjectEnv env;
  ENT_BaseObject* target = env.Db()->MakeNewBaseObject("Target");
  ENT_BaseObject* owner = env.Db()->MakeNewBaseObject("Owner");
  KNL_BaseField* pointer = owner->CreateField("ToTarget", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(target),
                                              ENT_DELETE_CLEARS, nullptr);
  EXPECT_EQ(owner->CountLinksWith(target), 1u);
  EXPECT_EQ(target->CountLinksWith(owner), 1u);
  // The pointer field is itself the link, reached by a cast from the field's class to ENT_Link.
  // Links are numbered from 1, and a number past the last gives null.
  EXPECT_EQ(owner->GetLinkWith(target, 1), dynamic_cast<ENT_Link*>(pointer));
  EXPECT_EQ(owner->GetLinkWith(target, 2), nullptr);
  EXPECT_EQ(owner->CountLinksWith(owner), 0u);
  ENT_SysItem* items = env.Items();
  EXPECT_EQ(items->CountLinksWith(items), 1u) << "the tree of items points at itself";
  EXPECT_EQ(items->CountLinksWith(items->GetDescription()), 1u);
}

// Both directions of conversion are tried on the parent's fields: "p" goes from text to number
// ("7", "14", "21") and the indexed "q" from number to text (1, 2, 3). The values are added
// through the child, so they lie in files that both base objects use.
TEST(InheritanceTest, AFieldChangesTypeInPlaceWithItsValuesInEveryLevel) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_VARCHAR, 10, 0, nullptr);
  parent->CreateField("q", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* blob = child->CreateField("b", KNL_TYPE_BLOB, 0, 0, nullptr);
  for (int32_t i = 1; i <= 3; ++i) {
    child->SetBlank();
    child->FindField("p")->SetString(std::to_string(i * 7).c_str());
    LongField(child, "q")->SetValue(i);
    LongField(child, "c")->SetValue(-i);
    child->AddRecord();
  }
  // A type that cannot be converted, an unacceptable type code and a field of another base object
  // are answered in three ways: error 300, error 308 and a null result without an error.
  EXPECT_EQ(ErrorCodeOf([&] { child->ChangeFieldType(blob, KNL_TYPE_LONG, 0); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { child->ChangeFieldType(child->FindField("c"), 11, 0); }), 308);
  EXPECT_EQ(child->ChangeFieldType(env.Items()->GetField(2), KNL_TYPE_LONG, 0), nullptr);
  // An inherited field changes type only in the base object that defines it,
  // and the change reaches the clones of every descendant.
  ENT_BaseObject* grandchild = env.Db()->MakeNewBaseObject("G", child, 1);
  EXPECT_EQ(ErrorCodeOf([&] { child->ChangeFieldType(child->FindField("p"), KNL_TYPE_LONG, 0); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { grandchild->ChangeFieldType(grandchild->FindField("c"), KNL_TYPE_BYTE, 0); }), 300);
  EXPECT_EQ(child->FindField("p")->GetType(), KNL_TYPE_VARCHAR);
  // The change returns a new field object, which takes the old one's place in the list, so field
  // pointers obtained earlier must be fetched again. The tests below call FindField or GetField
  // afresh for that reason.
  KNL_BaseField* p = parent->ChangeFieldType(parent->FindField("p"), KNL_TYPE_LONG, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(grandchild->FindField("p")->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(grandchild->FindField("p")->GetDescriptor(), p->GetDescriptor());
  KNL_BaseField* q = parent->ChangeFieldType(parent->FindField("q"), KNL_TYPE_VARCHAR, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(parent->GetField(1), p);
  EXPECT_EQ(child->GetField(1)->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(child->GetField(2)->GetType(), KNL_TYPE_VARCHAR);
  EXPECT_TRUE(q->IsIndexed());
  EXPECT_EQ(grandchild->FindField("q")->GetType(), KNL_TYPE_VARCHAR);
  // Run once before and once after the reopening. An ASSERT that fails in here leaves the lambda
  // and not the test.
  auto check = [&](ENT_BaseObject* c) {
    for (uint32_t r = 1; r <= 3; ++r) {
      ASSERT_TRUE(c->GoToRecord(r));
      EXPECT_EQ(LongField(c, "p")->GetValue(), static_cast<int32_t>(r * 7)) << r;
      std::unique_ptr<KNL_String> text(c->FindField("q")->GetString());
      EXPECT_EQ(std::string(text->c_str()), std::to_string(r)) << r;
      EXPECT_EQ(LongField(c, "c")->GetValue(), -static_cast<int32_t>(r)) << r;
    }
    ENT_SearchSet search(c);
    // The search goes through the converted field, so the index kept by "q" must have been rebuilt
    // for text values to find record 2.
    search.GetGroup(1)->AddCondition(c->FindField("q"), "=2");
    std::unique_ptr<KNL_BitSet> found(c->FindBySearchSet(&search));
    EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2}));
  };
  check(child);
  env.Reopen();
  child = env.Db()->FindBaseObject("C");
  EXPECT_EQ(child->GetField(1)->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(child->GetField(2)->GetType(), KNL_TYPE_VARCHAR);
  check(child);
}

TEST(InheritanceTest, EachSearchGroupStartsWithoutTheQueryTextsOfTheGroupBefore) {
  ObjectEnv env;
  Chain chain(env, 1);
  for (int32_t i = 1; i <= 3; ++i) AddLongs(chain.child, {i, i * 10});
  KNL_BaseField* p = chain.child->FindField("p");
  KNL_BaseField* c = chain.child->FindField("c");
  ENT_SearchSet search(chain.child);
  // The first group finds nothing at the parent's level before its text on
  // "c" is used; the second asks "p" alone.
  search.GetGroup(1)->AddCondition(p, "=9");
  search.GetGroup(1)->AddCondition(c, "=10");
  // The search set starts with one group; further ones are allocated and handed to it. The results
  // of the groups are joined, so the empty first group adds nothing to the {2} of the second.
  search.AddGroup(new ENT_SearchSet::Group);
  search.GetGroup(2)->AddCondition(p, "=2");
  // If "=10" stayed on "c", the second group would ask for p = 2 together with c = 10. Record 2
  // has c = 20, so the result would be empty.
  std::unique_ptr<KNL_BitSet> found(chain.child->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2}));
  // A text left on a field before the search is not used, and none is left after it.
  c->SetQueryText(new KNL_String("=30"));
  ENT_SearchSet second(chain.child);
  second.GetGroup(1)->AddCondition(p, ">1");
  // The condition ">1" matches records 2 and 3. With the leftover "=30" also applied, record 3
  // alone would remain.
  found.reset(chain.child->FindBySearchSet(&second));
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2, 3}));
  for (uint32_t i = 1; i <= chain.child->GetFieldCount(ENT_FIELDS_ALL); ++i) {
    EXPECT_EQ(chain.child->GetField(i)->GetQueryText(), nullptr) << i;
  }
}
