// A kernel database in a per-test folder with one table of fields, for the
// tests of the field classes: a property store that keeps items and
// properties in memory, an owner with optional data ciphers, a small formula
// compiler, and a table that adds, updates and deletes records keeping every
// field's index in step as the indexed table does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/bitfile.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fieldowner.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/index/index.h"
#include "kernel/fields/methoditem.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "kernel/base/valuetext.h"
#include "tests/support/embedded_file.h"
#include "tests/support/error_code.h"
#include "tests/support/set_members.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"

namespace fieldtest {

constexpr uint32_t kLittle = 2;
constexpr uint32_t kBig = 1;
constexpr uint32_t kTableID = 7;
constexpr uint32_t kOwnerItem = 50;

using testsupport::ErrorCodeOf;
using testsupport::Members;
using testsupport::TestDataBase;

inline std::string OrderName(uint32_t order) { return order == kBig ? "big-endian" : "little-endian"; }

inline std::string TextOf(KNL_String* text) {
  if (!text) return "<none>";
  std::string out = text->c_str();
  delete text;
  return out;
}

// ---------------------------------------------------------------- the schema

// Items and their properties in memory. Items are numbered from 100.
class FakeStore : public KNL_PropertyStore {
 public:
  struct Item {
    uint32_t parent;
    int32_t kind;
  };
  std::map<uint32_t, Item> items;
  std::map<std::pair<uint32_t, int32_t>, std::string> values;
  int flushes = 0;
  int writes = 0;

  int32_t GetPropertyNumber(uint32_t item, int32_t property) override {
    auto it = values.find({item, property});
    return it == values.end() ? 0 : std::atoi(it->second.c_str());
  }
  void SetPropertyNumber(uint32_t item, int32_t property, int32_t value) override {
    ++writes;
    values[{item, property}] = std::to_string(value);
  }
  KNL_String GetPropertyText(uint32_t item, int32_t property) override {
    auto it = values.find({item, property});
    return KNL_String(it == values.end() ? "" : it->second.c_str());
  }
  void SetPropertyText(uint32_t item, int32_t property, const char* text) override {
    ++writes;
    values[{item, property}] = text ? text : "";
  }
  void DeleteProperty(uint32_t item, int32_t property) override {
    ++writes;
    values.erase({item, property});
  }
  KNL_EncryptionPtr GetStructureCipher() override { return KNL_EncryptionPtr(); }
  void ReEncipher(KNL_EncryptionPtr, KNL_EncryptionPtr, KNL_EncryptionPtr) override {}
  void Flush() override { ++flushes; }
  uint32_t AddItem(uint32_t parent, int32_t kind) override {
    uint32_t id = next_++;
    items[id] = {parent, kind};
    return id;
  }
  void DeleteItem(uint32_t item) override {
    items.erase(item);
    for (auto it = values.begin(); it != values.end();) {
      it = it->first.first == item ? values.erase(it) : std::next(it);
    }
  }
  bool Has(uint32_t item, int32_t property) const { return values.count({item, property}) != 0; }
  std::string Get(uint32_t item, int32_t property) const {
    auto it = values.find({item, property});
    return it == values.end() ? "<unset>" : it->second;
  }

 private:
  uint32_t next_ = 100;
};

// The owner of the fields: an identifier, its item and optional ciphers.
class FakeOwner : public KNL_FieldOwner {
 public:
  int32_t id = 1;
  KNL_EncryptionPtr encryptor;
  KNL_EncryptionPtr decryptor;
  KNL_DataBase* database = nullptr;
  std::vector<KNL_BaseField*> dropped;

  int32_t GetOwnerID() const override { return id; }
  uint32_t GetOwnerItem() const override { return kOwnerItem; }
  KNL_EncryptionPtr GetDataEncryptor() override { return encryptor; }
  KNL_EncryptionPtr GetDataDecryptor() override { return decryptor; }
  KNL_DataBase* GetOwnerDataBase() override { return database; }
  void OnMethodDropped(KNL_BaseField* field) override { dropped.push_back(field); }
  // Ciphers of a key text (none for an empty one).
  void UseKey(const char* key) {
    KNL_EncryptionKey k(key, static_cast<uint32_t>(std::strlen(key)));
    encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &k, KNL_Encryption::kEncrypt);
    decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &k, KNL_Encryption::kDecrypt);
  }
};

// ---------------------------------------------------------------- formulas

// A formula of the small test language:
//   "const N"     the integer N          "real X"   the real X
//   "text T"      the text T             "null"     NULL
//   "recid"       the RecID (0 reads as NULL)
//   "field NAME"  the value of the owner's field NAME for the RecID
// Any other text fails to compile with 606 at position 1.
class FakeItem : public KNL_MethodItem {
 public:
  enum Kind { kConst, kReal, kText, kNull, kRecID, kField };
  Kind kind = kConst;
  int64_t number = 0;
  double real = 0;
  std::string text;
  KNL_BaseField* field = nullptr;
  bool null = false;

  int32_t GetLong(uint32_t recID) override { return static_cast<int32_t>(GetLLong(recID)); }
  int64_t GetLLong(uint32_t recID) override {
    Evaluate(recID);
    return number;
  }
  double GetDouble(uint32_t recID) override {
    Evaluate(recID);
    return kind == kReal ? real : static_cast<double>(number);
  }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    Evaluate(recID);
    std::string t = kind == kText ? text : std::to_string(number);
    if (null) t.clear();
    size_t n = std::min<size_t>(t.size(), size ? size - 1 : 0);
    std::memcpy(buffer, t.data(), n);
    if (size) buffer[n] = '\0';
    return buffer + n;
  }
  uint32_t GetLength(uint32_t) override { return 64; }
  bool IsNull() const override { return null; }
  int32_t GetResultClass() const override { return kind == kReal ? KNL_RESULT_REAL : KNL_RESULT_INTEGER; }
  bool IsDirty() override { return field && field->IsDirty(); }
  bool DependsOnField(const KNL_BaseField* f) override { return f == field; }

 private:
  void Evaluate(uint32_t recID) {
    null = kind == kNull;
    if (kind == kRecID) {
      number = recID;
      null = recID == 0;
    }
    if (kind == kField && field) {
      if (recID) field->ReadRecord(recID, nullptr);
      null = field->IsNull();
      char buffer[64];
      field->GetStringTo(buffer, sizeof buffer);
      number = std::atoll(buffer);
    }
  }
};

class FakeCompiler : public KNL_MethodCompiler {
 public:
  // Fields the "field" formula may name.
  std::map<std::string, KNL_BaseField*> fields;
  int compiles = 0;

  KNL_MethodItem* Compile(const char* text, KNL_FieldOwner* owner) override {
    ++compiles;
    std::string t = text ? text : "";
    auto item = std::make_unique<FakeItem>();
    auto rest = [&](size_t n) { return t.substr(n); };
    if (t.rfind("const ", 0) == 0) {
      item->number = std::atoll(rest(6).c_str());
    } else if (t.rfind("real ", 0) == 0) {
      item->kind = FakeItem::kReal;
      item->real = std::atof(rest(5).c_str());
    } else if (t.rfind("text ", 0) == 0) {
      item->kind = FakeItem::kText;
      item->text = rest(5);
    } else if (t == "null") {
      item->kind = FakeItem::kNull;
    } else if (t == "recid") {
      item->kind = FakeItem::kRecID;
    } else if (t.rfind("field ", 0) == 0 && fields.count(rest(6))) {
      item->kind = FakeItem::kField;
      item->field = fields[rest(6)];
    } else {
      throw xENT_ParserError(606, 1);
    }
    return item.release();
  }
};

// Registers the compiler for the scope.
class CompilerScope {
 public:
  explicit CompilerScope(KNL_MethodCompiler* compiler) { KNL_SetMethodCompiler(compiler); }
  ~CompilerScope() { KNL_SetMethodCompiler(nullptr); }
  CompilerScope(const CompilerScope&) = delete;
  CompilerScope& operator=(const CompilerScope&) = delete;
};

// ---------------------------------------------------------------- the database and the table

// The indexed table of the tests: the field operations of the tests in a
// few words over the kernel's own record handling.
class TestTable : public KNL_IndexedTable {
 public:
  TestTable(KNL_DataBase* database, uint32_t id, int32_t kind, const char* name)
      : KNL_IndexedTable(database, id, kind) {
    SetName(name);
    Open();
  }

  // Attaches the field, makes its files (a new column sized to the table)
  // and opens them.
  void Attach(KNL_BaseField* field) {
    field->AttachToTable(this, true, false);
    const bool fresh = field->GetDataFile() && !field->GetDataFile()->Exists();
    field->CreateFileEntries();
    if (fresh) field->SetPhysicalCount(GetMaxRecID());
    field->OpenFiles();
  }

  // A new record of the fields' values.
  uint32_t Add() { return AddRecord(false); }
  // Loads the record into every field.
  void GoTo(uint32_t recID) { EXPECT_TRUE(GoToRecord(recID)) << "record " << recID; }
  // Writes the changed fields of the current record, moving their keys.
  void Update() { EXPECT_TRUE(UpdateRecord(false)); }
  void Delete(uint32_t recID) {
    GoTo(recID);
    EXPECT_TRUE(DeleteRecord(true));
  }
};

// A cache, a database (mode 4: .hdb, .dat, .ind, .blb), its property store,
// an owner and one table. Fields made by Add are attached to the table and
// deleted with the harness; Reopen closes everything and opens it again.
class Harness {
 public:
  explicit Harness(uint32_t order = kLittle, int32_t kind = KNL_TABLE_KIND_DATA)
      : path_(dir_.File("fields")), kind_(kind) {
    KNL_Cache::Init(8u << 20);
    InitKernel();
    database_ = std::make_unique<TestDataBase>();
    database_->Create(path_.c_str(), 4096, 4, order);
    Start();
  }
  ~Harness() {
    Stop();
    database_.reset();
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A new field of the factory's type, attached to the table.
  KNL_BaseField* Add(const char* name, uint8_t type, uint16_t flags = 0) {
    KNL_BaseField* field = KNL_BaseField::CreateFieldByType(name, type);
    EXPECT_NE(field, nullptr) << "type " << int(type);
    return Adopt(field, flags);
  }
  template <class F>
  F* AddAs(const char* name, uint8_t type, uint16_t flags = 0) {
    return static_cast<F*>(Add(name, type, flags));
  }
  // Takes a field made by the test and attaches it.
  KNL_BaseField* Adopt(KNL_BaseField* field, uint16_t flags = 0) {
    fields_.emplace_back(field);
    field->SetOwner(&owner_);
    if (flags) field->SetFlags(flags, false);
    table_->Attach(field);
    return field;
  }

  // Closes the table and the database, opens both again (read-only when
  // asked: the files are made read-only first) and lets the maker add the
  // fields anew.
  void Reopen(const std::function<void(Harness&)>& maker, bool readOnly = false) {
    Stop();
    database_->Close();
    if (readOnly) {
      for (const char* ext : {".hdb", ".dat", ".ind", ".blb"}) {
        std::error_code ec;
        std::filesystem::permissions(path_ + ext,
                                     std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove, ec);
      }
    }
    database_->Open((path_ + ".hdb").c_str(), nullptr);
    Start();
    maker(*this);
  }

  // A record holding the values the setter gives the fields.
  uint32_t AddRecord(const std::function<void()>& set = nullptr) {
    if (set) set();
    return table_->Add();
  }

  TestDataBase& DataBase() { return *database_; }
  TestTable& Table() { return *table_; }
  FakeStore& Store() { return store_; }
  FakeOwner& Owner() { return owner_; }
  KNL_BaseField* Field(size_t i) { return fields_.at(i).get(); }

  // The raw bytes of an embedded file of the table in the container given.
  std::vector<uint8_t> FileBytes(KNL_DataFile* host, uint32_t secondID) {
    return testsupport::EmbeddedFileBytes(host, kTableID, secondID);
  }
  bool FileExists(KNL_DataFile* host, uint32_t secondID) {
    KNL_FileStream raw(host, kTableID, secondID);
    return raw.Exists();
  }
  // Changes a field file behind its owner's back: the owner's object is
  // closed (its cached blocks written and dropped) and opened again after.
  void Rewrite(KNL_EmbededFile* file, const std::function<void(KNL_FileStream&)>& change) {
    int32_t opens = 0;
    while (file->IsOpen()) {
      file->Close();
      ++opens;
    }
    file->DropCachedBlocks();
    {
      KNL_FileStream raw(file->GetHost(), file->GetFirstID(), file->GetSecondID());
      raw.Open();
      change(raw);
      raw.Close();
    }
    for (int32_t i = 0; i < opens; ++i) file->Open();
  }

 private:
  void Start() {
    // Dates in the built-in settings: month/day/year.
    database_->GetDateSettings() = KNL_DateSettings();
    database_->SetPropertyStore(&store_, 1);
    owner_.database = database_.get();
    table_ = std::make_unique<TestTable>(database_.get(), kTableID, kind_, "People");
  }
  void Stop() {
    fields_.clear();
    table_.reset();
  }

  testsupport::TempDir dir_;
  std::string path_;
  int32_t kind_;
  std::unique_ptr<TestDataBase> database_;
  FakeStore store_;
  FakeOwner owner_;
  std::unique_ptr<TestTable> table_;
  std::vector<std::unique_ptr<KNL_BaseField>> fields_;
};

// The second identifier of a field file.
inline uint32_t FileKind(uint32_t fieldNumber, uint32_t kind) { return (fieldNumber << 16) | kind; }

}  // namespace fieldtest
