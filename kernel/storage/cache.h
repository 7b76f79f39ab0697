// The page cache: every byte that the kernel reads from or writes to a file
// passes through a KNL_Cache, a fixed arena of memory allocated once in which
// variable-sized blocks of file data live.
//
// Blocks are loaded on demand with read-ahead, written bytes stay dirty until a
// flush or an eviction, enciphered files are enciphered and deciphered in
// 1024-byte units on the way to and from the disk, and blocks move inside the
// arena to close holes. Callers therefore never keep a block's address across
// a call that may allocate: they keep its handle and ask for the address again,
// and objects that must keep a block in place pin it with a KNL_BlockLocker,
// which is told when the block moves, is removed or is about to be written.
//
// Two caches live from engine start to engine stop: the system cache (small,
// for the headers, allocation tables and files tables of the containers) and
// the main cache (sized by the caller of Init) for everything else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/storage/cachedfile.h"

// Sizes of the cache. Every block is a multiple of the unit at a position that
// is a multiple of it; a block with its header takes at least KNL_CACHE_MIN_CHUNK
// bytes, which bounds the number of blocks and so the handle table.
constexpr uint32_t KNL_CACHE_UNIT = 1024;
constexpr uint32_t KNL_CACHE_BLOCK_HEADER = 72;
constexpr uint32_t KNL_CACHE_MIN_CHUNK = KNL_CACHE_UNIT + KNL_CACHE_BLOCK_HEADER;  // 1096
// Room kept free above a new block's chunk when evicting.
constexpr uint32_t KNL_CACHE_EVICTION_SLACK = KNL_CACHE_MIN_CHUNK + KNL_CACHE_UNIT;  // 2120
constexpr uint32_t KNL_SYSTEM_CACHE_SIZE = 35072;
constexpr uint32_t KNL_SYSTEM_CACHE_READ_AHEAD = 1024;
constexpr uint32_t KNL_MIN_MAIN_CACHE_SIZE = 102400;
constexpr uint32_t KNL_DEFAULT_READ_AHEAD = 51200;
// Shortest run of uncached bytes that a read takes from the disk without
// the cache.
constexpr uint32_t KNL_CACHE_DIRECT_READ = 32768;
// Most bytes of dirty blocks that join on the disk written in one write.
constexpr uint32_t KNL_CACHE_WRITE_RUN = 1u << 20;
// Largest main cache that Init makes: one eighth of the memory, at most this.
constexpr uint64_t KNL_MAX_MAIN_CACHE_SIZE = 1ull << 30;

class KNL_Cache {
 public:
  // Makes the system and main caches and returns the main cache's size; when
  // the main cache exists already, changes nothing and returns its size. A
  // size of 0 means one eighth of the physical memory (at most 1 GiB); sizes
  // below 102400 are raised to it; the result never exceeds that eighth.
  // Returns 0 when the memory cannot be had.
  static uint32_t Init(uint32_t size);
  // Deletes the main cache, then the system cache.
  static void Shutdown();
  static KNL_Cache* GetMainCache();
  static KNL_Cache* GetSystemCache();

  // A cache with an arena of `size` bytes (at least KNL_CACHE_MIN_CHUNK) and
  // the default read-ahead.
  explicit KNL_Cache(uint32_t size);
  KNL_Cache(const KNL_Cache&) = delete;
  KNL_Cache& operator=(const KNL_Cache&) = delete;
  // Writes every dirty block (failures are swallowed) and detaches the files.
  virtual ~KNL_Cache();

  // ---- blocks
  // A block that holds the position, loaded from disk when new, made the most
  // recently used. `length` is how much the caller means to use from there.
  KNL_BlockHandle GetBlock(KNL_CachedFile* file, uint64_t position, uint32_t length, bool readAhead);
  // One block that holds the whole range [position, position + length). Blocks
  // that hold only part of it are merged or reloaded. Throws 309 when the range
  // cannot be held in one block of this cache.
  KNL_BlockHandle GetContiguousBlock(KNL_CachedFile* file, uint64_t position, uint32_t length, bool readAhead);
  // The same, after first removing (written when dirty) a cached block at the
  // position that does not cover the range.
  KNL_BlockHandle GetContiguousBlockReloaded(KNL_CachedFile* file, uint64_t position, uint32_t length,
                                             bool readAhead);

  // Copies up to `length` bytes at the position into the buffer; with a stop
  // byte (0 to 255) stops after copying its first occurrence, and a carriage
  // return stop byte directly followed by a line feed is copied with it. The
  // result is the count copied, short only at the end of the file. A run of
  // at least KNL_CACHE_DIRECT_READ bytes that no block holds, of a file
  // without a decryptor, is read from the disk straight into the buffer and
  // not cached; without read-ahead, blocks made hold only the bytes asked for.
  uint32_t Read(KNL_CachedFile* file, uint64_t position, uint32_t length, void* buffer, int stopByte = -1,
                bool readAhead = true);
  // Read without a stop byte into the pieces one after the other, as into
  // one buffer: a run of uncached bytes goes from the disk into all the
  // pieces it covers in one read.
  uint32_t ReadPieces(KNL_CachedFile* file, uint64_t position, const plat::IoPiece* pieces, uint32_t count,
                      bool readAhead = true);
  // Copies the bytes into cached blocks (loading those that are not cached),
  // widening each block's dirty range; a write-through file is flushed before
  // returning. Returns the length. The file's length is the caller's.
  uint32_t Write(KNL_CachedFile* file, uint64_t position, uint32_t length, const void* buffer);

  // Pins the block for the locker. A second, different locker pins it too
  // (each holder keeps its pin); the same locker again changes nothing.
  void LockBlock(KNL_BlockHandle block, KNL_BlockLocker* locker);
  // Drops the pin of the locker (or, with none given, of the first holder).
  void UnlockBlock(KNL_BlockHandle block, KNL_BlockLocker* locker = nullptr);
  // Widens the block's dirty range to [start, end) (offsets in its data) and
  // counts the bytes up to `end` as loaded.
  void MarkDirty(KNL_BlockHandle block, uint32_t start, uint32_t end);
  // Moves the block to the head of the LRU list.
  void TouchBlock(KNL_BlockHandle block);

  // Writes the file's dirty blocks in position order, from `from` (0: the
  // first) up to but not including `to` (0: to the last).
  void FlushFile(KNL_CachedFile* file, KNL_BlockHandle from = 0, KNL_BlockHandle to = 0);
  // Writes every dirty block of the cache.
  void FlushAll();
  // Removes the file's blocks from its first up to, not including, `upTo`
  // (0: all of them), without writing them.
  void DropFileBlocks(KNL_CachedFile* file, KNL_BlockHandle upTo = 0);
  // After the file was shortened: removes its blocks that lie wholly at or
  // beyond its length without writing them, and cuts the last block's loaded
  // bytes and dirty range to the length (the bytes cut off read as zero).
  void TrimPastEnd(KNL_CachedFile* file);
  // Removes one block, writing it first when dirty.
  void RemoveBlock(KNL_BlockHandle block);
  // Writes every dirty block and empties the arena.
  void Clear();

  // ---- a block's state (the handle must be valid)
  bool IsValidBlock(KNL_BlockHandle block) const {
    // Slots of 0xFFFFFFFE and above are empty or taken for a block being made.
    return block >= 1 && block <= slotsUsed_ && slots_[block - 1].offset < 0xFFFFFFFEu;
  }
  // Address of the block's data; valid until the next call that may allocate.
  uint8_t* GetBlockData(KNL_BlockHandle block) { return ValidBlock(block)->Data(); }
  uint64_t GetBlockPosition(KNL_BlockHandle block) const { return ValidBlock(block)->position; }
  uint32_t GetBlockLength(KNL_BlockHandle block) const { return ValidBlock(block)->length; }
  uint32_t GetBlockLoaded(KNL_BlockHandle block) const { return ValidBlock(block)->loaded; }
  KNL_CachedFile* GetBlockFile(KNL_BlockHandle block) const { return ValidBlock(block)->file; }
  bool IsBlockDirty(KNL_BlockHandle block) const;
  // Dirty range of the block as offsets [start, end); start = length and end =
  // 0 when clean.
  void GetDirtyRange(KNL_BlockHandle block, uint32_t* start, uint32_t* end) const;
  bool IsBlockPinned(KNL_BlockHandle block) const;
  // True when the block belongs to the file and holds [position, position + length).
  bool BlockHolds(KNL_BlockHandle block, const KNL_CachedFile* file, uint64_t position, uint32_t length) const {
    if (!IsValidBlock(block)) return false;
    const Block* b = BlockOf(block);
    return b->file == file && position >= b->position && position - b->position + length <= b->length;
  }
  // BlockHolds in one look that also gives the block's data (valid until the
  // next call that may allocate), position and length; null when it does
  // not hold the range.
  uint8_t* HeldData(KNL_BlockHandle block, const KNL_CachedFile* file, uint64_t position, uint32_t length,
                    uint64_t* start, uint32_t* size) const {
    if (!IsValidBlock(block)) return nullptr;
    Block* b = BlockOf(block);
    if (b->file != file || position < b->position || position - b->position + length > b->length) return nullptr;
    *start = b->position;
    *size = b->length;
    return b->Data();
  }
  // The cached block of the file that holds the position, or 0; nothing is loaded.
  KNL_BlockHandle FindBlock(KNL_CachedFile* file, uint64_t position);
  // The bytes of the cached block of the file that holds the position, and
  // the file positions [start, end) that the block holds; null when no block
  // holds it. Nothing is loaded and the LRU order stays. The address is good
  // while the file's block epoch (KNL_CachedFile::GetBlockEpoch) stays the
  // same; bytes past the file's length read as zero.
  const uint8_t* PeekBlock(KNL_CachedFile* file, uint64_t position, uint64_t* start, uint64_t* end);
  // Starts fetching the cached bytes [position, position + length) into the
  // processor's caches (one byte for length 0), as far as cached blocks hold
  // them loaded one after the other; nothing is loaded.
  void Prefetch(KNL_CachedFile* file, uint64_t position, uint32_t length = 0);
  // The file's first cached block that begins beyond the position, or 0.
  KNL_BlockHandle FirstBlockAfter(KNL_CachedFile* file, uint64_t start) const;

  // ---- figures
  uint32_t GetSize() const { return size_; }
  uint32_t GetUsed() const { return used_; }
  uint32_t GetReadAhead() const { return readAhead_; }
  void SetReadAhead(uint32_t bytes);
  uint32_t GetBlockCount() const { return blockCount_; }
  uint32_t GetLockedCount() const { return lockedCount_; }
  int32_t GetEvictionCount() const { return evictions_; }
  // Longest block made for a request: a tenth of the arena, in whole units.
  uint32_t GetMaxBlockLength() const;
  // Starts and stops serving a file (Detach forgets its blocks, which the
  // caller has dropped).
  void Attach(KNL_CachedFile* file);
  void Detach(KNL_CachedFile* file);
  // Checks the arena, the lists and the handle table; throws 307 when they
  // do not agree (used by tests).
  void CheckIntegrity() const;

 private:
  // A chunk of the arena: a live block (header and data) or a free chunk. A free
  // chunk is a node of the tree of free chunks, its children in the two LRU
  // fields (as arena offsets); a live block links the LRU and file lists by
  // handle.
  struct Block {
    int32_t chunkSize;   // negative for a free chunk
    uint32_t nextChunk;  // address order, 0xFFFFFFFF at the ends
    uint32_t prevChunk;
    uint32_t handle : 24;
    uint32_t dirty : 1;
    uint32_t listed : 1;  // in its file's set of dirty blocks
    uint32_t spare : 6;
    KNL_BlockLocker* locker;
    uint32_t lruNext;  // older
    uint32_t lruPrev;  // newer
    KNL_CachedFile* file;
    uint32_t fileNext;
    uint32_t filePrev;
    uint32_t dirtyStart;
    uint32_t dirtyEnd;
    uint64_t position;
    uint32_t loaded;
    uint32_t length;

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + KNL_CACHE_BLOCK_HEADER; }
    bool IsFree() const { return chunkSize < 0; }
    uint32_t Size() const { return static_cast<uint32_t>(chunkSize < 0 ? -chunkSize : chunkSize); }
    bool HasDirtyBytes() const { return dirty && dirtyStart < dirtyEnd; }
    void MarkClean() {
      dirty = 0;
      dirtyStart = length;
      dirtyEnd = 0;
    }
    void WidenDirty(uint32_t start, uint32_t end) {
      if (start >= end) return;
      if (!dirty || dirtyStart >= dirtyEnd) {
        dirtyStart = start;
        dirtyEnd = end;
      } else {
        dirtyStart = std::min(dirtyStart, start);
        dirtyEnd = std::max(dirtyEnd, end);
      }
      dirty = 1;
    }
  };
  // Tells the lockers of blocks that compaction moved, when the operation
  // that allocated is complete.
  struct MoveGuard {
    KNL_Cache* cache;
    ~MoveGuard();
  };
  struct Slot {
    uint32_t offset;  // arena offset of the block, kNoChunk when empty
  };

  Block* ChunkAt(uint32_t offset) const { return reinterpret_cast<Block*>(arena_ + offset); }
  Block* BlockOf(KNL_BlockHandle h) const { return ChunkAt(slots_[h - 1].offset); }
  // The block of a handle that must be valid.
  Block* ValidBlock(KNL_BlockHandle h) const {
    KNL_Assert(IsValidBlock(h));
    return BlockOf(h);
  }
  uint32_t TopEnd() const;

  // arena
  uint32_t AllocateChunk(uint32_t bytes, KNL_BlockHandle h);
  void FreeChunk(uint32_t offset);
  // The free chunks form a treap ordered by size, then offset, whose
  // priorities are a hash of the offset: inserting, removing and finding the
  // smallest chunk of a size take a walk of the tree's depth, whatever the
  // number of free chunks.
  static uint64_t FreeKey(uint32_t size, uint32_t offset) { return uint64_t{size} << 32 | offset; }
  uint64_t FreeKeyOf(uint32_t offset) const { return FreeKey(ChunkAt(offset)->Size(), offset); }
  static uint32_t FreePriority(uint32_t offset) { return (offset / 8) * 2654435761u; }
  void FreeListInsert(uint32_t offset);
  void FreeListRemove(uint32_t offset);
  // The free chunk with the smallest key at or above `key`, or kNoChunk.
  uint32_t FreeLowerBound(uint64_t key) const;
  // Splits the subtree into the chunks whose keys lie below `key` and the rest.
  void FreeSplit(uint32_t tree, uint64_t key, uint32_t* below, uint32_t* rest);
  // Joins two subtrees, every key of `low` below every key of `high`.
  uint32_t FreeMerge(uint32_t low, uint32_t high);
  // The lowest offset of a free chunk in the subtree (kNoChunk when empty).
  uint32_t LowestFree(uint32_t tree) const;
  // Checks the subtree and returns its count of chunks (cachecheck.cpp).
  uint32_t CheckFreeTree(uint32_t tree, uint64_t low, uint64_t high, uint32_t priority) const;
  // Moves the live chunks down over the free ones, so that all the free space
  // (at least `bytes`) lies above the top.
  void CompactFor(uint32_t bytes);
  // A free chunk of the bytes from the free list (split when larger), or kNoChunk.
  uint32_t TakeFreeChunk(uint32_t bytes);
  KNL_BlockHandle TakeSlot();
  void ReleaseSlot(KNL_BlockHandle h);

  // lists
  void LruPushHead(KNL_BlockHandle h);
  void LruUnlink(KNL_BlockHandle h);
  void FileLink(KNL_BlockHandle h, KNL_CachedFile* file, KNL_BlockHandle before);
  void FileUnlink(KNL_BlockHandle h);

  // blocks
  uint32_t Evict(uint32_t length, uint32_t minLength);
  // A new block of zeros, except offsets [keepFrom, keepTo), which the caller
  // overwrites at once.
  KNL_BlockHandle NewBlock(KNL_CachedFile* file, uint64_t start, uint32_t length, uint32_t minLength,
                           uint32_t keepFrom = 0, uint32_t keepTo = 0);
  // GetBlock; with `overwrite` the caller overwrites the `length` bytes at
  // the position at once, so that a new block need not clear them.
  KNL_BlockHandle GetBlockFor(KNL_CachedFile* file, uint64_t position, uint32_t length, bool readAhead,
                              bool overwrite);
  void LoadBlock(KNL_BlockHandle h);
  // Loads a block just made at `start` when the file has bytes there; false
  // when the block went away meanwhile (the caller looks again).
  bool LoadNewBlock(KNL_BlockHandle h, uint64_t start);
  // Reads [position, position + n) of the file, which no block holds, from
  // the disk into the parts in one read; bytes the disk lacks read as zero.
  void ReadUncached(KNL_CachedFile* file, uint64_t position, uint32_t n, const std::vector<plat::IoPiece>& parts);
  void WriteBlock(KNL_BlockHandle h);
  // The bytes of a block that a write of it sends to the disk (whole units
  // of an enciphered file), and its dirty range.
  struct Span {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t dirtyStart = 0;
    uint32_t dirtyEnd = 0;
  };
  Span WriteSpan(KNL_BlockHandle h) const;
  // The dirty block and the dirty blocks of its file that follow it without
  // a gap between their bytes to write, up to `maxBytes` in all and below
  // the position `end`.
  void CollectRun(KNL_BlockHandle h, uint32_t maxBytes, uint64_t end, std::vector<KNL_BlockHandle>* run) const;
  // Writes the run that begins with the block in one write to the disk (the
  // block alone for a `maxBytes` of 0); returns the position of its last
  // block.
  uint64_t WriteRun(KNL_BlockHandle h, uint32_t maxBytes, uint64_t end);
  // Puts the block into its file's set of dirty blocks or takes it out, as its flag says.
  void SyncDirty(Block* b);
  void RemoveBlockInternal(KNL_BlockHandle h, bool write);
  void RemoveRange(KNL_CachedFile* file, uint64_t start, uint64_t end, bool write);
  KNL_BlockHandle MergeRange(KNL_CachedFile* file, KNL_BlockHandle first, uint64_t start, uint64_t end);
  void Notify(KNL_BlockHandle h, int32_t event);
  void NotifyPendingMoves();
  void DropHolder(KNL_BlockHandle h, KNL_BlockLocker* locker);
  KNL_BlockHandle FirstIntersecting(KNL_CachedFile* file, uint64_t start, uint64_t end);
  bool HasHolders(KNL_BlockHandle h) const;
  void PinTemporarily(KNL_BlockHandle h, bool* pinned);
  void UnpinTemporarily(KNL_BlockHandle h, bool pinned);
  uint8_t* Scratch(uint32_t depth, uint32_t bytes);


  uint8_t* arena_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;  // bytes of the arena: the size and a reserve above it
  uint32_t used_ = 0;
  uint32_t readAhead_ = KNL_DEFAULT_READ_AHEAD;
  uint32_t freeRoot_;   // root of the tree of free chunks
  uint32_t top_;        // live chunk with the highest address
  Slot* slots_ = nullptr;
  uint32_t slotCount_ = 0;
  uint32_t slotsUsed_ = 0;      // end of the used part of the handle table
  uint32_t slotHint_ = 0;       // every slot below it is in use
  uint32_t blockCount_ = 0;
  uint32_t lockedCount_ = 0;
  KNL_BlockHandle lruHead_ = 0;  // most recently used
  KNL_BlockHandle lruTail_ = 0;
  int32_t evictions_ = 0;
  KNL_CachedFile* files_ = nullptr;   // files served by this cache
  KNL_BlockLocker tempLocker_;  // pins a block while it is loaded or written
  // Holders of a block beyond its first locker (rare).
  std::unordered_multimap<KNL_BlockHandle, KNL_BlockLocker*> extraLockers_;
  // Buffers through which blocks are loaded and written, one per nesting depth
  // (a write of one file may load or write blocks of another through this cache).
  std::vector<std::vector<uint8_t>> scratch_;
  uint32_t ioDepth_ = 0;
  std::vector<KNL_BlockHandle> pendingMoves_;
};
