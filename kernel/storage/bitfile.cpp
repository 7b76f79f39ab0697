/*
 * Keeps bits and u32 values by RecID in embedded files that grow with zeros when a higher RecID is
 * set. In a bit file, RecID r is bit (r - 1) % 8 of byte (r - 1) / 8 after the header, and a byte
 * past the end counts as zero. Single lookups use remembered pointers into cache blocks where they
 * can, while the walks read the file piece by piece and share one cursor. A value file holds RecID
 * r at 4 x (r - 1), so RecID 0 has no place in either kind.
 */
#include "kernel/storage/bitfile.h"

#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/utils.h"

namespace {

constexpr uint32_t kScanPiece = 256;       // bytes read at a time by the walks
constexpr uint32_t kZeroPiece = 4096;      // bytes written at a time by zero fills
// 0x1FFFFFFF x 8 is 4294967288; one byte more would make 2^32 and wrap to 0.
constexpr uint64_t kMaxBitBytes = 0x1FFFFFFFull;  // 8 x this many bits fit a RecID

// The highest bit of a non-zero byte, 0 to 7.
int HighestBit(uint8_t b) { return 31 - __builtin_clz(b); }
// The lowest bit of a non-zero byte, 0 to 7.
int LowestBit(uint8_t b) { return __builtin_ctz(b); }

// Clears the hint window of a file when the scope ends.
class HintWindow {
 public:
  HintWindow(KNL_File* file, uint64_t end) : file_(file) { file_->SetCacheHint(0, end); }
  ~HintWindow() { file_->SetCacheHint(0, 0); }
  HintWindow(const HintWindow&) = delete;
  HintWindow& operator=(const HintWindow&) = delete;

 private:
  KNL_File* file_;
};

}  // namespace

// Writes nothing when from is not below to, so callers may pass an empty gap.
void KNL_WriteZeros(KNL_File* file, uint64_t from, uint64_t to) {
  static const uint8_t zeros[kZeroPiece] = {};
  while (from < to) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(to - from, kZeroPiece));
    file->WriteAt(from, zeros, n);
    from += n;
  }
}

// ---------------------------------------------------------------- KNL_BitSetFile

KNL_BitSetFile::KNL_BitSetFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint16_t headerSize)
    : KNL_EmbededFile(host, firstID, secondID), headerSize_(headerSize) {}

void KNL_BitSetFile::Init() {
  KNL_EmbededFile::Init();
  // With the cursor at 0, Next starts at RecID 1 and Prev finds nothing.
  cursor_ = 0;
}

// Counts whole bytes, so the result is a multiple of 8 and can exceed the highest RecID asked for
// in Resize.
uint32_t KNL_BitSetFile::GetBitCount() {
  uint64_t length = GetLength();
  if (length <= headerSize_) return 0;
  uint64_t bytes = std::min(length - headerSize_, kMaxBitBytes);
  return static_cast<uint32_t>(bytes * 8);
}

// RecID 10 is bit 1 of the second byte after the header. A remembered unit answers without a file
// read.
bool KNL_BitSetFile::IsSet(uint32_t recID) {
  if (recID == 0) return false;
  uint64_t offset = ByteOffset(recID);
  uint8_t byte = 0;
  if (!HeldByte(offset, &byte)) {
    if (offset >= GetLength()) return false;
    byte = ReadByte(offset);
  }
  return (byte >> ((recID - 1) % 8)) & 1;
}

// Besides reading the byte, remembers where each unit of its cache block lies in memory, so that
// HeldByte can answer later lookups nearby. Without a cache or a block to peek at, the byte read
// is still returned.
uint8_t KNL_BitSetFile::ReadByte(uint64_t offset) {
  uint8_t byte = 0;
  ReadAt(offset, &byte, 1);
  KNL_Cache* cache = GetCache();
  if (!cache || openCount_ <= 0) return byte;
  uint64_t start = 0, end = 0;
  const uint8_t* bytes = cache->PeekBlock(this, offset, &start, &end);
  if (!bytes) return byte;
  // Pointers gathered under another epoch may no longer point at this file's blocks, so all are
  // dropped before new ones are added.
  if (unitsEpoch_ != GetBlockEpoch()) {
    units_.assign(units_.size(), nullptr);
    unitsEpoch_ = GetBlockEpoch();
  }
  // Blocks begin and end on unit bounds; units past the file's end are not
  // taken (HeldByte asks for offsets below the length anyway).
  end = std::min(end, length_ + KNL_CACHE_UNIT - 1);
  const uint64_t first = start / KNL_CACHE_UNIT;
  const uint64_t last = end / KNL_CACHE_UNIT;
  if (units_.size() < last) units_.resize(last, nullptr);
  // A block that covers units 2 to 4 fills units_[2] to units_[4], each with the address of its
  // unit's first byte.
  for (uint64_t u = first; u < last; ++u) units_[u] = bytes + (u * KNL_CACHE_UNIT - start);
  return byte;
}

void KNL_BitSetFile::Set(uint32_t recID, bool on) {
  if (recID == 0) return;
  uint64_t offset = ByteOffset(recID);
  uint8_t byte = 0;
  uint64_t length = GetLength();
  if (offset >= length) {
    // Fills only the gap before the byte; the byte itself is written below.
    KNL_WriteZeros(this, length, offset);
  } else if (!HeldByte(offset, &byte)) {
    byte = ReadByte(offset);
  }
  uint8_t mask = static_cast<uint8_t>(1u << ((recID - 1) % 8));
  uint8_t changed = on ? (byte | mask) : (byte & ~mask);
  // An unchanged byte is not written again, but past the old end it is written even when clearing
  // a bit, so the file then still grows to hold the RecID.
  if (changed != byte || offset >= length) WriteAt(offset, &changed, 1);
}

void KNL_BitSetFile::Resize(uint32_t n) {
  uint64_t wanted = n == 0 ? headerSize_ : ByteOffset(n) + 1;
  uint64_t length = GetLength();
  if (wanted > length) {
    KNL_WriteZeros(this, length, wanted);
    return;
  }
  if (wanted < length) SetLength(wanted);
  // The last byte is in full use, or n is 0 and the byte before the end would belong to the
  // header.
  if (n % 8 == 0) return;
  // Bits above n in the last byte belong to RecIDs the file no longer holds.
  uint8_t byte = 0;
  ReadAt(wanted - 1, &byte, 1);
  // For n = 12 the mask is 0x0F, which keeps RecIDs 9 to 12 of the second byte.
  uint8_t kept = byte & static_cast<uint8_t>((1u << (n % 8)) - 1);
  if (kept != byte) WriteAt(wanted - 1, &kept, 1);
}

// The caller owns the set returned. A file beyond the bit limit is an error here, whereas
// GetBitCount caps it.
KNL_BitSet* KNL_BitSetFile::ReadBitSet() {
  uint64_t length = GetLength();
  if (length <= headerSize_) return new KNL_BitSet(0);
  uint64_t bytes = length - headerSize_;
  if (bytes > kMaxBitBytes) ThrowKernelError(KNL_ERR_ASSERT);
  auto* set = new KNL_BitSet(static_cast<uint32_t>(bytes * 8));
  KNL_Deleter<KNL_BitSet> guard(set);
  {
    HintWindow hint(this, length);
    ReadAt(headerSize_, set->GetData(), static_cast<uint32_t>(bytes));
  }
  // Until here the guard owns the set, so a failing read does not leak it.
  guard.Release();
  return set;
}

// A result of 0 leaves the cursor in place, so a walk that has reached its end can turn round from
// the last RecID found.
uint32_t KNL_BitSetFile::Found(uint32_t recID) {
  if (recID) cursor_ = recID;
  return recID;
}

uint32_t KNL_BitSetFile::First() { return Found(ScanUp(1)); }

uint32_t KNL_BitSetFile::Last() {
  uint32_t bits = GetBitCount();
  return bits ? Found(ScanDown(bits)) : 0;
}

uint32_t KNL_BitSetFile::Next() {
  // The addition below would wrap to 0.
  if (cursor_ == UINT32_MAX) return 0;
  return Found(ScanUp(cursor_ + 1));
}

uint32_t KNL_BitSetFile::Prev() {
  if (cursor_ <= 1) return 0;
  // The file may have become shorter than the cursor since the last step.
  uint32_t from = std::min(cursor_ - 1, GetBitCount());
  return from ? Found(ScanDown(from)) : 0;
}

// Returns the first set RecID at or above from, else 0. For from = 11 it starts at byte 1 with
// mask 0xFC, which drops RecIDs 9 and 10; a byte of 0x08 there gives 1 x 8 + 3 + 1 = 12.
uint32_t KNL_BitSetFile::ScanUp(uint32_t from) {
  uint32_t bits = GetBitCount();
  if (from == 0 || from > bits) return 0;
  uint8_t piece[kScanPiece];
  uint32_t byteIndex = (from - 1) / 8;
  uint32_t byteCount = (bits - 1) / 8 + 1;
  // The bits below `from` in its byte do not count.
  uint8_t firstMask = static_cast<uint8_t>(0xFFu << ((from - 1) % 8));
  while (byteIndex < byteCount) {
    uint32_t n = std::min(kScanPiece, byteCount - byteIndex);
    ReadAt(headerSize_ + static_cast<uint64_t>(byteIndex), piece, n);
    piece[0] &= firstMask;
    // The mask applies to the very first byte only, not to the first of each piece.
    firstMask = 0xFF;
    for (uint32_t i = 0; i < n; ++i) {
      if (piece[i]) return (byteIndex + i) * 8 + LowestBit(piece[i]) + 1;
    }
    byteIndex += n;
  }
  return 0;
}

// Returns the last set RecID at or below from, else 0. For from = 11, end is 2 and the mask 0x07
// keeps RecIDs 9 to 11 of the last byte; pieces are then read towards the header.
uint32_t KNL_BitSetFile::ScanDown(uint32_t from) {
  uint32_t bits = GetBitCount();
  if (from == 0) return 0;
  from = std::min(from, bits);
  if (from == 0) return 0;
  uint8_t piece[kScanPiece];
  uint32_t end = (from - 1) / 8 + 1;  // one past the last byte looked at
  // The bits above `from` in its byte do not count.
  uint8_t lastMask = static_cast<uint8_t>(0xFFu >> (7 - (from - 1) % 8));
  while (end > 0) {
    uint32_t n = std::min(kScanPiece, end);
    uint32_t start = end - n;
    ReadAt(headerSize_ + static_cast<uint64_t>(start), piece, n);
    piece[n - 1] &= lastMask;
    lastMask = 0xFF;
    for (uint32_t i = n; i-- > 0;) {
      if (piece[i]) return (start + i) * 8 + HighestBit(piece[i]) + 1;
    }
    end = start;
  }
  return 0;
}

// ---------------------------------------------------------------- KNL_ULongFile

KNL_ULongFile::KNL_ULongFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID)
    : KNL_EmbededFile(host, firstID, secondID) {}

// Trailing bytes that do not make a full u32 are not counted.
uint32_t KNL_ULongFile::GetCount() {
  return static_cast<uint32_t>(std::min<uint64_t>(GetLength() / 4, UINT32_MAX));
}

uint32_t KNL_ULongFile::GetValue(uint32_t recID) {
  // A RecID past the end reads as 0, the same value a later zero fill would give it.
  if (recID == 0 || recID > GetCount()) return 0;
  uint8_t bytes[4];
  ReadAt(4ull * (recID - 1), bytes, 4);
  return Get32(bytes, IsByteSwapped());
}

void KNL_ULongFile::SetValue(uint32_t recID, uint32_t value) {
  if (recID == 0) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  uint64_t offset = 4ull * (recID - 1);
  uint64_t length = GetLength();
  // With 2 values stored, setting RecID 5 zeroes bytes 8 to 15, so RecIDs 3 and 4 read as 0. An
  // offset equal to the length simply appends.
  if (offset > length) KNL_WriteZeros(this, length, offset);
  uint8_t bytes[4];
  Put32(bytes, value, IsByteSwapped());
  WriteAt(offset, bytes, 4);
}

// Only ever shortens; a file already holding n values or fewer is left as it is.
void KNL_ULongFile::Truncate(uint32_t n) {
  if (GetLength() > 4ull * n) SetLength(4ull * n);
}
