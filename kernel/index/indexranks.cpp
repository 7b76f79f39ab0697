// The sort map's ranks written from an index's pages in key order: one rank
// per RecID, the same rank for the RecIDs of one key; and the copy of ranks
// through a linked index.
#include <cstdint>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/index/indexpage.h"
#include "kernel/index/sortmap.h"

uint32_t KNL_IndexPage::WriteRanks(KNL_File* map, uint32_t firstRank) {
  KNL_RankWriter ranks(map);
  const uint32_t last = WriteRanksTo(ranks, firstRank);
  ranks.Finish();
  return last;
}

// ---------------------------------------------------------------- KNL_PageWalkAhead

KNL_PageWalkAhead::KNL_PageWalkAhead(KNL_PageFile* file, uint32_t pages) : file_(file), pages_(pages) {
  for (uint32_t page = 1; page <= kAhead && page <= pages; ++page) {
    entries_[page % (kAhead + 1)] = file_->GetInventory().GetEntry(page);
  }
}

void KNL_PageWalkAhead::Read(uint32_t page) {
  const uint32_t entry = file_->GetInventory().GetEntry(page);
  entries_[page % (kAhead + 1)] = entry;
  // A damaged entry is left to the page's own turn.
  const uint32_t physical = entry & KNL_INV_PAGE_MASK;
  if (file_->IsDataPage(physical)) file_->Prefetch(file_->PagePosition(physical), file_->GetPageSize());
}

uint32_t KNL_PageWalkAhead::Next(uint32_t page) {
  if (page + kAhead <= pages_) Read(page + kAhead);
  return entries_[page % (kAhead + 1)];
}

uint32_t KNL_IndexPage::WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank) {
  uint32_t next = firstRank;
  uint32_t written = firstRank - 1;
  const uint32_t pages = LastLogicalPage();
  scratchPage_ = 0;
  std::vector<uint32_t> recIDs;
  KNL_PageWalkAhead ahead(GetFile(), pages);
  for (uint32_t page = 1; page <= pages; ++page) {
    const bool continues = KNL_PageWalkAhead::ContinuesRun(ahead.Next(page));
    const std::vector<KNL_PageEntry>& entries = EntriesOfPage(page);
    if (entries.empty()) continue;
    // The page's RecIDs at once: writing the ranks may move the page's block.
    const uint32_t first = entries.front().firstRecID;
    const uint64_t total = uint64_t{entries.back().firstRecID} + entries.back().count - first;
    if (first + total > RecIDCount()) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    recIDs.clear();
    AppendRecIDs(first, static_cast<uint32_t>(first + total), recIDs);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (!(continues && i == 0) || written < firstRank) written = next++;
      const uint32_t* ids = recIDs.data() + (entries[i].firstRecID - first);
      for (uint32_t j = 0; j < entries[i].count; ++j) ranks.Put(ids[j], written);
    }
    // Only pages of text keys hold entries of the form a map keeps.
    if (KNL_SM* keeper = ranks.GetValueKeeper()) keeper->DropValues();
  }
  return written;
}

void KNL_IndexPage::CopyLinkedRanks(KNL_File* first, KNL_File* second) {
  const uint32_t pages = LastLogicalPage();
  std::vector<KNL_PageEntry> entries;
  std::vector<uint32_t> recIDs;
  for (uint32_t page = 1; page <= pages; ++page) {
    GoTo(page);
    ListEntries(entries);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      GoTo(page);
      uint32_t key = GetLE32(Bytes() + entries[i].offset);
      AddRecIDsOfEntries(entries, i, i, recIDs);
      uint32_t value = ReadULong(first, key);
      for (uint32_t recID : recIDs) WriteULong(second, recID, value);
    }
  }
}
