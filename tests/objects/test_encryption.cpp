// Keys of databases and base objects: changing the database's data key,
// giving a base object a key of its own and supplying it after opening.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/storage/crypto.h"
#include "tests/support/embedded_file.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

using Longs = std::vector<int32_t>;

// A database at the path with a data key (none: plain).
std::unique_ptr<ENT_DataBase> OpenWith(const std::string& path, const KNL_EncryptionKey* key) {
  auto db = std::make_unique<ENT_DataBase>();
  // The key has to be set before opening, because Open itself refuses a database whose data key is
  // missing or wrong.
  db->SetDataKey(key);
  db->Open(path.c_str(), nullptr);
  return db;
}

void MakeNumbers(ENT_BaseObject* t, int32_t count) {
  // The field is indexed so that the tests can check the index as well as the column under each
  // key.
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  // In a new base object record i holds i * 11, so record 3 reads 33 and a search for 44 finds
  // record 4.
  for (int32_t i = 1; i <= count; ++i) AddLongs(t, {i * 11});
}

// The stored bytes of a file of the database.
std::vector<uint8_t> StoredBytes(ENT_DataBase* db, KNL_EmbededFile* file) {
  // Flushes first, so that the bytes read below include changes still held in memory.
  db->Flush();
  return testsupport::EmbeddedFileBytes(file->GetHost(), file->GetFirstID(), file->GetSecondID());
}

// Those of the pair index of a relation's branch.
std::vector<uint8_t> PairFileBytes(ENT_DataBase* db, ENT_BinRelation* relation, uint32_t branch) {
  // Branch 1 holds the pairs under A's records and branch 2 those under B's, as the relation tests
  // below use them.
  return StoredBytes(db, relation->GetBranch(branch)->index);
}

// Tables A and B of `count` numbers each and the relation R between them,
// holding every given pair (a record of A, a record of B).
struct RelatedTables {
  ENT_BaseObject* a;
  ENT_BaseObject* b;
  ENT_BinRelation* relation;
};

RelatedTables MakeRelatedTables(ENT_DataBase* db, int32_t count,
                                std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
  ENT_BaseObject* a = db->MakeNewBaseObject("A");
  MakeNumbers(a, count);
  ENT_BaseObject* b = db->MakeNewBaseObject("B");
  MakeNumbers(b, count);
  ENT_BinRelation* relation = MakeRelation(db, "R", {a, 0, 0}, {b, 0, 0});
  // A gtest ASSERT can stand only in a function returning void, so a failed link is recorded with
  // EXPECT here and the callers check HasFailure before they go on.
  for (const auto& [left, right] : pairs) EXPECT_TRUE(relation->AddLink(left, right));
  return {a, b, relation};
}

}  // namespace

TEST(EncryptionTest, TheDatabasesDataKeyChangesAndTheOldKeyIsThenRefused) {
  ObjectEnv env;
  const std::string path = env.Path();
  KNL_EncryptionKey one("one", 3), two("two", 3);
  MakeNumbers(env.Db()->MakeNewBaseObject("T"), 5);
  // A null old key says that the database is plain so far.
  env.Db()->ChangeEncryption(nullptr, &one);
  env.Db()->Close();
  {
    // Each block destroys its database at the closing brace, so the next one opens the same path
    // afresh.
    auto db = OpenWith(path, &one);
    ENT_BaseObject* t = db->FindBaseObject("T");
    EXPECT_EQ(ReadLongs(t, 3), (Longs{33}));
    // ReadLongs above reads the column and FindLongs searches by value, so the pair of checks
    // covers the stored values and their index.
    EXPECT_EQ(FindLongs(t, "n", 44), (std::vector<uint32_t>{4}));
    EXPECT_EQ(ErrorCodeOf([&] { db->ChangeEncryption(&two, &two); }), 326) << "a wrong old key";
    // Giving the true old key succeeds right after the refusal, which shows that the refused call
    // did not change the key in force.
    db->ChangeEncryption(&one, &two);
    // The values read correctly at once, without opening the database again under the new key.
    EXPECT_EQ(ReadLongs(t, 2), (Longs{22}));
  }
  {
    auto db = std::make_unique<ENT_DataBase>();
    db->SetDataKey(&one);
    EXPECT_EQ(ErrorCodeOf([&] { db->Open(path.c_str(), nullptr); }), 326);
  }
  {
    // Without the key its values would read as noise: refused like a wrong
    // key, and nothing is damaged.
    auto db = std::make_unique<ENT_DataBase>();
    EXPECT_EQ(ErrorCodeOf([&] { db->Open(path.c_str(), nullptr); }), 326);
    EXPECT_FALSE(db->IsOpen());
  }
  {
    auto db = OpenWith(path, &two);
    ENT_BaseObject* t = db->FindBaseObject("T");
    EXPECT_EQ(ReadLongs(t, 5), (Longs{55}));
    EXPECT_EQ(FindLongs(t, "n", 11), (std::vector<uint32_t>{1}));
    // A null new key stores the database plain again, which the opening without a key below relies
    // on.
    db->ChangeEncryption(&two, nullptr);
  }
  auto db = OpenWith(path, nullptr);
  EXPECT_FALSE(db->IsEncrypted());
  EXPECT_EQ(ReadLongs(db->FindBaseObject("T"), 4), (Longs{44}));
}

TEST(EncryptionTest, ABaseObjectWithAKeyOfItsOwnIsReadOnceTheKeyIsGiven) {
  ObjectEnv env;
  KNL_EncryptionKey own("own key", 7), wrong("wrong", 5);
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  // C is derived from P, so one of its records has values on two levels. AddLongs below gives P's
  // value first and then C's: record 2 holds 2 and 200.
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  for (int32_t i = 1; i <= 4; ++i) AddLongs(child, {i, i * 100});
  // SetEncryption supplies the key of a level that is already enciphered, while ChangeEncryption
  // makes, replaces or removes one. Supplying a key to a plain level is therefore refused.
  EXPECT_EQ(ErrorCodeOf([&] { child->SetEncryption(&own); }), 326) << "not encrypted";
  child->ChangeEncryption(nullptr, &own);
  EXPECT_TRUE(child->IsEncrypted());
  EXPECT_FALSE(parent->IsEncrypted());
  EXPECT_EQ(ReadLongs(child, 2), (Longs{2, 200}));
  env.Reopen();
  // Both pointers belong to the database before it was reopened, so they are looked up again.
  parent = env.Db()->FindBaseObject("P");
  child = env.Db()->FindBaseObject("C");
  EXPECT_TRUE(child->IsEncrypted());
  // Reading a column without its key does not raise an error here, it just yields other values.
  // The caller has to give the key first to get the true ones.
  EXPECT_NE(ReadLongs(child, 3), (Longs{3, 300})) << "no key given yet";
  // The parent's level is the parent's: it reads without any key.
  EXPECT_EQ(ReadLongs(parent, 3), (Longs{3}));
  // The wrong key is refused and leaves the level as it was, so the right one is still accepted on
  // the next line.
  EXPECT_EQ(ErrorCodeOf([&] { child->SetEncryption(&wrong); }), 326);
  child->SetEncryption(&own);
  EXPECT_EQ(ReadLongs(child, 3), (Longs{3, 300}));
  EXPECT_EQ(FindLongs(child, "c", 400), (std::vector<uint32_t>{4}));
  // Taking the key away again stores the level plain.
  child->ChangeEncryption(&own, nullptr);
  // Reopening drops the key given in memory, so the reads below succeed only if the level is
  // really stored plain.
  env.Reopen();
  child = env.Db()->FindBaseObject("C");
  EXPECT_FALSE(child->IsEncrypted());
  EXPECT_EQ(ReadLongs(child, 1), (Longs{1, 100}));
  EXPECT_EQ(FindLongs(child, "c", 200), (std::vector<uint32_t>{2}));
}

TEST(EncryptionTest, ABaseObjectUnderTheDatabasesKeyTakesOnlyThatKey) {
  ObjectEnv env;
  const std::string path = env.Path();
  KNL_EncryptionKey one("one", 3), wrong("wrong", 5), empty("", 0);
  MakeNumbers(env.Db()->MakeNewBaseObject("T"), 3);
  env.Db()->ChangeEncryption(nullptr, &one);
  env.Db()->Close();
  auto db = OpenWith(path, &one);
  ENT_BaseObject* t = db->FindBaseObject("T");
  // A base object without a key of its own still counts as encrypted when the database has a data
  // key.
  ASSERT_TRUE(t->IsEncrypted());
  EXPECT_EQ(ErrorCodeOf([&] { t->SetEncryption(&wrong); }), 326);
  EXPECT_EQ(ErrorCodeOf([&] { t->SetEncryption(&empty); }), 326);
  EXPECT_EQ(ReadLongs(t, 2), (Longs{22})) << "a refused key leaves the base object's keys alone";
  // Giving the key that is already in force is accepted and changes nothing that can be read.
  t->SetEncryption(&one);
  EXPECT_EQ(ReadLongs(t, 3), (Longs{33}));
  EXPECT_EQ(FindLongs(t, "n", 11), (std::vector<uint32_t>{1}));
}

TEST(EncryptionTest, AStructureKeyEnciphersTheSchemaStoreAndIsAskedForAtOpen) {
  ObjectEnv env;
  const std::string path = env.Path();
  KNL_EncryptionKey key("structure", 9);
  MakeNumbers(env.Db()->MakeNewBaseObject("T"), 3);
  // The structure key is separate from the data key. The values get none here, and a missing
  // structure key is reported as 328 where a data key gives 326.
  env.Db()->ChangeStructureKey(nullptr, &key);
  EXPECT_TRUE(env.Db()->IsStructureEncrypted());
  env.Db()->Close();
  {
    ENT_DataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(path.c_str(), nullptr); }), 328);
  }
  ENT_DataBase db;
  // Like the data key, the structure key has to be set before Open, which needs it to read the
  // schema.
  db.SetStructureKey(&key);
  db.Open(path.c_str(), nullptr);
  ENT_BaseObject* t = db.FindBaseObject("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ReadLongs(t, 2), (Longs{22}));
  EXPECT_EQ(db.GetSysItem()->GetDescription()->FindKind(-500), 72u);
}

TEST(EncryptionTest, ARelationsPairsAreReadUnderEveryKeyTheDatabaseTakes) {
  ObjectEnv env;
  const std::string path = env.Path();
  KNL_EncryptionKey one("one", 3), two("two", 3);
  // Records 1 and 2 of A are both linked to record 3 of B. Asked from B, record 3 has the partners
  // 1 and 2; asked from A, record 2 has the partner 3.
  auto [a, b, relation] = MakeRelatedTables(env.Db(), 3, {{1, 3}, {2, 3}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  env.Db()->ChangeEncryption(nullptr, &one);
  env.Db()->Close();
  // The keys in the order the database takes them. Each pass opens with one entry and changes to
  // the next, so the last pass opens a database that is plain again.
  const KNL_EncryptionKey* keys[] = {&one, &two, nullptr};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto db = OpenWith(path, keys[step]);
    // The database of the pass before is gone, so the relation and both base objects are looked up
    // in the new one.
    relation = FindRelation(db.get(), "R");
    ASSERT_NE(relation, nullptr);
    a = db->FindBaseObject("A");
    b = db->FindBaseObject("B");
    EXPECT_EQ(PartnersOf(relation, b, 3), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(PartnersOf(relation, a, 2), (std::vector<uint32_t>{3}));
    if (step < 2) db->ChangeEncryption(keys[step], keys[step + 1]);
  }
}

TEST(EncryptionTest, ARelationOfABaseObjectWithAKeyOfItsOwnFollowsThatKey) {
  ObjectEnv env;
  KNL_EncryptionKey own("own", 3), other("other", 5);
  auto [a, b, relation] = MakeRelatedTables(env.Db(), 3, {{1, 3}, {2, 3}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The lambda captures by reference, so after a reopen it uses the newly found base objects and
  // relation, not those of the closed database.
  auto expectPairs = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(PartnersOf(relation, b, 3), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(PartnersOf(relation, a, 2), (std::vector<uint32_t>{3}));
  };
  auto reopen = [&] {
    env.Reopen();
    a = env.Db()->FindBaseObject("A");
    b = env.Db()->FindBaseObject("B");
    relation = FindRelation(env.Db(), "R");
    ASSERT_NE(relation, nullptr);
  };
  KNL_EmbededFile* column = a->FindField("n")->GetDataFile();
  KNL_EmbededFile* keys = a->FindField("n")->GetIndex();
  // The snapshots are taken while everything is plain. They cover both branches of the relation
  // and A's column and index, so the comparisons below show which files a key for A touches.
  const std::vector<uint8_t> plain = PairFileBytes(env.Db(), relation, 1);
  const std::vector<uint8_t> plainColumn = StoredBytes(env.Db(), column);
  const std::vector<uint8_t> plainKeys = StoredBytes(env.Db(), keys);
  const std::vector<uint8_t> otherSide = PairFileBytes(env.Db(), relation, 2);
  a->ChangeEncryption(nullptr, &own);
  // Kept for two later checks: a refused operation must leave these bytes alone, and the change to
  // another key must alter them.
  const std::vector<uint8_t> underOwn = PairFileBytes(env.Db(), relation, 1);
  EXPECT_NE(underOwn, plain) << "the pairs under A's records are enciphered with A's key";
  EXPECT_NE(StoredBytes(env.Db(), column), plainColumn);
  EXPECT_NE(StoredBytes(env.Db(), keys), plainKeys);
  EXPECT_EQ(PairFileBytes(env.Db(), relation, 2), otherSide) << "B's side stays plain";
  expectPairs("after the key is made");
  reopen();
  // Until the key is given the pairs are neither read as noise nor taken for
  // a damaged index.
  EXPECT_EQ(ErrorCodeOf([&] { PartnersOf(relation, b, 3); }), KNL_ERR_WRONG_KEY);
  // Adding a link is refused as reading is, since a pair cannot be placed in an index that cannot
  // be read. The comparison below shows that nothing was written before the refusal.
  EXPECT_EQ(ErrorCodeOf([&] { relation->AddLink(3, 1); }), KNL_ERR_WRONG_KEY);
  EXPECT_EQ(PairFileBytes(env.Db(), relation, 1), underOwn);
  a->SetEncryption(&own);
  expectPairs("with the key given after opening");
  a->ChangeEncryption(&own, &other);
  EXPECT_NE(PairFileBytes(env.Db(), relation, 1), underOwn);
  expectPairs("after the key changed");
  // The pair that was refused before the key was given is now accepted under the new key. It is
  // looked for again after the reopen, from A's record 3.
  ASSERT_TRUE(relation->AddLink(3, 1));
  reopen();
  EXPECT_EQ(ErrorCodeOf([&] { a->SetEncryption(&own); }), KNL_ERR_WRONG_KEY) << "the old key";
  // Only the key set last opens the level; the one it replaced was refused just above.
  a->SetEncryption(&other);
  expectPairs("after reopening under the new key");
  EXPECT_EQ(PartnersOf(relation, a, 3), (std::vector<uint32_t>{1}));
  // Taking the key away stores the pairs plain again.
  a->ChangeEncryption(&other, nullptr);
  reopen();
  expectPairs("without a key");
  // The pair added under the second key must survive the return to plain storage, seen here from
  // B's side.
  EXPECT_EQ(PartnersOf(relation, b, 1), (std::vector<uint32_t>{3}));
}

TEST(EncryptionTest, ABaseObjectWithAKeyOfItsOwnInsideAnEncryptedDatabaseWaitsForItsOwnKey) {
  ObjectEnv env;
  const std::string path = env.Path();
  KNL_EncryptionKey dbKey("database", 8), own("own", 3);
  auto [a, b, relation] = MakeRelatedTables(env.Db(), 4, {{1, 4}, {3, 4}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  env.Db()->ChangeEncryption(nullptr, &dbKey);
  // A was already put under the database's key by the line above, so that key is the old one to
  // name here, not null.
  a->ChangeEncryption(&dbKey, &own);
  EXPECT_EQ(PartnersOf(relation, b, 4), (std::vector<uint32_t>{1, 3}));
  env.Db()->Close();
  // The database opens with its own key alone. A's key is not asked for at that point, only when
  // something needs A.
  auto db = OpenWith(path, &dbKey);
  a = db->FindBaseObject("A");
  b = db->FindBaseObject("B");
  relation = FindRelation(db.get(), "R");
  ASSERT_NE(relation, nullptr);
  // B has no key of its own, so the database's key is enough to read it.
  EXPECT_EQ(ReadLongs(b, 2), (Longs{22}));
  EXPECT_TRUE(a->AwaitsKey());
  // B is readable, but a question asked from B about the relation still needs A's key.
  EXPECT_EQ(ErrorCodeOf([&] { PartnersOf(relation, b, 4); }), KNL_ERR_WRONG_KEY);
  // The refusal leaves A waiting, so its own key is still accepted on the next line.
  EXPECT_EQ(ErrorCodeOf([&] { a->SetEncryption(&dbKey); }), KNL_ERR_WRONG_KEY) << "the database's key is not A's";
  a->SetEncryption(&own);
  EXPECT_FALSE(a->AwaitsKey());
  EXPECT_EQ(ReadLongs(a, 3), (Longs{33}));
  // Record 4 holds 4 * 11, so finding it by 44 shows that the index is readable under A's key as
  // well as the column.
  EXPECT_EQ(FindLongs(a, "n", 44), (std::vector<uint32_t>{4}));
  // The partners are asked for from both sides, because each branch of the relation has its own
  // index file.
  EXPECT_EQ(PartnersOf(relation, b, 4), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(PartnersOf(relation, a, 3), (std::vector<uint32_t>{4}));
}
