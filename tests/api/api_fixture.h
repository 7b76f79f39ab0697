// The engine started for one test in a folder of its own, and the helpers
// the programming-interface suites share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "holx/hdk.h"
#include "kernel/storage/sets.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace apitest {

using testsupport::ErrorCodeOf;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(HDK_Init(16u << 20), 0u); }
  void TearDown() override { HDK_Shutdown(); }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // A database object created at the path with the tables declared by
  // `declare`, which runs right after the object is made.
  template <class Declare>
  HDK_DataBase* CreateWith(const std::string& name, Declare declare) {
    auto* db = new HDK_DataBase;
    declare();
    db->Create(Path(name).c_str(), 4096, 4, 0);
    return db;
  }

  testsupport::TempDir dir_;
};

// Records the destroy notification word as the callback sees it.
inline uint32_t g_wordAtCallback = 0xFFFFFFFFu;
inline uint32_t* g_watchedWord = nullptr;
template <class T>
void RecordWord(T*) {
  g_wordAtCallback = g_watchedWord ? *g_watchedWord : 0xFFFFFFFFu;
}

}  // namespace apitest
