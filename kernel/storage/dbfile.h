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
//
// The record file also remembers which entries of the lock file are not free
// (one bit per RecID): every write of the lock file goes through it, so an
// entry whose bit is clear reads as free without a look at the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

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
  // Writes the entry of a RecID (not 0); a file too short for it first
  // grows with free entries. Nothing without a lock file.
  void WriteLock(uint32_t recID, uint32_t value);
  // A hint that the RecID's entry is read soon (see KNL_File::Prefetch);
  // the note of whether it is free is fetched too.
  void PrefetchLock(uint32_t recID);
  // Cuts the lock file to n entries.
  void TruncateLocks(uint32_t n);
  // Where one entry is changed in place: its bytes in a cached block of the
  // lock file and their offset in that block.
  struct LockPlace {
    uint8_t* bytes = nullptr;
    uint32_t offset = 0;
  };
  // The place of the RecID's entry in the cached block that the last walk
  // reached, while that block still holds it and entries may be written
  // there; no bytes otherwise (a walk then finds the entry). The place is
  // good until the next use of the cache.
  LockPlace RememberedLockPlace(uint32_t recID);
  // Writes the value into the entry at the place (from RememberedLockPlace,
  // with no use of the cache since) and marks it dirty there.
  void WriteLockAt(const LockPlace& place, uint32_t recID, uint32_t value);
  // The entry of the RecID is not free (false without a lock file).
  bool IsLockTaken(uint32_t recID) const {
    const uint32_t k = recID - 1;
    return recID && (k >> 6) < taken_.size() && (taken_[k >> 6] >> (k & 63) & 1);
  }

 private:
  friend class KNL_LockWalk;
  // Notes whether the entry of the RecID is free.
  void NoteLockEntry(uint32_t recID, uint32_t value) {
    const uint32_t k = recID - 1;
    const uint64_t bit = uint64_t{1} << (k & 63);
    if ((k >> 6) < taken_.size()) taken_[k >> 6] = value ? taken_[k >> 6] | bit : taken_[k >> 6] & ~bit;
    else if (value) NoteTakenBeyond(recID);
  }
  // Notes a taken entry above the RecIDs the bits reach.
  void NoteTakenBeyond(uint32_t recID);

  // The bytes of the cached block of the lock file that holds the entry at
  // `offset` whole: the block the last walk reached while it still does,
  // else any cached one, which is then remembered; null when none holds it.
  // `start` and `size` get the block's place in the file.
  uint8_t* CachedLockBytes(KNL_Cache* cache, uint64_t offset, uint64_t* start, uint32_t* size);
  // Forgets what the walks keep of the lock file between them.
  void ForgetLockBlock() {
    lockBlock_ = 0;
    lockWritable_ = -1;
  }

  KNL_DataBase* database_;
  uint32_t users_ = 1;
  KNL_TableHeader header_;
  KNL_ULongFile* lockFile_ = nullptr;
  // The cached block in which the last walk found an entry, kept from one
  // walk to the next (0: none). It is only a guess: a walk uses it only
  // while the cache says it is still the lock file's block over the entry
  // (a flush, an eviction, a move or a removal of the block, and any other
  // use of the cache in between, leave it so or make it fail that test).
  KNL_BlockHandle lockBlock_ = 0;
  // Whether the open lock file takes entries written in its cached blocks
  // (neither read-only nor written through); -1 when not known.
  int8_t lockWritable_ = -1;
  // Bit (RecID - 1) is set when the RecID's lock entry is not free; bits
  // beyond the vector are clear.
  std::vector<uint64_t> taken_;
};

// Reads and writes the lock entries of a record file straight in the cached
// blocks that hold them. The walk keeps the block of its last entry while
// the next ones lie in it and marks the bytes it changed there dirty when it
// leaves the block, at the latest in Finish or its destructor; nothing else
// may use the cache while it holds a block, so a batch of lock changes runs
// one walk from its first entry to its last. The record file remembers the
// block a walk last reached, so that the next walk, as a rule one entry of
// a cursor's move, finds it again with a look at the cache's handle. An entry that no cached block
// can hold whole, a file too short for the entry and a file that writes
// through take the lock file's general reads and writes instead. Without a
// lock file every entry reads free and writes change nothing.
class KNL_LockWalk {
 public:
  explicit KNL_LockWalk(KNL_DataBaseFile* file) : file_(file), writable_(file->lockWritable_) {}
  KNL_LockWalk(const KNL_LockWalk&) = delete;
  KNL_LockWalk& operator=(const KNL_LockWalk&) = delete;
  // Finish; failures are swallowed.
  ~KNL_LockWalk();

  uint32_t Get(uint32_t recID) {
    if (!file_->IsLockTaken(recID)) return 0;
    if (const uint8_t* entry = Held(recID)) return GetLE32(entry);
    return GetOther(recID);
  }
  void Set(uint32_t recID, uint32_t value) {
    uint8_t* entry = writable_ > 0 ? Held(recID) : nullptr;
    if (!entry) return SetOther(recID, value);
    PutLE32(entry, value);
    Changed(entry);
    file_->NoteLockEntry(recID, value);
  }
  // Marks the changed bytes of the block held dirty and lets it go.
  void Finish();

 private:
  // The entry's bytes in the block held, or null when it holds none.
  uint8_t* Held(uint32_t recID) const {
    const uint64_t offset = 4ull * (recID - 1);
    return block_ && offset >= start_ && offset + 4 <= end_ ? data_ + (offset - start_) : nullptr;
  }
  // The entry's bytes in a cached block (that block then held), or null.
  uint8_t* Entry(uint32_t recID);
  // Get and Set of an entry that the block held does not hold.
  uint32_t GetOther(uint32_t recID);
  void SetOther(uint32_t recID, uint32_t value);
  // The four bytes at the entry of the block held were written.
  void Changed(const uint8_t* entry) {
    const auto at = static_cast<uint32_t>(entry - data_);
    if (dirtyFrom_ >= dirtyTo_) {
      dirtyFrom_ = at;
      dirtyTo_ = at + 4;
    } else {
      dirtyFrom_ = std::min(dirtyFrom_, at);
      dirtyTo_ = std::max(dirtyTo_, at + 4);
    }
  }

  KNL_DataBaseFile* file_;
  KNL_Cache* cache_ = nullptr;
  KNL_BlockHandle block_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  // The changed bytes of the block held, as offsets [from, to) in it.
  uint32_t dirtyFrom_ = 0;
  uint32_t dirtyTo_ = 0;
  // Whether entries may be written in the blocks (-1: not yet asked).
  int8_t writable_ = -1;
};
