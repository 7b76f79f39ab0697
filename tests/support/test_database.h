// A kernel database for tests that need no schema: the object layer's parts
// (loading and saving the structure, the system tables) do nothing.
#pragma once

#include "kernel/storage/database.h"

namespace testsupport {

class TestDataBase : public KNL_DataBase {
 public:
  void LoadStructure() override {}
  void SaveStructure() override {}
  void CreateSystemTables(bool) override {}
};

}  // namespace testsupport
