// The record file of a table: a bit-set file with a header of two words,
// RecordCount and MaxRecID, followed by one live bit per RecID. The database
// hands one out for every (identifier, kind) pair and counts the tables that
// use it (KNL_DataBase::GetTableFile and ReleaseTableFile); a table never
// deletes its record file itself. The record file also owns the table's lock
// file, made on first use.
//
// Record file (an embedded file; the header words in the container's byte
// order):
//   0   u32  RecordCount: live records
//   4   u32  MaxRecID: highest RecID in use, 0 when empty
//   8        live bits: RecID r is bit (r - 1) & 7 of byte 8 + ((r - 1) >> 3)
//
// Lock file: a number file in the record file's container, named by the
// record file's first identifier and a kind whose upper 16 bits are those of
// the record file's kind and whose lower 16 bits are 0xFFFE (a temporary
// file of its container). One u32 per RecID at (RecID - 1) x 4, always
// little-endian: the top two bits give the state, the low 30 bits an owner or
// a count (see KNL_Table::LockRecord).
#pragma once

#include <cstdint>

#include "kernel/storage/bitfile.h"

class KNL_DataBase;

// The record file's header as it is kept in memory.
struct KNL_TableHeader {
  uint32_t recordCount = 0;  // live records
  uint32_t maxRecID = 0;     // highest RecID in use, 0 when empty
};

// Offset of the live bits in the record file (after the two header words).
constexpr uint32_t KNL_RECORD_FILE_BITS = 8;
// Lower half of the lock file's kind word.
constexpr uint32_t KNL_LOCK_FILE_KIND = 0xFFFE;

class KNL_DataBaseFile : public KNL_BitSetFile {
 public:
  // A file of the table `id` of the kind (3 data file, 13 description file,
  // -3 temporary table) in the container `host`; its second identifier is the
  // kind as an unsigned word. One user to start.
  KNL_DataBaseFile(KNL_DataFile* host, uint32_t id, int32_t kind, KNL_DataBase* database);
  // Closes, deletes and frees the lock file, when there is one.
  ~KNL_DataBaseFile() override;

  KNL_DataBase* GetDataBase() const { return database_; }
  int32_t GetKind() const { return static_cast<int32_t>(GetSecondID()); }

  uint32_t GetUserCount() const { return users_; }
  void AddUser() { ++users_; }
  // One user less; returns the users left.
  uint32_t RemoveUser() { return users_ ? --users_ : 0; }

  // ---- the header
  KNL_TableHeader& GetHeader() { return header_; }
  // Reads the two header words of the open file (swapped on a container of
  // the foreign byte order). A file shorter than the header, a RecordCount
  // above MaxRecID, a live bit above MaxRecID, a highest live RecID other
  // than MaxRecID or a live-bit count other than RecordCount throws 361
  // ("Table is corrupted").
  void ReadHeader();
  // Writes the two header words.
  void WriteHeader();

  // ---- the lock file
  // The second identifier of the lock file.
  uint32_t GetLockFileKind() const { return (GetSecondID() & 0xFFFF0000u) | KNL_LOCK_FILE_KIND; }
  // The lock file when one was made, else null.
  KNL_ULongFile* GetLockFile() const { return lockFile_; }
  // The lock file, made, created and opened when there is none: a new file
  // starts with MaxRecID free entries.
  KNL_ULongFile* OpenLockFile();
  // Closes, deletes and frees the lock file; also removes a lock file that a
  // former session left in the container. Failures are swallowed: a lock file
  // that cannot be removed is recreated empty on next use.
  void DropLockFile();
  // The entry of a RecID (little-endian); 0 beyond the file or without one.
  uint32_t ReadLock(uint32_t recID);
  void WriteLock(uint32_t recID, uint32_t value);
  // A hint that the RecID's entry is read soon (see KNL_File::Prefetch).
  void PrefetchLock(uint32_t recID);
  // Cuts the lock file to n entries.
  void TruncateLocks(uint32_t n);

 private:
  KNL_DataBase* database_;
  uint32_t users_ = 1;
  KNL_TableHeader header_;
  KNL_ULongFile* lockFile_ = nullptr;
};
