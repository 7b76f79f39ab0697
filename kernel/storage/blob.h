// The BLOB file: a block store inside a container in which values of any
// length live as chains of fixed-size blocks (BLOB, Text and Picture values).
//
// Layout (numbers in the container's byte order):
//   offset 0: file header, 32 bytes: u32 block size S (block header included),
//             u32 first free block (0: the free list is empty), 24 zero bytes.
//   block n (from 1) at 1024 + (n - 1) x S: a 32-byte block header, then
//             S - 32 data bytes.
// Block header: u32 next block of the chain (0 for the last); u32 the value's
// first block, or in a free block the previous free block (0 for the head);
// u32 position of the block in its chain from 1 (0 in a free block); u32 data
// bytes used in the block; u32 value length and u32 user value (both kept in
// the first block); 8 zero bytes.
//
// A value is named by its first block; 0 means no value. Every block of a
// chain but the last holds S - 32 bytes. Free blocks form a doubly linked list
// headed by the file header; free blocks at the end of the file are cut off.
//
// Every block number, link and count read from the file is checked before it
// is used: a corrupt file gives 307 (or 38 for a chain that ends before the
// bytes asked for), never a loop or a read outside the file.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "kernel/storage/container.h"

class KNL_BitSet;
class KNL_String;

constexpr uint32_t KNL_BLOB_HEADER_AREA = 1024;   // the file header's room; block 1 follows
constexpr uint32_t KNL_BLOB_FILE_HEADER_SIZE = 32;
constexpr uint32_t KNL_BLOB_BLOCK_HEADER_SIZE = 32;
constexpr uint32_t KNL_BLOB_DEFAULT_BLOCK_SIZE = 1024;
// Largest block size taken from a header or given at creation: a corrupt
// header must not make each new block grow the file by gigabytes.
constexpr uint32_t KNL_BLOB_MAX_BLOCK_SIZE = 1u << 24;
constexpr uint32_t KNL_OLD_BLOB_BLOCK_SIZE = 10240;

// A block header in machine order.
struct KNL_BLOBBlockHeader {
  uint32_t next = 0;
  uint32_t firstBlock = 0;  // mFirstBlock; in a free block mPrevBlock
  uint32_t index = 0;       // mIndex: 1 for a value's first block, 0 when free
  uint32_t bytesInBlock = 0;
  uint32_t length = 0;      // value length (first block)
  uint32_t userValue = 0;   // the owner's word (first block)

  uint32_t PrevBlock() const { return firstBlock; }
  bool IsFree() const { return index == 0; }
  void Decode(const uint8_t* bytes, bool swap);
  void Encode(uint8_t* bytes, bool swap) const;
};

class KNL_BLOBFile : public KNL_EmbededFile {
 public:
  // The block size is used when the file is created; an open file takes the
  // one recorded in its header.
  KNL_BLOBFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID,
               uint32_t blockSize = KNL_BLOB_DEFAULT_BLOCK_SIZE);
  // Frees the values still waiting for a flush (failures are swallowed: a
  // destructor passes nothing on) before the file's blocks are written.
  ~KNL_BLOBFile() override;

  using KNL_EmbededFile::GetLength;
  using KNL_EmbededFile::Read;
  using KNL_EmbededFile::Write;

  // Makes the embedded file with its header (length 1024) when it does not
  // exist; leaves it closed. A block size of 32 or less, or above the largest,
  // throws 310.
  void Create() override;
  // The first open reads and checks the header: a file shorter than 1024
  // bytes or a block size of 32 or less, or above the largest, throws 307
  // (and leaves it closed).
  void Open() override;
  void Close() override;
  void Delete() override;
  // The file holds no block.
  bool IsEmpty() override;

  uint32_t GetBlockSize() const { return blockSize_; }
  // Data bytes of a block: S - 32.
  uint32_t GetBlockDataSize() const { return blockSize_ - KNL_BLOB_BLOCK_HEADER_SIZE; }
  uint32_t GetFirstFreeBlock() const { return firstFree_; }
  // Whole blocks the file holds: (length - 1024) / S.
  uint32_t GetBlockCount();

  // ---- values (the file must be open; first block 0 is no value; every
  // change to a read-only file throws 5 before anything is changed)
  // Data bytes all the file's blocks hold: no value is longer.
  uint64_t GetCapacity();
  // The value length; 0 for first block 0; a length beyond the file's
  // capacity is damage (307).
  uint32_t GetLength(uint32_t first);
  uint32_t GetUserValue(uint32_t first);
  void SetUserValue(uint32_t first, uint32_t value);
  // Reads n bytes of a value from an offset. Nothing for first block 0; bytes
  // past the value length throw 38.
  void Read(void* buffer, uint32_t n, uint32_t first, uint32_t offset);
  // Writes n bytes at an offset (not beyond the value length, else 38); first
  // block 0 makes a new value, written from offset 0. Returns the value's
  // first block. A write that fails frees the blocks it allocated and puts
  // the value's chain and length back (bytes it wrote inside the old length
  // stay written); a new value is freed whole.
  uint32_t Write(const void* buffer, uint32_t n, uint32_t first, uint32_t offset);
  // Cuts or grows a value to the length; growth reads as zeros. Length 0
  // keeps the first block as an empty value.
  void Resize(uint32_t first, uint32_t length);
  // Returns every block of a value to the free list.
  void Free(uint32_t first);
  // Frees the value once what points at it has reached the disk: the
  // database's next flush frees it after the record and pointer files are
  // written and synced, so that an end in between never leaves a record
  // pointing at freed blocks. Until then its blocks stay taken.
  void FreeAfterFlush(uint32_t first);
  // Frees the values put aside by FreeAfterFlush.
  void AfterPointersFlushed() override;
  // The first blocks of the values that wait for the next flush to be freed.
  const std::vector<uint32_t>& GetValuesFreedAfterFlush() const { return freeAfterFlush_; }
  // Makes every block free that is neither in `used` (a bit per block) nor
  // on a sound free list: the free list is built anew when some block is
  // neither. For the blocks of values whose record never reached the disk,
  // after an end without Close.
  void ReclaimUnused(const KNL_BitSet& used);
  // The value becomes the contents of a disk file; first block 0 makes a new
  // value. Returns the value's first block (the given one when not 0). When
  // the import fails the value is left as it was.
  uint32_t ImportFile(const char* path, uint32_t first);

  // ---- diagnostics
  // Finds a lost free-list head, relinks the back links, cuts the list where
  // it leaves the file, loops or meets a used block, and trims the file.
  void RepairFreeList();
  // Walks the free list, marking its blocks in `used` (may be null); true
  // when no problem was found. Findings are appended to the report when
  // verbose.
  bool CheckFreeList(KNL_String* report, bool verbose, KNL_BitSet* used);
  // Walks a value's chain, marking its blocks in `used` (may be null); a
  // block already marked belongs to another value.
  bool CheckChain(KNL_String* report, bool verbose, uint32_t first, KNL_BitSet* used);

 private:
  // A place in a value's chain.
  struct Position {
    uint32_t first = 0;
    uint32_t block = 0;
    uint32_t index = 0;   // position of the block in the chain, from 1
    uint64_t start = 0;   // value offset of the block's first data byte
    KNL_BLOBBlockHeader header;
  };

  // An empty file, or one of a header of zeros, in a container that was
  // not closed cleanly: its creation was cut short.
  bool CreationCutShort();
  uint64_t BlockStart(uint32_t n) const;
  bool InRange(uint32_t n);
  void RequireBlock(uint32_t n);
  void RequireBytes(const KNL_BLOBBlockHeader& header) const;
  void LoadHeader(uint32_t n, KNL_BLOBBlockHeader* header);
  void StoreHeader(uint32_t n, const KNL_BLOBBlockHeader& header);
  void ReadFileHeader();
  void StoreFileHeader();
  // The first block's header; `strict` also requires it to be a first block.
  KNL_BLOBBlockHeader LoadFirst(uint32_t first, bool strict);
  // The place of a value offset (the end of the last block for the length).
  Position Seek(uint32_t first, const KNL_BLOBBlockHeader& firstHeader, uint64_t offset, bool strict);
  // To the next block of the chain; `strict` requires it to belong to the value.
  void Advance(Position* p, bool strict);
  // Reads on from the place `p` (at `in` bytes into its block; `left` bytes
  // wanted) for as many of the blocks that follow it in the file as the
  // chain goes through, in one read of the file: their headers into
  // scratch, their bytes into `out`. Each header is then checked as the
  // walk from block to block checks it; `p` moves to the last block that
  // holds what the walk expects. Returns the bytes of `out` filled (0: none).
  uint32_t ReadFollowing(Position* p, uint32_t in, uint8_t* out, uint32_t left);
  // Every block of a value's chain, in order (strict walk).
  std::vector<uint32_t> CollectChain(uint32_t first);
  // Writes n bytes (zeros when `source` is null) at an offset of a value,
  // linking new blocks after its last one; returns the first block.
  uint32_t WriteBytes(const uint8_t* source, uint32_t n, uint32_t first, uint32_t offset);
  // A block for a value: the free list's head, else a new block at the end.
  // Its header is written; the caller links it. Added to `allocated` as soon
  // as it is taken.
  uint32_t AllocateBlock(uint32_t first, uint32_t index, uint32_t length, std::vector<uint32_t>* allocated);
  // Pushes the blocks, linked in the given order, on the head of the free list,
  // trims the file and writes the file header.
  void FreeBlocks(const std::vector<uint32_t>& blocks);
  // Cuts free blocks off the end of the file.
  void TrimFreeTail();
  // Gives the contents of the chain `from` to the value `to` and frees what
  // is left over of both.
  void Transplant(uint32_t from, uint32_t to);
  bool CheckBounds(uint32_t n, KNL_String* report, bool verbose);
  void Forget() { hint_.block = 0; }

  uint32_t createBlockSize_;
  uint32_t blockSize_;
  uint32_t firstFree_ = 0;
  std::vector<uint32_t> freeAfterFlush_;  // values freed by the next flush
  std::set<uint32_t> newSinceFlush_;      // first blocks of values made since the last flush
  Position hint_;  // the last place reached in a value (block 0: none)
};

// The BLOB file of the oldest format, only read to convert it. Numbers are
// never byte-swapped. Header {u32 block size, u32 0}; block n at
// 1024 + (n - 1) x size. A value begins in its first block with {u32 length,
// u32 k} and, when k is not 0, the k numbers of its further blocks; its data
// follow there and continue at the start of each listed block in order.
class KNL_oldBLOBFile : public KNL_EmbededFile {
 public:
  KNL_oldBLOBFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID,
                  uint32_t blockSize = KNL_OLD_BLOB_BLOCK_SIZE);

  using KNL_EmbededFile::Read;

  // Makes the embedded file with its header (length 1024) when it does not exist.
  void Create() override;
  // The first open reads the header; a file shorter than 1024 bytes or a
  // block size of 8 or less throws 307.
  void Open() override;
  // The length is exactly 1024.
  bool IsEmpty() override;
  uint32_t GetBlockSize() const { return blockSize_; }

  // The u32 at the start of a block: the length of the value it begins.
  uint32_t ReadFirstWord(uint32_t block);
  // Reads up to n bytes of the value (at most its length); returns the count.
  // A block list that ends before the bytes, or bytes past the end of the
  // file, throw 38.
  uint32_t Read(uint32_t first, void* buffer, uint32_t n);

 private:
  uint64_t BlockStart(uint32_t n) const;
  void RequireBlock(uint32_t n);
  // Reads n bytes at the position; 38 when they pass the end of the file.
  uint32_t ReadInFile(uint64_t position, void* out, uint32_t n);

  uint32_t blockSize_;
};
