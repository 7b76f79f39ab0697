// The structure key at open: the schema is read only under the key it is
// enciphered with, recognised by the key's example kept in the schema; any
// other key, or none, is refused before anything is read or written.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/crypto.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

using Longs = std::vector<int32_t>;
using RecIDs = std::vector<uint32_t>;

// A key by its text; none for an empty text.
class Key {
 public:
  explicit Key(const char* text)
      : key_(*text ? std::make_unique<KNL_EncryptionKey>(text, static_cast<uint32_t>(std::string(text).size()))
                   : nullptr) {}
  const KNL_EncryptionKey* Get() const { return key_.get(); }
  // The example the key's encryptor makes.
  std::string Example() const {
    KNL_EncryptionPtr cipher = MakeCipher(KNL_CIPHER_BLOWFISH, key_.get(), KNL_Encryption::kEncrypt);
    cipher->MakeExample();
    return cipher->GetExample();
  }

 private:
  std::unique_ptr<KNL_EncryptionKey> key_;
};

// "T" with an indexed number field and the records 11, 22, 33.
void MakeNumbers(ENT_DataBase* db) {
  ENT_BaseObject* t = db->MakeNewBaseObject("T");
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  for (int32_t i = 1; i <= 3; ++i) AddLongs(t, {i * 11});
}

// The structure key's example as the schema holds it; empty when none.
std::string StoredExample(ENT_DataBase* db) {
  return db->GetSysItem()->GetProperty(db->GetDataBaseItem(), ENT_PROP_STRUCTURE_EXAMPLE).c_str();
}

bool HoldsExampleItem(ENT_DataBase* db) {
  return db->GetSysItem()->FindItem(db->GetDataBaseItem(), ENT_PROP_STRUCTURE_EXAMPLE) != 0;
}

// Opens the closed database at the path under the structure key; returns
// the error code of the open. A refused open must leave every file of the
// folder as it was; an open one must read "T" through its values and its
// index.
int32_t OpenUnder(const ObjectEnv& env, const Key& key) {
  const auto before = env.Dir().Files();
  ENT_DataBase db;
  db.SetStructureKey(key.Get());
  const int32_t code = ErrorCodeOf([&] { db.Open(env.Path().c_str(), nullptr); });
  if (code != 0) {
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(env.Dir().Files() == before) << "a refused open changed the files";
    return code;
  }
  ENT_BaseObject* t = db.FindBaseObject("T");
  EXPECT_NE(t, nullptr) << "the schema did not read";
  if (t) {
    EXPECT_EQ(ReadLongs(t, 2), (Longs{22}));
    EXPECT_EQ(FindLongs(t, "n", 33), (RecIDs{3}));
  }
  return code;
}

}  // namespace

TEST(StructureKeyTest, AnOpenTakesOnlyTheKeyTheSchemaIsEncipheredWith) {
  struct Case {
    const char* what;
    const char* stored;   // the key the schema is enciphered with ("": plain)
    bool withoutExample;  // the example taken out, as in files written before it was kept
    const char* given;    // the key set for the open ("": none)
    int32_t code;
  };
  const Case cases[] = {
      {"the right key", "structure", false, "structure", 0},
      {"a wrong key", "structure", false, "wrong", 328},
      {"a wrong key of the same length", "structure", false, "Structure", 328},
      {"no key", "structure", false, "", 328},
      {"a key for a plain schema", "", false, "structure", 328},
      {"no key for a plain schema", "", false, "", 0},
      {"an older file with its right key", "structure", true, "structure", 0},
      {"an older file with a wrong key", "structure", true, "wrong", 328},
      {"an older file with no key", "structure", true, "", 328},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectEnv env;
    const Key stored(c.stored), given(c.given);
    MakeNumbers(env.Db());
    if (stored.Get()) {
      env.Db()->ChangeStructureKey(nullptr, stored.Get());
      EXPECT_EQ(StoredExample(env.Db()), stored.Example());
    }
    if (c.withoutExample) {
      env.Items()->DeleteProperty(env.Db()->GetDataBaseItem(), ENT_PROP_STRUCTURE_EXAMPLE);
      ASSERT_FALSE(HoldsExampleItem(env.Db()));
    }
    env.Db()->Close();
    EXPECT_EQ(OpenUnder(env, given), c.code);
    // A refused open leaves the database to be opened with its key.
    if (c.code != 0) {
      EXPECT_EQ(OpenUnder(env, stored), 0);
    }
  }
}

TEST(StructureKeyTest, WritesUnderTheRightKeyKeepTheSchemaReadable) {
  ObjectEnv env;
  const Key key("structure");
  MakeNumbers(env.Db());
  env.Db()->ChangeStructureKey(nullptr, key.Get());
  env.Db()->Close();
  {
    ENT_DataBase db;
    db.SetStructureKey(key.Get());
    db.Open(env.Path().c_str(), nullptr);
    ENT_BaseObject* u = db.MakeNewBaseObject("U");
    ASSERT_NE(u, nullptr);
    u->CreateField("m", KNL_TYPE_LONG, 0, 0, nullptr);
    AddLongs(u, {7});
    AddLongs(db.FindBaseObject("T"), {44});
  }
  ENT_DataBase db;
  db.SetStructureKey(key.Get());
  db.Open(env.Path().c_str(), nullptr);
  EXPECT_EQ(StoredExample(&db), key.Example());
  EXPECT_EQ(ReadLongs(db.FindBaseObject("U"), 1), (Longs{7}));
  EXPECT_EQ(FindLongs(db.FindBaseObject("T"), "n", 44), (RecIDs{4}));
}

TEST(StructureKeyTest, ChangingTheKeyRenewsTheExampleAndTakingItAwayRemovesIt) {
  ObjectEnv env;
  const Key one("first key"), two("second key"), none("");
  MakeNumbers(env.Db());
  EXPECT_FALSE(HoldsExampleItem(env.Db())) << "a plain schema keeps no example";
  env.Db()->ChangeStructureKey(nullptr, one.Get());
  EXPECT_EQ(StoredExample(env.Db()), one.Example());
  env.Db()->Close();
  {
    ENT_DataBase db;
    db.SetStructureKey(one.Get());
    db.Open(env.Path().c_str(), nullptr);
    db.ChangeStructureKey(one.Get(), two.Get());
    EXPECT_EQ(StoredExample(&db), two.Example());
  }
  EXPECT_EQ(OpenUnder(env, one), 328) << "the old key";
  EXPECT_EQ(OpenUnder(env, two), 0) << "the new key";
  {
    ENT_DataBase db;
    db.SetStructureKey(two.Get());
    db.Open(env.Path().c_str(), nullptr);
    // A key of no bytes counts as none.
    const KNL_EncryptionKey empty("", 0);
    db.ChangeStructureKey(two.Get(), &empty);
    EXPECT_FALSE(db.IsStructureEncrypted());
    EXPECT_FALSE(HoldsExampleItem(&db));
  }
  EXPECT_EQ(OpenUnder(env, none), 0);
  EXPECT_EQ(OpenUnder(env, two), 328) << "a key for the schema that is plain again";
}

TEST(StructureKeyTest, AnOlderFileGetsItsExampleWhenItsKeyIsChanged) {
  ObjectEnv env;
  const Key one("first key"), two("second key");
  MakeNumbers(env.Db());
  env.Db()->ChangeStructureKey(nullptr, one.Get());
  env.Items()->DeleteProperty(env.Db()->GetDataBaseItem(), ENT_PROP_STRUCTURE_EXAMPLE);
  env.Db()->Close();
  {
    ENT_DataBase db;
    db.SetStructureKey(one.Get());
    db.Open(env.Path().c_str(), nullptr);
    EXPECT_FALSE(HoldsExampleItem(&db)) << "the open writes nothing";
    db.ChangeStructureKey(one.Get(), two.Get());
    EXPECT_EQ(StoredExample(&db), two.Example());
  }
  EXPECT_EQ(OpenUnder(env, one), 328);
  EXPECT_EQ(OpenUnder(env, two), 0);
}

TEST(StructureKeyTest, ADatabaseMadeUnderAStructureKeyAsksForIt) {
  ObjectEnv env;
  const Key key("structure"), wrong("wrong"), none("");
  env.Db()->Close();
  {
    ENT_DataBase db;
    db.SetStructureKey(key.Get());
    db.Create(env.Path().c_str(), 4096, 4, 0);
    MakeNumbers(&db);
    EXPECT_TRUE(db.IsStructureEncrypted());
    EXPECT_EQ(StoredExample(&db), key.Example());
  }
  EXPECT_EQ(OpenUnder(env, none), 328);
  EXPECT_EQ(OpenUnder(env, wrong), 328);
  EXPECT_EQ(OpenUnder(env, key), 0);
}
