// Links: binary relations (pairs, "one" branches, the pair indexes' files,
// the schema and the old stream), deletion control 0, 1 and 2 on pointer
// fields and relations, self-links, cycles, long cascades, inherited
// pointers and dropping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"
#include "objects/relation.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

using Ids = std::vector<uint32_t>;

// The one field has the name of the base object, and in a new table its values equal the RecIDs:
// record 3 holds 3. Pass 0 for `records` when the records must be added later with their pointers
// set.
ENT_BaseObject* TableOf(ObjectEnv& env, const char* name, int32_t records) {
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject(name);
  t->CreateField(name, KNL_TYPE_LONG, 0, 0, nullptr);
  for (int32_t i = 1; i <= records; ++i) AddLongs(t, {i});
  return t;
}

// Counts the stored items of relations and pointer fields together. FindItems may give null, which
// counts as 0.
uint32_t LinkItemCount(ObjectEnv& env) {
  std::unique_ptr<KNL_BitSet> links(env.Items()->FindItems(env.Db()->GetDataBaseItem(), ENT_KIND_LINK));
  return links ? links->Count() : 0;
}

// The structure goes into the old stream and the items of the relation and
// the base objects (children first) go, as in a database of the stream's
// days; then the database opens again.
void KeepOnlyTheStream(ObjectEnv& env, ENT_BinRelation* relation, std::initializer_list<ENT_BaseObject*> bases) {
  {
    // The inner block ends the stream's life before the database is reopened. Create runs just
    // when the stream is not there yet, so an existing one is reused.
    KNL_FileStream stream(env.Db()->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    if (!stream.Exists()) stream.Create();
    stream.Open();
    env.Db()->WriteStructure(&stream);
    stream.Close();
  }
  // The relation's item goes before those of the base objects it joins. After the Reopen below,
  // the pointers the caller passed in belong to the closed database and must be looked up again.
  env.Items()->DeleteItemRecord(relation->GetItem());
  for (ENT_BaseObject* baseObject : bases) env.Items()->DeleteItemRecord(baseObject->GetItem());
  env.Reopen();
}

// Reads into the database as it stands after KeepOnlyTheStream. An error from ReadStructure passes
// through to the caller, which one of the tests relies on.
void ReadTheStream(ObjectEnv& env) {
  KNL_FileStream stream(env.Db()->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
  stream.Open();
  env.Db()->ReadStructure(&stream);
}

// False covers two cases: the record is not there, so no deletion is tried, or the deletion was
// refused. Tests that need to tell them apart check the live records afterwards.
bool DeleteRecordOf(ENT_BaseObject* baseObject, uint32_t recID) {
  return baseObject->GoToRecord(recID) && baseObject->DeleteRecord();
}

}  // namespace

// ---------------------------------------------------------------- pairs

TEST(LinksTest, BranchesOfOneRefuseASecondPartnerAndManyRefuseAPairTwice) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 6);
  ENT_BaseObject* b = TableOf(env, "B", 6);
  // Each brace gives a branch as base object, relation type and deletion control. The type limits
  // the other side: a 1 on the branch of B means that a record of A may have one partner in B.
  ENT_BinRelation* oneSecond = MakeRelation(env.Db(), "R1", {a, 0, 0}, {b, 1, 0});
  // A record of the first branch has one partner at most; a record of the
  // second any number (the first branch is "many").
  EXPECT_TRUE(oneSecond->AddLink(1, 5));
  EXPECT_FALSE(oneSecond->AddLink(1, 6)) << "a1 already has its one partner";
  EXPECT_TRUE(oneSecond->AddLink(2, 5));
  ENT_BinRelation* oneFirst = MakeRelation(env.Db(), "R0", {a, 1, 0}, {b, 0, 0});
  EXPECT_TRUE(oneFirst->AddLink(1, 5));
  EXPECT_FALSE(oneFirst->AddLink(2, 5)) << "b5 already has its one partner";
  EXPECT_TRUE(oneFirst->AddLink(1, 6));
  ENT_BinRelation* many = MakeRelation(env.Db(), "R2", {a, 0, 0}, {b, 0, 0});
  EXPECT_TRUE(many->AddLink(1, 5));
  EXPECT_TRUE(many->AddLink(2, 5));
  EXPECT_FALSE(many->AddLink(1, 5));
  // A RecID that is no live record is never stored.
  EXPECT_FALSE(many->AddLink(0, 5));
  EXPECT_FALSE(many->AddLink(1, 7));
  // RecID 4 lies within the range of B but is no longer live. So a comparison with the highest
  // RecID would not be enough to refuse it, unlike RecID 7, which B never had.
  ASSERT_TRUE(b->GoToRecord(4));
  ASSERT_TRUE(b->DeleteRecord());
  EXPECT_FALSE(many->AddLink(1, 4));
  EXPECT_EQ(PartnersOf(many, a, 1), (Ids{5}));
  EXPECT_EQ(PartnersOf(many, b, 5), (Ids{1, 2}));
  // Asking for RecID 0 gives null rather than an empty set, so callers must test the pointer
  // first.
  EXPECT_EQ(many->FindLinked(a, 0), nullptr);
  // Record b5 has the partners 1 and 2; where one record is asked for, the first of them is
  // returned.
  EXPECT_EQ(many->FindLinkedRecord(b, 5), 1u);
  // The argument names the side asked from, and the members belong to the other side: starting
  // from A gives the linked records of B, here 5 alone although two pairs lead to it.
  std::unique_ptr<KNL_BitSet> linkedFromA(many->FindLinkedSet(a));
  EXPECT_EQ(MembersOf(linkedFromA.get()), (Ids{5}));
  std::unique_ptr<KNL_BitSet> linkedFromB(many->FindLinkedSet(b));
  EXPECT_EQ(MembersOf(linkedFromB.get()), (Ids{1, 2}));
  many->RemoveLink(2, 5);
  many->RemoveLink(2, 5);  // not held any more: nothing
  EXPECT_EQ(PartnersOf(many, b, 5), (Ids{1}));
  EXPECT_FALSE(many->IsEmpty());
  many->RemoveLink(1, 5);
  EXPECT_TRUE(many->IsEmpty());
}

TEST(LinksTest, FindLinkedSetIsSizedByThePartnersMaxRecIDNotTheirCount) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 2);
  ENT_BaseObject* b = TableOf(env, "B", 10);
  // Leaves records 9 and 10 alive, so B has a count of 2 but a highest RecID of 10. A set sized by
  // the count would have no room for member 10.
  for (uint32_t r = 1; r <= 8; ++r) ASSERT_TRUE(DeleteRecordOf(b, r));
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 0, 0}, {b, 0, 0});
  ASSERT_TRUE(relation->AddLink(1, 10));
  std::unique_ptr<KNL_BitSet> linked(relation->FindLinkedSet(a));
  EXPECT_EQ(MembersOf(linked.get()), (Ids{10}));
}

TEST(LinksTest, SetRelTypeKeepsThePairsOrRefusesTheChange) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 3);
  ENT_BaseObject* b = TableOf(env, "B", 3);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 0, 0}, {b, 0, 0});
  // The three pairs leave both sides with a record that has two partners: b1 has a1 and a2, and a2
  // has b1 and b2. Either branch would break the rule if it became "one" now.
  ASSERT_TRUE(relation->AddLink(1, 1));
  ASSERT_TRUE(relation->AddLink(2, 1));
  ASSERT_TRUE(relation->AddLink(2, 2));
  // b1 has two partners: the first branch cannot become "one".
  relation->SetRelType(1, 1);
  // A refused change is silent: SetRelType gives no result here, so the branch's type has to be
  // read back to know whether it took effect.
  EXPECT_EQ(relation->GetBranch(1)->relType, 0);
  EXPECT_EQ(PartnersOf(relation, b, 1), (Ids{1, 2}));
  // a2 has two partners, a1 one: after removing one of a2's, the second may.
  relation->RemoveLink(2, 2);
  // With the pair (2, 2) gone, a1 and a2 have one partner each, so the second branch may become
  // "one". That b1 still has two partners does not matter, as it is the first branch that limits
  // those.
  relation->SetRelType(2, 1);
  EXPECT_EQ(relation->GetBranch(2)->relType, 1);
  EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{1}));
  EXPECT_EQ(PartnersOf(relation, a, 2), (Ids{1}));
  EXPECT_EQ(PartnersOf(relation, b, 1), (Ids{1, 2}));
  EXPECT_FALSE(relation->AddLink(1, 2)) << "a1 has its one partner";
  env.Reopen();
  relation = FindRelation(env.Db(), "R");
  ASSERT_NE(relation, nullptr);
  a = env.Db()->FindBaseObject("A");
  // Both the new type and the pairs must come back, since the pairs were kept through the change
  // and not entered again.
  EXPECT_EQ(relation->GetBranch(2)->relType, 1);
  EXPECT_EQ(PartnersOf(relation, a, 2), (Ids{1}));
}

// ---------------------------------------------------------------- storing

TEST(LinksTest, RelationsAndPointersSurviveSavingClosingAndReopening) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 3);
  ENT_BaseObject* b = TableOf(env, "B", 3);
  // The branches get different types and controls, {1, 2} and {0, 1}, so that values swapped
  // between branches or between the two settings would show up after loading.
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 1, 2}, {b, 0, 1});
  // The branch of A is "one", so a record of B has one partner at most, while a1 may be paired
  // with both 2 and 3.
  ASSERT_TRUE(relation->AddLink(1, 2));
  ASSERT_TRUE(relation->AddLink(1, 3));
  F_ObjectPTR* pointer = MakePointer(b, "ToA", a, ENT_DELETE_CASCADES);
  ASSERT_TRUE(b->GoToRecord(1));
  pointer->SetValue(3);
  b->UpdateRecord();
  // The second round reopens a database that was itself loaded from storage. It would fail if
  // loading lost something that the next closing then wrote back.
  for (int round = 0; round < 2; ++round) {
    env.Reopen();
    a = env.Db()->FindBaseObject("A");
    b = env.Db()->FindBaseObject("B");
    relation = FindRelation(env.Db(), "R");
    ASSERT_NE(relation, nullptr) << round;
    ASSERT_EQ(relation->GetBranchCount(), 2u);
    EXPECT_EQ(relation->GetBranchBaseObject(1), a);
    EXPECT_EQ(relation->GetBranchBaseObject(2), b);
    uint16_t relType = 0;
    int32_t control = 0;
    relation->GetBranchInfo(1, &relType, &control);
    EXPECT_EQ(relType, 1);
    EXPECT_EQ(control, 2);
    relation->GetBranchInfo(2, &relType, &control);
    EXPECT_EQ(relType, 0);
    EXPECT_EQ(control, 1);
    EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{2, 3}));
    EXPECT_EQ(PartnersOf(relation, b, 3), (Ids{1}));
    // The relation and the pointer field both join the two base objects, so they count as two
    // links. The number of link items below is 2 for the same reason.
    EXPECT_EQ(a->CountLinksWith(b), 2u);
    pointer = dynamic_cast<F_ObjectPTR*>(b->FindField("ToA"));
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->GetTargetBaseObject(), a);
    EXPECT_EQ(LinkItemCount(env), 2u);
  }
}

TEST(LinksTest, ARelationAddedAfterTwentyFieldsKeepsItsPairsApartFromTheFieldIndexes) {
  ObjectEnv env;
  ENT_BaseObject* a = env.Db()->MakeNewBaseObject("A");
  for (int i = 1; i <= 22; ++i) a->CreateField(("f" + std::to_string(i)).c_str(), KNL_TYPE_LONG, 0, 0, nullptr);
  // Field indexes have files named by field number, so numbers 1 to 22 are all in use before the
  // relations are made. A pair file with such a number would share a file with a field's index.
  for (uint32_t i = 1; i <= 22; ++i) a->GetField(i)->SetFlags(KNL_FIELD_INDEXED, true);
  // All 22 fields of record r hold r * 10, so a search for 30 must give record 3 on whichever
  // field it is made.
  for (int32_t r = 1; r <= 4; ++r) AddLongs(a, std::vector<int32_t>(22, r * 10));
  ENT_BinRelation* relation = MakeRelation(env.Db(), "Self", {a, 0, 0}, {a, 0, 0});
  ENT_BinRelation* other = MakeRelation(env.Db(), "Other", {a, 0, 0}, {a, 0, 0});
  // The numbers are copied out as plain values because the relation objects are replaced by the
  // Reopen in the loop, and the first one is compared again after it.
  const uint16_t numbers[] = {relation->GetBranch(1)->fileNumber, relation->GetBranch(2)->fileNumber,
                              other->GetBranch(1)->fileNumber, other->GetBranch(2)->fileNumber};
  for (size_t i = 0; i < 4; ++i) {
    // The four pair files must lie beyond the field numbers and also differ from one another,
    // since both relations join the same base object to itself.
    EXPECT_GT(numbers[i], 22u) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(numbers[i], numbers[j]) << i << " " << j;
  }
  ASSERT_TRUE(relation->AddLink(1, 2));
  ASSERT_TRUE(other->AddLink(3, 4));
  for (int pass = 0; pass < 2; ++pass) {
    KNL_String report;
    // Diagnose runs with pairs stored in both relations, so an index overwritten by a pair file
    // would be reported here, before the searches look at it field by field.
    EXPECT_TRUE(env.Db()->Diagnose(&report, false)) << report.c_str();
    for (uint32_t i = 1; i <= 22; ++i) EXPECT_EQ(FindLongs(a, ("f" + std::to_string(i)).c_str(), 30), (Ids{3})) << i;
    EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{2}));
    // In a relation of A with itself the base object does not tell which side is meant. The last
    // argument asks from the second branch, where record 2 has the partner 1.
    EXPECT_EQ(PartnersOf(relation, a, 2, true), (Ids{1}));
    EXPECT_EQ(PartnersOf(other, a, 3), (Ids{4}));
    env.Reopen();
    a = env.Db()->FindBaseObject("A");
    relation = FindRelation(env.Db(), "Self");
    other = FindRelation(env.Db(), "Other");
    ASSERT_NE(relation, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(relation->GetBranch(1)->fileNumber, numbers[0]);
  }
}

TEST(LinksTest, DroppingAnEmptyRelationRemovesItsItemAndANonEmptyOneIs551) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 2);
  ENT_BaseObject* b = TableOf(env, "B", 2);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 0, 0}, {b, 0, 0});
  ASSERT_TRUE(relation->AddLink(1, 1));
  // A relation that still holds pairs refuses to be dropped and keeps them; the caller has to
  // remove them first.
  EXPECT_EQ(ErrorCodeOf([&] { relation->Drop(); }), ENT_ERR_RELATION_NOT_EMPTY);
  // Dropping a base object with a non-empty relation changes nothing.
  EXPECT_EQ(ErrorCodeOf([&] { b->Drop(); }), ENT_ERR_RELATION_NOT_EMPTY);
  // The check for non-empty relations has to come before any part of the drop. Records of B or
  // pairs missing here would mean that the refusal came halfway.
  EXPECT_EQ(b->GetRecordCount(), 2u);
  EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{1}));
  relation->RemoveLink(1, 1);
  relation->Drop();
  EXPECT_EQ(FindRelation(env.Db(), "R"), nullptr);
  // Dropping also takes the relation out of the link list of the base object it joined, so A is
  // left without a reference to it.
  EXPECT_EQ(a->GetLinkCount(), 0u);
  EXPECT_EQ(LinkItemCount(env), 0u);
  env.Reopen();
  EXPECT_EQ(FindRelation(env.Db(), "R"), nullptr);
}

TEST(LinksTest, DroppingATargetLeavesNoDanglingLinkItemsAndTheDatabaseReopens) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 2);
  ENT_BaseObject* b = TableOf(env, "B", 2);
  ENT_BaseObject* c = TableOf(env, "C", 2);
  // This relation stays empty on purpose, because a pair in it would make the drop of B fail.
  MakeRelation(env.Db(), "AB", {a, 0, 0}, {b, 0, 0});
  F_ObjectPTR* toB = MakePointer(c, "ToB", b, ENT_DELETE_REFUSES);
  // Gives B a pointer of its own, so the drop has three kinds of link to deal with: a relation, a
  // pointer out of B and a pointer into B.
  MakePointer(b, "ToC", c, ENT_DELETE_CLEARS);
  ASSERT_TRUE(c->GoToRecord(1));
  // Record c1 points at b2. The value has to become 0 when B goes, or it would name a record in a
  // base object that no longer exists; it is checked at the end, after the reopening.
  toB->SetValue(2);
  c->UpdateRecord();
  EXPECT_EQ(LinkItemCount(env), 3u);
  b->Drop();
  // The relation and B's own pointer go with B; C's pointer stays without target.
  EXPECT_EQ(LinkItemCount(env), 1u);
  EXPECT_EQ(FindRelation(env.Db(), "AB"), nullptr);
  EXPECT_EQ(a->GetLinkCount(), 0u);
  // The field outlives its target and then answers null, so code that follows a pointer's target
  // must allow for that.
  EXPECT_EQ(toB->GetTargetBaseObject(), nullptr);
  env.Reopen();
  c = env.Db()->FindBaseObject("C");
  ASSERT_NE(c, nullptr);
  toB = dynamic_cast<F_ObjectPTR*>(c->FindField("ToB"));
  ASSERT_NE(toB, nullptr);
  EXPECT_EQ(toB->GetTargetBaseObject(), nullptr);
  ASSERT_TRUE(c->GoToRecord(1));
  EXPECT_EQ(toB->GetValue(), 0u);
}

TEST(LinksTest, TheOldStreamCarriesRelationsWithTheirBranches) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 1);
  ENT_BaseObject* b = TableOf(env, "B", 1);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 1, 2}, {b, 0, 1});
  // The base objects are listed as {b, a}, and after this call neither they nor the relation may
  // be used. The ASSERT that follows makes sure the relation can come back from the stream alone.
  KeepOnlyTheStream(env, relation, {b, a});
  ASSERT_EQ(FindRelation(env.Db(), "R"), nullptr);
  ReadTheStream(env);
  relation = FindRelation(env.Db(), "R");
  ASSERT_NE(relation, nullptr);
  EXPECT_EQ(relation->GetBranchBaseObject(1), env.Db()->FindBaseObject("A"));
  EXPECT_EQ(relation->GetBranchBaseObject(2), env.Db()->FindBaseObject("B"));
  EXPECT_EQ(relation->GetBranch(1)->relType, 1);
  EXPECT_EQ(relation->GetBranch(1)->control, 2);
  EXPECT_EQ(relation->GetBranch(2)->control, 1);
  // A stream relation names its pair files as the stream's days did.
  EXPECT_EQ(relation->GetBranch(1)->fileNumber, 12);
  EXPECT_EQ(relation->GetBranch(2)->fileNumber, 21);
}

// ---------------------------------------------------------------- deletion control

namespace {

// Target records 1..3; owner records 1..3 linked to target 1, 1 and 2. The
// link is a pointer field of the owner or a relation whose target branch has
// the control.
struct DeletionSetup {
  // The first two members have no initial value and must be given when the struct is made. Of the
  // other two, LinkedPair sets exactly one, and the rest of the tests use the null one to tell
  // which kind of link they have.
  ENT_BaseObject* target;
  ENT_BaseObject* owner;
  F_ObjectPTR* pointer = nullptr;
  ENT_BinRelation* relation = nullptr;
};

// Builds the same links in both forms, so that the tests can expect the same outcome from a
// pointer and from a relation.
DeletionSetup LinkedPair(ObjectEnv& env, bool byRelation, int32_t control) {
  DeletionSetup s{TableOf(env, "Target", 3), TableOf(env, "Owner", 0)};
  if (!byRelation) s.pointer = MakePointer(s.owner, "ToTarget", s.target, control);
  // The pointer must exist before the owners are added, because they are stored with their target
  // already set. For a relation the owners are plain records first, since AddLink refuses a RecID
  // that is not live.
  for (uint32_t to : {1u, 1u, 2u}) {
    if (s.pointer) AddPointing(s.owner, s.pointer, to);
    else AddLongs(s.owner, {0});
  }
  if (byRelation) {
    // The target's branch is "one", so an owner has one target at most, as with a pointer field.
    // The control stands on the target's branch because it is target records that get deleted.
    s.relation = MakeRelation(env.Db(), "R", {s.target, 1, control}, {s.owner, 0, 0});
    for (auto [t, o] : {std::pair{1u, 1u}, {1u, 2u}, {2u, 3u}}) EXPECT_TRUE(s.relation->AddLink(t, o));
  }
  return s;
}

// Answers in owner RecIDs for either form of link: target 1 gives {1, 2} and target 2 gives {3}
// right after LinkedPair.
std::vector<uint32_t> OwnersOf(const DeletionSetup& s, uint32_t target) {
  if (s.relation) return PartnersOf(s.relation, s.target, target);
  std::unique_ptr<KNL_BitSet> found(s.pointer->FindOwnerRecords(target));
  return MembersOf(found.get());
}

}  // namespace

TEST(LinksTest, DeletionControlClearsCascadesOrRefusesOnPointersAndRelations) {
  // `deleted` is what the deletion of target 1 must return, and `ownersLeft` the owners alive
  // after it. Owners 1 and 2 are linked to that target and owner 3 is not, so a cascade leaves
  // {3}, while clearing and refusing both leave all three.
  struct Case {
    bool byRelation;
    int32_t control;
    bool deleted;
    Ids ownersLeft;
  };
  const Case cases[] = {
      {false, ENT_DELETE_CLEARS, true, {1, 2, 3}}, {false, ENT_DELETE_CASCADES, true, {3}},
      {false, ENT_DELETE_REFUSES, false, {1, 2, 3}}, {true, ENT_DELETE_CLEARS, true, {1, 2, 3}},
      {true, ENT_DELETE_CASCADES, true, {3}}, {true, ENT_DELETE_REFUSES, false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.byRelation ? "relation" : "pointer") + " control " + std::to_string(c.control));
    ObjectEnv env;
    DeletionSetup s = LinkedPair(env, c.byRelation, c.control);
    EXPECT_EQ(DeleteRecordOf(s.target, 1), c.deleted);
    EXPECT_EQ(LiveRecords(s.target), c.deleted ? (Ids{2, 3}) : (Ids{1, 2, 3}));
    EXPECT_EQ(LiveRecords(s.owner), c.ownersLeft);
    EXPECT_EQ(OwnersOf(s, 1), c.deleted ? Ids{} : (Ids{1, 2}));
    // The link between target 2 and owner 3 has no part in the deletion and must be the same under
    // all three controls.
    EXPECT_EQ(OwnersOf(s, 2), (Ids{3}));
    if (c.byRelation && c.deleted) {
      // The pair must be gone from both pair indexes, so the relation is asked from the owner's
      // side as well.
      EXPECT_EQ(PartnersOf(s.relation, s.owner, 1), Ids{});
    }
    if (!c.byRelation && c.control == ENT_DELETE_CLEARS) {
      for (uint32_t r : {1u, 2u}) {
        // The search above uses the pointer's index; this reads the stored value itself, which
        // must have been set to 0 along with it.
        ASSERT_TRUE(s.owner->GoToRecord(r));
        EXPECT_EQ(s.pointer->GetValue(), 0u);
      }
    }
    // Deleting every record: control 2 refuses while a link is held, and
    // otherwise nothing is left pointing at RecIDs that come again.
    s.target->DeleteAllRecords();
    // With control 2 the whole call is refused. Target 3 has no link at all and still stays,
    // giving 3 and not 1.
    EXPECT_EQ(s.target->GetRecordCount(), c.control == ENT_DELETE_REFUSES ? 3u : 0u);
    if (c.control == ENT_DELETE_REFUSES) continue;
    // After the first deletion the cascade had left owner 3, which points at target 2, so clearing
    // the targets takes that one too.
    EXPECT_EQ(LiveRecords(s.owner), c.control == ENT_DELETE_CASCADES ? Ids{} : (Ids{1, 2, 3}));
    // The new target takes a RecID that was used before. An old link left behind would now wrongly
    // join it to an owner, which the two empty results rule out.
    AddLongs(s.target, {9});
    EXPECT_EQ(OwnersOf(s, 1), Ids{});
    EXPECT_EQ(OwnersOf(s, 2), Ids{});
    if (s.relation) {
      EXPECT_TRUE(s.relation->IsEmpty());
    }
  }
}

TEST(LinksTest, ARefusedRecordMayGoOnceItsLinkIsRemoved) {
  for (bool byRelation : {false, true}) {
    ObjectEnv env;
    DeletionSetup s = LinkedPair(env, byRelation, ENT_DELETE_REFUSES);
    // Target 2 is held by owner 3 alone, so removing that one link is enough to release it, while
    // target 1 with its two owners is not touched.
    EXPECT_FALSE(DeleteRecordOf(s.target, 2)) << byRelation;
    if (byRelation) {
      s.relation->RemoveLink(2, 3);
    } else {
      ASSERT_TRUE(s.owner->GoToRecord(3));
      s.pointer->SetValue(0);
      s.owner->UpdateRecord();
    }
    EXPECT_TRUE(DeleteRecordOf(s.target, 2)) << byRelation;
    EXPECT_EQ(LiveRecords(s.target), (Ids{1, 3}));
  }
}

TEST(LinksTest, SelfLinksCascadeThroughASubtreeAndRefuseWithControlTwo) {
  for (int32_t control : {ENT_DELETE_CASCADES, ENT_DELETE_REFUSES}) {
    SCOPED_TRACE(control);
    ObjectEnv env;
    ENT_BaseObject* tree = TableOf(env, "Tree", 0);
    // Target and owner are the same base object here, so a deletion both starts and cascades
    // within one table.
    F_ObjectPTR* parent = MakePointer(tree, "Parent", tree, control);
    // 1 <- 2 <- 3, 1 <- 4, and 5 on its own.
    for (uint32_t to : {0u, 1u, 2u, 1u, 0u}) AddPointing(tree, parent, to);
    if (control == ENT_DELETE_CASCADES) {
      // Record 1 takes 2 and 4, which point at it, and 2 takes 3. Record 5 points at nothing and
      // remains.
      EXPECT_TRUE(DeleteRecordOf(tree, 1));
      EXPECT_EQ(LiveRecords(tree), (Ids{5}));
    } else {
      // Records 2 and 4 point at record 1, so it is refused. Record 3 has nothing pointing at it
      // and may go.
      EXPECT_FALSE(DeleteRecordOf(tree, 1));
      EXPECT_TRUE(DeleteRecordOf(tree, 3)) << "a leaf";
      tree->DeleteAllRecords();
      // Deleting all is refused as a whole, even though every pointer would go together with its
      // target, and even for record 5, which no other record points at.
      EXPECT_EQ(LiveRecords(tree), (Ids{1, 2, 4, 5}));
    }
  }
  // A self-relation: a deleted record loses its pairs under both branches.
  ObjectEnv env;
  ENT_BaseObject* people = TableOf(env, "People", 4);
  ENT_BinRelation* knows = MakeRelation(env.Db(), "Knows", {people, 0, 0}, {people, 0, 0});
  // Record 2 stands in pairs on both sides: as the first in (2, 3) and as the second in (1, 2),
  // (3, 2) and (4, 2). Deleting it has to search both branches, or one kind of pair would stay.
  for (auto [x, y] : {std::pair{1u, 2u}, {2u, 3u}, {3u, 2u}, {4u, 2u}}) ASSERT_TRUE(knows->AddLink(x, y));
  ASSERT_TRUE(DeleteRecordOf(people, 2));
  for (uint32_t r : {1u, 3u, 4u}) {
    EXPECT_EQ(PartnersOf(knows, people, r), Ids{}) << r;
    EXPECT_EQ(PartnersOf(knows, people, r, true), Ids{}) << r;
  }
  EXPECT_TRUE(knows->IsEmpty());
}

TEST(LinksTest, ACycleOfCascadingLinksEndsWithEveryRecordDeletedOnce) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 0);
  ENT_BaseObject* b = TableOf(env, "B", 0);
  F_ObjectPTR* toB = MakePointer(a, "ToB", b, ENT_DELETE_CASCADES);
  F_ObjectPTR* toA = MakePointer(b, "ToA", a, ENT_DELETE_CASCADES);
  // a1 -> b1 -> a2 -> b2 -> a1, and a relation that joins a3 to b1 and b3.
  for (uint32_t to : {1u, 2u, 0u}) AddPointing(a, toB, to);
  // Pointer values are stored before all of their targets exist: the first loop ran while B was
  // still empty. This is how the ring can be closed without a later update.
  for (uint32_t to : {2u, 1u, 0u}) AddPointing(b, toA, to);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {b, 0, ENT_DELETE_CASCADES}, {a, 0, ENT_DELETE_CASCADES});
  // The pair (1, 3) carries the cascade from b1 to a3, and (3, 3) carries it on from a3 to b3.
  // Those two records have pointers of 0, so the relation alone can reach them.
  ASSERT_TRUE(relation->AddLink(1, 3));
  ASSERT_TRUE(relation->AddLink(3, 3));
  // Pointers are followed from the target back to the owner: a1 takes b2, which takes a2, which
  // takes b1. The pointer from a1 to b1 closes the ring, and there the deletion must notice that
  // a1 is already being deleted, or it would not end.
  EXPECT_TRUE(DeleteRecordOf(a, 1));
  EXPECT_EQ(LiveRecords(a), Ids{});
  EXPECT_EQ(LiveRecords(b), Ids{});
  EXPECT_TRUE(relation->IsEmpty());
  // Deleting all records of base objects that cascade into each other ends;
  // b2, which points nowhere, stays.
  for (uint32_t to : {1u, 0u}) AddPointing(a, toB, to);
  for (uint32_t to : {1u, 0u}) AddPointing(b, toA, to);
  // In the new records a1 and b1 point at each other, while a2 and b2 point nowhere. Clearing A
  // reaches b1 through its pointer, and b1 leads back to an a1 that is already on its way out.
  a->DeleteAllRecords();
  EXPECT_EQ(a->GetRecordCount(), 0u);
  EXPECT_EQ(LiveRecords(b), (Ids{2}));
}

TEST(LinksTest, AChainOfAHundredThousandLinkedRecordsDeletesWithoutDeepCalls) {
  ObjectEnv env;
  ENT_BaseObject* chain = TableOf(env, "Chain", 0);
  F_ObjectPTR* previous = MakePointer(chain, "Previous", chain, ENT_DELETE_CASCADES);
  // Long enough that one nested call per linked record would risk running out of stack. The
  // cascade therefore has to work through its records in a loop rather than by recursion.
  constexpr uint32_t kLength = 100000;
  // Record r points at r - 1, and record 1 points at 0, that is, at nothing. The check of the
  // returned RecID matters, because a gap would cut the chain and leave records behind.
  for (uint32_t r = 1; r <= kLength; ++r) ASSERT_EQ(AddPointing(chain, previous, r - 1), r);
  EXPECT_TRUE(DeleteRecordOf(chain, 1));
  EXPECT_EQ(chain->GetRecordCount(), 0u);
}

TEST(LinksTest, AChildWhoseRecIDsDifferFromItsParentsDeletesThroughAnInheritedPointerOnce) {
  for (int32_t inheritance : {1, 2}) {
    SCOPED_TRACE(inheritance);
    ObjectEnv env;
    ENT_BaseObject* target = TableOf(env, "Target", 3);
    ENT_BaseObject* parent = TableOf(env, "Parent", 0);
    F_ObjectPTR* pointer = MakePointer(parent, "ToTarget", target, ENT_DELETE_CASCADES);
    ENT_BaseObject* child = env.Db()->MakeNewBaseObject("Child", parent, inheritance);
    child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
    // Parent records 1 and 2 of its own (when the child's type allows
    // them), then the child's records 1 and 2 whose parts are parent 3 and 4.
    AddPointing(parent, pointer, 2);
    // Parent records 1 and 2 now point at targets 2 and 3. The child's records are made to point
    // at 1 and 2, so target 2 ends up with one owner of each kind.
    AddPointing(parent, pointer, 3);
    // The child has its own copy of the pointer field, and records added through the child must be
    // set through that copy.
    auto* inherited = dynamic_cast<F_ObjectPTR*>(child->FindField("ToTarget"));
    ASSERT_NE(inherited, nullptr);
    AddPointing(child, inherited, 1);
    AddPointing(child, inherited, 2);
    EXPECT_EQ(child->RecIDAtLevel(1, 1), 3u);
    // If the inherited copy were a link as well, a deletion in the target would reach the same
    // record twice, once by parent RecID and once by child RecID.
    EXPECT_EQ(target->GetLinkCount(), 1u) << "only the parent's field is a link";
    // Target 1 is pointed at by child 1, whose parent part is 3. The link finds parent RecID 3,
    // and this has to be turned into child RecID 1; taking 3 for a child RecID would miss the
    // record.
    EXPECT_TRUE(DeleteRecordOf(target, 1));
    EXPECT_EQ(LiveRecords(child), (Ids{2}));
    EXPECT_EQ(LiveRecords(parent), (Ids{1, 2, 4}));
    EXPECT_TRUE(DeleteRecordOf(target, 2));
    EXPECT_EQ(LiveRecords(child), Ids{});
    // Target 2 was held by parent 1 and by part 4 of child 2, so both go. Parent 2 points at
    // target 3 and is the one record left.
    EXPECT_EQ(LiveRecords(parent), (Ids{2}));
  }
}

// ---------------------------------------------------------------- pointer fields

TEST(LinksTest, APointerFindsItsLinksFromEitherSideAndRefusesRecordsThatAreNotThere) {
  ObjectEnv env;
  ENT_BaseObject* target = TableOf(env, "Target", 3);
  ENT_BaseObject* owner = TableOf(env, "Owner", 4);
  F_ObjectPTR* pointer = MakePointer(owner, "ToTarget", target, ENT_DELETE_CLEARS);
  // The owner's RecID comes first and the target's second, which for this field is the order of
  // the branches.
  EXPECT_TRUE(pointer->AddLink(1, 3));
  EXPECT_TRUE(pointer->AddLink(2, 3));
  EXPECT_TRUE(pointer->AddLink(3, 1));
  EXPECT_FALSE(pointer->AddLink(4, 0)) << "0 is no link";
  // Target 9 does not exist, and in the next line owner 5 does not exist. Both sides are checked,
  // so a refused link leaves nothing behind: owner 4 is still without a target below.
  EXPECT_FALSE(pointer->AddLink(4, 9));
  EXPECT_FALSE(pointer->AddLink(5, 1));
  std::unique_ptr<KNL_ArraySet> owners(pointer->FindLinked(target, 3));
  EXPECT_EQ(MembersOf(owners.get()), (Ids{1, 2}));
  std::unique_ptr<KNL_ArraySet> pointed(pointer->FindLinked(owner, 3));
  EXPECT_EQ(MembersOf(pointed.get()), (Ids{1}));
  // An existing owner that points at nothing gives an empty set, whereas RecID 0 gives null. The
  // difference matters to callers that use the result without testing it.
  std::unique_ptr<KNL_ArraySet> none(pointer->FindLinked(owner, 4));
  EXPECT_EQ(MembersOf(none.get()), Ids{});
  EXPECT_EQ(pointer->FindLinked(target, 0), nullptr);
  ENT_Link* link = pointer;
  // From the target's side one owner is returned, from the owner's side the target it points at; 0
  // stands for "no partner".
  EXPECT_EQ(link->FindLinkedRecord(target, 1), 3u);
  EXPECT_EQ(link->FindLinkedRecord(owner, 2), 3u);
  EXPECT_EQ(link->FindLinkedRecord(owner, 4), 0u);
  std::unique_ptr<KNL_BitSet> targets(pointer->FindLinkedSet(owner));
  EXPECT_EQ(MembersOf(targets.get()), (Ids{1, 3})) << "each target once";
  std::unique_ptr<KNL_BitSet> pointing(pointer->FindLinkedSet(target));
  EXPECT_EQ(MembersOf(pointing.get()), (Ids{1, 2, 3}));
  // Owner 2 still exists afterwards but no longer points at 3, so owner 1 alone is found there.
  pointer->RemoveLink(2, 3);
  owners.reset(pointer->FindLinked(target, 3));
  EXPECT_EQ(MembersOf(owners.get()), (Ids{1}));
}

TEST(LinksTest, ANewTargetAndControlAreStoredAndTheOldTargetsPointersBecomeZero) {
  ObjectEnv env;
  ENT_BaseObject* first = TableOf(env, "First", 2);
  ENT_BaseObject* second = TableOf(env, "Second", 2);
  ENT_BaseObject* owner = TableOf(env, "Owner", 0);
  F_ObjectPTR* pointer = MakePointer(owner, "To", first, ENT_DELETE_CLEARS);
  AddPointing(owner, pointer, 2);
  // Both targets have a record 2. The old value kept as it was would silently join the owner to a
  // record of the second target that was never chosen, so it has to become 0.
  pointer->SetTarget(second, true);
  pointer->SetDeletionControl(ENT_DELETE_REFUSES, true);
  // The change must take the link out of the old target's list and enter it in the new one, since
  // a target asks its own links when a record is deleted.
  EXPECT_EQ(first->GetLinkCount(), 0u);
  EXPECT_EQ(second->GetLinkCount(), 1u);
  ASSERT_TRUE(owner->GoToRecord(1));
  EXPECT_EQ(pointer->GetValue(), 0u);
  EXPECT_TRUE(pointer->AddLink(1, 2));
  env.Reopen();
  owner = env.Db()->FindBaseObject("Owner");
  second = env.Db()->FindBaseObject("Second");
  pointer = dynamic_cast<F_ObjectPTR*>(owner->FindField("To"));
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->GetTargetBaseObject(), second);
  EXPECT_EQ(pointer->GetDeletionControl(), ENT_DELETE_REFUSES);
  // Needs both stored changes at once: the refusal comes from the new control, and it is asked for
  // because the pointer now belongs to the second target.
  EXPECT_FALSE(DeleteRecordOf(second, 2));
}

TEST(LinksTest, ConvertRDBLinkPointsEveryOwnerRecordAtTheTargetOfItsForeignKey) {
  ObjectEnv env;
  ENT_BaseObject* target = env.Db()->MakeNewBaseObject("Target");
  KNL_BaseField* key = target->CreateField("key", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* owner = env.Db()->MakeNewBaseObject("Owner");
  // The foreign key is a short and the key a long, so the conversion has to match them by value
  // and not by their stored bytes.
  KNL_BaseField* foreign = owner->CreateField("fk", KNL_TYPE_SHORT, 0, 0, nullptr);
  KNL_BaseField* text = owner->CreateField("name", KNL_TYPE_STRING, 10, 0, nullptr);
  F_ObjectPTR* pointer = MakePointer(owner, "ToTarget", target, ENT_DELETE_CLEARS);
  // Target keys 100, (deleted), 300, 400: live records beyond the count.
  for (int32_t k : {100, 200, 300, 400}) AddLongs(target, {k});
  // Leaves three live records with a highest RecID of 4. A loop that stopped at the count would
  // never reach the target with key 400.
  ASSERT_TRUE(DeleteRecordOf(target, 2));
  for (int16_t fk : {300, 100, 400, 200, 300}) {
    owner->SetBlank();
    static_cast<BF_SHORT*>(foreign)->SetValue(fk);
    owner->AddRecord();
  }
  pointer->ConvertRDBLink(key, foreign);
  // In the order of the foreign keys 300, 100, 400, 200 and 300: the matches are records 3, 1 and
  // 4, then nothing for 200 since its target was deleted, then 3 again.
  const Ids expected = {3, 1, 4, 0, 3};
  for (uint32_t r = 1; r <= expected.size(); ++r) {
    ASSERT_TRUE(owner->GoToRecord(r));
    EXPECT_EQ(pointer->GetValue(), expected[r - 1]) << r;
  }
  std::unique_ptr<KNL_ArraySet> linked(pointer->FindLinked(target, 3));
  EXPECT_EQ(MembersOf(linked.get()), (Ids{1, 5}));
  // Fields whose types do not go together are refused with an error and not treated as keys
  // without a match.
  EXPECT_EQ(ErrorCodeOf([&] { pointer->ConvertRDBLink(key, text); }), KNL_ERR_INTERNAL);
}

TEST(LinksTest, AStoredPairFileNumberThatAFieldIndexUsesIsRefusedAtOpen) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 1);
  // Twelve fields: the twelfth field's index is named by the number that a
  // relation of the stream's days gives its first pair file.
  for (int i = 2; i <= 12; ++i) a->CreateField(("f" + std::to_string(i)).c_str(), KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* b = TableOf(env, "B", 1);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 0, 0}, {b, 0, 0});
  KeepOnlyTheStream(env, relation, {b, a});
  // The clash is found while the structure is read, and the relation must not stay registered
  // after the error. Otherwise its pairs would be written into the index file of the twelfth
  // field.
  EXPECT_EQ(ErrorCodeOf([&] { ReadTheStream(env); }), KNL_ERR_ASSERT_NULL);
  EXPECT_EQ(FindRelation(env.Db(), "R"), nullptr);
}

TEST(LinksTest, AFieldWhoseIndexWouldTakeAStoredPairFileNumberIsRefused) {
  ObjectEnv env;
  // A has eleven fields, B twenty: their next fields' indexes would be named
  // 12 and 21, the numbers of a relation of the stream's days.
  ENT_BaseObject* a = TableOf(env, "A", 2);
  for (int i = 2; i <= 11; ++i) a->CreateField(("f" + std::to_string(i)).c_str(), KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* b = TableOf(env, "B", 2);
  for (int i = 2; i <= 20; ++i) b->CreateField(("g" + std::to_string(i)).c_str(), KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 0, 0}, {b, 0, 0});
  KeepOnlyTheStream(env, relation, {b, a});
  ReadTheStream(env);
  relation = FindRelation(env.Db(), "R");
  ASSERT_NE(relation, nullptr);
  a = env.Db()->FindBaseObject("A");
  b = env.Db()->FindBaseObject("B");
  EXPECT_EQ(relation->GetBranch(1)->fileNumber, 12u);
  EXPECT_EQ(relation->GetBranch(2)->fileNumber, 21u);
  // Puts a real pair into the files 12 and 21, so that a new field taking one of these numbers
  // would damage something that is checked below.
  ASSERT_TRUE(relation->AddLink(1, 2));
  for (ENT_BaseObject* t : {a, b}) {
    const uint32_t fields = t->GetFieldCount(ENT_FIELDS_ALL);
    // The field is refused although it is not indexed here: its number alone would give a later
    // index the name of the pair file. The count and the search after it show that no half-made
    // field remains.
    EXPECT_EQ(ErrorCodeOf([&] { t->CreateField("late", KNL_TYPE_LONG, 0, 0, nullptr); }), KNL_ERR_CANNOT_CREATE_FIELD)
        << t->GetName().c_str();
    EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), fields);
    EXPECT_EQ(t->FindField("late"), nullptr);
  }
  EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{2}));
  EXPECT_EQ(PartnersOf(relation, b, 2), (Ids{1}));
  // A relation with numbers of its own leaves every field number free.
  ENT_BaseObject* c = TableOf(env, "C", 1);
  for (int i = 2; i <= 11; ++i) c->CreateField(("h" + std::to_string(i)).c_str(), KNL_TYPE_LONG, 0, 0, nullptr);
  MakeRelation(env.Db(), "S", {c, 0, 0}, {b, 0, 0});
  // The new field has number 12 in a base object that also has a relation. This works because a
  // relation made now takes file numbers that are out of the way of the next fields.
  EXPECT_NE(c->CreateField("h12", KNL_TYPE_LONG, 0, 0, nullptr), nullptr);
}

// ---------------------------------------------------------------- scans and lookups

namespace {

// The tests compare the result with the file's length for "cached whole" and with 0 for "no hint
// set"; both variables start at 0.
uint64_t HintEnd(KNL_File* file) {
  uint64_t start = 0, end = 0;
  file->GetCacheHint(0, &start, &end, nullptr);
  return end;
}

}  // namespace

TEST(LinksTest, AScanCachesTheFileItReadsAndKeepsTheIndexItSearchesOpenUntilItEnds) {
  ObjectEnv env;
  ENT_BaseObject* target = TableOf(env, "Target", 3);
  ENT_BaseObject* owner = TableOf(env, "Owner", 0);
  F_ObjectPTR* pointer = MakePointer(owner, "ToTarget", target, ENT_DELETE_CLEARS);
  for (uint32_t to : {1u, 1u, 2u}) AddPointing(owner, pointer, to);
  ENT_Link* link = pointer;
  KNL_File* data = pointer->GetDataFile();
  ASSERT_NE(data, nullptr);
  // Scanning from the owner's side reads the pointer values one after the other, so it is the data
  // file that gains from being cached. The hint must be gone again after EndScan.
  link->BeginScan(owner);
  EXPECT_EQ(HintEnd(data), data->GetLength()) << "the pointer file is cached whole";
  EXPECT_EQ(link->FindLinkedRecord(owner, 3), 2u);
  link->EndScan();
  EXPECT_EQ(HintEnd(data), 0u);
  KNL_SecondaryIndex* index = pointer->GetIndex();
  ASSERT_NE(index, nullptr);
  // Taken as a starting value because the index may already be open for other reasons; the scan is
  // measured by the difference.
  const int32_t opens = index->GetOpenCount();
  // From the target's side the owners are found through the index, so this scan holds the index
  // open and sets no hint on the data file.
  link->BeginScan(target);
  EXPECT_EQ(index->GetOpenCount(), opens + 1);
  std::unique_ptr<KNL_ArraySet> owners(link->FindLinked(target, 1));
  EXPECT_EQ(MembersOf(owners.get()), (Ids{1, 2}));
  link->EndScan();
  link->EndScan();
  EXPECT_EQ(index->GetOpenCount(), opens) << "a scan closes what it opened, once";
  EXPECT_EQ(HintEnd(data), 0u);

  // A value relation: the field of the side asked is cached whole, the other
  // side's field gets an index that stays open for the scan.
  ENT_BaseObject* people = env.Db()->MakeNewBaseObject("People");
  KNL_BaseField* id = people->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* orders = env.Db()->MakeNewBaseObject("Orders");
  KNL_BaseField* buyer = orders->CreateField("buyer", KNL_TYPE_LONG, 0, 0, nullptr);
  for (int32_t i : {7, 8}) AddLongs(people, {i});
  for (int32_t b : {8, 7, 8}) AddLongs(orders, {b});
  ENT_RdbRelation byBuyer("ByBuyer", people, id, orders, buyer);
  // Without an index beforehand, the scan has to create one on the other side's field to be able
  // to search it.
  ASSERT_FALSE(buyer->IsIndexed());
  byBuyer.BeginScan(people);
  EXPECT_EQ(HintEnd(id->GetDataFile()), id->GetDataFile()->GetLength());
  EXPECT_TRUE(buyer->IsIndexed());
  ASSERT_NE(buyer->GetIndex(), nullptr);
  EXPECT_TRUE(buyer->GetIndex()->IsOpen());
  std::unique_ptr<KNL_ArraySet> bought(byBuyer.FindLinked(people, 2));
  // Record 2 of People has the id 8, which orders 1 and 3 carry as their buyer.
  EXPECT_EQ(MembersOf(bought.get()), (Ids{1, 3}));
  const int32_t scanning = buyer->GetIndex()->GetOpenCount();
  byBuyer.EndScan();
  // EndScan takes back its one opening, but the index object itself is still there to be asked.
  EXPECT_EQ(buyer->GetIndex()->GetOpenCount(), scanning - 1);
  EXPECT_EQ(HintEnd(id->GetDataFile()), 0u);
}

TEST(LinksTest, ABaseObjectFindsItsLinksByNameAndListsTheBaseObjectsLinkedToIt) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 1);
  ENT_BaseObject* b = TableOf(env, "B", 1);
  F_ObjectPTR* toB = MakePointer(a, "ToB", b, ENT_DELETE_CLEARS);
  F_ObjectPTR* self = MakePointer(a, "Up", a, ENT_DELETE_CLEARS);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "Pairs", {a, 0, 0}, {b, 0, 0});
  EXPECT_EQ(a->FindLink("ToB"), toB);
  EXPECT_EQ(a->FindLink("pairs"), relation) << "names compared without regard to case";
  EXPECT_EQ(b->FindLink("ToB"), toB) << "the target's link too";
  EXPECT_EQ(a->FindLink("Up"), self);
  EXPECT_EQ(b->FindLink("Up"), nullptr);
  EXPECT_EQ(a->FindLink("None"), nullptr);
  EXPECT_EQ(a->FindLink(nullptr), nullptr);
  // Every branch of every link, itself left out, as often as linked.
  EXPECT_EQ(a->GetLinkedBaseObjects(), (std::vector<ENT_BaseObject*>{b, b}));
  // B is reached through the pointer and through the relation, so A appears twice. Callers that
  // want distinct base objects must remove the repeats themselves.
  EXPECT_EQ(b->GetLinkedBaseObjects(), (std::vector<ENT_BaseObject*>{a, a}));
  // A "many" branch anywhere: a pointer whose owner side is not unique, a
  // relation with a branch that is not "one".
  EXPECT_TRUE(toB->HasManySide());
  EXPECT_TRUE(relation->HasManySide());
  // With both branches set to 1 a record on either side has one partner at most, so neither side
  // is "many".
  ENT_Link* ones = MakeRelation(env.Db(), "Ones", {a, 1, 0}, {b, 1, 0});
  EXPECT_FALSE(ones->HasManySide());
  // A pointer's owner branch is "one" through the field's unique flag; the
  // target's branch keeps the field's control.
  ENT_Link* link = toB;
  // The control given for the owner's branch and both values given for the target's branch have no
  // effect. Afterwards both branches report relation type 1 and the control the field was created
  // with, ENT_DELETE_CLEARS.
  link->SetBranchInfo(1, 1, ENT_DELETE_REFUSES);
  link->SetBranchInfo(2, 0, ENT_DELETE_CASCADES);
  EXPECT_TRUE(toB->IsUnique());
  EXPECT_FALSE(toB->HasManySide());
  uint16_t relType = 0;
  int32_t control = -1;
  link->GetBranchInfo(1, &relType, &control);
  EXPECT_EQ(relType, 1u);
  EXPECT_EQ(control, ENT_DELETE_CLEARS);
  link->GetBranchInfo(2, &relType, &control);
  EXPECT_EQ(relType, 1u);
  EXPECT_EQ(control, ENT_DELETE_CLEARS);
  // Setting the type back to 0 must clear the unique flag again, as the flag is where the owner
  // branch's type is kept.
  link->SetBranchInfo(1, 0, 0);
  EXPECT_FALSE(toB->IsUnique());
  EXPECT_TRUE(toB->HasManySide());
  env.Reopen();
  a = env.Db()->FindBaseObject("A");
  b = env.Db()->FindBaseObject("B");
  ASSERT_NE(a->FindLink("ToB"), nullptr);
  // After loading, the links must come back as the right kind, not just under the right name.
  EXPECT_EQ(a->FindLink("ToB")->GetLinkType(), ENT_LINK_OBJECTPTR);
  ASSERT_NE(b->FindLink("Pairs"), nullptr);
  EXPECT_EQ(b->FindLink("Pairs")->GetLinkType(), ENT_LINK_BINARY);
}

// ---------------------------------------------------------------- value relations

TEST(LinksTest, ValueRelationsLinkRecordsWhoseFieldPairsAreEqual) {
  ObjectEnv env;
  ENT_BaseObject* people = env.Db()->MakeNewBaseObject("People");
  KNL_BaseField* id = people->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* team = people->CreateField("team", KNL_TYPE_LONG, 0, 0, nullptr);
  // The unique flag must be set before the relation is built, because the type of a value
  // relation's branch follows from it: the side of the unique id is "one" and the side of the
  // buyer is "many".
  id->SetFlags(KNL_FIELD_UNIQUE, true);
  ENT_BaseObject* orders = env.Db()->MakeNewBaseObject("Orders");
  KNL_BaseField* buyer = orders->CreateField("buyer", KNL_TYPE_SHORT, 0, 0, nullptr);
  KNL_BaseField* group = orders->CreateField("group", KNL_TYPE_LONG, 0, 0, nullptr);
  for (auto [i, t] : {std::pair{7, 1}, {8, 1}, {9, 2}}) AddLongs(people, {i, t});
  for (auto [b, g] : {std::pair{7, 1}, {9, 2}, {7, 5}, {8, 1}}) {
    orders->SetBlank();
    static_cast<BF_SHORT*>(buyer)->SetValue(static_cast<int16_t>(b));
    LongField(orders, "group")->SetValue(g);
    orders->AddRecord();
  }
  const uint32_t links = env.Db()->GetLinkCount();
  // A value relation is a plain local object over four existing things and stores nothing itself.
  // The link count of the database is compared to show that making one leaves no trace there.
  ENT_RdbRelation single("ByBuyer", people, id, orders, buyer);
  EXPECT_EQ(env.Db()->GetLinkCount(), links) << "never registered";
  EXPECT_EQ(single.GetLinkType(), ENT_LINK_VALUE);
  EXPECT_EQ(single.GetBranch(1)->relType, 1);
  EXPECT_EQ(single.GetBranch(2)->relType, 0);
  std::unique_ptr<KNL_ArraySet> found(single.FindLinked(people, 1));
  // Person 1 has the id 7, which stands as buyer in orders 1 and 3. The id is a long and the buyer
  // a short, so the comparison is by value.
  EXPECT_EQ(MembersOf(found.get()), (Ids{1, 3}));
  found.reset(single.FindLinked(orders, 2));
  // Asked the other way round, order 2 has the buyer 9, which is the id of person 3.
  EXPECT_EQ(MembersOf(found.get()), (Ids{3}));
  EXPECT_EQ(single.FindLinked(people, 0), nullptr);
  // Through the common interface, as joins ask every kind.
  ENT_Link* link = &single;
  EXPECT_EQ(link->FindLinkedRecord(people, 2), 4u);
  EXPECT_TRUE(link->AddLink(1, 1)) << "nothing stored";
  ENT_RdbRelationMult both("ByBuyerAndTeam");
  // Pairs added one after the other must all be equal for two records to be linked. Person 1 has
  // id 7 and team 1: order 1 matches both, while order 3 has the buyer 7 but group 5 and drops
  // out.
  both.AddFieldPair(people, id, orders, buyer);
  both.AddFieldPair(people, team, orders, group);
  found.reset(both.FindLinked(people, 1));
  EXPECT_EQ(MembersOf(found.get()), (Ids{1}));
  // Deleting is never refused and changes nothing through them.
  EXPECT_TRUE(single.CanDelete(people));
  ASSERT_TRUE(DeleteRecordOf(people, 1));
  // Orders 1 and 3 still carry the buyer 7 although no such person is left, so code that follows a
  // value relation must expect to find no partner.
  EXPECT_EQ(orders->GetRecordCount(), 4u);
}
