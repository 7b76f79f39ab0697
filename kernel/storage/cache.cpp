/*
 * Caches blocks of files in one arena of memory and writes changed bytes back later. A request
 * looks for a block of the file; when none holds the position, old unpinned blocks are evicted
 * from the LRU tail, a chunk is taken and the bytes are loaded. Callers name a block by its
 * handle, because compaction moves chunks: a Block pointer holds only until the next call that may
 * allocate, do I/O or notify a locker, and is then fetched again with BlockOf. Such calls can also
 * remove blocks, so the code rechecks handles with IsValidBlock and starts its search again.
 */
#include "kernel/storage/cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/storage/cacheblock.h"
#include "platform/platform.h"

using knl_cache::kMaxArena;
using knl_cache::kNoChunk;
using knl_cache::kReserved;
using knl_cache::WithFileOpen;

namespace {

// Both are set only by Init. A non-null g_mainCache is what marks the engine caches as made; the
// destructor clears the pointer that names the cache being destroyed.
KNL_Cache* g_systemCache = nullptr;
KNL_Cache* g_mainCache = nullptr;

// Masking rounds correctly only while the unit is a power of two. Were the unit 4096, 5000 would
// go down to 4096 and up to 8192, while 8192 stays as it is both ways.
uint64_t FloorUnit(uint64_t v) { return v & ~uint64_t{KNL_CACHE_UNIT - 1}; }
uint64_t CeilUnit(uint64_t v) { return (v + KNL_CACHE_UNIT - 1) & ~uint64_t{KNL_CACHE_UNIT - 1}; }
}  // namespace

KNL_Cache::MoveGuard::~MoveGuard() {
  // Runs when a block request ends, by return or by exception, so that holders hear of moved
  // blocks only after the arena and lists are consistent again. A destructor must not throw, hence
  // a locker's exception stops here.
  try {
    cache->NotifyPendingMoves();
  } catch (...) {
  }
}

// ---------------------------------------------------------------- engine caches

uint32_t KNL_Cache::Init(uint32_t size) {
  // A second call changes nothing: the size asked for is ignored and the size of the existing
  // cache is returned.
  if (g_mainCache) return g_mainCache->GetSize();
  uint64_t eighth = std::min<uint64_t>(PhysicalMemorySize() / 8, KNL_MAX_MAIN_CACHE_SIZE);
  uint64_t want = size;
  if (want == 0) {
    want = eighth;
  } else if (want < KNL_MIN_MAIN_CACHE_SIZE) {
    want = KNL_MIN_MAIN_CACHE_SIZE;
  }
  // The cap is applied last and so wins over the minimum: when an eighth of the memory is less
  // than KNL_MIN_MAIN_CACHE_SIZE, a small request gets the eighth. A request of 0 takes the eighth
  // itself.
  want = std::min(want, eighth);
  KNL_Cache* system = nullptr;
  try {
    system = new KNL_Cache(KNL_SYSTEM_CACHE_SIZE);
    system->SetReadAhead(KNL_SYSTEM_CACHE_READ_AHEAD);
    g_mainCache = new KNL_Cache(static_cast<uint32_t>(want));
  } catch (const std::bad_alloc&) {
    // g_systemCache is not set yet and the assignment to g_mainCache never happened, so after a
    // failure both globals are still null and Init can be called again. The return value 0 reports
    // the failure.
    delete system;
    return 0;
  }
  g_systemCache = system;
  return g_mainCache->GetSize();
}

void KNL_Cache::Shutdown() {
  // Each delete flushes its cache through the destructor, which swallows write errors. Whoever
  // needs to know of a failed write has to flush before this call.
  delete g_mainCache;
  g_mainCache = nullptr;
  delete g_systemCache;
  g_systemCache = nullptr;
}

KNL_Cache* KNL_Cache::GetMainCache() { return g_mainCache; }
KNL_Cache* KNL_Cache::GetSystemCache() { return g_systemCache; }

// ---------------------------------------------------------------- construction

KNL_Cache::KNL_Cache(uint32_t size)
    : freeRoot_(kNoChunk), top_(kNoChunk) {
  static_assert(sizeof(Block) == KNL_CACHE_BLOCK_HEADER, "a block header takes 72 bytes");
  // The size asked for is a wish: it is raised to hold at least one smallest chunk plus the
  // eviction slack, and cut to the largest arena. A size of 1,000,000 then gets a reserve of
  // 125,000 and a capacity of 1,125,000 bytes; at kMaxArena no reserve is left.
  size = std::clamp(size, KNL_CACHE_MIN_CHUNK + KNL_CACHE_EVICTION_SLACK, kMaxArena);
  // The arena holds a reserve beyond the size: what may be cached (and so
  // what is evicted when) follows the size alone, and the reserve is room
  // into which new blocks go between compactions.
  uint64_t capacity = std::min<uint64_t>(uint64_t{size} + (size / 8 & ~7u), kMaxArena);
  // Large pages where the system offers them: the blocks are reached at
  // random places of the whole arena.
  arena_ = static_cast<uint8_t*>(plat::AllocateLargeBlock(capacity));
  if (!arena_) throw std::bad_alloc();
  size_ = size;
  capacity_ = static_cast<uint32_t>(capacity);
  // Slots are counted from the size and not from the capacity, since AllocateChunk never lets
  // used_ grow past size_.
  slotCount_ = size / KNL_CACHE_MIN_CHUNK;
  slots_ = new (std::nothrow) Slot[slotCount_];
  if (!slots_) {
    // The destructor does not run for an object whose constructor throws, so the arena has to be
    // given back here.
    plat::FreeLargeBlock(arena_, capacity_);
    throw std::bad_alloc();
  }
  // kNoChunk marks a slot as free. kReserved marks one that is handed out but has no chunk yet.
  for (uint32_t i = 0; i < slotCount_; ++i) slots_[i].offset = kNoChunk;
}

KNL_Cache::~KNL_Cache() {
  // Dirty bytes that cannot be written now are lost with the arena. The files are detached
  // afterwards so that none keeps a pointer to the destroyed cache.
  try {
    FlushAll();
  } catch (...) {
  }
  while (files_) Detach(files_);
  plat::FreeLargeBlock(arena_, capacity_);
  delete[] slots_;
  if (g_mainCache == this) g_mainCache = nullptr;
  if (g_systemCache == this) g_systemCache = nullptr;
}

void KNL_Cache::SetReadAhead(uint32_t bytes) {
  // Rounded down to whole units but never below one. Evict may lower this value later, and it
  // stays lowered until it is set again.
  readAhead_ = std::max<uint32_t>(KNL_CACHE_UNIT, static_cast<uint32_t>(FloorUnit(bytes)));
}

uint32_t KNL_Cache::GetMaxBlockLength() const {
  // A tenth of the cache in whole units, so that one ordinary request cannot push out most other
  // blocks. GetContiguousBlock may go beyond it when the range asked for is itself longer.
  return std::max<uint32_t>(KNL_CACHE_UNIT, static_cast<uint32_t>(FloorUnit(size_ / 10)));
}

void KNL_Cache::Attach(KNL_CachedFile* file) {
  // The file must not be in a cache's list when it comes here: its old links are overwritten
  // without being undone.
  file->cache_ = this;
  file->prevInCache_ = nullptr;
  file->nextInCache_ = files_;
  if (files_) files_->prevInCache_ = file;
  files_ = file;
}

// Takes the file out of the list without writing or removing blocks through the cache, so its
// blocks have to be flushed or dropped before. The destructor may skip the removal because the
// whole arena goes right after.
void KNL_Cache::Detach(KNL_CachedFile* file) {
  if (file->prevInCache_) {
    file->prevInCache_->nextInCache_ = file->nextInCache_;
  } else {
    files_ = file->nextInCache_;
  }
  if (file->nextInCache_) file->nextInCache_->prevInCache_ = file->prevInCache_;
  file->nextInCache_ = file->prevInCache_ = nullptr;
  file->cache_ = nullptr;
  file->ResetCacheBookkeeping();
}

// ---------------------------------------------------------------- arena

uint32_t KNL_Cache::TopEnd() const { return top_ == kNoChunk ? 0 : top_ + ChunkAt(top_)->Size(); }

KNL_BlockHandle KNL_Cache::TakeSlot() {
  // As many blocks as slots in use means there is no hole, so the table is extended without a
  // search. The handle is the slot's index plus 1, which keeps 0 free to mean no block.
  if (blockCount_ == slotsUsed_) {
    if (slotsUsed_ >= slotCount_) ThrowError(KNL_ERR_ASSERT_NULL);
    slots_[slotsUsed_].offset = kReserved;
    slotHint_ = ++slotsUsed_;
    return slotsUsed_;
  }
  // No free slot lies below slotHint_, so the search can begin there. With five slots in use and
  // index 2 free, the caller gets handle 3 and the hint moves to 3.
  for (uint32_t i = slotHint_; i < slotsUsed_; ++i) {
    if (slots_[i].offset == kNoChunk) {
      slots_[i].offset = kReserved;
      slotHint_ = i + 1;
      return i + 1;
    }
  }
  ThrowError(KNL_ERR_ASSERT_NULL);
}

void KNL_Cache::ReleaseSlot(KNL_BlockHandle h) {
  // Free slots at the end are cut off, so the last slot in use is a taken one. With index 3
  // already free, releasing handle 5 (index 4) brings slotsUsed_ from 5 to 3. The hint is moved
  // down to the released slot, or to the new end if that is lower, to keep TakeSlot's rule.
  slots_[h - 1].offset = kNoChunk;
  if (h - 1 < slotHint_) slotHint_ = h - 1;
  while (slotsUsed_ > 0 && slots_[slotsUsed_ - 1].offset == kNoChunk) --slotsUsed_;
  if (slotHint_ > slotsUsed_) slotHint_ = slotsUsed_;
}

uint32_t KNL_Cache::AllocateChunk(uint32_t bytes, KNL_BlockHandle h) {
  // The caller must have made room with Evict first. The check is against the size and not the
  // capacity, which is what guarantees that compaction below is enough.
  if (size_ - used_ < bytes) ThrowError(KNL_ERR_ASSERT_NULL);
  uint32_t offset = TakeFreeChunk(bytes);
  // A free chunk is tried first, then the space above the top, and only then are chunks moved.
  // After compaction the live chunks lie without gaps, so TopEnd() equals used_; as used_ + bytes
  // is at most size_, and size_ at most capacity_, the new chunk fits on top.
  if (offset == kNoChunk && uint64_t{TopEnd()} + bytes > capacity_) {
    CompactFor(bytes);
    offset = TakeFreeChunk(bytes);
  }
  if (offset == kNoChunk) {
    offset = TopEnd();
    Block* b = ChunkAt(offset);
    b->prevChunk = top_;
    b->nextChunk = kNoChunk;
    if (top_ != kNoChunk) ChunkAt(top_)->nextChunk = offset;
    top_ = offset;
  }
  Block* b = ChunkAt(offset);
  b->chunkSize = static_cast<int32_t>(bytes);
  b->handle = h;
  slots_[h - 1].offset = offset;
  ++blockCount_;
  used_ += bytes;
  return offset;
}

void KNL_Cache::FreeChunk(uint32_t offset) {
  Block* b = ChunkAt(offset);
  // The top chunk is never a free one: freeing it lowers the top instead of filling the free list.
  // If the chunk below is free it is absorbed as well, and looking one step down is enough because
  // free neighbours are always merged.
  if (offset == top_) {
    uint32_t below = b->prevChunk;
    top_ = below;
    if (below != kNoChunk && ChunkAt(below)->IsFree()) {
      FreeListRemove(below);
      top_ = ChunkAt(below)->prevChunk;
    }
    if (top_ != kNoChunk) ChunkAt(top_)->nextChunk = kNoChunk;
    return;
  }
  uint32_t start = offset;
  uint32_t size = b->Size();
  uint32_t prev = b->prevChunk;
  uint32_t next = b->nextChunk;  // exists: the top chunk is live and above
  // Merging with both neighbours keeps two free chunks from ever lying side by side. A free chunk
  // of 100 bytes below, 200 freed and 300 free above become one chunk of 600, stored as -600: the
  // negative sign marks it free. Neighbours leave the free list before their sizes change.
  if (ChunkAt(next)->IsFree()) {
    FreeListRemove(next);
    size += ChunkAt(next)->Size();
    next = ChunkAt(next)->nextChunk;
  }
  if (prev != kNoChunk && ChunkAt(prev)->IsFree()) {
    FreeListRemove(prev);
    size += ChunkAt(prev)->Size();
    start = prev;
    prev = ChunkAt(prev)->prevChunk;
  }
  Block* f = ChunkAt(start);
  f->chunkSize = -static_cast<int32_t>(size);
  f->prevChunk = prev;
  f->nextChunk = next;
  if (next != kNoChunk) ChunkAt(next)->prevChunk = start;
  FreeListInsert(start);
}

void KNL_Cache::CompactFor(uint32_t bytes) {
  // Every live chunk above the lowest free chunk slides down, so that all the
  // free space, the arena's reserve included, lies above the top. The reserve
  // then serves many later blocks before the next compaction, so that a full
  // cache moves each byte of it about once per reserve's worth of new blocks,
  // not once per block.
  (void)bytes;
  uint32_t lowest = LowestFree(freeRoot_);
  if (lowest == kNoChunk) return;
  const uint32_t end = TopEnd();
  // The chunk below the lowest free one is live, since free neighbours are merged, and everything
  // up to it stays in place. It is read before the loop because the first move overwrites the free
  // chunk's header.
  uint32_t lastLive = ChunkAt(lowest)->prevChunk;
  uint32_t dst = lowest;
  uint32_t off = lowest;
  while (off < end) {
    Block* b = ChunkAt(off);
    // The size is taken before the move, which may overwrite the old header; the walk goes on by
    // sizes for the same reason, not by the nextChunk links. With a free chunk of 200 at 1000 and
    // a live one of 500 at 1200, the live one goes to 1000 and dst becomes 1500.
    uint32_t size = b->Size();
    if (b->IsFree()) {
      off += size;
      continue;
    }
    if (off != dst) {
      std::memmove(arena_ + dst, arena_ + off, size);
      b = ChunkAt(dst);
      // The slot is the one place that maps the handle to an address, so it has to follow the
      // chunk at once. The file's epoch changes with it to show that block addresses in that file
      // are no longer the same. Holders are only noted here, as calling them in the middle of the
      // move would show them a half-linked arena.
      slots_[b->handle - 1].offset = dst;
      ++b->file->blockEpoch_;
      if (HasHolders(b->handle)) pendingMoves_.push_back(b->handle);
    }
    b->prevChunk = lastLive;
    if (lastLive != kNoChunk) ChunkAt(lastLive)->nextChunk = dst;
    lastLive = dst;
    dst += size;
    off += size;
  }
  if (lastLive != kNoChunk) ChunkAt(lastLive)->nextChunk = kNoChunk;
  top_ = lastLive;
  // Every free chunk lay at or above the lowest one: none is left.
  freeRoot_ = kNoChunk;
}

// ---------------------------------------------------------------- lists

void KNL_Cache::LruPushHead(KNL_BlockHandle h) {
  // The head is the block used last and the tail the first candidate for eviction. Handle 0 ends
  // the list on both sides.
  Block* b = BlockOf(h);
  b->lruPrev = 0;
  b->lruNext = lruHead_;
  if (lruHead_) BlockOf(lruHead_)->lruPrev = h;
  lruHead_ = h;
  if (!lruTail_) lruTail_ = h;
}

void KNL_Cache::LruUnlink(KNL_BlockHandle h) {
  Block* b = BlockOf(h);
  if (b->lruPrev) {
    BlockOf(b->lruPrev)->lruNext = b->lruNext;
  } else {
    lruHead_ = b->lruNext;
  }
  if (b->lruNext) {
    BlockOf(b->lruNext)->lruPrev = b->lruPrev;
  } else {
    lruTail_ = b->lruPrev;
  }
  b->lruNext = b->lruPrev = 0;
}

void KNL_Cache::TouchBlock(KNL_BlockHandle h) {
  KNL_Assert(IsValidBlock(h));
  // Repeated use of the same block is the common case and needs no relinking.
  if (lruHead_ == h) return;
  LruUnlink(h);
  LruPushHead(h);
}

void KNL_Cache::FileLink(KNL_BlockHandle h, KNL_CachedFile* file, KNL_BlockHandle before) {
  Block* b = BlockOf(h);
  // `before` must be the file's first block at a higher position, or 0 to append, as
  // FirstBlockAfter gives it. Only then does the file's list stay in position order, on which
  // CollectRun, MergeRange and TrimPastEnd rely. The list, the position index and the unit table
  // must be changed together.
  b->fileNext = before;
  b->filePrev = before ? BlockOf(before)->filePrev : file->blockTail_;
  if (b->filePrev) {
    BlockOf(b->filePrev)->fileNext = h;
  } else {
    file->blockHead_ = h;
  }
  if (before) {
    BlockOf(before)->filePrev = h;
  } else {
    file->blockTail_ = h;
  }
  file->blockIndex_[b->position] = h;
  file->blockUnits_.Set(b->position / KNL_CACHE_UNIT, b->length / KNL_CACHE_UNIT, h);
  ++file->blockCount_;
}

void KNL_Cache::FileUnlink(KNL_BlockHandle h) {
  Block* b = BlockOf(h);
  KNL_CachedFile* file = b->file;
  if (b->filePrev) {
    BlockOf(b->filePrev)->fileNext = b->fileNext;
  } else {
    file->blockHead_ = b->fileNext;
  }
  if (b->fileNext) {
    BlockOf(b->fileNext)->filePrev = b->filePrev;
  } else {
    file->blockTail_ = b->filePrev;
  }
  b->fileNext = b->filePrev = 0;
  file->blockIndex_.erase(b->position);
  file->blockUnits_.Set(b->position / KNL_CACHE_UNIT, b->length / KNL_CACHE_UNIT, 0);
  // The dirty set and lastUsed_ must forget the block too: FlushFile asserts that every listed
  // position has a block, and FindBlock tries lastUsed_ first.
  if (b->listed) file->dirtyBlocks_.erase(b->position);
  b->listed = 0;
  if (file->lastUsed_ == h) file->lastUsed_ = 0;
  --file->blockCount_;
  ++file->blockEpoch_;
}

KNL_BlockHandle KNL_Cache::FindBlock(KNL_CachedFile* file, uint64_t position) {
  KNL_BlockHandle lu = file->lastUsed_;
  // Three ways, cheapest first: the block used last, the table by unit, and the ordered index for
  // units the table does not cover. Where the table covers the unit, its 0 is final and the index
  // is not asked.
  if (lu && BlockHolds(lu, file, position, 1)) return lu;
  const uint64_t unit = position / KNL_CACHE_UNIT;
  if (file->blockUnits_.Covers(unit)) {
    KNL_BlockHandle h = file->blockUnits_.Get(unit);
    if (h) file->lastUsed_ = h;
    return h;
  }
  // The block with the highest position at or below the one asked for.
  auto it = file->blockIndex_.upper_bound(position);
  if (it == file->blockIndex_.begin()) return 0;
  --it;
  const Block* b = BlockOf(it->second);
  // The block below may end before the position. With blocks of 8192 bytes at 0 and 16384,
  // position 9000 steps back to the block at 0, but 9000 is not below 8192, so it lies in a gap
  // and the answer is 0.
  if (position - b->position >= b->length) return 0;
  file->lastUsed_ = it->second;
  return it->second;
}

void KNL_Cache::Prefetch(KNL_CachedFile* file, uint64_t position, uint32_t length) {
  // Only a hint to the processor: nothing is loaded from disk, and the walk ends at the first gap
  // or at bytes not loaded yet. A length of 0 counts as 1.
  const uint64_t end = position + (length ? length : 1);
  while (position < end) {
    const KNL_BlockHandle h = FindBlock(file, position);
    if (!h) return;
    Block* b = BlockOf(h);
    const uint64_t offset = position - b->position;
    if (offset >= b->loaded) return;
    // Every processor cache line of the loaded bytes asked for in this block.
    const uint64_t stop = std::min<uint64_t>(b->loaded, offset + (end - position));
    const uint8_t* data = b->Data();
    for (uint64_t at = offset & ~uint64_t{63}; at < stop; at += 64) __builtin_prefetch(data + at);
    position = b->position + stop;
  }
}

KNL_BlockHandle KNL_Cache::FirstBlockAfter(KNL_CachedFile* file, uint64_t start) const {
  auto it = file->blockIndex_.upper_bound(start);
  return it == file->blockIndex_.end() ? 0 : it->second;
}

KNL_BlockHandle KNL_Cache::FirstIntersecting(KNL_CachedFile* file, uint64_t start, uint64_t end) {
  // Either the block that holds `start`, which may begin before it, or the first one that begins
  // inside the range; `end` itself is excluded.
  if (KNL_BlockHandle h = FindBlock(file, start)) return h;
  KNL_BlockHandle next = FirstBlockAfter(file, start);
  return (next && BlockOf(next)->position < end) ? next : 0;
}

// ---------------------------------------------------------------- holders

bool KNL_Cache::HasHolders(KNL_BlockHandle h) const {
  const Block* b = BlockOf(h);
  // A temporary pin alone is no holder, since the cache does not notify itself. It counts only as
  // a sign that there may be others in extraLockers_.
  return b->locker && (b->locker != &tempLocker_ || extraLockers_.count(h) != 0);
}

void KNL_Cache::Notify(KNL_BlockHandle h, int32_t event) {
  if (!IsValidBlock(h)) return;
  KNL_BlockLocker* holders[8];
  std::vector<KNL_BlockLocker*> many;
  uint32_t n = 0;
  // The holders are copied before the first one is called, because a callback may lock, unlock or
  // remove blocks and so change the map being walked. Up to eight fit in the local array without
  // an allocation.
  auto add = [&](KNL_BlockLocker* l) {
    if (!l || l == &tempLocker_) return;
    if (n < 8) {
      holders[n++] = l;
    } else {
      many.push_back(l);
    }
  };
  add(BlockOf(h)->locker);
  auto range = extraLockers_.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) add(it->second);
  for (uint32_t i = 0; i < n; ++i) holders[i]->OnBlockEvent(event, h);
  for (KNL_BlockLocker* l : many) l->OnBlockEvent(event, h);
}

void KNL_Cache::NotifyPendingMoves() {
  // A callback may cause another compaction, which adds to pendingMoves_. The list is therefore
  // swapped out before the walk, and the loop runs until no move is left.
  while (!pendingMoves_.empty()) {
    std::vector<KNL_BlockHandle> moved;
    moved.swap(pendingMoves_);
    for (KNL_BlockHandle h : moved) Notify(h, KNL_BLOCK_MOVED);
  }
}

void KNL_Cache::LockBlock(KNL_BlockHandle h, KNL_BlockLocker* locker) {
  KNL_Assert(IsValidBlock(h) && locker != nullptr);
  Block* b = BlockOf(h);
  // The first holder sits in the block header and further ones in extraLockers_, so a null locker
  // means that nobody holds the block. lockedCount_ counts held blocks, not holders. The same
  // locker twice counts once, so a single unlock releases it.
  if (!b->locker) {
    b->locker = locker;
    ++lockedCount_;
    return;
  }
  if (b->locker == locker) return;
  auto range = extraLockers_.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == locker) return;
  }
  extraLockers_.emplace(h, locker);
}

void KNL_Cache::DropHolder(KNL_BlockHandle h, KNL_BlockLocker* locker) {
  Block* b = BlockOf(h);
  if (b->locker == locker) {
    // Another holder moves up into the header when the first leaves; otherwise a null locker would
    // make a block that is still held look free for eviction.
    auto it = extraLockers_.find(h);
    if (it != extraLockers_.end()) {
      b->locker = it->second;
      extraLockers_.erase(it);
    } else {
      b->locker = nullptr;
      --lockedCount_;
    }
    return;
  }
  auto range = extraLockers_.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == locker) {
      extraLockers_.erase(it);
      return;
    }
  }
}

void KNL_Cache::UnlockBlock(KNL_BlockHandle h, KNL_BlockLocker* locker) {
  if (!IsValidBlock(h)) return;
  Block* b = BlockOf(h);
  if (!b->locker) return;
  if (!locker) {
    // The first holder other than the cache's own temporary pin.
    locker = b->locker;
    if (locker == &tempLocker_) {
      auto it = extraLockers_.find(h);
      if (it == extraLockers_.end()) return;
      locker = it->second;
    }
  }
  DropHolder(h, locker);
}

void KNL_Cache::PinTemporarily(KNL_BlockHandle h, bool* pinned) {
  // Pins only a block that nobody holds, and reports through `pinned` whether this call did so.
  // The matching unpin then releases just its own pin; a locker that joined meanwhile moves up
  // into the header and keeps the block.
  Block* b = BlockOf(h);
  *pinned = b->locker == nullptr;
  if (*pinned) {
    b->locker = &tempLocker_;
    ++lockedCount_;
  }
}

void KNL_Cache::UnpinTemporarily(KNL_BlockHandle h, bool pinned) {
  if (pinned && IsValidBlock(h)) DropHolder(h, &tempLocker_);
}

uint8_t* KNL_Cache::Scratch(uint32_t depth, uint32_t bytes) {
  // Each level of nested I/O has its own buffer, since reading or writing a file can lead back
  // into the cache while the outer buffer is in use. Growing scratch_ moves the inner vectors but
  // not their heap memory, so outer pointers stay valid. A buffer never shrinks.
  if (scratch_.size() <= depth) scratch_.resize(depth + 1);
  std::vector<uint8_t>& buffer = scratch_[depth];
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

// ---------------------------------------------------------------- blocks

uint32_t KNL_Cache::Evict(uint32_t length, uint32_t minLength) {
  while (uint64_t{size_ - used_} < uint64_t{length} + KNL_CACHE_EVICTION_SLACK) {
    KNL_BlockHandle victim = 0;
    // The search goes from the block unused longest towards the newest and passes over pinned
    // ones. It starts again from the tail each time, since writing and removing can change the
    // list.
    for (KNL_BlockHandle h = lruTail_; h; h = BlockOf(h)->lruPrev) {
      if (!BlockOf(h)->locker) {
        victim = h;
        break;
      }
    }
    if (victim) {
      // The dirty blocks that follow the victim on the disk go out in the
      // same write; they stay cached, clean.
      if (BlockOf(victim)->HasDirtyBytes()) WriteRun(victim, KNL_CACHE_WRITE_RUN, UINT64_MAX);
      RemoveBlockInternal(victim, true);
      ++evictions_;
      continue;
    }
    // Every block is pinned: read less ahead; a pinned block is never removed.
    if (readAhead_ > KNL_CACHE_UNIT) {
      // Halves the read-ahead in units, rounding up: 7 units become 4, then 2, then 1. The shorter
      // length may fit without evicting anything, but it never falls below minLength; when it
      // cannot shrink further, the request fails.
      readAhead_ = ((readAhead_ / KNL_CACHE_UNIT + 1) / 2) * KNL_CACHE_UNIT;
      uint32_t shorter = std::max(minLength, std::min(length, readAhead_));
      if (shorter < length) {
        length = shorter;
        continue;
      }
    }
    ThrowError(KNL_ERR_CACHE_SMALL);
  }
  return length;
}

KNL_BlockHandle KNL_Cache::NewBlock(KNL_CachedFile* file, uint64_t start, uint32_t length, uint32_t minLength,
                                    uint32_t keepFrom, uint32_t keepTo) {
  length = Evict(length, minLength);
  // Eviction writes blocks, which may have made a block of this file meanwhile.
  if (FindBlock(file, start)) return 0;
  // The new block must not overlap the next one, so it is cut to the gap. When the gap is smaller
  // than minLength, 0 tells the caller to look at the blocks again.
  KNL_BlockHandle next = FirstBlockAfter(file, start);
  if (next) {
    uint64_t room = BlockOf(next)->position - start;
    if (room < length) {
      if (room < minLength) return 0;
      length = static_cast<uint32_t>(room);
    }
  }
  // The slot comes before the chunk because AllocateChunk stores the handle in the chunk and the
  // offset in the slot. If no chunk can be had, the slot is given back, or it would stay reserved
  // for good. `next` survives a compaction in between because it is a handle.
  KNL_BlockHandle h = TakeSlot();
  uint32_t offset;
  try {
    offset = AllocateChunk(length + KNL_CACHE_BLOCK_HEADER, h);
  } catch (...) {
    ReleaseSlot(h);
    throw;
  }
  Block* b = ChunkAt(offset);
  b->locker = nullptr;
  b->file = file;
  b->position = start;
  b->length = length;
  b->loaded = 0;
  b->MarkClean();
  b->listed = 0;
  b->lruNext = b->lruPrev = 0;
  b->fileNext = b->filePrev = 0;
  // Bytes from keepFrom to keepTo are not cleared because the caller overwrites them at once; all
  // others start as zero. A block of 8192 with 100 to 300 kept is cleared from 0 to 99 and from
  // 300 to 8191. The limits are clamped as the block may have become shorter than asked for.
  keepTo = std::min(keepTo, length);
  keepFrom = std::min(keepFrom, keepTo);
  std::memset(b->Data(), 0, keepFrom);
  std::memset(b->Data() + keepTo, 0, length - keepTo);
  LruPushHead(h);
  FileLink(h, file, next);
  return h;
}

bool KNL_Cache::LoadNewBlock(KNL_BlockHandle h, uint64_t start) {
  KNL_CachedFile* file = GetBlockFile(h);
  if (start >= file->GetLength()) return true;  // nothing on disk for it yet
  try {
    LoadBlock(h);
  } catch (...) {
    // A block whose load failed holds nothing valid: it goes, the error passes.
    if (IsValidBlock(h)) RemoveBlockInternal(h, false);
    throw;
  }
  // False means that the block was removed while it was being read. The callers then search again
  // instead of using a dead handle.
  return IsValidBlock(h);
}

void KNL_Cache::LoadBlock(KNL_BlockHandle h) {
  bool pinned;
  PinTemporarily(h, &pinned);
  uint32_t depth = ioDepth_++;
  try {
    Block* b = BlockOf(h);
    KNL_CachedFile* file = b->file;
    uint64_t position = b->position;
    uint32_t length = b->length;
    uint64_t fileLength = file->GetLength();
    if (position < fileLength) {
      // In a file of 10,000 bytes, a block of 8192 at 8192 wants 1808 bytes. If the file is known
      // to be zero from 9000 on, only 808 are taken from disk; with a decryptor and a unit of
      // 4096, the raw read becomes 4096.
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, fileLength - position));
      // Bytes known to be zero are not read: the new block holds zeros.
      uint64_t zeroFrom = file->zeroFrom_;
      uint32_t fromDisk = zeroFrom <= position ? 0 : static_cast<uint32_t>(std::min<uint64_t>(want, zeroFrom - position));
      KNL_EncryptionPtr decryptor = file->decryptor_;
      // Enciphered bytes are deciphered in whole units.
      uint32_t rawWant =
          decryptor ? static_cast<uint32_t>(std::min<uint64_t>(length, CeilUnit(fromDisk))) : fromDisk;
      uint32_t got = 0;
      uint8_t* buffer = nullptr;
      if (rawWant) {
        buffer = Scratch(depth, rawWant);
        got = WithFileOpen(file, [&] { return file->ReadRaw(buffer, position, rawWant); });
        got = std::min(got, rawWant);
        if (decryptor) {
          for (uint32_t u = 0; u < got; u += KNL_CACHE_UNIT) {
            decryptor->ProcessBuffer(buffer + u, std::min<uint32_t>(KNL_CACHE_UNIT, rawWant - u));
          }
        }
      }
      // A short read leaves the rest of the block unloaded.
      uint32_t read = std::min(got, fromDisk);
      // After a full read the known zeros count as loaded too, hence `want`; after a short one
      // only the bytes that arrived count.
      uint32_t valid = got < fromDisk ? read : want;
      if (IsValidBlock(h)) {
        // Fetched again because the read may have led to a compaction that moved the block. The
        // pin prevents eviction, not moving.
        b = BlockOf(h);
        // Bytes written into the block while it was loading win over the disk.
        uint32_t ds = b->HasDirtyBytes() ? std::min(b->dirtyStart, read) : read;
        uint32_t de = b->HasDirtyBytes() ? std::min(b->dirtyEnd, read) : read;
        // Copies around the dirty range. With 4096 bytes read and bytes 100 to 300 dirty, the disk
        // fills 0 to 99 and 300 to 4095, and the newer bytes stay.
        if (ds) std::memcpy(b->Data(), buffer, ds);
        if (read > de) std::memcpy(b->Data() + de, buffer + de, read - de);
        b->loaded = std::max(b->loaded, valid);
      }
    }
  } catch (...) {
    --ioDepth_;
    UnpinTemporarily(h, pinned);
    throw;
  }
  --ioDepth_;
  UnpinTemporarily(h, pinned);
}

// With a limit of 0 bytes no following block can join, so exactly this block is written.
void KNL_Cache::WriteBlock(KNL_BlockHandle h) { WriteRun(h, 0, UINT64_MAX); }

KNL_Cache::Span KNL_Cache::WriteSpan(KNL_BlockHandle h) const {
  const Block* b = BlockOf(h);
  // An enciphered block is written in whole units.
  const bool units = b->file->encryptor_ != nullptr;
  Span s;
  // Were the unit 4096, an enciphered block with bytes 5000 to 5100 dirty would be written from
  // 4096 to 8192, or to its end if that comes first. A plain block writes just the 100 bytes.
  s.from = units ? static_cast<uint32_t>(FloorUnit(b->dirtyStart)) : b->dirtyStart;
  s.to = units ? static_cast<uint32_t>(std::min<uint64_t>(CeilUnit(b->dirtyEnd), b->length)) : b->dirtyEnd;
  return s;
}

void KNL_Cache::CollectRun(KNL_BlockHandle h, uint32_t maxBytes, uint64_t end,
                            std::vector<KNL_BlockHandle>* run) const {
  // The block, then each following block of its file that begins where the
  // one before ends, while the bytes to write join without a gap: dirty to
  // its end in the one before, dirty from its start in the next.
  run->assign(1, h);
  // The limit applies only to blocks that are added; the first one goes out whatever its size. A
  // block at 0 of 4096 bytes, dirty from 1000 to its end, and one at 4096 dirty from 0 to 50 make
  // one write of 3146 bytes at position 1000.
  uint64_t bytes = WriteSpan(h).to - WriteSpan(h).from;
  for (;;) {
    const Block* last = BlockOf(run->back());
    const KNL_BlockHandle n = last->fileNext;
    if (!n || !IsValidBlock(n) || WriteSpan(run->back()).to != last->length) return;
    const Block* next = BlockOf(n);
    if (next->position != last->position + last->length || next->position >= end || !next->HasDirtyBytes() ||
        WriteSpan(n).from != 0) {
      return;
    }
    bytes += WriteSpan(n).to;
    if (bytes > maxBytes) return;
    run->push_back(n);
  }
}

uint64_t KNL_Cache::WriteRun(KNL_BlockHandle h, uint32_t maxBytes, uint64_t end) {
  Block* b = BlockOf(h);
  // The position of the last block written is returned so that FlushFile can go on behind it. When
  // nothing is written it is the position of the block given.
  const uint64_t first = b->position;
  if (!b->HasDirtyBytes()) {
    b->MarkClean();
    SyncDirty(b);
    return first;
  }
  std::vector<KNL_BlockHandle> run;
  CollectRun(h, maxBytes, end, &run);
  // The lockers are told before anything is copied; what they change then
  // is written with the rest. A run that no longer joins is cut where it
  // breaks.
  for (KNL_BlockHandle r : run) Notify(r, KNL_BLOCK_WRITING);
  if (!IsValidBlock(h) || !BlockOf(h)->HasDirtyBytes()) return first;
  std::vector<KNL_BlockHandle> joined;
  // Only blocks that are in both runs are written: one that joined after the notifications has not
  // had its KNL_BLOCK_WRITING yet. As both runs begin with `h`, at least one block is left.
  CollectRun(h, maxBytes, end, &joined);
  size_t count = 0;
  while (count < run.size() && count < joined.size() && run[count] == joined[count]) ++count;
  run.resize(count);
  const uint64_t last = BlockOf(run.back())->position;

  KNL_CachedFile* file = BlockOf(h)->file;
  KNL_EncryptionPtr encryptor = file->encryptor_;
  const uint64_t position = BlockOf(h)->position + WriteSpan(h).from;
  std::vector<Span> spans(run.size());
  std::vector<uint8_t> pins(run.size());
  uint32_t total = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    spans[i] = WriteSpan(run[i]);
    // The exact dirty range is kept beside the span because enciphering widens the span. A failed
    // write must restore what was dirty, not the whole units.
    spans[i].dirtyStart = BlockOf(run[i])->dirtyStart;
    spans[i].dirtyEnd = BlockOf(run[i])->dirtyEnd;
    total += spans[i].to - spans[i].from;
  }
  uint32_t depth = ioDepth_++;
  uint8_t* buffer = Scratch(depth, total);
  uint32_t at = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    bool pinned;
    PinTemporarily(run[i], &pinned);
    pins[i] = pinned;
    Block* block = BlockOf(run[i]);
    // The write works on a copy: enciphering changes the buffer and must leave the cached bytes
    // readable, and the blocks may move or change during the write.
    std::memcpy(buffer + at, block->Data() + spans[i].from, spans[i].to - spans[i].from);
    at += spans[i].to - spans[i].from;
    // Clean before writing: bytes written into the block meanwhile stay dirty.
    block->MarkClean();
    SyncDirty(block);
  }
  auto unpin = [&] {
    for (size_t i = 0; i < run.size(); ++i) UnpinTemporarily(run[i], pins[i] != 0);
  };
  try {
    if (encryptor) {
      for (uint32_t u = 0; u < total; u += KNL_CACHE_UNIT) {
        encryptor->ProcessBuffer(buffer + u, std::min<uint32_t>(KNL_CACHE_UNIT, total - u));
      }
    }
    WithFileOpen(file, [&] { return file->WriteRaw(buffer, position, total); });
  } catch (...) {
    --ioDepth_;
    for (size_t i = 0; i < run.size(); ++i) {
      if (!IsValidBlock(run[i])) continue;
      // Nothing counts as written after a failure, so each block gets its old range back, widened
      // by whatever was written into it meanwhile. A later flush then tries again.
      BlockOf(run[i])->WidenDirty(spans[i].dirtyStart, spans[i].dirtyEnd);
      SyncDirty(BlockOf(run[i]));
    }
    unpin();
    throw;
  }
  --ioDepth_;
  unpin();
  return last;
}

void KNL_Cache::RemoveBlockInternal(KNL_BlockHandle h, bool write) {
  if (write) {
    // Writing notifies the lockers, who may change the block again, so it is written until clean.
    // The limit of eight rounds keeps a locker that dirties it each time from holding the loop
    // forever.
    for (int attempt = 0; attempt < 8 && IsValidBlock(h) && BlockOf(h)->HasDirtyBytes(); ++attempt) {
      WriteBlock(h);
    }
  }
  // Holders are told while the bytes are still in place. This function removes pinned blocks as
  // well; only Evict spares them. A callback may have removed the block itself, hence the check
  // that follows.
  Notify(h, KNL_BLOCK_REMOVED);
  if (!IsValidBlock(h)) return;
  Block* b = BlockOf(h);
  LruUnlink(h);
  FileUnlink(h);
  if (b->locker) --lockedCount_;
  b->locker = nullptr;
  extraLockers_.erase(h);
  // The offset is read before ReleaseSlot overwrites it, and the size is subtracted before
  // FreeChunk, which may merge the chunk and change its stored size.
  uint32_t offset = slots_[h - 1].offset;
  ReleaseSlot(h);
  --blockCount_;
  used_ -= b->Size();
  FreeChunk(offset);
}

// Whole blocks go, including their parts outside the range, so without `write` dirty bytes beside
// the range are dropped too. The search starts afresh each time because callbacks may remove other
// blocks.
void KNL_Cache::RemoveRange(KNL_CachedFile* file, uint64_t start, uint64_t end, bool write) {
  while (KNL_BlockHandle h = FirstIntersecting(file, start, end)) RemoveBlockInternal(h, write);
}

// ---------------------------------------------------------------- public block access

KNL_BlockHandle KNL_Cache::GetBlock(KNL_CachedFile* file, uint64_t position, uint32_t length, bool readAhead) {
  return GetBlockFor(file, position, length, readAhead, false);
}

KNL_BlockHandle KNL_Cache::GetBlockFor(KNL_CachedFile* file, uint64_t position, uint32_t length, bool readAhead,
                                       bool overwrite) {
  KNL_Assert(file != nullptr);
  MoveGuard guard{this};
  for (;;) {
    if (KNL_BlockHandle h = FindBlock(file, position)) {
      TouchBlock(h);
      return h;
    }
    uint64_t start = FloorUnit(position);
    uint64_t blockLength;
    // Inside the file's hint window the file itself says how large a piece to load. For position
    // 5000, a unit of 4096 and a piece of 10,000 bytes, the block begins at 4096 and needs 904 +
    // 10,000 bytes, rounded up to 12,288.
    if (position >= file->hintStart_ && position < file->hintEnd_) {
      uint64_t hintStart = 0, hintEnd = 0;
      uint32_t hintSize = 0;
      file->GetCacheHint(position, &hintStart, &hintEnd, &hintSize);
      if (hintSize == 0) hintSize = size_ / 10;
      uint64_t piece = std::min<uint64_t>(hintEnd > position ? hintEnd - position : 1, hintSize);
      blockLength = CeilUnit(position - start + std::max<uint64_t>(piece, 1));
    } else {
      blockLength = CeilUnit(position - start + std::max<uint32_t>(length, 1));
      // No read-ahead for the first unit of a file or for write-through files; they get just the
      // units that the request needs.
      if (readAhead && position >= KNL_CACHE_UNIT && !file->writeThrough_) {
        blockLength = std::max<uint64_t>(blockLength, readAhead_);
      }
      uint64_t largest = std::max<uint64_t>(KNL_CACHE_UNIT, FloorUnit(file->GetMaxBlockSize()));
      blockLength = std::min(blockLength, largest);
    }
    // The limit holds for both ways of choosing the length, so the block may end before the bytes
    // asked for. Callers that need more go on with the next block, as Write does, or use
    // GetContiguousBlock.
    blockLength = std::clamp<uint64_t>(blockLength, KNL_CACHE_UNIT, GetMaxBlockLength());
    const uint32_t keepFrom = overwrite ? static_cast<uint32_t>(position - start) : 0;
    const uint32_t keepTo = overwrite ? static_cast<uint32_t>(std::min<uint64_t>(blockLength, keepFrom + uint64_t{length})) : 0;
    KNL_BlockHandle h = NewBlock(file, start, static_cast<uint32_t>(blockLength), KNL_CACHE_UNIT, keepFrom, keepTo);
    // No block was made because the file's blocks changed during eviction; the next round finds
    // the block that appeared or measures the gap anew.
    if (!h) continue;
    file->lastUsed_ = h;
    if (!LoadNewBlock(h, start)) continue;
    return h;
  }
}

KNL_BlockHandle KNL_Cache::MergeRange(KNL_CachedFile* file, KNL_BlockHandle first, uint64_t start, uint64_t end) {
  // Write the blocks first so that nothing is lost when the new block cannot
  // be made; then copy their bytes, remove them and make one block of them all.
  std::vector<KNL_BlockHandle> parts;
  for (KNL_BlockHandle h = first; h && BlockOf(h)->position < end; h = BlockOf(h)->fileNext) parts.push_back(h);
  for (KNL_BlockHandle h : parts) {
    // A write can remove or dirty other blocks of the run. Returning 0 is harmless here: what was
    // written is on disk, and the caller starts over.
    if (!IsValidBlock(h)) return 0;
    if (BlockOf(h)->HasDirtyBytes()) WriteBlock(h);
  }
  uint64_t covered = start;
  for (KNL_BlockHandle h : parts) {
    if (!IsValidBlock(h) || BlockOf(h)->file != file || BlockOf(h)->HasDirtyBytes()) return 0;
    Block* b = BlockOf(h);
    // Each part must reach from the bytes covered so far to beyond them, which rules out gaps
    // after the earlier writes. The first part may begin before `start`; its bytes in front of the
    // range are already written and are simply left out.
    if (b->position > covered || b->position + b->length <= covered) return 0;
    covered = b->position + b->length;
  }
  if (covered < end) return 0;
  uint32_t total = static_cast<uint32_t>(covered - start);
  // `total` runs to the end of the last part, `need` only to the end of the range in whole units.
  // NewBlock may shorten the block down to `need` when space is tight.
  uint32_t need = static_cast<uint32_t>(CeilUnit(end) - start);
  uint32_t depth = ioDepth_++;
  KNL_BlockHandle merged = 0;
  try {
    uint8_t* buffer = Scratch(depth, total);
    std::memset(buffer, 0, total);
    uint32_t loaded = 0;
    for (KNL_BlockHandle h : parts) {
      Block* b = BlockOf(h);
      uint64_t from = std::max(b->position, start);
      uint32_t skip = static_cast<uint32_t>(from - b->position);
      std::memcpy(buffer + (from - start), b->Data() + skip, b->length - skip);
      // Turns the part's loaded count into an offset of the merged block: a part that lands at
      // 4096 with 1000 bytes loaded gives 5096.
      if (b->loaded > skip) loaded = std::max<uint32_t>(loaded, static_cast<uint32_t>(from - start) + b->loaded - skip);
    }
    for (KNL_BlockHandle h : parts) {
      // No write is needed, since every part was found clean above. The old blocks have to go
      // before NewBlock, which makes no block where one already holds `start`.
      if (IsValidBlock(h)) RemoveBlockInternal(h, false);
    }
    merged = NewBlock(file, start, total, need);
    if (merged) {
      Block* b = BlockOf(merged);
      std::memcpy(b->Data(), buffer, b->length);
      b->loaded = std::min(loaded, b->length);
    }
  } catch (...) {
    --ioDepth_;
    throw;
  }
  --ioDepth_;
  return merged;
}

KNL_BlockHandle KNL_Cache::GetContiguousBlock(KNL_CachedFile* file, uint64_t position, uint32_t length,
                                              bool readAhead) {
  KNL_Assert(file != nullptr);
  if (length == 0) length = 1;
  uint64_t end = position + length;
  uint64_t start = FloorUnit(position);
  uint64_t needed = CeilUnit(end) - start;
  // A range that cannot fit even into an empty cache fails at once. Were the unit 4096, 200 bytes
  // at position 4000 would cross a unit border and need 8192 bytes.
  if (needed + KNL_CACHE_EVICTION_SLACK > size_) ThrowError(KNL_ERR_CACHE_SMALL);
  uint32_t need = static_cast<uint32_t>(needed);
  MoveGuard guard{this};
  for (;;) {
    KNL_BlockHandle h = FindBlock(file, position);
    if (h && BlockHolds(h, file, position, length)) {
      TouchBlock(h);
      return h;
    }
    if (h) {
      // Following blocks without a gap up to the end of the range are merged.
      uint64_t covered = BlockOf(h)->position + BlockOf(h)->length;
      for (KNL_BlockHandle n = BlockOf(h)->fileNext; n && covered < end && BlockOf(n)->position == covered;
           n = BlockOf(n)->fileNext) {
        covered += BlockOf(n)->length;
      }
      if (covered >= end) {
        if (KNL_BlockHandle merged = MergeRange(file, h, start, end)) {
          file->lastUsed_ = merged;
          TouchBlock(merged);
          return merged;
        }
        // The blocks changed while they were being merged, so the lookup begins again from the
        // current state.
        continue;
      }
    }
    // A gap: the blocks in the range are written and removed, and one new
    // block is loaded for the whole range.
    RemoveRange(file, start, start + need, true);
    uint64_t blockLength = need;
    if (readAhead && position >= KNL_CACHE_UNIT && !file->writeThrough_) {
      blockLength = std::max<uint64_t>(blockLength, std::min<uint64_t>(readAhead_, GetMaxBlockLength()));
    }
    h = NewBlock(file, start, static_cast<uint32_t>(blockLength), need);
    if (!h) continue;
    file->lastUsed_ = h;
    if (!LoadNewBlock(h, start)) continue;
    return h;
  }
}

KNL_BlockHandle KNL_Cache::GetContiguousBlockReloaded(KNL_CachedFile* file, uint64_t position, uint32_t length,
                                                      bool readAhead) {
  KNL_Assert(file != nullptr);
  KNL_BlockHandle h = FindBlock(file, position);
  // With the block that holds only the start of the range gone, GetContiguousBlock finds nothing
  // at the position and reads the range from disk instead of merging cached blocks. Dirty bytes
  // are written first and so are read back.
  if (h && !BlockHolds(h, file, position, length ? length : 1)) RemoveBlockInternal(h, true);
  return GetContiguousBlock(file, position, length, readAhead);
}

uint32_t KNL_Cache::Write(KNL_CachedFile* file, uint64_t position, uint32_t length, const void* buffer) {
  KNL_Assert(file != nullptr && (buffer != nullptr || length == 0));
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    // The block is loaded even though it is about to be overwritten, because the bytes around the
    // written part must be right. The request may cover only part of the length, so the loop goes
    // on behind what was copied.
    KNL_BlockHandle h = GetBlockFor(file, position + done, length - done, true, true);
    Block* b = BlockOf(h);
    uint32_t offset = static_cast<uint32_t>(position + done - b->position);
    uint32_t k = std::min(length - done, b->length - offset);
    std::memcpy(b->Data() + offset, in + done, k);
    b->WidenDirty(offset, offset + k);
    SyncDirty(b);
    b->loaded = std::max(b->loaded, offset + k);
    done += k;
    // Comes last in the round, since the write may move or remove the block and `b` is not valid
    // after it.
    if (file->writeThrough_) WriteBlock(h);
  }
  return length;
}

void KNL_Cache::MarkDirty(KNL_BlockHandle h, uint32_t start, uint32_t end) {
  KNL_Assert(IsValidBlock(h));
  Block* b = BlockOf(h);
  // For callers that changed the bytes in place. The offsets count from the start of the block and
  // `end` is excluded.
  KNL_Assert(start <= end && end <= b->length);
  // A range the listed dirty range already takes in (and so loaded) changes
  // nothing: a run of small writes into one block marks it once.
  if (b->dirty && b->listed && b->dirtyStart <= start && end <= b->dirtyEnd && end <= b->loaded) return;
  b->WidenDirty(start, end);
  b->dirty = 1;
  SyncDirty(b);
  b->loaded = std::max(b->loaded, end);
}

// ---------------------------------------------------------------- flushing and removal

void KNL_Cache::SyncDirty(Block* b) {
  // Keeps the file's set of dirty positions equal to the blocks' dirty flags; `listed` remembers
  // membership and saves a search of the set. Every change of `dirty` has to be followed by this
  // call, or FlushFile would miss the block.
  if (b->dirty && !b->listed) {
    b->file->dirtyBlocks_.insert(b->position);
    b->listed = 1;
  } else if (!b->dirty && b->listed) {
    b->file->dirtyBlocks_.erase(b->position);
    b->listed = 0;
  }
}

void KNL_Cache::FlushFile(KNL_CachedFile* file, KNL_BlockHandle from, KNL_BlockHandle to) {
  KNL_Assert(file != nullptr);
  // A `from` that is no block of this file means from the beginning. As `to` is excluded, equal
  // handles describe an empty range.
  if (from && (!IsValidBlock(from) || BlockOf(from)->file != file)) from = 0;
  if (from && from == to) return;
  // The file's dirty blocks in position order from `from` up to `to` (to the
  // end when `to` is no block of the file or lies before `from`).
  uint64_t low = from ? BlockOf(from)->position : 0;
  uint64_t high = UINT64_MAX;
  if (to && IsValidBlock(to) && BlockOf(to)->file == file && BlockOf(to)->position > low) high = BlockOf(to)->position;
  auto next = [&]() -> KNL_BlockHandle {
    // Searched anew from `low` each time, because writing changes the set and would invalidate a
    // kept iterator. After a run ending with the block at 4096, `low` is 4097 and that block is
    // not found again.
    for (auto it = file->dirtyBlocks_.lower_bound(low); it != file->dirtyBlocks_.end() && *it < high; ++it) {
      auto block = file->blockIndex_.find(*it);
      KNL_Assert(block != file->blockIndex_.end());
      if (BlockOf(block->second)->HasDirtyBytes()) return block->second;
    }
    return 0;
  };
  KNL_BlockHandle h = next();
  if (!h) return;
  // The file is held open around the whole loop rather than opened anew for each run.
  WithFileOpen(file, [&] {
    while (h) {
      // Each block once: one dirtied again while it is written waits for the next flush.
      // Dirty blocks that join it on the disk go out in the same write.
      low = WriteRun(h, KNL_CACHE_WRITE_RUN, high) + 1;
      h = next();
    }
    return 0;
  });
}

void KNL_Cache::FlushAll() {
  // Lockers notified during a write may dirty more blocks, so the list is walked again, at most
  // four times. The handles are collected first because the LRU list can change during the writes.
  // Blocks go out in order of use, not of position.
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<KNL_BlockHandle> dirty;
    for (KNL_BlockHandle h = lruHead_; h; h = BlockOf(h)->lruNext) {
      if (BlockOf(h)->HasDirtyBytes()) dirty.push_back(h);
    }
    if (dirty.empty()) return;
    for (KNL_BlockHandle h : dirty) {
      if (IsValidBlock(h) && BlockOf(h)->HasDirtyBytes()) WriteBlock(h);
    }
  }
}

void KNL_Cache::DropFileBlocks(KNL_CachedFile* file, KNL_BlockHandle upTo) {
  KNL_Assert(file != nullptr);
  // Unwritten changes are thrown away. Blocks go from the lowest position up to, but not
  // including, `upTo`; with 0, or a handle that is not in this file's list, all of them go.
  while (KNL_BlockHandle h = file->blockHead_) {
    if (h == upTo) break;
    RemoveBlockInternal(h, false);
  }
}

void KNL_Cache::TrimPastEnd(KNL_CachedFile* file) {
  KNL_Assert(file != nullptr);
  uint64_t length = file->GetLength();
  while (KNL_BlockHandle h = file->blockTail_) {
    // The list is in position order, so the first block from the end that begins inside the file
    // ends the search.
    if (BlockOf(h)->position < length) break;
    RemoveBlockInternal(h, false);
  }
  KNL_BlockHandle h = file->blockTail_;
  if (!h) return;
  Block* b = BlockOf(h);
  // In a file cut to 10,000 bytes, a block of 4096 at 8192 keeps 1808. The rest is zeroed so that
  // the file reads as zeros there if it grows again. A dirty range of 1000 to 3000 becomes 1000 to
  // 1808; one of 2000 to 3000 lies past the end and the block becomes clean.
  uint64_t keep = length - b->position;
  if (keep >= b->length) return;
  uint32_t k = static_cast<uint32_t>(keep);
  ++file->blockEpoch_;
  std::memset(b->Data() + k, 0, b->length - k);
  b->loaded = std::min(b->loaded, k);
  if (b->dirty) {
    b->dirtyEnd = std::min(b->dirtyEnd, k);
    if (b->dirtyStart >= b->dirtyEnd) b->MarkClean();
    SyncDirty(b);
  }
}

void KNL_Cache::RemoveBlock(KNL_BlockHandle h) {
  if (IsValidBlock(h)) RemoveBlockInternal(h, true);
}

void KNL_Cache::Clear() {
  // Written first, because the blocks are then removed, pinned ones included, without another
  // write. The remaining lines put the arena and the slot table back to their empty state.
  FlushAll();
  while (lruHead_) RemoveBlockInternal(lruHead_, false);
  top_ = freeRoot_ = kNoChunk;
  used_ = 0;
  slotsUsed_ = slotHint_ = 0;
  extraLockers_.clear();
}

// ---------------------------------------------------------------- block state

bool KNL_Cache::IsBlockDirty(KNL_BlockHandle h) const {
  KNL_Assert(IsValidBlock(h));
  return BlockOf(h)->HasDirtyBytes();
}

void KNL_Cache::GetDirtyRange(KNL_BlockHandle h, uint32_t* start, uint32_t* end) const {
  KNL_Assert(IsValidBlock(h));
  const Block* b = BlockOf(h);
  bool dirty = b->HasDirtyBytes();
  // A clean block gives its length as start and 0 as end, an inverted range that leaves the other
  // range unchanged when a caller joins two by minimum and maximum.
  if (start) *start = dirty ? b->dirtyStart : b->length;
  if (end) *end = dirty ? b->dirtyEnd : 0;
}

bool KNL_Cache::IsBlockPinned(KNL_BlockHandle h) const {
  KNL_Assert(IsValidBlock(h));
  // Also true while the cache itself pins the block for I/O, unlike HasHolders.
  return BlockOf(h)->locker != nullptr;
}


// ---------------------------------------------------------------- integrity
