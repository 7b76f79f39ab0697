// A field's own encryption key across a reopen. The database opens a table
// the way its schema is read back: each field is made from its item and
// attached, the table is opened, and only then is a field given a key of its
// own. Values, searches and the recorded key example must survive that order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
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
  template <class F = BF_LONG>
  F& Field() {
    return *static_cast<F*>(field_.get());
  }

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
        ASSERT_TRUE(t.Field().IsIndexed());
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


// ---------------------------------------------------------------- changing a key not given yet

// A column of one type for the key changes made before the key is given.
struct KeyedColumn {
  const char* name;
  uint8_t type;
  uint16_t flags;
};

void PrintTo(const KeyedColumn& c, std::ostream* out) { *out << c.name; }

constexpr uint32_t kKeyedRecords = 40;

// The text a column holds for a RecID: one word, so that a whole-value and a
// word index find it alike, and hexadecimal digits, so that a BLOB takes it.
std::string KeyedText(uint8_t type, uint32_t recID) {
  char text[16];
  std::snprintf(text, sizeof text, type == KNL_TYPE_LONG ? "%u" : "%04u", recID * 3 + 10);
  return text;
}

// Every file of a database as the disk holds it, after a flush.
std::vector<std::vector<uint8_t>> DiskImage(Harness& h) {
  h.DataBase().Flush();
  std::vector<std::vector<uint8_t>> image;
  for (KNL_DataFile* file : {h.DataBase().GetDescriptionFile(), h.DataBase().GetDataFile(),
                             h.DataBase().GetIndexFile(false), h.DataBase().GetBLOBFile()}) {
    std::ifstream in(file->GetPath().c_str(), std::ios::binary);
    image.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return image;
}

class KeyChangeBeforeTheKeyTest : public ::testing::TestWithParam<KeyedColumn> {
 protected:
  // A column of kKeyedRecords values under the owner's key (none for an
  // empty text), enciphered with a key of its own, in a database closed and
  // opened again; returns the column's item.
  uint32_t MakeKeyedColumn(Harness& h, const char* ownerKey, const KNL_EncryptionKey& own) {
    h.Owner().UseKey(ownerKey);
    KNL_BaseField* field = h.Add(GetParam().name, GetParam().type, GetParam().flags);
    field->SaveProperties();
    for (uint32_t r = 1; r <= kKeyedRecords; ++r) {
      h.AddRecord([&] { field->SetString(KeyedText(GetParam().type, r).c_str()); });
    }
    // The values as the field gives them back, before any key change.
    texts_.clear();
    for (uint32_t r = 1; r <= kKeyedRecords; ++r) {
      h.Table().GoTo(r);
      texts_.push_back(TextOf(field->GetString()));
    }
    KNL_EncryptionKey owner = KeyOf(ownerKey);
    field->ChangeEncryptionKey(&owner, &own);
    const uint32_t item = field->GetSystemItem();
    h.Reopen([](Harness&) {});
    return item;
  }
  // Every value reads back, and an indexed column finds a few through its index.
  void ExpectValues(ReopenedTable& t) {
    KNL_BaseField& field = t.Field<KNL_BaseField>();
    for (uint32_t r = 1; r <= kKeyedRecords; ++r) {
      ASSERT_TRUE(t.Table().GoToRecord(r)) << "record " << r;
      ASSERT_EQ(TextOf(field.GetString()), texts_[r - 1]) << "record " << r;
    }
    if (!field.IsIndexed()) return;
    for (uint32_t r : {1u, 17u, kKeyedRecords}) {
      const std::string text = KeyedText(GetParam().type, r);
      std::vector<uint32_t> found;
      int32_t code = ErrorCodeOf([&] {
        found = Members(field.FindRangeByText(text.c_str(), true, text.c_str(), true));
      });
      EXPECT_EQ(code, 0) << text;
      EXPECT_EQ(found, std::vector<uint32_t>{r}) << text;
    }
  }

  std::vector<std::string> texts_;
};

TEST_P(KeyChangeBeforeTheKeyTest, AWrongOldKeyChangesNothing) {
  for (const char* ownerKey : {"", kOwnerKey}) {
    SCOPED_TRACE(*ownerKey ? "in an encrypted table" : "in a plain table");
    Harness h;
    KNL_EncryptionKey own = KeyOf("own key");
    const uint32_t item = MakeKeyedColumn(h, ownerKey, own);
    ReopenedTable t(h, item);
    KNL_BaseField& field = t.Field<KNL_BaseField>();
    const auto before = DiskImage(h);
    KNL_EncryptionKey wrong = KeyOf("wrong key");
    KNL_EncryptionKey owner = KeyOf(kOwnerKey);
    KNL_EncryptionKey fresh = KeyOf("fresh key");
    for (const KNL_EncryptionKey* old : std::vector<const KNL_EncryptionKey*>{&wrong, &owner, nullptr}) {
      EXPECT_EQ(ErrorCodeOf([&] { field.ChangeEncryptionKey(old, &fresh); }), KNL_ERR_WRONG_KEY);
      EXPECT_EQ(ErrorCodeOf([&] { field.ChangeEncryptionKey(old, nullptr); }), KNL_ERR_WRONG_KEY);
    }
    EXPECT_TRUE(DiskImage(h) == before) << "a refused key change wrote to the disk";
    EXPECT_TRUE(h.Store().Has(item, KNL_PROP_FIELD_KEY_EXAMPLE));
    ASSERT_EQ(ErrorCodeOf([&] { field.SetEncryptionKey(&own); }), 0);
    ExpectValues(t);
  }
}

TEST_P(KeyChangeBeforeTheKeyTest, TheRightOldKeyReEnciphersEveryValue) {
  struct Case {
    const char* ownerKey;
    const char* newKey;  // none for an empty text
  };
  const Case cases[] = {{"", "fresh key"}, {"", ""}, {kOwnerKey, "fresh key"}, {kOwnerKey, ""}, {kOwnerKey, kOwnerKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(*c.ownerKey ? "encrypted table" : "plain table") + ", new key '" + c.newKey + "'");
    Harness h;
    KNL_EncryptionKey own = KeyOf("own key");
    KNL_EncryptionKey fresh = KeyOf(c.newKey);
    const uint32_t item = MakeKeyedColumn(h, c.ownerKey, own);
    {
      ReopenedTable t(h, item);
      ASSERT_EQ(ErrorCodeOf([&] { t.Field<KNL_BaseField>().ChangeEncryptionKey(&own, *c.newKey ? &fresh : nullptr); }),
                0);
      ExpectValues(t);
    }
    // The next session reads them under the new key.
    h.Reopen([](Harness&) {});
    ReopenedTable t(h, item);
    KNL_BaseField& field = t.Field<KNL_BaseField>();
    if (*c.newKey && std::strcmp(c.newKey, c.ownerKey) != 0) {
      EXPECT_EQ(ErrorCodeOf([&] { field.SetEncryptionKey(&own); }), KNL_ERR_WRONG_KEY);
      ASSERT_EQ(ErrorCodeOf([&] { field.SetEncryptionKey(&fresh); }), 0);
    }
    ExpectValues(t);
    KNL_String report;
    EXPECT_TRUE(field.Diagnose(&report, true)) << report.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, KeyChangeBeforeTheKeyTest,
                         ::testing::Values(KeyedColumn{"IndexedLong", KNL_TYPE_LONG, KNL_FIELD_INDEXED},
                                           KeyedColumn{"Long", KNL_TYPE_LONG, 0},
                                           KeyedColumn{"IndexedString", KNL_TYPE_STRING, KNL_FIELD_INDEXED},
                                           KeyedColumn{"String", KNL_TYPE_STRING, 0},
                                           KeyedColumn{"IndexedVarChar", KNL_TYPE_VARCHAR, KNL_FIELD_INDEXED},
                                           KeyedColumn{"VarChar", KNL_TYPE_VARCHAR, 0},
                                           KeyedColumn{"IndexedText", KNL_TYPE_TEXT, KNL_FIELD_INDEXED},
                                           KeyedColumn{"Text", KNL_TYPE_TEXT, 0},
                                           KeyedColumn{"BLOB", KNL_TYPE_BLOB, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
