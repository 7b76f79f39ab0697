// The harness of the index tests: a cache, a container in a temporary
// folder, the test table and its fields (index_fields.h), and helpers that
// take result sets apart and check an index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/index/index.h"
#include "kernel/storage/sets.h"
#include "tests/support/embedded_file.h"
#include "tests/support/index_fields.h"
#include "tests/support/set_members.h"
#include "tests/support/temp_dir.h"

namespace indextest {

// ---------------------------------------------------------------- the harness

// A cache, a container in a temporary folder, a table and its fields. The
// field maker is called again after each reopen.
class Harness {
 public:
  using FieldMaker = std::function<void(Harness&)>;

  explicit Harness(uint8_t order = kLittle, uint32_t cacheSize = 8u << 20, uint32_t cluster = 4096)
      : path_(dir_.File("index.dat")) {
    KNL_Cache::Init(cacheSize);
    KNL_DataFile container(path_.c_str());
    container.Create(cluster, 1, order);
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
    table_ = std::make_unique<TestTable>(container_.get(), "People");
  }
  ~Harness() {
    fields_.clear();
    table_.reset();
    container_.reset();
    KNL_Cache::Shutdown();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  template <class F, class... Args>
  F& Add(Args&&... args) {
    auto field = std::make_unique<F>(std::forward<Args>(args)...);
    F& ref = *field;
    fields_.push_back(std::move(field));
    ref.Attach(table_.get(), container_.get());
    return ref;
  }

  // Everything is written and closed, the container closed and opened again;
  // the maker adds the fields anew.
  void Reopen(const FieldMaker& maker) {
    fields_.clear();
    table_.reset();
    container_->Close();
    container_.reset();
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
    table_ = std::make_unique<TestTable>(container_.get(), "People");
    maker(*this);
  }

  KNL_DataFile* Container() { return container_.get(); }
  TestTable& Table() { return *table_; }
  TestField& Field(size_t i) { return *fields_.at(i); }

  // The raw bytes of an embedded file of the table.
  std::vector<uint8_t> FileBytes(uint32_t secondID) {
    return testsupport::EmbeddedFileBytes(container_.get(), kTableID, secondID);
  }
  // Changes an embedded file behind its owner's back (made when missing).
  // Its owner must not hold cached blocks of it.
  void Rewrite(uint32_t secondID, const std::function<void(KNL_FileStream&)>& change) {
    testsupport::RewriteEmbeddedFile(container_.get(), kTableID, secondID, change);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<KNL_DataFile> container_;
  std::unique_ptr<TestTable> table_;
  std::vector<std::unique_ptr<TestField>> fields_;
};

using testsupport::Members;

// The second identifier of field n's index file.
inline uint32_t IndexKind(uint32_t fieldNumber) { return (fieldNumber << 16) | KNL_INDEX_KIND; }

// Checks the index and prints the problems found.
inline void ExpectSound(KNL_SecondaryIndex* index, uint32_t keyless = 0, const std::string& where = "") {
  KNL_IndexReport report;
  bool sound = index->Verify(&report, keyless);
  EXPECT_TRUE(sound) << where << "\n" << report.GetText().c_str();
}

}  // namespace indextest
