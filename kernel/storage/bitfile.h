// Embedded files that keep one small item per RecID.
//
// KNL_BitSetFile keeps one bit per RecID after a header of N bytes that belongs
// to its owner (the record file keeps its record count and highest RecID there,
// a field's NULL file has no header): the bit of RecID i is bit (i - 1) mod 8 of
// the byte at N + (i - 1) / 8, and bits beyond the end of the file are clear.
// It also walks its set bits with a cursor.
//
// KNL_ULongFile keeps one u32 per RecID, the value of RecID i at 4 x (i - 1).
//
// Both must be open for every operation below (their owner opens them).
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/storage/container.h"

class KNL_BitSet;

class KNL_BitSetFile : public KNL_EmbededFile {
 public:
  KNL_BitSetFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint16_t headerSize = 0);

  uint16_t GetHeaderSize() const { return headerSize_; }
  // RecIDs the file has room for: 8 x (length - N), 0 when it is not longer
  // than its header (at most the largest RecID).
  uint32_t GetBitCount();

  // False for 0 and for RecIDs beyond the file; otherwise the bit.
  bool IsSet(uint32_t recID);
  // 0 does nothing. A file too short for the RecID's byte first grows with
  // zero bytes up to and including that byte (also when clearing).
  void Set(uint32_t recID, bool on);
  // The file holds n bits: N + ((n - 1) / 8 + 1) bytes (N for 0). Growth is
  // zero-filled; the bits above n in the last byte are cleared.
  void Resize(uint32_t n);
  // A new set (the caller owns it) of 8 x (length - N) bits filled from the
  // file, read as one cache block; an empty set when the file is not longer
  // than its header.
  KNL_BitSet* ReadBitSet();

  // ---- the cursor walks: each answers a RecID or 0. A walk that finds
  // nothing leaves the cursor where it was.
  // The file's reset (see KNL_File::Init); also puts the cursor back.
  void Init() override;
  // Puts the cursor before the first RecID.
  void ResetCursor() { cursor_ = 0; }
  // The lowest set RecID.
  uint32_t First();
  // The highest set RecID.
  uint32_t Last();
  // The next set RecID after the cursor (from the cursor reset: the first).
  uint32_t Next();
  // The previous set RecID before the cursor (0 from the cursor reset).
  uint32_t Prev();
  // Puts the cursor on a RecID (set or not); the next walk starts from it.
  void SetCursor(uint32_t recID) { cursor_ = recID; }
  uint32_t GetCursor() const { return cursor_; }

 private:
  // Offset of the byte that holds the RecID's bit (RecID from 1).
  uint64_t ByteOffset(uint32_t recID) const { return headerSize_ + (recID - 1) / 8; }
  // The byte at the offset of the open file straight from the cached block
  // that held it when it was last read here; false when that is not known
  // (the block went, moved or was cut since, or it was never read).
  bool HeldByte(uint64_t offset, uint8_t* byte) const {
    const uint64_t unit = offset / KNL_CACHE_UNIT;
    if (openCount_ <= 0 || offset >= length_ || unit >= units_.size() || unitsEpoch_ != GetBlockEpoch()) return false;
    const uint8_t* bytes = units_[unit];
    if (!bytes) return false;
    *byte = bytes[offset % KNL_CACHE_UNIT];
    return true;
  }
  // The byte at the offset (below the file's length) through the cache; the
  // block that holds it is then remembered for HeldByte.
  uint8_t ReadByte(uint64_t offset);
  // The lowest set RecID at or above `from` up to the last bit, or 0.
  uint32_t ScanUp(uint32_t from);
  // The highest set RecID at or below `from`, or 0.
  uint32_t ScanDown(uint32_t from);
  uint32_t Found(uint32_t recID);

  uint16_t headerSize_;
  uint32_t cursor_ = 0;  // RecID the cursor stands on; 0 before the first
  // Where the cache holds each 1024-byte unit of the file (null: not known),
  // as found by the reads of ReadByte; good while the file's block epoch is
  // unitsEpoch_. Single reads of scattered RecIDs (a move to each record of
  // a sorted set asks whether it is live) then cost no search of the cache.
  std::vector<const uint8_t*> units_;
  uint64_t unitsEpoch_ = 0;
};

// One u32 per RecID. GetValue and SetValue store the numbers in the
// container's byte order; an owner that needs a fixed order reads and writes
// the bytes itself (ReadAt, WriteAt at 4 x (RecID - 1)).
class KNL_ULongFile : public KNL_EmbededFile {
 public:
  KNL_ULongFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID);

  // Values the file holds: length / 4.
  uint32_t GetCount();
  // The value of a RecID; 0 for RecID 0 and beyond the file.
  uint32_t GetValue(uint32_t recID);
  // Writes the value of a RecID (not 0); the file grows with zero values up
  // to it when shorter.
  void SetValue(uint32_t recID, uint32_t value);
  // Shortens the file to n values when it is longer.
  void Truncate(uint32_t n);
};

// Writes zero bytes over [from, to) of a file through the cache (in pieces),
// lengthening it when `to` passes its end.
void KNL_WriteZeros(KNL_File* file, uint64_t from, uint64_t to);
