// The cache's reads: a range of a file copied into one buffer or into
// several pieces one after the other, from cached blocks where they hold it
// and straight from the disk for long runs that no block holds.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/cacheblock.h"
#include "kernel/storage/pieces.h"

using knl_cache::WithFileOpen;

void KNL_Cache::ReadUncached(KNL_CachedFile* file, uint64_t position, uint32_t n,
                              const std::vector<plat::IoPiece>& parts) {
  uint64_t zeroFrom = file->zeroFrom_;
  uint32_t fromDisk = zeroFrom <= position ? 0 : static_cast<uint32_t>(std::min<uint64_t>(n, zeroFrom - position));
  uint32_t got = 0;
  if (fromDisk) {
    // The parts that the disk fills; the rest reads as zero.
    std::vector<plat::IoPiece> disk;
    KNL_PieceCursor(parts.data(), static_cast<uint32_t>(parts.size())).Take(fromDisk, &disk);
    const uint64_t read = WithFileOpen(
        file, [&] { return file->ReadRawPieces(disk.data(), static_cast<uint32_t>(disk.size()), position); });
    got = static_cast<uint32_t>(std::min<uint64_t>(read, fromDisk));
  }
  KNL_PieceCursor rest(parts.data(), static_cast<uint32_t>(parts.size()));
  rest.Skip(got);
  rest.Zero(n - got);
}

uint32_t KNL_Cache::ReadPieces(KNL_CachedFile* file, uint64_t position, const plat::IoPiece* pieces, uint32_t count,
                               bool readAhead) {
  KNL_Assert(file != nullptr && (pieces != nullptr || count == 0));
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) length += pieces[i].size;
  uint64_t fileLength = file->GetLength();
  if (length == 0 || position >= fileLength) return 0;
  // The file's length decides where it ends: bytes of a block beyond its
  // loaded count lie beyond what the disk held and read as zero.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({length, fileLength - position, UINT32_MAX}));
  KNL_PieceCursor out(pieces, count);
  std::vector<plat::IoPiece> parts;
  uint32_t done = 0;
  const bool direct = !file->decryptor_;
  while (done < n) {
    if (direct && n - done >= KNL_CACHE_DIRECT_READ && !FindBlock(file, position + done)) {
      // Up to the next cached block: those bytes are on the disk as they are.
      uint64_t at = position + done;
      uint64_t gapEnd = position + n;
      if (KNL_BlockHandle next = FirstBlockAfter(file, at)) gapEnd = std::min(gapEnd, BlockOf(next)->position);
      uint32_t gap = static_cast<uint32_t>(gapEnd - at);
      if (gap >= KNL_CACHE_DIRECT_READ) {
        parts.clear();
        out.Take(gap, &parts);
        ReadUncached(file, at, gap, parts);
        done += gap;
        continue;
      }
    }
    KNL_BlockHandle h = GetBlock(file, position + done, n - done, readAhead);
    Block* b = BlockOf(h);
    uint32_t offset = static_cast<uint32_t>(position + done - b->position);
    uint32_t k = std::min(n - done, b->length - offset);
    out.Copy(b->Data() + offset, k);
    done += k;
  }
  return done;
}

uint32_t KNL_Cache::Read(KNL_CachedFile* file, uint64_t position, uint32_t length, void* buffer, int stopByte,
                         bool readAhead) {
  KNL_Assert(file != nullptr && (buffer != nullptr || length == 0));
  if (stopByte < 0) {
    const plat::IoPiece whole{buffer, length};
    return ReadPieces(file, position, &whole, 1, readAhead);
  }
  uint64_t fileLength = file->GetLength();
  if (length == 0 || position >= fileLength) return 0;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, fileLength - position));
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  bool wantLineFeed = false;
  while (done < n) {
    KNL_BlockHandle h = GetBlock(file, position + done, n - done, readAhead);
    Block* b = BlockOf(h);
    uint32_t offset = static_cast<uint32_t>(position + done - b->position);
    uint32_t k = std::min(n - done, b->length - offset);
    const uint8_t* src = b->Data() + offset;
    if (wantLineFeed) {
      if (src[0] == '\n') out[done++] = '\n';
      return done;
    }
    if (const void* hit = std::memchr(src, stopByte, k)) {
      uint32_t m = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - src) + 1;
      std::memcpy(out + done, src, m);
      done += m;
      if (stopByte != '\r' || done >= n) return done;
      if (m < k) {
        if (src[m] == '\n') out[done++] = '\n';
        return done;
      }
      wantLineFeed = true;
      continue;
    }
    std::memcpy(out + done, src, k);
    done += k;
  }
  return done;
}

const uint8_t* KNL_Cache::PeekBlock(KNL_CachedFile* file, uint64_t position, uint64_t* start, uint64_t* end) {
  const KNL_BlockHandle h = FindBlock(file, position);
  if (!h) return nullptr;
  Block* b = BlockOf(h);
  *start = b->position;
  *end = b->position + b->length;
  return b->Data();
}
