// An object-layer database in a per-test folder: the caches, the kernel's
// start, and an ENT_DataBase created there that can be closed and opened
// again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/sysitems.h"
#include "tests/support/embedded_file.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"

namespace objecttest {

using testsupport::ErrorCodeOf;

class ObjectEnv {
 public:
  explicit ObjectEnv(uint32_t byteOrder = KNL_BYTE_ORDER_LITTLE, int32_t mode = 4)
      : path_(dir_.File("objects")) {
    KNL_Cache::Init(16u << 20);
    InitKernel();
    db_ = std::make_unique<ENT_DataBase>();
    db_->Create(path_.c_str(), 4096, mode, byteOrder);
  }
  ~ObjectEnv() {
    db_.reset();
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }
  ObjectEnv(const ObjectEnv&) = delete;
  ObjectEnv& operator=(const ObjectEnv&) = delete;

  ENT_DataBase* Db() { return db_.get(); }
  ENT_SysItem* Items() { return db_->GetSysItem(); }
  ENT_SysItemDescription* Catalogue() { return db_->GetSysItem()->GetDescription(); }
  const std::string& Path() const { return path_; }
  const testsupport::TempDir& Dir() const { return dir_; }

  // A new database object opens the files again.
  void Reopen() {
    db_.reset();
    db_ = std::make_unique<ENT_DataBase>();
    db_->Open(path_.c_str(), nullptr);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<ENT_DataBase> db_;
};

// Changes a file of the index container of the closed database at the path,
// through the kernel alone (the schema is not read).
inline void RewriteIndexFileOf(const std::string& path, uint32_t first, uint32_t second,
                               const std::function<void(KNL_FileStream&)>& change) {
  testsupport::TestDataBase files;
  files.Open(path.c_str(), nullptr);
  testsupport::RewriteEmbeddedFile(files.GetIndexFile(true), first, second, change);
  files.Close();
}

// The members of a set, ascending; empty for none.
inline std::vector<uint32_t> MembersOf(const KNL_Set* set) {
  return set ? ENT_Members(*set) : std::vector<uint32_t>{};
}

}  // namespace objecttest
