// What the page cache sees of a file it serves (KNL_CachedFile) and of an
// object that pins a cached block (KNL_BlockLocker), with the handles and
// events through which they meet; the cache itself is in cache.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kernel/storage/crypto.h"
#include "platform/platform.h"

// Handle of a cached block: a 1-based slot of the cache's handle table; 0 is
// no block. A handle stays valid until its block is removed.
using KNL_BlockHandle = uint32_t;

// Events told to the locker of a pinned block.
enum KNL_BlockEvent : int32_t {
  KNL_BLOCK_MOVED = 1,     // compaction moved the block's bytes
  KNL_BLOCK_REMOVED = 2,   // the block is being removed from the cache
  KNL_BLOCK_WRITING = 3,   // the dirty block is about to be written
};

// Base of everything that can pin a cached block.
class KNL_Cache;

class KNL_BlockLocker {
 public:
  virtual ~KNL_BlockLocker() = default;
  // Called with one of KNL_BlockEvent for a block this object pins.
  virtual void OnBlockEvent(int32_t /*event*/, KNL_BlockHandle /*block*/) {}
};

// The handle of the cached block that holds each 1024-byte unit of a file (0:
// none), kept in leaves of 1024 units that exist while a block lies in them:
// a block is found in two steps whatever the file's number of blocks. Units
// from 64 GiB on are not kept (Covers is false): the map by position finds them.
class KNL_BlockUnits {
 public:
  static constexpr uint64_t kLeafUnits = 1024;
  static constexpr uint64_t kMaxLeaves = 1u << 16;

  bool Covers(uint64_t unit) const { return unit / kLeafUnits < kMaxLeaves; }
  KNL_BlockHandle Get(uint64_t unit) const {
    uint64_t leaf = unit / kLeafUnits;
    if (leaf >= leaves_.size() || !leaves_[leaf].units) return 0;
    return leaves_[leaf].units[unit % kLeafUnits];
  }
  // Units [first, first + count) of the covered ones become the handle's (0: none).
  void Set(uint64_t first, uint64_t count, KNL_BlockHandle h);
  void Clear() {
    leaves_.clear();
    filled_ = 0;
  }
  // Units that name a block.
  uint64_t Filled() const { return filled_; }

 private:
  struct Leaf {
    std::unique_ptr<KNL_BlockHandle[]> units;
    uint32_t filled = 0;
  };
  std::vector<Leaf> leaves_;
  uint64_t filled_ = 0;
};

// What the cache sees of a file it serves: the operations through which it
// loads and writes the file's blocks, and its bookkeeping of the file (the
// file's blocks in position order, the list of files it serves, the ciphers
// applied on the way to and from the disk). KNL_CachedFile derives from it.
class KNL_CachedFile : public KNL_BlockLocker {
 public:
  // Changes whenever a cached block of the file is removed, moved inside the
  // cache's arena or cut at the file's end: the address of a block's bytes
  // stays good, and the block holds the same positions of the file, for as
  // long as this stays the same (writes change the bytes in place).
  uint64_t GetBlockEpoch() const { return blockEpoch_; }

  virtual void Open() = 0;
  virtual void Close() = 0;
  // Straight from and to the real storage, bypassing the cache.
  virtual uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) = 0;
  virtual uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) = 0;
  // ReadRaw into the pieces one after the other, as into one buffer; returns
  // the bytes read in all (short only at the end of the file). This one
  // reads piece by piece.
  virtual uint64_t ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position);
  virtual uint64_t GetLength() = 0;
  // The longest block the cache may make for this file.
  virtual uint32_t GetMaxBlockSize() = 0;
  // The window that the cache loads as one block for a position inside it,
  // and the block size (a tenth of the cache when 0).
  virtual void GetCacheHint(uint64_t position, uint64_t* start, uint64_t* end, uint32_t* blockSize) = 0;

 protected:
  // Forgets the file's blocks (the cache has dropped them).
  void ResetCacheBookkeeping() {
    ++blockEpoch_;
    blockHead_ = blockTail_ = lastUsed_ = 0;
    blockCount_ = 0;
    blockIndex_.clear();
    blockUnits_.Clear();
    dirtyBlocks_.clear();
    ForgetZeros();
  }

  KNL_Cache* cache_ = nullptr;
  uint64_t length_ = 0;
  uint8_t writeThrough_ = 0;
  uint64_t hintStart_ = 0;
  uint64_t hintEnd_ = 0;
  // The cache's bookkeeping: the file's blocks in position order.
  KNL_BlockHandle blockHead_ = 0;
  KNL_BlockHandle blockTail_ = 0;
  KNL_BlockHandle lastUsed_ = 0;
  uint32_t blockCount_ = 0;
  // The same blocks by position, so that a block is found without a walk.
  std::map<uint64_t, KNL_BlockHandle> blockIndex_;
  KNL_BlockUnits blockUnits_;
  // The positions of those whose dirty flag is set, so that a flush visits
  // only them.
  std::set<uint64_t> dirtyBlocks_;
  KNL_EncryptionPtr encryptor_;
  KNL_EncryptionPtr decryptor_;
  // Every byte of the file from here up to its length that no cached block
  // holds reads as zero on the disk (UINT64_MAX: nothing is known), so that
  // a block made there needs no read. Growth of a file without ciphers
  // lowers it to the old length; every write to the disk that ends above it
  // raises it to that end.
  uint64_t zeroFrom_ = UINT64_MAX;
  uint64_t blockEpoch_ = 0;

  // The file grew from `oldLength`, and the disk holds zeros for the bytes
  // past it that no cached block holds.
  void NoteGrowth(uint64_t oldLength) {
    if (!encryptor_ && !decryptor_) zeroFrom_ = std::min(zeroFrom_, oldLength);
  }
  // Bytes [position, position + n) are about to be written to the disk.
  void NoteDiskWrite(uint64_t position, uint64_t n) {
    if (zeroFrom_ != UINT64_MAX && position + n > zeroFrom_) zeroFrom_ = position + n;
  }
  // What the disk holds is no longer known (new contents, other ciphers).
  void ForgetZeros() { zeroFrom_ = UINT64_MAX; }

 private:
  friend class KNL_Cache;
  // Neighbours in the list of files served by the cache.
  KNL_CachedFile* nextInCache_ = nullptr;
  KNL_CachedFile* prevInCache_ = nullptr;
};

