/*
 * Keys lie back to back in one byte arena and each page holds only an offset into it, so inserting
 * or removing a page shifts 4-byte entries and moves no key bytes. Replaced or removed keys stay
 * in the arena as counted garbage until SetKey finds enough of it to compact.
 */
#include "kernel/index/pagedirectory.h"

#include <cstring>

void KNL_PageDirectory::Reset(uint32_t pages) {
  entries_.assign(pages, kUnknown);
  arena_.clear();
  garbage_ = 0;
  active_ = true;
}

void KNL_PageDirectory::Clear() {
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint32_t>().swap(entries_);
  std::vector<uint8_t>().swap(arena_);
  garbage_ = 0;
  active_ = false;
}

uint32_t KNL_PageDirectory::GetKeyLength(uint32_t page) const {
  // The page must have a key: for the two marker values the offset would lie outside the arena.
  const uint8_t* at = arena_.data() + EntryOf(page);
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
}

void KNL_PageDirectory::SetKey(uint32_t page, const uint8_t* key, uint32_t length) {
  if (!active_ || page < 1 || page > entries_.size() || length > 0xFFFF) return;
  uint32_t& entry = entries_[page - 1];
  if (entry < kNoKey) {
    const uint32_t old = GetKeyLength(page);
    if (old == length) {
      // The same length: the key is renewed in place.
      std::memcpy(arena_.data() + entry + 2, key, length);
      return;
    }
    garbage_ += old + 2;
  }
  if (length == 0) {
    entry = kNoKey;
  } else {
    const size_t at = arena_.size();
    // Growing may move the arena, so pointers from GetKey end here and `key` must not point into
    // it.
    arena_.resize(at + 2 + length);
    arena_[at] = static_cast<uint8_t>(length);
    arena_[at + 1] = static_cast<uint8_t>(length >> 8);
    std::memcpy(arena_.data() + at + 2, key, length);
    entry = static_cast<uint32_t>(at);
  }
  // With 70000 garbage bytes, an arena of 139999 bytes is compacted and one of 140000 is not.
  if (garbage_ > 65536 && garbage_ * 2 > arena_.size()) Compact();
}

void KNL_PageDirectory::InsertPage(uint32_t page) {
  if (!active_) return;
  if (page < 1 || page > entries_.size() + 1) {
    Clear();
    return;
  }
  entries_.insert(entries_.begin() + (page - 1), kUnknown);
}

void KNL_PageDirectory::RemovePage(uint32_t page) {
  if (!active_) return;
  if (page < 1 || page > entries_.size()) {
    Clear();
    return;
  }
  uint32_t& entry = entries_[page - 1];
  // Counted before the erase, while `page` still names this entry.
  if (entry < kNoKey) garbage_ += GetKeyLength(page) + 2;
  entries_.erase(entries_.begin() + (page - 1));
}

void KNL_PageDirectory::Compact() {
  std::vector<uint8_t> arena;
  arena.reserve(arena_.size() - garbage_);
  for (uint32_t& entry : entries_) {
    if (entry >= kNoKey) continue;
    const uint32_t length = static_cast<uint32_t>(arena_[entry]) | static_cast<uint32_t>(arena_[entry + 1]) << 8;
    const size_t at = arena.size();
    arena.insert(arena.end(), arena_.begin() + entry, arena_.begin() + entry + 2 + length);
    entry = static_cast<uint32_t>(at);
  }
  arena_.swap(arena);
  garbage_ = 0;
}
