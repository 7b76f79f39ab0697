// The record file of a table: an embedded file that the database hands out to
// every table of one (identifier, kind) pair and counts the tables using it.
//
// The database keeps the registry (KNL_DataBase::GetTableFile and
// ReleaseTableFile); a table never deletes its record file itself.
#pragma once

#include <cstdint>

#include "kernel/container.h"

class KNL_DataBase;

class KNL_DataBaseFile : public KNL_EmbededFile {
 public:
  // A file of the table `id` of the kind (3 data file, 13 description file,
  // -3 temporary table) in the container `host`; its second identifier is the
  // kind as an unsigned word. One user to start.
  KNL_DataBaseFile(KNL_DataFile* host, uint32_t id, int32_t kind, KNL_DataBase* database);
  ~KNL_DataBaseFile() override;

  KNL_DataBase* GetDataBase() const { return database_; }
  int32_t GetKind() const { return static_cast<int32_t>(GetSecondID()); }

  uint32_t GetUserCount() const { return users_; }
  void AddUser() { ++users_; }
  // One user less; returns the users left.
  uint32_t RemoveUser() { return users_ ? --users_ : 0; }

 private:
  KNL_DataBase* database_;
  uint32_t users_ = 1;
};
