// The layout of a chunk of the cache's arena, shared by the cache's sources
// (cache.cpp and the integrity check of cachecheck.cpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernel/storage/cache.h"

namespace knl_cache {
constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
constexpr uint32_t kReserved = 0xFFFFFFFEu;  // a slot taken for a block being made
// Largest arena: chunk sizes are signed 32-bit.
constexpr uint32_t kMaxArena = 0x7FFFFC00u;
}  // namespace knl_cache

// A chunk of the arena: a live block (header and data) or a free chunk. A free
// chunk links the free list through the two LRU fields (as arena offsets);
// a live block links the LRU and file lists by handle.
struct KNL_Cache::Block {
  int32_t chunkSize;   // negative for a free chunk
  uint32_t nextChunk;  // address order, kNoChunk at the ends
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
