// A page cache and one data-file container in a per-test folder, for tests of
// the files that live inside a container. The test owns its embedded files and
// destroys them before Close (and before the environment goes).
#pragma once

#include "tests/support/error_code.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class ContainerEnv {
 public:
  // byteOrder: 2 little-endian, any other value big-endian.
  explicit ContainerEnv(uint32_t byteOrder, uint32_t cacheSize = 4u << 20, uint32_t clusterSize = 1024)
      : path_(dir_.File("test.dat")) {
    KNL_Cache::Init(cacheSize);
    KNL_DataFile file(path_.c_str());
    file.Create(clusterSize, 4, byteOrder);
    Open();
  }
  ~ContainerEnv() {
    container_.reset();
    KNL_Cache::Shutdown();
  }
  ContainerEnv(const ContainerEnv&) = delete;
  ContainerEnv& operator=(const ContainerEnv&) = delete;

  KNL_DataFile* Container() { return container_.get(); }
  const std::string& Path() const { return path_; }
  const TempDir& Dir() const { return dir_; }

  // Closes and forgets the container (its embedded files must be gone).
  void Close() {
    if (container_) container_->Close();
    container_.reset();
  }
  void Open() {
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
  }
  void Reopen() {
    Close();
    Open();
  }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<KNL_DataFile> container_;
};

}  // namespace testsupport
