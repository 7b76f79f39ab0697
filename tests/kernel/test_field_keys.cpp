// A field's own encryption key across a reopen. The database opens a table
// the way its schema is read back: each field is made from its item and
// attached, the table is opened, and only then is a field given a key of its
// own. Values, searches and the recorded key example must survive that order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/index/index.h"
#include "tests/support/field_fixture.h"

using namespace fieldtest;

namespace {

constexpr const char* kOwnerKey = "owner key";
constexpr uint32_t kRecords = 300;

KNL_EncryptionKey KeyOf(const char* text) { return KNL_EncryptionKey(text, static_cast<uint32_t>(std::strlen(text))); }

// The value the column holds for a RecID: every number below 300 once.
int32_t ValueOf(uint32_t recID) { return static_cast<int32_t>(((recID - 1) * 7 + 1) % kRecords); }

// The RecIDs whose values lie in [low, high].
std::vector<uint32_t> Expected(int32_t low, int32_t high) {
  std::vector<uint32_t> ids;
  for (uint32_t r = 1; r <= kRecords; ++r) {
    if (ValueOf(r) >= low && ValueOf(r) <= high) ids.push_back(r);
  }
  return ids;
}

// An indexed Long column "Secret" of kRecords records under the owner's key
// (none for an empty text); returns the field's item.
uint32_t MakeColumn(Harness& h, const char* ownerKey) {
  h.Owner().UseKey(ownerKey);
  auto* field = h.AddAs<BF_LONG>("Secret", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  field->SaveProperties();
  for (uint32_t r = 1; r <= kRecords; ++r) h.AddRecord([&] { field->SetValue(ValueOf(r)); });
  return field->GetSystemItem();
}

// The table of a reopened database: the field is made from its item and
// attached, then the table is opened.
class ReopenedTable {
 public:
  ReopenedTable(Harness& h, uint32_t item) : table_(&h.DataBase(), kTableID, KNL_TABLE_KIND_DATA) {
    field_.reset(KNL_BaseField::CreateFieldFromSysItem(&h.Store(), item));
    EXPECT_NE(field_, nullptr);
    EXPECT_TRUE(field_->IsIndexed());
    field_->SetOwner(&h.Owner());
    field_->AttachToTable(&table_, true, false);
    table_.Open();
  }
  ~ReopenedTable() {
    table_.RemoveField(field_.get());
    field_.reset();
  }
  ReopenedTable(const ReopenedTable&) = delete;
  ReopenedTable& operator=(const ReopenedTable&) = delete;

  KNL_IndexedTable& Table() { return table_; }
  BF_LONG& Field() { return *static_cast<BF_LONG*>(field_.get()); }

  // The value of a record, read through the table.
  int32_t Value(uint32_t recID) {
    EXPECT_TRUE(table_.GoToRecord(recID)) << "record " << recID;
    return Field().GetValue();
  }
  // The records whose values lie in [low, high], through the index; a failing
  // search gives its error code in `code`.
  std::vector<uint32_t> Find(int32_t low, int32_t high, int32_t& code) {
    std::vector<uint32_t> found;
    code = ErrorCodeOf([&] { found = Members(Field().FindRange(&low, true, &high, true)); });
    return found;
  }
  uint32_t Add(int32_t value) {
    Field().SetValue(value);
    return table_.AddRecord(false);
  }
  void Update(uint32_t recID, int32_t value) {
    EXPECT_TRUE(table_.GoToRecord(recID));
    Field().SetValue(value);
    EXPECT_TRUE(table_.UpdateRecord(false));
  }

 private:
  KNL_IndexedTable table_;
  std::unique_ptr<KNL_BaseField> field_;
};

// Reads records across the column and the ranges [10, 19] and [250, 299] back.
void ExpectColumn(ReopenedTable& t) {
  for (uint32_t r : {1u, 2u, 5u, 150u, kRecords}) EXPECT_EQ(t.Value(r), ValueOf(r)) << "record " << r;
  for (auto [low, high] : {std::pair{10, 19}, std::pair{250, 299}}) {
    int32_t code = 0;
    EXPECT_EQ(t.Find(low, high, code), Expected(low, high)) << low << ".." << high;
    EXPECT_EQ(code, 0) << low << ".." << high;
  }
}

// ---------------------------------------------------------------- a key of its own

TEST(FieldOwnKeyReopenTest, TheKeyGivenAfterTheTableOpensReadsValuesAndIndex) {
  struct Case {
    const char* name;
    const char* ownerKey;
  };
  const Case cases[] = {{"in an encrypted table", kOwnerKey}, {"in a plain table", ""}};
  for (const Case& c : cases) {
    for (uint32_t order : {kLittle, kBig}) {
      SCOPED_TRACE(std::string(c.name) + ", " + OrderName(order));
      Harness h(order);
      const uint32_t item = MakeColumn(h, c.ownerKey);
      KNL_EncryptionKey owner = KeyOf(c.ownerKey);
      KNL_EncryptionKey fresh = KeyOf("fresh key");
      h.Field(0)->ChangeEncryptionKey(&owner, &fresh);
      h.Reopen([](Harness&) {});
      {
        ReopenedTable t(h, item);
        ASSERT_EQ(ErrorCodeOf([&] { t.Field().SetEncryptionKey(&fresh); }), 0);
        ExpectColumn(t);
        // The sound index was read, never built from values read under
        // another key.
        EXPECT_EQ(t.Field().GetIndex()->GetBuildCount(), 0u);
        // The index keeps up with records written under the key.
        EXPECT_EQ(t.Add(15), kRecords + 1);
        t.Update(2, 255);
        int32_t code = 0;
        std::vector<uint32_t> found = t.Find(15, 15, code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(found, (std::vector<uint32_t>{Expected(15, 15).front(), kRecords + 1}));
      }
      // And the next session finds everything again.
      h.Reopen([](Harness&) {});
      ReopenedTable t(h, item);
      ASSERT_EQ(ErrorCodeOf([&] { t.Field().SetEncryptionKey(&fresh); }), 0);
      EXPECT_EQ(t.Value(kRecords + 1), 15);
      EXPECT_EQ(t.Value(2), 255);
      int32_t code = 0;
      EXPECT_EQ(t.Find(255, 255, code), (std::vector<uint32_t>{2, Expected(255, 255).front()}));
      EXPECT_EQ(code, 0);
    }
  }
}

TEST(FieldOwnKeyReopenTest, ABrokenIndexIsBuiltAgainOnceTheKeyIsGiven) {
  Harness h;
  const uint32_t item = MakeColumn(h, kOwnerKey);
  KNL_EncryptionKey owner = KeyOf(kOwnerKey);
  KNL_EncryptionKey fresh = KeyOf("fresh key");
  h.Field(0)->ChangeEncryptionKey(&owner, &fresh);
  KNL_SecondaryIndex* index = h.Field(0)->GetIndex();
  ASSERT_NE(index, nullptr);
  h.Rewrite(index, [](KNL_FileStream& raw) {
    std::vector<uint8_t> noise(256, 0xA5);
    raw.WriteAt(0, noise.data(), static_cast<uint32_t>(noise.size()));
  });
  h.Reopen([](Harness&) {});
  ReopenedTable t(h, item);
  ASSERT_EQ(ErrorCodeOf([&] { t.Field().SetEncryptionKey(&fresh); }), 0);
  ExpectColumn(t);
}

// ---------------------------------------------------------------- keys that leave the field

TEST(FieldOwnKeyReopenTest, AFieldWhoseKeyWasTakenAwayStaysPlainInAnEncryptedTable) {
  struct Case {
    const char* name;
    const char* from;  // the key the field had before it was set to none
  };
  const Case cases[] = {{"from the owner's key", kOwnerKey}, {"from a key of its own", "fresh key"}};
  for (const Case& c : cases) {
    for (uint32_t order : {kLittle, kBig}) {
      SCOPED_TRACE(std::string(c.name) + ", " + OrderName(order));
      Harness h(order);
      const uint32_t item = MakeColumn(h, kOwnerKey);
      KNL_EncryptionKey owner = KeyOf(kOwnerKey);
      KNL_EncryptionKey from = KeyOf(c.from);
      if (std::strcmp(c.from, kOwnerKey) != 0) h.Field(0)->ChangeEncryptionKey(&owner, &from);
      h.Field(0)->ChangeEncryptionKey(&from, nullptr);
      EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_ENCRYPTED), "0");
      EXPECT_FALSE(h.Store().Has(item, KNL_PROP_FIELD_KEY_EXAMPLE));
      h.Reopen([](Harness&) {});
      {
        ReopenedTable t(h, item);
        EXPECT_FALSE(t.Field().GetDataFileCipher(KNL_Encryption::kEncrypt));
        EXPECT_FALSE(t.Field().GetDataFileCipher(KNL_Encryption::kDecrypt));
        ExpectColumn(t);
        KNL_String report;
        EXPECT_TRUE(t.Field().DiagnoseRecords(&report, true)) << report.c_str();
        // The index, made plain with the column, is read as it is.
        EXPECT_EQ(t.Field().GetIndex()->GetBuildCount(), 0u);
        EXPECT_EQ(t.Add(1234), kRecords + 1);
        t.Update(1, 77);
        t.Field().FlushFiles();
        // What is written now is stored plain, beside the plain old values.
        std::vector<uint8_t> stored = h.FileBytes(h.DataBase().GetDataFile(), FileKind(1, 3));
        ASSERT_GE(stored.size(), (kRecords + 1) * 4u);
        auto at = [&](uint32_t recID) {
          uint32_t raw = 0;
          std::memcpy(&raw, stored.data() + (recID - 1) * 4, 4);
          return static_cast<int32_t>(order == kBig ? ByteSwap32(raw) : raw);
        };
        EXPECT_EQ(at(1), 77);
        EXPECT_EQ(at(2), ValueOf(2));
        EXPECT_EQ(at(kRecords + 1), 1234);
      }
      h.Reopen([](Harness&) {});
      ReopenedTable t(h, item);
      EXPECT_EQ(t.Value(1), 77);
      EXPECT_EQ(t.Value(kRecords + 1), 1234);
      int32_t code = 0;
      EXPECT_EQ(t.Find(1234, 1234, code), std::vector<uint32_t>{kRecords + 1});
      EXPECT_EQ(code, 0);
    }
  }
}

TEST(FieldOwnKeyReopenTest, AFieldGivenTheOwnersKeyBackTakesTheOwnersKey) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    const uint32_t item = MakeColumn(h, kOwnerKey);
    KNL_EncryptionKey owner = KeyOf(kOwnerKey);
    KNL_EncryptionKey fresh = KeyOf("fresh key");
    h.Field(0)->ChangeEncryptionKey(&owner, &fresh);
    h.Field(0)->ChangeEncryptionKey(&fresh, &owner);
    EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_ENCRYPTED), "1");
    EXPECT_FALSE(h.Store().Has(item, KNL_PROP_FIELD_KEY_EXAMPLE));
    h.Reopen([](Harness&) {});
    ReopenedTable t(h, item);
    EXPECT_EQ(ErrorCodeOf([&] { t.Field().SetEncryptionKey(&owner); }), 0);
    ExpectColumn(t);
  }
}

}  // namespace
