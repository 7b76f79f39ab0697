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

ENT_BaseObject* TableOf(ObjectEnv& env, const char* name, int32_t records) {
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject(name);
  t->CreateField(name, KNL_TYPE_LONG, 0, 0, nullptr);
  for (int32_t i = 1; i <= records; ++i) AddLongs(t, {i});
  return t;
}

uint32_t LinkItemCount(ObjectEnv& env) {
  std::unique_ptr<KNL_BitSet> links(env.Items()->FindItems(env.Db()->GetDataBaseItem(), ENT_KIND_LINK));
  return links ? links->Count() : 0;
}

bool DeleteRecordOf(ENT_BaseObject* baseObject, uint32_t recID) {
  return baseObject->GoToRecord(recID) && baseObject->DeleteRecord();
}

}  // namespace

// ---------------------------------------------------------------- pairs

TEST(LinksTest, BranchesOfOneRefuseASecondPartnerAndManyRefuseAPairTwice) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 6);
  ENT_BaseObject* b = TableOf(env, "B", 6);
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
  ASSERT_TRUE(b->GoToRecord(4));
  ASSERT_TRUE(b->DeleteRecord());
  EXPECT_FALSE(many->AddLink(1, 4));
  EXPECT_EQ(PartnersOf(many, a, 1), (Ids{5}));
  EXPECT_EQ(PartnersOf(many, b, 5), (Ids{1, 2}));
  EXPECT_EQ(many->FindLinked(a, 0), nullptr);
  EXPECT_EQ(many->FindLinkedRecord(b, 5), 1u);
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
  ASSERT_TRUE(relation->AddLink(1, 1));
  ASSERT_TRUE(relation->AddLink(2, 1));
  ASSERT_TRUE(relation->AddLink(2, 2));
  // b1 has two partners: the first branch cannot become "one".
  relation->SetRelType(1, 1);
  EXPECT_EQ(relation->GetBranch(1)->relType, 0);
  EXPECT_EQ(PartnersOf(relation, b, 1), (Ids{1, 2}));
  // a2 has two partners, a1 one: after removing one of a2's, the second may.
  relation->RemoveLink(2, 2);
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
  EXPECT_EQ(relation->GetBranch(2)->relType, 1);
  EXPECT_EQ(PartnersOf(relation, a, 2), (Ids{1}));
}

// ---------------------------------------------------------------- storing

TEST(LinksTest, RelationsAndPointersSurviveSavingClosingAndReopening) {
  ObjectEnv env;
  ENT_BaseObject* a = TableOf(env, "A", 3);
  ENT_BaseObject* b = TableOf(env, "B", 3);
  ENT_BinRelation* relation = MakeRelation(env.Db(), "R", {a, 1, 2}, {b, 0, 1});
  ASSERT_TRUE(relation->AddLink(1, 2));
  ASSERT_TRUE(relation->AddLink(1, 3));
  F_ObjectPTR* pointer = MakePointer(b, "ToA", a, ENT_DELETE_CASCADES);
  ASSERT_TRUE(b->GoToRecord(1));
  pointer->SetValue(3);
  b->UpdateRecord();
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
  for (uint32_t i = 1; i <= 22; ++i) a->GetField(i)->SetFlags(KNL_FIELD_INDEXED, true);
  for (int32_t r = 1; r <= 4; ++r) AddLongs(a, std::vector<int32_t>(22, r * 10));
  ENT_BinRelation* relation = MakeRelation(env.Db(), "Self", {a, 0, 0}, {a, 0, 0});
  ENT_BinRelation* other = MakeRelation(env.Db(), "Other", {a, 0, 0}, {a, 0, 0});
  const uint16_t numbers[] = {relation->GetBranch(1)->fileNumber, relation->GetBranch(2)->fileNumber,
                              other->GetBranch(1)->fileNumber, other->GetBranch(2)->fileNumber};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(numbers[i], 22u) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(numbers[i], numbers[j]) << i << " " << j;
  }
  ASSERT_TRUE(relation->AddLink(1, 2));
  ASSERT_TRUE(other->AddLink(3, 4));
  for (int pass = 0; pass < 2; ++pass) {
    KNL_String report;
    EXPECT_TRUE(env.Db()->Diagnose(&report, false)) << report.c_str();
    for (uint32_t i = 1; i <= 22; ++i) EXPECT_EQ(FindLongs(a, ("f" + std::to_string(i)).c_str(), 30), (Ids{3})) << i;
    EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{2}));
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
  EXPECT_EQ(ErrorCodeOf([&] { relation->Drop(); }), ENT_ERR_RELATION_NOT_EMPTY);
  // Dropping a base object with a non-empty relation changes nothing.
  EXPECT_EQ(ErrorCodeOf([&] { b->Drop(); }), ENT_ERR_RELATION_NOT_EMPTY);
  EXPECT_EQ(b->GetRecordCount(), 2u);
  EXPECT_EQ(PartnersOf(relation, a, 1), (Ids{1}));
  relation->RemoveLink(1, 1);
  relation->Drop();
  EXPECT_EQ(FindRelation(env.Db(), "R"), nullptr);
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
  MakeRelation(env.Db(), "AB", {a, 0, 0}, {b, 0, 0});
  F_ObjectPTR* toB = MakePointer(c, "ToB", b, ENT_DELETE_REFUSES);
  MakePointer(b, "ToC", c, ENT_DELETE_CLEARS);
  ASSERT_TRUE(c->GoToRecord(1));
  toB->SetValue(2);
  c->UpdateRecord();
  EXPECT_EQ(LinkItemCount(env), 3u);
  b->Drop();
  // The relation and B's own pointer go with B; C's pointer stays without target.
  EXPECT_EQ(LinkItemCount(env), 1u);
  EXPECT_EQ(FindRelation(env.Db(), "AB"), nullptr);
  EXPECT_EQ(a->GetLinkCount(), 0u);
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
  {
    KNL_FileStream stream(env.Db()->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    if (!stream.Exists()) stream.Create();
    stream.Open();
    env.Db()->WriteStructure(&stream);
    stream.Close();
  }
  // The items go, as in a database of the stream's days.
  env.Items()->DeleteItemRecord(relation->GetItem());
  for (ENT_BaseObject* baseObject : {b, a}) env.Items()->DeleteItemRecord(baseObject->GetItem());
  env.Reopen();
  ASSERT_EQ(FindRelation(env.Db(), "R"), nullptr);
  {
    KNL_FileStream stream(env.Db()->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    stream.Open();
    env.Db()->ReadStructure(&stream);
  }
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
