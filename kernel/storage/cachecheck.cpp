// The cache's check of its own bookkeeping, used by tests.
#include "kernel/base/errors.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/cacheblock.h"

using knl_cache::kNoChunk;
using knl_cache::kReserved;

void KNL_Cache::CheckIntegrity() const {
  // The chunks tile the arena from 0 to the end of the top chunk.
  uint32_t end = TopEnd();
  KNL_Assert(end <= capacity_ && used_ <= size_);
  uint32_t live = 0, freeChunks = 0, usedBytes = 0, pinned = 0;
  uint32_t prev = kNoChunk;
  bool prevFree = false;
  for (uint32_t off = 0; off < end;) {
    const Block* b = ChunkAt(off);
    uint32_t s = b->Size();
    KNL_Assert(s >= KNL_CACHE_MIN_CHUNK && s % 8 == 0 && off + s <= end);
    KNL_Assert(b->prevChunk == prev);
    KNL_Assert(off + s == end ? b->nextChunk == kNoChunk : b->nextChunk == off + s);
    if (b->IsFree()) {
      KNL_Assert(!prevFree);
      ++freeChunks;
    } else {
      ++live;
      usedBytes += s;
      KNL_Assert(b->length % KNL_CACHE_UNIT == 0 && b->length >= KNL_CACHE_UNIT);
      KNL_Assert(s == b->length + KNL_CACHE_BLOCK_HEADER);
      KNL_Assert(b->position % KNL_CACHE_UNIT == 0 && b->loaded <= b->length);
      KNL_Assert(b->handle >= 1 && b->handle <= slotsUsed_ && slots_[b->handle - 1].offset == off);
      if (b->HasDirtyBytes()) KNL_Assert(b->dirtyEnd <= b->length);
      if (b->locker) ++pinned;
      const uint8_t* data = reinterpret_cast<const uint8_t*>(b) + KNL_CACHE_BLOCK_HEADER;
      for (uint32_t i = b->loaded; i < b->length; ++i) KNL_Assert(data[i] == 0);
    }
    prevFree = b->IsFree();
    prev = off;
    off += s;
  }
  KNL_Assert(top_ == prev && (top_ == kNoChunk || !ChunkAt(top_)->IsFree()));
  KNL_Assert(live == blockCount_ && usedBytes == used_ && pinned == lockedCount_);
  // The tree of free chunks holds every free chunk once, in order.
  KNL_Assert(CheckFreeTree(freeRoot_, 0, UINT64_MAX, UINT32_MAX) == freeChunks);
  // Handle table.
  uint32_t inUse = 0;
  for (uint32_t i = 0; i < slotsUsed_; ++i) {
    if (slots_[i].offset == kNoChunk) {
      KNL_Assert(i >= slotHint_);
      continue;
    }
    KNL_Assert(slots_[i].offset < kReserved && ChunkAt(slots_[i].offset)->handle == i + 1);
    ++inUse;
  }
  KNL_Assert(inUse == blockCount_ && (slotsUsed_ == 0 || slots_[slotsUsed_ - 1].offset != kNoChunk));
  // LRU list.
  uint32_t count = 0;
  KNL_BlockHandle newer = 0;
  for (KNL_BlockHandle h = lruHead_; h; h = BlockOf(h)->lruNext) {
    KNL_Assert(IsValidBlock(h) && BlockOf(h)->lruPrev == newer && ++count <= blockCount_);
    newer = h;
  }
  KNL_Assert(count == blockCount_ && lruTail_ == newer);
  // Each file's blocks lie in ascending order without overlapping.
  uint32_t filed = 0;
  for (const KNL_CachedFile* f = files_; f; f = f->nextInCache_) {
    KNL_Assert(f->cache_ == this);
    uint32_t n = 0;
    uint32_t dirtyListed = 0;
    uint64_t units = 0;
    KNL_BlockHandle before = 0;
    uint64_t reached = 0;
    auto indexed = f->blockIndex_.begin();
    for (KNL_BlockHandle h = f->blockHead_; h; h = BlockOf(h)->fileNext) {
      const Block* b = BlockOf(h);
      KNL_Assert(IsValidBlock(h) && b->file == f && b->filePrev == before && b->position >= reached);
      KNL_Assert(++n <= f->blockCount_);
      // The index by position holds the same blocks in the same order, and
      // the set of dirty blocks those whose flag is set.
      KNL_Assert(indexed != f->blockIndex_.end() && indexed->first == b->position && indexed->second == h);
      ++indexed;
      KNL_Assert(b->listed == b->dirty && (f->dirtyBlocks_.count(b->position) != 0) == (b->dirty != 0));
      // Every unit of the block names it.
      for (uint64_t u = b->position / KNL_CACHE_UNIT; u < (b->position + b->length) / KNL_CACHE_UNIT; ++u) {
        if (f->blockUnits_.Covers(u)) {
          KNL_Assert(f->blockUnits_.Get(u) == h);
          ++units;
        }
      }
      dirtyListed += b->dirty;
      reached = b->position + b->length;
      before = h;
    }
    KNL_Assert(n == f->blockCount_ && f->blockTail_ == before && indexed == f->blockIndex_.end());
    KNL_Assert(dirtyListed == f->dirtyBlocks_.size() && units == f->blockUnits_.Filled());
    KNL_Assert(f->lastUsed_ == 0 || (IsValidBlock(f->lastUsed_) && BlockOf(f->lastUsed_)->file == f));
    filed += n;
  }
  KNL_Assert(filed == blockCount_);
}

uint32_t KNL_Cache::CheckFreeTree(uint32_t tree, uint64_t low, uint64_t high, uint32_t priority) const {
  if (tree == kNoChunk) return 0;
  // Within the arena's chunks, on a chunk that is free, its key between its
  // ancestors' and its priority not above its parent's.
  KNL_Assert(tree < TopEnd() && tree % 8 == 0);
  const Block* f = ChunkAt(tree);
  const uint64_t key = FreeKeyOf(tree);
  KNL_Assert(f->IsFree() && key >= low && key < high && FreePriority(tree) <= priority);
  // The ranges narrow on the way down, so that no chunk comes twice.
  return 1 + CheckFreeTree(f->lruNext, low, key, FreePriority(tree)) +
         CheckFreeTree(f->lruPrev, key + 1, high, FreePriority(tree));
}
