// A kernel database in a per-test folder with tables of real fields, for the
// tests of tables, condition trees, sort maps and the one-field query parser.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "tests/support/embedded_file.h"
#include "tests/support/error_code.h"
#include "tests/support/set_members.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"

namespace tabletest {

constexpr uint32_t kLittle = KNL_BYTE_ORDER_LITTLE;
constexpr uint32_t kBig = 1;

using testsupport::ErrorCodeOf;
using testsupport::Members;
using testsupport::TestDataBase;

// A cache, the kernel's start and a database of one byte order (mode 4
// unless another is given: data and index files apart from the description
// file).
class Env {
 public:
  explicit Env(uint32_t byteOrder = kLittle, uint32_t cacheSize = 16u << 20, int32_t mode = 4)
      : path_(dir_.File("tables")) {
    KNL_Cache::Init(cacheSize);
    InitKernel();
    db_ = std::make_unique<TestDataBase>();
    db_->Create(path_.c_str(), 4096, mode, byteOrder);
  }
  ~Env() {
    db_.reset();
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  KNL_DataBase* Db() { return db_.get(); }
  const testsupport::TempDir& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

  // Closes the database (its tables must be gone) and opens it again.
  void Reopen() {
    db_->Close();
    db_ = std::make_unique<TestDataBase>();
    db_->Open(path_.c_str(), nullptr);
  }
  void Close() { db_->Close(); }

  // The bytes of an embedded file of a container as they are stored (every
  // dirty block is written first); empty when the file does not exist.
  std::vector<uint8_t> Bytes(KNL_DataFile* host, uint32_t first, uint32_t second) {
    db_->Flush();
    if (!Exists(host, first, second)) return {};
    return testsupport::EmbeddedFileBytes(host, first, second);
  }
  bool Exists(KNL_DataFile* host, uint32_t first, uint32_t second) {
    KNL_FileStream raw(host, first, second);
    return raw.Exists();
  }
  // Changes an embedded file behind its owners' back (they must hold no
  // cached blocks of it: their table is closed).
  void Rewrite(KNL_DataFile* host, uint32_t first, uint32_t second,
               const std::function<void(KNL_FileStream&)>& change) {
    testsupport::RewriteEmbeddedFile(host, first, second, change);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<TestDataBase> db_;
};

// A table and the fields it owns. The maker attaches the fields again after
// every reopen, in the same order.
template <class Table = KNL_IndexedTable>
class TableOf {
 public:
  using Maker = std::function<void(TableOf&)>;

  TableOf(Env& env, uint32_t id, Maker maker, int32_t kind = KNL_TABLE_KIND_DATA)
      : env_(env), id_(id), kind_(kind), maker_(std::move(maker)) {
    Make();
  }
  ~TableOf() { Drop(); }
  TableOf(const TableOf&) = delete;
  TableOf& operator=(const TableOf&) = delete;

  Table& operator*() { return *table_; }
  Table* operator->() { return table_.get(); }
  Table* Get() { return table_.get(); }

  // A new field of the class attached to the table.
  template <class F, class... Args>
  F& Add(Args&&... args) {
    auto field = std::make_unique<F>(std::forward<Args>(args)...);
    F& ref = *field;
    fields_.push_back(std::move(field));
    ref.AttachToTable(table_.get(), true, true);
    return ref;
  }
  template <class F = KNL_BaseField>
  F& Field(size_t i) {
    return static_cast<F&>(*fields_.at(i));
  }

  // The table and its fields go, the database is closed and opened again,
  // and the table is made anew.
  void Reopen() {
    Drop();
    env_.Reopen();
    Make();
  }
  // The table goes and is made again over the same database.
  void Remake() {
    Drop();
    Make();
  }

 private:
  void Make() {
    table_ = std::make_unique<Table>(env_.Db(), id_, kind_);
    table_->SetName("T");
    maker_(*this);
    table_->Open();
  }
  // The fields go first (they close their files), then the table.
  void Drop() {
    fields_.clear();
    table_.reset();
  }

  Env& env_;
  uint32_t id_;
  int32_t kind_;
  Maker maker_;
  std::unique_ptr<Table> table_;
  std::vector<std::unique_ptr<KNL_BaseField>> fields_;
};

}  // namespace tabletest
