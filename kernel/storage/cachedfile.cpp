/*
 * Keeps the table from file units to block handles, allocating a leaf for its first handle and
 * freeing it with its last, and reads piece lists through ReadRaw.
 */
#include "kernel/storage/cachedfile.h"

#include <algorithm>

void KNL_BlockUnits::Set(uint64_t first, uint64_t count, KNL_BlockHandle h) {
  for (uint64_t unit = first; unit < first + count && Covers(unit);) {
    const uint64_t leaf = unit / kLeafUnits;
    // With first 1000 and count 100, the passes end at 1024 and 1100, one per leaf.
    const uint64_t end = std::min(first + count, (leaf + 1) * kLeafUnits);
    if (leaf >= leaves_.size()) {
      if (!h) return;
      leaves_.resize(leaf + 1);
    }
    Leaf& l = leaves_[leaf];
    if (!l.units) {
      if (!h) {
        unit = end;
        continue;
      }
      l.units.reset(new KNL_BlockHandle[kLeafUnits]());
    }
    for (; unit < end; ++unit) {
      KNL_BlockHandle& slot = l.units[unit % kLeafUnits];
      // Replacing one handle by another leaves both counts alone.
      if (!slot && h) {
        ++l.filled;
        ++filled_;
      } else if (slot && !h) {
        --l.filled;
        --filled_;
      }
      slot = h;
    }
    if (l.filled == 0) l.units.reset();
  }
  while (!leaves_.empty() && !leaves_.back().units) leaves_.pop_back();
}

uint64_t KNL_CachedFile::ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position) {
  uint64_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t got = ReadRaw(pieces[i].data, position + done, pieces[i].size);
    done += std::min(got, pieces[i].size);
    // Going on after a short read would leave a gap, and done would no longer count a filled
    // prefix of the pieces.
    if (got < pieces[i].size) break;
  }
  return done;
}
