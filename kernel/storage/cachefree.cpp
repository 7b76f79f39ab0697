// The cache's free chunks: a treap in the headers of the chunks themselves,
// ordered by size, then offset, so that the smallest chunk that serves a
// request is found, and a chunk given back is put in place, in a walk of the
// tree's depth.
#include <algorithm>

#include "kernel/base/errors.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/cacheblock.h"

using knl_cache::kNoChunk;

// The children of a free chunk: left in lruNext, right in lruPrev.
void KNL_Cache::FreeSplit(uint32_t tree, uint64_t key, uint32_t* below, uint32_t* rest) {
  if (tree == kNoChunk) {
    *below = *rest = kNoChunk;
    return;
  }
  Block* n = ChunkAt(tree);
  if (FreeKeyOf(tree) < key) {
    FreeSplit(n->lruPrev, key, &n->lruPrev, rest);
    *below = tree;
  } else {
    FreeSplit(n->lruNext, key, below, &n->lruNext);
    *rest = tree;
  }
}

uint32_t KNL_Cache::FreeMerge(uint32_t low, uint32_t high) {
  if (low == kNoChunk) return high;
  if (high == kNoChunk) return low;
  if (FreePriority(low) > FreePriority(high)) {
    Block* n = ChunkAt(low);
    n->lruPrev = FreeMerge(n->lruPrev, high);
    return low;
  }
  Block* n = ChunkAt(high);
  n->lruNext = FreeMerge(low, n->lruNext);
  return high;
}

void KNL_Cache::FreeListInsert(uint32_t offset) {
  const uint64_t key = FreeKeyOf(offset);
  const uint32_t priority = FreePriority(offset);
  // Down to the first node of a lower priority, whose subtree the new chunk
  // splits between its two children.
  uint32_t* link = &freeRoot_;
  while (*link != kNoChunk && FreePriority(*link) > priority) {
    Block* n = ChunkAt(*link);
    link = key < FreeKeyOf(*link) ? &n->lruNext : &n->lruPrev;
  }
  Block* f = ChunkAt(offset);
  FreeSplit(*link, key, &f->lruNext, &f->lruPrev);
  *link = offset;
}

void KNL_Cache::FreeListRemove(uint32_t offset) {
  const uint64_t key = FreeKeyOf(offset);
  uint32_t* link = &freeRoot_;
  while (*link != offset) {
    KNL_Assert(*link != kNoChunk);
    Block* n = ChunkAt(*link);
    link = key < FreeKeyOf(*link) ? &n->lruNext : &n->lruPrev;
  }
  Block* f = ChunkAt(offset);
  *link = FreeMerge(f->lruNext, f->lruPrev);
}

uint32_t KNL_Cache::FreeLowerBound(uint64_t key) const {
  uint32_t best = kNoChunk;
  for (uint32_t t = freeRoot_; t != kNoChunk;) {
    const Block* n = ChunkAt(t);
    if (FreeKeyOf(t) >= key) {
      best = t;
      t = n->lruNext;
    } else {
      t = n->lruPrev;
    }
  }
  return best;
}

uint32_t KNL_Cache::LowestFree(uint32_t tree) const {
  if (tree == kNoChunk) return kNoChunk;
  const Block* n = ChunkAt(tree);
  return std::min({tree, LowestFree(n->lruNext), LowestFree(n->lruPrev)});
}

uint32_t KNL_Cache::TakeFreeChunk(uint32_t bytes) {
  // The smallest chunk that fits exactly or leaves room for another block.
  uint32_t offset = FreeLowerBound(FreeKey(bytes, 0));
  if (offset != kNoChunk && ChunkAt(offset)->Size() != bytes) {
    offset = FreeLowerBound(FreeKey(bytes + KNL_CACHE_MIN_CHUNK, 0));
  }
  if (offset == kNoChunk) return kNoChunk;
  FreeListRemove(offset);
  Block* b = ChunkAt(offset);
  uint32_t s = b->Size();
  if (s > bytes) {
    uint32_t rest = offset + bytes;
    Block* r = ChunkAt(rest);
    r->chunkSize = -static_cast<int32_t>(s - bytes);
    r->prevChunk = offset;
    r->nextChunk = b->nextChunk;
    if (r->nextChunk != kNoChunk) ChunkAt(r->nextChunk)->prevChunk = rest;
    b->nextChunk = rest;
    FreeListInsert(rest);
  }
  return offset;
}
