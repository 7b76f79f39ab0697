// The first key of each logical page of an index, kept in memory so that a
// search over pages compares the value with keys in one array instead of
// loading every page it probes. It holds nothing of its own on disk.
//
// An entry is unknown until its page is read by a search or written; a page
// with no key entry has an entry without a key. The index keeps the entries
// exact: a written page renews its entry, a logical page inserted or removed
// inserts or removes one, and anything that changes pages underneath (a
// reload, the file's deletion or re-creation, a new header) forgets them all.
#pragma once

#include <cstdint>
#include <vector>

class KNL_PageDirectory {
 public:
  // Every entry unknown, for a file of `pages` logical pages.
  void Reset(uint32_t pages);
  // Forgets everything; the directory is inactive until the next Reset.
  void Clear();
  bool IsActive() const { return active_; }
  uint32_t GetPageCount() const { return static_cast<uint32_t>(entries_.size()); }

  bool IsKnown(uint32_t page) const { return EntryOf(page) != kUnknown; }
  bool HasKey(uint32_t page) const { return EntryOf(page) < kNoKey; }
  // The key of a known page that has one, in machine order.
  const uint8_t* GetKey(uint32_t page) const { return arena_.data() + EntryOf(page) + 2; }
  // The same in one look: none for a page unknown or without a key.
  const uint8_t* FindKey(uint32_t page) const {
    const uint32_t entry = EntryOf(page);
    return entry < kNoKey ? arena_.data() + entry + 2 : nullptr;
  }
  uint32_t GetKeyLength(uint32_t page) const;
  // The page's first key (none when `length` is 0).
  void SetKey(uint32_t page, const uint8_t* key, uint32_t length);
  // A new logical page at `page` (unknown), or the removal of one.
  void InsertPage(uint32_t page);
  void RemovePage(uint32_t page);

  // Bytes held, for the memory figures.
  uint64_t GetMemoryBytes() const { return entries_.capacity() * 4ull + arena_.capacity(); }

 private:
  static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
  static constexpr uint32_t kNoKey = 0xFFFFFFFEu;

  uint32_t EntryOf(uint32_t page) const {
    return page >= 1 && page <= entries_.size() ? entries_[page - 1] : kUnknown;
  }
  // Copies the live keys into a new arena.
  void Compact();

  // Per logical page: the offset in the arena of its key (a u16 length, then
  // the bytes), or kUnknown, or kNoKey.
  std::vector<uint32_t> entries_;
  std::vector<uint8_t> arena_;
  uint64_t garbage_ = 0;  // arena bytes of keys no entry points at
  bool active_ = false;
};
