/*
 * Keeps values of varying length as chains of fixed-size blocks inside an embedded file; the
 * number of a value's first block is the handle its owner stores. Reads and writes share one
 * forward walk, Seek and then Advance, which can resume at the position remembered in hint_.
 * Blocks come from a doubly linked free list whose head is in the file header, or from the end of
 * the file, and free blocks at the end are cut off again. A value that stored pointers may still
 * name is queued by FreeAfterFlush and freed once the owner calls AfterPointersFlushed. The second
 * class reads an older layout in which the first block lists the others instead of chaining them.
 */
#include "kernel/storage/blob.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kImportPiece = 65536;  // bytes of a disk file read at a time
constexpr uint32_t kOldHeadSize = 8;      // {length, k} at the start of an old value
constexpr uint32_t kRunBlocks = 1024;     // most blocks of a value read in one stretch

// Broken structure and a chain that ends too early have separate codes. ReadFollowing looks at the
// code of an exception to decide whether to fall back to the walk, so changing this one changes
// that choice.
[[noreturn]] void Corrupt() { ThrowKernelError(KNL_ERR_ASSERT); }
[[noreturn]] void ChainEnded() { ThrowKernelError(KNL_ERR_CHAIN_ENDED); }

// Appends one diagnostic line to the report when it is wanted.
void Report(KNL_String* report, bool verbose, const std::string& line) {
  if (!report || !verbose) return;
  std::string text = "\t\t\t\t\t" + line + "\n";
  report->Append(text.data(), static_cast<uint32_t>(text.size()));
}

std::string Num(uint64_t n) { return std::to_string(n); }

// A block must have room for at least one byte after its header. The size is also a divisor in
// GetBlockCount, so a zero from a damaged header must not get through.
bool UsableBlockSize(uint32_t size) {
  return size > KNL_BLOB_BLOCK_HEADER_SIZE && size <= KNL_BLOB_MAX_BLOCK_SIZE;
}

// Closes a disk file handle when the scope ends.
class HandleCloser {
 public:
  explicit HandleCloser(plat::FileHandle h) : h_(h) {}
  ~HandleCloser() { plat::CloseHandle(h_); }
  // No copies, because two owners would close the same handle twice.
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  plat::FileHandle h_;
};

}  // namespace

// ---------------------------------------------------------------- KNL_BLOBBlockHeader

void KNL_BLOBBlockHeader::Decode(const uint8_t* b, bool swap) {
  next = Get32(b, swap);
  firstBlock = Get32(b + 4, swap);
  index = Get32(b + 8, swap);
  bytesInBlock = Get32(b + 12, swap);
  length = Get32(b + 16, swap);
  userValue = Get32(b + 20, swap);
}

void KNL_BLOBBlockHeader::Encode(uint8_t* b, bool swap) const {
  Put32(b, next, swap);
  Put32(b + 4, firstBlock, swap);
  Put32(b + 8, index, swap);
  Put32(b + 12, bytesInBlock, swap);
  Put32(b + 16, length, swap);
  Put32(b + 20, userValue, swap);
  // The caller's buffer is an uninitialised local array; without this its stray bytes would reach
  // the file.
  std::memset(b + 24, 0, 8);
}

// ---------------------------------------------------------------- KNL_BLOBFile: the file

KNL_BLOBFile::KNL_BLOBFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint32_t blockSize)
    : KNL_EmbededFile(host, firstID, secondID), createBlockSize_(blockSize), blockSize_(blockSize) {}

// Frees what FreeAfterFlush still has queued. Nothing may be thrown out of a destructor, hence the
// catch of everything.
KNL_BLOBFile::~KNL_BLOBFile() {
  try {
    AfterPointersFlushed();
  } catch (...) {
    // Left as orphans; an open after an unclean end takes them back.
  }
}

// Leaves the file closed again. The size is checked before Exists(), so an unusable one is refused
// even when the file is already there.
void KNL_BLOBFile::Create() {
  if (!UsableBlockSize(createBlockSize_)) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  if (Exists()) return;
  KNL_EmbededFile::Create();
  KNL_EmbededFile::Open();
  CloseGuard guard(this);
  blockSize_ = createBlockSize_;
  firstFree_ = 0;
  Forget();
  StoreFileHeader();
  SetLength(KNL_BLOB_HEADER_AREA);
}

// Only the open that really opens the file reads the header; a nested one keeps the block size and
// free list head in memory. If the header cannot be read the base open is undone, so the file is
// not left open with settings that do not belong to it.
void KNL_BLOBFile::Open() {
  bool wasOpen = IsOpen();
  KNL_EmbededFile::Open();
  if (wasOpen || !IsOpen()) return;
  Forget();
  try {
    if (CreationCutShort()) {
      // Made, but the end came before its header: an empty BLOB file.
      blockSize_ = createBlockSize_;
      firstFree_ = 0;
      StoreFileHeader();
      SetLength(KNL_BLOB_HEADER_AREA);
      return;
    }
    ReadFileHeader();
  } catch (...) {
    KNL_EmbededFile::Close();
    throw;
  }
}

bool KNL_BLOBFile::CreationCutShort() {
  // Only in a container that was not closed cleanly: anywhere else such a
  // file is damage, and reported.
  if (!GetHost() || !GetHost()->WasOpen() || IsReadOnly() || GetLength() > KNL_BLOB_HEADER_AREA) return false;
  // A sound header cannot start with zero, since UsableBlockSize refuses that size. A file shorter
  // than four bytes leaves the zeros in place and is judged the same way.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (GetLength() >= sizeof bytes) ReadAt(0, bytes, sizeof bytes);
  return Get32(bytes, IsByteSwapped()) == 0 && UsableBlockSize(createBlockSize_);
}

void KNL_BLOBFile::Close() {
  Forget();
  KNL_EmbededFile::Close();
}

void KNL_BLOBFile::Delete() {
  KNL_EmbededFile::Delete();
  // The queued numbers mean blocks of the deleted file; kept, they would free blocks of a file
  // created later under the same object.
  freeAfterFlush_.clear();
  newSinceFlush_.clear();
  Forget();
  blockSize_ = createBlockSize_;
  firstFree_ = 0;
}

bool KNL_BLOBFile::IsEmpty() { return GetLength() <= KNL_BLOB_HEADER_AREA; }

// The stored block size replaces the one given to the constructor. The free list head is taken as
// it stands and checked where it is used, so a file with a damaged list can still be opened, read
// and passed to RepairFreeList.
void KNL_BLOBFile::ReadFileHeader() {
  if (GetLength() < KNL_BLOB_HEADER_AREA) Corrupt();
  uint8_t bytes[KNL_BLOB_FILE_HEADER_SIZE];
  ReadAt(0, bytes, sizeof bytes);
  uint32_t size = Get32(bytes, IsByteSwapped());
  if (!UsableBlockSize(size)) Corrupt();
  blockSize_ = size;
  firstFree_ = Get32(bytes + 4, IsByteSwapped());
}

void KNL_BLOBFile::StoreFileHeader() {
  uint8_t bytes[KNL_BLOB_FILE_HEADER_SIZE] = {};
  Put32(bytes, blockSize_, IsByteSwapped());
  Put32(bytes + 4, firstFree_, IsByteSwapped());
  WriteAt(0, bytes, sizeof bytes);
}

// Counts whole blocks only: with 128-byte blocks, 300 bytes after the header area make 2. The cap
// keeps the result within 32 bits.
uint32_t KNL_BLOBFile::GetBlockCount() {
  uint64_t length = GetLength();
  if (length <= KNL_BLOB_HEADER_AREA || !UsableBlockSize(blockSize_)) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>((length - KNL_BLOB_HEADER_AREA) / blockSize_, UINT32_MAX));
}

// ---------------------------------------------------------------- blocks

uint64_t KNL_BLOBFile::BlockStart(uint32_t n) const {
  // Blocks count from 1, so n must not be 0. The cast comes before the multiplication because
  // offsets can pass 4 GB.
  return KNL_BLOB_HEADER_AREA + static_cast<uint64_t>(n - 1) * blockSize_;
}

bool KNL_BLOBFile::InRange(uint32_t n) { return n >= 1 && n <= GetBlockCount(); }

void KNL_BLOBFile::RequireBlock(uint32_t n) {
  if (!InRange(n)) Corrupt();
}

// Must come before any arithmetic on bytesInBlock: a larger count would carry a read into the next
// block and make the unsigned differences wrap.
void KNL_BLOBFile::RequireBytes(const KNL_BLOBBlockHeader& header) const {
  if (header.bytesInBlock > GetBlockDataSize()) Corrupt();
}

void KNL_BLOBFile::LoadHeader(uint32_t n, KNL_BLOBBlockHeader* header) {
  uint8_t bytes[KNL_BLOB_BLOCK_HEADER_SIZE];
  // A block large enough for its data to be read past the cache has its
  // header read alone: reading ahead would cache the data that a read of the
  // value then takes straight from the disk.
  ReadAt(BlockStart(n), bytes, sizeof bytes, GetBlockDataSize() < KNL_CACHE_DIRECT_READ);
  header->Decode(bytes, IsByteSwapped());
}

void KNL_BLOBFile::StoreHeader(uint32_t n, const KNL_BLOBBlockHeader& header) {
  uint8_t bytes[KNL_BLOB_BLOCK_HEADER_SIZE];
  header.Encode(bytes, IsByteSwapped());
  WriteAt(BlockStart(n), bytes, sizeof bytes);
}

// With strict the block must be the first of a value, with index 1 and naming itself. Calls on the
// way to changing or freeing blocks ask for that, so that a wrong number cannot relink another
// value's chain; plain reads do not.
KNL_BLOBBlockHeader KNL_BLOBFile::LoadFirst(uint32_t first, bool strict) {
  RequireOpen();
  RequireBlock(first);
  KNL_BLOBBlockHeader header;
  LoadHeader(first, &header);
  if (strict && (header.index != 1 || header.firstBlock != first)) Corrupt();
  return header;
}

// The current block must have a successor: a next of 0 fails RequireBlock and is reported as
// damage.
void KNL_BLOBFile::Advance(Position* p, bool strict) {
  uint32_t next = p->header.next;
  RequireBlock(next);
  // A chain longer than the file has blocks loops.
  if (p->index >= GetBlockCount()) Corrupt();
  // Uses the byte count of the block being left, so it must run before LoadHeader overwrites the
  // header.
  p->start += p->header.bytesInBlock;
  p->block = next;
  p->index += 1;
  LoadHeader(next, &p->header);
  if (strict && (p->header.firstBlock != p->first || p->header.index != p->index)) Corrupt();
}

// Finds the block that holds the offset. With blocks of 100, 100 and 50 bytes, offset 120 gives
// the second block with start 100, and offset 100 also gives the second. Offset 250 is the end of
// the value and stays on the third block, which is where an append goes on; 251 throws.
KNL_BLOBFile::Position KNL_BLOBFile::Seek(uint32_t first, const KNL_BLOBBlockHeader& firstHeader,
                                          uint64_t offset, bool strict) {
  Position p;
  p.first = first;
  p.block = first;
  p.index = 1;
  p.header = firstHeader;
  // Sequential reads and writes of one value go on from where the last stopped.
  if (hint_.block && hint_.first == first && hint_.index > 1 && hint_.start <= offset && InRange(hint_.block)) {
    KNL_BLOBBlockHeader header;
    LoadHeader(hint_.block, &header);
    // The remembered block may have been freed or given to another value since, so it counts only
    // if it still names this value and this index. The header just read replaces the remembered
    // one, whose next or byte count may be out of date.
    if (header.firstBlock == first && header.index == hint_.index) {
      p = hint_;
      p.header = header;
    }
  }
  for (;;) {
    RequireBytes(p.header);
    uint64_t end = p.start + p.header.bytesInBlock;
    if (offset < end) break;
    if (p.header.next == 0) {
      if (offset == end) break;
      ChainEnded();
    }
    Advance(&p, strict);
  }
  hint_ = p;
  return p;
}

// Walks the chain strictly and throws at the first mismatch, so callers have the full list, with
// at least the first block in it, before they change anything.
std::vector<uint32_t> KNL_BLOBFile::CollectChain(uint32_t first) {
  Position p;
  p.first = first;
  p.block = first;
  p.index = 1;
  p.header = LoadFirst(first, true);
  std::vector<uint32_t> blocks{first};
  while (p.header.next) {
    Advance(&p, true);
    blocks.push_back(p.block);
  }
  return blocks;
}

// Takes the head of the free list, or lengthens the file when the list is empty. A `first` of 0
// makes the block the start of a new value, naming itself. The number goes into `allocated` as
// soon as the block is taken, so that WriteBytes can give it back if a later step fails.
uint32_t KNL_BLOBFile::AllocateBlock(uint32_t first, uint32_t index, uint32_t length,
                                     std::vector<uint32_t>* allocated) {
  uint32_t block;
  if (firstFree_) {
    block = firstFree_;
    RequireBlock(block);
    KNL_BLOBBlockHeader taken;
    LoadHeader(block, &taken);
    if (!taken.IsFree()) Corrupt();
    uint32_t next = taken.next;
    // A free block linked to itself would stay head of the list while in use and be handed out
    // again.
    if (next == block) Corrupt();
    // The block after the taken one is checked before firstFree_ changes, so a broken list is
    // reported with nothing altered.
    KNL_BLOBBlockHeader following;
    if (next) {
      RequireBlock(next);
      LoadHeader(next, &following);
      if (!following.IsFree()) Corrupt();
    }
    firstFree_ = next;
    allocated->push_back(block);
    // The new head of the free list has no block before it.
    if (next) {
      following.firstBlock = 0;
      StoreHeader(next, following);
    }
    StoreFileHeader();
  } else {
    uint32_t count = GetBlockCount();
    // One more would wrap to 0, the number that means no block.
    if (count == UINT32_MAX) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
    block = count + 1;
    SetLength(BlockStart(block) + blockSize_);
    allocated->push_back(block);
  }
  // Only first blocks are recorded, because FreeAfterFlush asks by the number of a value.
  if (!first) newSinceFlush_.insert(block);
  KNL_BLOBBlockHeader header;
  header.firstBlock = first ? first : block;
  header.index = index;
  header.length = length;
  StoreHeader(block, header);
  return block;
}

// Puts the blocks in front of the free list in the order given. In a free block firstBlock is the
// link to the previous one. Freeing {5, 7} with old head 3 gives 5, 7, 3: block 7 points back to
// 5, block 3 back to 7, and firstFree_ becomes 5. The blocks must already be out of their chain,
// since their headers are overwritten.
void KNL_BLOBFile::FreeBlocks(const std::vector<uint32_t>& blocks) {
  if (blocks.empty()) return;
  Forget();
  uint32_t oldHead = firstFree_;
  KNL_BLOBBlockHeader head;
  if (oldHead) {
    RequireBlock(oldHead);
    LoadHeader(oldHead, &head);
    if (!head.IsFree()) Corrupt();
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    KNL_BLOBBlockHeader header;
    header.next = i + 1 < blocks.size() ? blocks[i + 1] : oldHead;
    header.firstBlock = i ? blocks[i - 1] : 0;
    StoreHeader(blocks[i], header);
  }
  if (oldHead) {
    head.firstBlock = blocks.back();
    StoreHeader(oldHead, head);
  }
  firstFree_ = blocks.front();
  // May move firstFree_, so the file header is stored after it.
  TrimFreeTail();
  StoreFileHeader();
}

// Unlinks free blocks from the end of the file backwards and then shortens the file once. With
// blocks 1 to 6, of which 4 is used and 5 and 6 are free, 4 remain. It can change firstFree_
// without storing it; the caller must call StoreFileHeader afterwards.
void KNL_BLOBFile::TrimFreeTail() {
  uint32_t count = GetBlockCount();
  uint32_t kept = count;
  while (kept) {
    KNL_BLOBBlockHeader last;
    LoadHeader(kept, &last);
    if (!last.IsFree()) break;
    uint32_t prev = last.PrevBlock();
    uint32_t next = last.next;
    // Every link must agree before one is changed; a list that does not is
    // left as it is.
    if (prev ? prev >= kept : firstFree_ != kept) break;
    // Blocks above `kept` are already unlinked, so a link to one of them, or to this block itself,
    // shows that the list is broken.
    if (next >= kept) break;
    KNL_BLOBBlockHeader before, after;
    if (prev) {
      LoadHeader(prev, &before);
      if (!before.IsFree() || before.next != kept) break;
    }
    if (next) {
      LoadHeader(next, &after);
      if (!after.IsFree() || after.PrevBlock() != kept) break;
    }
    if (prev) {
      before.next = next;
      StoreHeader(prev, before);
    } else {
      firstFree_ = next;
    }
    if (next) {
      after.firstBlock = prev;
      StoreHeader(next, after);
    }
    --kept;
  }
  if (kept != count) SetLength(KNL_BLOB_HEADER_AREA + static_cast<uint64_t>(kept) * blockSize_);
}

// ---------------------------------------------------------------- values

uint32_t KNL_BLOBFile::GetLength(uint32_t first) {
  if (!first) return 0;
  const uint32_t length = LoadFirst(first, false).length;
  // No chain holds more than the file's blocks: a larger length is damage,
  // reported before anyone sizes a buffer from it.
  if (length > GetCapacity()) Corrupt();
  return length;
}

uint64_t KNL_BLOBFile::GetCapacity() { return static_cast<uint64_t>(GetBlockCount()) * GetBlockDataSize(); }

uint32_t KNL_BLOBFile::GetUserValue(uint32_t first) {
  if (!first) return 0;
  return LoadFirst(first, false).userValue;
}

void KNL_BLOBFile::SetUserValue(uint32_t first, uint32_t value) {
  if (!first) return;
  // Checked before the values are compared, so a file that is not writable refuses even a change
  // that would alter nothing.
  RequireWritable();
  KNL_BLOBBlockHeader header = LoadFirst(first, true);
  if (header.userValue == value) return;
  header.userValue = value;
  StoreHeader(first, header);
}

// Delivers all n bytes or throws; a range past the value's length is not shortened. The sum is
// made in 64 bits because offset + n can pass 32. With n = 0 the offset is still checked.
void KNL_BLOBFile::Read(void* buffer, uint32_t n, uint32_t first, uint32_t offset) {
  if (!first) return;
  KNL_BLOBBlockHeader firstHeader = LoadFirst(first, false);
  if (firstHeader.length > GetCapacity()) Corrupt();
  if (static_cast<uint64_t>(offset) + n > firstHeader.length) ChainEnded();
  if (!n) return;
  Position p = Seek(first, firstHeader, offset, false);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t at = offset;
  uint32_t left = n;
  for (;;) {
    RequireBytes(p.header);
    uint32_t in = static_cast<uint32_t>(at - p.start);
    // What this block can give. If the request goes past it, ReadFollowing tries to take several
    // neighbouring blocks at once; its 0 means that this block is read alone. After a run p stands
    // on the last block taken, so the steps below are the same in both cases.
    uint32_t k = std::min(left, p.header.bytesInBlock - in);
    if (const uint32_t run = k < left ? ReadFollowing(&p, in, out, left) : 0) {
      k = run;
    } else if (k) {
      ReadAt(BlockStart(p.block) + KNL_BLOB_BLOCK_HEADER_SIZE + in, out, k);
    }
    out += k;
    at += k;
    left -= k;
    if (!left) break;
    // The length in the first header promised more than the chain holds.
    if (!p.header.next) ChainEnded();
    Advance(&p, false);
  }
  hint_ = p;
}

// Reads blocks that lie one after another in the file with a single request, their headers going
// to a side buffer. It returns the bytes delivered and moves p to the last block accepted, or
// returns 0 with p unchanged. With 100 data bytes per block, in = 30 and left = 250, the pieces
// are 70 bytes, a header, 100 bytes, a header and 80 bytes.
uint32_t KNL_BLOBFile::ReadFollowing(Position* p, uint32_t in, uint8_t* out, uint32_t left) {
  const uint32_t dataSize = GetBlockDataSize();
  const uint32_t count = GetBlockCount();
  const uint32_t block = p->block;
  // Only when the block is full and the chain goes on with the block after it.
  if (p->header.bytesInBlock != dataSize || p->header.next != block + 1 || block >= count) return 0;
  // The block is full, so this equals the caller's k, which is below `left`. The rest is therefore
  // at least 1 and rest - 1 cannot wrap.
  const uint32_t here = dataSize - in;
  const uint32_t rest = left - here;
  // Bounded by what the request needs, by the end of the file, and by kRunBlocks to limit the
  // buffers.
  uint32_t blocks = std::min<uint32_t>({(rest - 1) / dataSize + 1, count - block, kRunBlocks});
  // This block's bytes, then each following block's header and bytes: one
  // stretch of the file.
  std::vector<uint8_t> headers(static_cast<size_t>(blocks) * KNL_BLOB_BLOCK_HEADER_SIZE);
  std::vector<plat::IoPiece> pieces;
  pieces.reserve(static_cast<size_t>(blocks) * 2 + 1);
  pieces.push_back({out, here});
  uint64_t total = here;
  for (uint32_t j = 0; j < blocks; ++j) {
    const uint32_t bytes = std::min(rest - j * dataSize, dataSize);
    pieces.push_back({&headers[static_cast<size_t>(j) * KNL_BLOB_BLOCK_HEADER_SIZE], KNL_BLOB_BLOCK_HEADER_SIZE});
    pieces.push_back({out + here + static_cast<size_t>(j) * dataSize, bytes});
    total += KNL_BLOB_BLOCK_HEADER_SIZE + bytes;
  }
  uint32_t got = 0;
  try {
    got = ReadAtPieces(BlockStart(block) + KNL_BLOB_BLOCK_HEADER_SIZE + in, pieces.data(),
                       static_cast<uint32_t>(pieces.size()));
  } catch (const xKNL_Exception& e) {
    // Damage further on in the stretch (a cluster chain that breaks): the
    // walk meets what it meets first, as it always did.
    if (e.GetCode() == KNL_ERR_DATAFILE || e.GetCode() == KNL_ERR_ASSERT) return 0;
    throw;
  }
  // Bytes already placed in `out` do no harm, since the walk reads them again.
  if (got != total) return 0;
  // Each header must hold what the walk from block to block would find
  // there: the walk stops at the first that does not, and goes on from the
  // block before it as it always did (meeting the same damage, if it is that).
  uint32_t filled = here;
  for (uint32_t j = 0; j < blocks; ++j) {
    const uint32_t expected = std::min(rest - j * dataSize, dataSize);
    // The same limit on chain length as in Advance; the two must agree.
    if (p->header.next != block + j + 1 || p->index >= count) break;
    KNL_BLOBBlockHeader header;
    header.Decode(&headers[static_cast<size_t>(j) * KNL_BLOB_BLOCK_HEADER_SIZE], IsByteSwapped());
    // A block in the middle may hold fewer bytes than fit. If it has 60 of 100 and more is wanted
    // after it, the bytes behind the 60 are not part of the value, so the run stops before this
    // block.
    if (header.bytesInBlock > dataSize || std::min(left - filled, header.bytesInBlock) != expected) break;
    p->start += p->header.bytesInBlock;
    p->block = block + j + 1;
    p->index += 1;
    p->header = header;
    filled += expected;
  }
  return filled;
}

uint32_t KNL_BLOBFile::Write(const void* buffer, uint32_t n, uint32_t first, uint32_t offset) {
  return WriteBytes(static_cast<const uint8_t*>(buffer), n, first, offset);
}

// Overwrites from the offset and lengthens the value as needed; a `first` of 0 makes a new value,
// and a null source writes zeros. The offset may be at most the current length, so no gaps arise.
// After a failure the old length and the old end of the chain are put back and new blocks are
// freed, but bytes overwritten within the old length keep what was written.
uint32_t KNL_BLOBFile::WriteBytes(const uint8_t* source, uint32_t n, uint32_t first, uint32_t offset) {
  RequireOpen();
  RequireWritable();
  const bool isNew = first == 0;
  if (isNew && offset) ChainEnded();
  const uint64_t end = static_cast<uint64_t>(offset) + n;
  if (end > UINT32_MAX) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  KNL_BLOBBlockHeader firstHeader;
  if (!isNew) {
    firstHeader = LoadFirst(first, true);
    if (offset > firstHeader.length) ChainEnded();
    // Nothing to do for an existing value. A new one goes on even with n = 0 and gets one empty
    // block, so that it has a number.
    if (!n) return first;
  }
  const uint32_t dataSize = GetBlockDataSize();
  std::vector<uint32_t> allocated;
  // The chain's last block as it was, to put back when the write fails.
  bool tailSaved = false;
  uint32_t tailBlock = 0;
  KNL_BLOBBlockHeader tailHeader;
  try {
    Position p;
    if (isNew) {
      first = AllocateBlock(0, 1, n, &allocated);
      p.first = p.block = first;
      p.index = 1;
      p.header.firstBlock = first;
      p.header.index = 1;
      p.header.length = n;
    } else {
      p = Seek(first, firstHeader, offset, true);
    }
    std::vector<uint8_t> zeros(source ? 0 : std::min(n, dataSize));
    uint64_t at = offset;
    uint32_t left = n;
    for (;;) {
      RequireBytes(p.header);
      // Taken the first time the walk stands on the end of the chain, before its byte count or
      // link changes. Later ends are blocks added by this call and need no copy.
      if (!p.header.next && !tailSaved) {
        tailSaved = true;
        tailBlock = p.block;
        tailHeader = p.header;
      }
      // With 100 data bytes per block, 120 bytes appended at offset 250 find the third block with
      // start 200: in = 50, so 50 bytes fill it. The other 70 go to a new block and the length
      // becomes 370.
      uint32_t in = static_cast<uint32_t>(at - p.start);
      uint32_t k = std::min(left, dataSize - in);
      if (k) WriteAt(BlockStart(p.block) + KNL_BLOB_BLOCK_HEADER_SIZE + in, source ? source : zeros.data(), k);
      // The count is raised after the data is written, and only when the block now holds more;
      // overwriting leaves the header alone.
      if (in + k > p.header.bytesInBlock) {
        p.header.bytesInBlock = in + k;
        StoreHeader(p.block, p.header);
      }
      if (source) source += k;
      at += k;
      left -= k;
      if (!left) break;
      if (p.header.next) {
        Advance(&p, true);
        continue;
      }
      // The length passed is 0 because only the first block of a value carries it. The new block
      // has its header before the old end is linked to it.
      uint32_t block = AllocateBlock(first, p.index + 1, 0, &allocated);
      p.header.next = block;
      StoreHeader(p.block, p.header);
      p.start += p.header.bytesInBlock;
      p.block = block;
      p.index += 1;
      // Rebuilt in memory instead of read back, so it must match what AllocateBlock has just
      // stored.
      p.header = KNL_BLOBBlockHeader();
      p.header.firstBlock = first;
      p.header.index = p.index;
    }
    // The length of an existing value grows only after all its bytes are in place. The header is
    // loaded afresh because the loop may have changed the first block's count or link, and an
    // older copy would undo that. The copy in p is renewed too, as it becomes the hint.
    if (!isNew && end > firstHeader.length) {
      KNL_BLOBBlockHeader header;
      LoadHeader(first, &header);
      header.length = static_cast<uint32_t>(end);
      StoreHeader(first, header);
      if (p.block == first) p.header = header;
    }
    hint_ = p;
  } catch (...) {
    Forget();
    try {
      // The old end is cut off before the new blocks are freed; otherwise the chain would lead
      // into the free list. The first header is loaded after this because it can be the same
      // block.
      if (!isNew && tailSaved) StoreHeader(tailBlock, tailHeader);
      if (!isNew) {
        KNL_BLOBBlockHeader header;
        LoadHeader(first, &header);
        header.length = firstHeader.length;
        StoreHeader(first, header);
      }
      FreeBlocks(allocated);
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  return first;
}

// Growing appends zeros through WriteBytes; shrinking cuts the chain and frees the rest. The value
// keeps its number either way.
void KNL_BLOBFile::Resize(uint32_t first, uint32_t length) {
  if (!first) return;
  RequireWritable();
  KNL_BLOBBlockHeader firstHeader = LoadFirst(first, true);
  if (length == firstHeader.length) return;
  Forget();
  if (length > firstHeader.length) {
    WriteBytes(nullptr, length - firstHeader.length, first, firstHeader.length);
    return;
  }
  const uint32_t dataSize = GetBlockDataSize();
  // With 100 data bytes per block, 250 bytes keep 3 blocks and 200 keep 2. Length 0 still keeps
  // the first block, so the number stays valid.
  const uint32_t keep = length == 0 ? 1 : (length - 1) / dataSize + 1;
  std::vector<uint32_t> chain = CollectChain(first);
  if (chain.size() < keep) ChainEnded();
  uint32_t last = chain[keep - 1];
  KNL_BLOBBlockHeader header;
  LoadHeader(last, &header);
  // Relies on each block before the last being full: for 250 bytes in 3 blocks the last one holds
  // 250 - 200 = 50.
  header.bytesInBlock = length - dataSize * (keep - 1);
  header.next = 0;
  if (last == first) header.length = length;
  StoreHeader(last, header);
  if (last != first) {
    LoadHeader(first, &header);
    header.length = length;
    StoreHeader(first, header);
  }
  // Done last, when the shortened chain no longer leads to these blocks.
  FreeBlocks(std::vector<uint32_t>(chain.begin() + keep, chain.end()));
}

// The whole chain is checked first, so a damaged one frees nothing. The number is then forgotten
// as new, because the block may serve another value later.
void KNL_BLOBFile::Free(uint32_t first) {
  if (!first) return;
  RequireWritable();
  FreeBlocks(CollectChain(first));
  newSinceFlush_.erase(first);
}

// For a value that a pointer on the disk may still name. Its blocks stay as they are until
// AfterPointersFlushed; freed at once, they could be reused while that pointer still leads to
// them.
void KNL_BLOBFile::FreeAfterFlush(uint32_t first) {
  if (!first) return;
  RequireWritable();
  if (newSinceFlush_.count(first)) {
    // Made since the last flush: nothing on the disk points at it yet.
    Open();
    CloseGuard guard(this);
    Free(first);
    return;
  }
  freeAfterFlush_.push_back(first);
}

// To be called once the owner's pointers are on the disk. It opens the file itself if needed.
void KNL_BLOBFile::AfterPointersFlushed() {
  // Every value made so far may now be pointed at from the disk.
  newSinceFlush_.clear();
  if (freeAfterFlush_.empty()) return;
  Open();
  if (!IsOpen()) return;
  CloseGuard guard(this);
  while (!freeAfterFlush_.empty()) {
    // The entry is removed only after its value is freed, so if this throws it stays queued for
    // the next call.
    Free(freeAfterFlush_.back());
    freeAfterFlush_.pop_back();
  }
}

// `used` must hold every block of every value, not just the first ones: a block missing from it
// goes to the free list. Blocks beyond the size of the set count as unused.
void KNL_BLOBFile::ReclaimUnused(const KNL_BitSet& used) {
  auto taken = [&](uint32_t n) { return n <= used.GetBitCount() && used.IsIncluded(n); };
  RequireOpen();
  RequireWritable();
  const uint32_t count = GetBlockCount();
  std::vector<bool> free(static_cast<size_t>(count) + 1, false);
  bool sound = true;
  // The list is unsound if it leaves the file, comes back to a block, holds a used block or one
  // not marked free, or has a wrong back link.
  for (uint32_t cur = firstFree_, prev = 0; cur && sound;) {
    KNL_BLOBBlockHeader header;
    if (!InRange(cur) || free[cur] || taken(cur)) {
      sound = false;
      break;
    }
    LoadHeader(cur, &header);
    if (!header.IsFree() || header.PrevBlock() != prev) sound = false;
    free[cur] = true;
    prev = cur;
    cur = header.next;
  }
  std::vector<uint32_t> lost;
  for (uint32_t n = 1; n <= count; ++n) {
    if (!taken(n) && !free[n]) lost.push_back(n);
  }
  // A list that is sound and complete is left untouched, with nothing written.
  if (sound && lost.empty()) return;
  // The free list is made again of every block that no value holds.
  std::vector<uint32_t> unused;
  for (uint32_t n = 1; n <= count; ++n) {
    if (!taken(n)) unused.push_back(n);
  }
  // With the head at 0, FreeBlocks links the blocks as a fresh list instead of joining them to the
  // old one.
  firstFree_ = 0;
  Forget();
  if (unused.empty()) {
    // FreeBlocks returns at once for an empty list, so the cleared head has to be stored here.
    StoreFileHeader();
    return;
  }
  FreeBlocks(unused);
}

// The file is first imported as a separate new value, and only then put in the place of `first`. A
// read error or a full disk up to that point leaves the old value as it was.
uint32_t KNL_BLOBFile::ImportFile(const char* path, uint32_t first) {
  RequireOpen();
  RequireWritable();
  // The value to replace must be sound before anything is written.
  if (first) CollectChain(first);
  plat::FileHandle handle = plat::CreateFile(path, plat::Access::Read, plat::Disposition::OpenExisting);
  if (handle == plat::kInvalidFile) ThrowSystemError();
  HandleCloser closer(handle);
  uint64_t size = 0;
  if (!plat::SetFilePointer(handle, 0, plat::kSeekEnd, &size)) ThrowSystemError();
  if (!plat::SetFilePointer(handle, 0, plat::kSeekBegin, nullptr)) ThrowSystemError();
  if (size > UINT32_MAX) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);

  uint32_t made = 0;
  try {
    // The loop below does not run for an empty file, yet the value still needs a number.
    if (size == 0) made = WriteBytes(nullptr, 0, 0, 0);
    std::vector<uint8_t> piece(std::min<uint64_t>(size, kImportPiece));
    for (uint64_t offset = 0; offset < size;) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(size - offset, kImportPiece));
      uint32_t done = 0;
      if (!plat::ReadFile(handle, piece.data(), k, &done)) ThrowSystemError();
      // The file became shorter after its size was taken.
      if (done != k) ThrowKernelError(KNL_ERR_SHORT_READ);
      // The first pass has made = 0 and creates the value; later ones append at its end. A file of
      // 150000 bytes goes in as 65536, 65536 and 18928.
      made = WriteBytes(piece.data(), k, made, static_cast<uint32_t>(offset));
      offset += k;
    }
  } catch (...) {
    try {
      // Does nothing while `made` is still 0.
      Free(made);
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  if (!first) return made;
  Transplant(made, first);
  return first;
}

// Gives value `to` the content of `from` while keeping the number `to`, so pointers to it stay
// good. With old chain 2, 4 and new chain 6, 7, block 7 is changed to name 2 as its first, block 2
// takes over the data and header of 6 (and with it the link to 7), and blocks 6 and 4 are freed.
// Both chains are checked before anything changes.
void KNL_BLOBFile::Transplant(uint32_t from, uint32_t to) {
  Forget();
  std::vector<uint32_t> oldChain = CollectChain(to);
  std::vector<uint32_t> newChain = CollectChain(from);
  KNL_BLOBBlockHeader header;
  for (size_t i = 1; i < newChain.size(); ++i) {
    LoadHeader(newChain[i], &header);
    header.firstBlock = to;
    StoreHeader(newChain[i], header);
  }
  LoadHeader(from, &header);
  std::vector<uint8_t> data(header.bytesInBlock);
  if (!data.empty()) {
    ReadAt(BlockStart(from) + KNL_BLOB_BLOCK_HEADER_SIZE, data.data(), static_cast<uint32_t>(data.size()));
    WriteAt(BlockStart(to) + KNL_BLOB_BLOCK_HEADER_SIZE, data.data(), static_cast<uint32_t>(data.size()));
  }
  header.firstBlock = to;  // a new value: length and user value as written by the import
  StoreHeader(to, header);
  std::vector<uint32_t> rest{from};
  rest.insert(rest.end(), oldChain.begin() + 1, oldChain.end());
  FreeBlocks(rest);
}

// ---------------------------------------------------------------- diagnostics

void KNL_BLOBFile::RepairFreeList() {
  // Follows the list from its head, corrects back links and ends the list where it cannot go on:
  // at a used block, a number outside the file or a block already passed. Blocks cut off this way
  // are not collected here; ReclaimUnused does that.
  RequireOpen();
  RequireWritable();
  Forget();
  const uint32_t count = GetBlockCount();
  uint32_t head = firstFree_;
  if (head > count) {
    head = 0;
    // The stored head is outside the file, so the first block that is free and has none before it
    // is taken as the head.
    for (uint32_t n = 1; n <= count; ++n) {
      KNL_BLOBBlockHeader header;
      LoadHeader(n, &header);
      if (header.IsFree() && header.PrevBlock() == 0) {
        head = n;
        break;
      }
    }
  }
  firstFree_ = head;
  std::vector<bool> seen(static_cast<size_t>(count) + 1);
  uint32_t prev = 0;
  KNL_BLOBBlockHeader prevHeader;
  for (uint32_t cur = head; cur;) {
    KNL_BLOBBlockHeader header;
    LoadHeader(cur, &header);
    if (!header.IsFree()) {
      // A used block: the list ends before it.
      if (prev) {
        prevHeader.next = 0;
        StoreHeader(prev, prevHeader);
      } else {
        firstFree_ = 0;
      }
      break;
    }
    // Marked before the link is tested, so a block that points to itself is caught as well.
    seen[cur] = true;
    bool changed = false;
    if (header.PrevBlock() != prev) {
      header.firstBlock = prev;
      changed = true;
    }
    if (header.next && (header.next > count || seen[header.next])) {
      header.next = 0;
      changed = true;
    }
    if (changed) StoreHeader(cur, header);
    prev = cur;
    // Kept as corrected: if the next block turns out to be used, this copy is stored again and
    // must not bring the old back link back.
    prevHeader = header;
    cur = header.next;
  }
  TrimFreeTail();
  StoreFileHeader();
}

// Tells a block that starts past the end of the file from one that is cut off by it. A block that
// passes is no higher than GetBlockCount(), which keeps the index into `seen` in CheckFreeList
// within bounds.
bool KNL_BLOBFile::CheckBounds(uint32_t n, KNL_String* report, bool verbose) {
  uint64_t length = GetLength();
  uint64_t start = BlockStart(n);
  if (length < start) {
    Report(report, verbose,
           "Block " + Num(n) + " has beging after EOF " + "file length is " + Num(length) +
               " but block beging is " + Num(start));
    return false;
  }
  if (length < start + blockSize_) {
    Report(report, verbose,
           "Block " + Num(n) + " has end after EOF " + "file length is " + Num(length) + " but block end is " +
               Num(start + blockSize_ - 1));
    return false;
  }
  return true;
}

// A wrong back link is reported and the walk goes on; a block outside the file or a loop ends it,
// as there is nothing sensible to follow. The blocks met are added to `used`, so a chain checked
// later with the same set shows up if it shares one.
bool KNL_BLOBFile::CheckFreeList(KNL_String* report, bool verbose, KNL_BitSet* used) {
  std::vector<bool> seen(static_cast<size_t>(GetBlockCount()) + 1);
  bool ok = true;
  uint32_t prev = 0;
  for (uint32_t cur = firstFree_; cur;) {
    if (!CheckBounds(cur, report, verbose)) return false;
    if (seen[cur]) {
      Report(report, verbose, "Block " + Num(cur) + " is reached twice: the chain loops.");
      return false;
    }
    seen[cur] = true;
    if (used) used->Include(cur);
    KNL_BLOBBlockHeader header;
    LoadHeader(cur, &header);
    if (header.PrevBlock() != prev) {
      ok = false;
      Report(report, verbose,
             "Deleted block " + Num(cur) + " has wrong mPrevBlock " + "must be " + Num(prev) + " in fact " +
                 Num(header.PrevBlock()));
    }
    prev = cur;
    cur = header.next;
  }
  return ok;
}

// Wrong header fields are reported and the walk continues, so one call can report several faults.
// It stops at a block outside the file or at a loop. A `first` of 0 is an empty chain and passes.
bool KNL_BLOBFile::CheckChain(KNL_String* report, bool verbose, uint32_t first, KNL_BitSet* used) {
  // Called once per record: the blocks seen are kept per chain, not per file.
  std::unordered_set<uint32_t> seen;
  bool ok = true;
  uint32_t position = 1;
  for (uint32_t cur = first; cur; ++position) {
    if (!CheckBounds(cur, report, verbose)) return false;
    if (!seen.insert(cur).second) {
      Report(report, verbose, "Block " + Num(cur) + " is reached twice: the chain loops.");
      return false;
    }
    if (used) {
      // The set carries over from call to call: a block already in it was claimed before this
      // chain reached it.
      if (used->IsIncluded(cur)) {
        ok = false;
        Report(report, verbose,
               "Block " + Num(cur) + " already belong to OTHER record." +
                   "Probably developer forget call SetBlank() before AddRecord().");
      } else {
        used->Include(cur);
      }
    }
    KNL_BLOBBlockHeader header;
    LoadHeader(cur, &header);
    if (header.bytesInBlock > GetBlockDataSize()) {
      ok = false;
      Report(report, verbose,
             "Block " + Num(cur) + " has wrong mBytesInBlock " + "must be <= " + Num(GetBlockDataSize()) +
                 " in fact " + Num(header.bytesInBlock));
    }
    if (header.index != position) {
      ok = false;
      Report(report, verbose,
             "Block " + Num(cur) + " has wrong mIndex " + "must be " + Num(position) + " in fact " +
                 Num(header.index));
    }
    if (header.firstBlock != first) {
      ok = false;
      Report(report, verbose,
             "Block " + Num(cur) + " has wrong mFirstBlock " + "must be " + Num(first) + " in fact " +
                 Num(header.firstBlock));
    }
    cur = header.next;
  }
  return ok;
}

// ---------------------------------------------------------------- KNL_oldBLOBFile

KNL_oldBLOBFile::KNL_oldBLOBFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint32_t blockSize)
    : KNL_EmbededFile(host, firstID, secondID), blockSize_(blockSize) {}

void KNL_oldBLOBFile::Create() {
  if (blockSize_ <= kOldHeadSize) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  if (Exists()) return;
  KNL_EmbededFile::Create();
  KNL_EmbededFile::Open();
  CloseGuard guard(this);
  uint8_t header[8] = {};
  // This layout has a fixed little-endian order, whereas KNL_BLOBFile follows the byte order of
  // its container.
  PutLE32(header, blockSize_);
  WriteAt(0, header, sizeof header);
  SetLength(KNL_BLOB_HEADER_AREA);
}

// As in the class above, the stored block size replaces the constructor's, and a header that
// cannot be used closes the file again.
void KNL_oldBLOBFile::Open() {
  bool wasOpen = IsOpen();
  KNL_EmbededFile::Open();
  if (wasOpen || !IsOpen()) return;
  try {
    if (GetLength() < KNL_BLOB_HEADER_AREA) Corrupt();
    uint8_t header[8];
    ReadAt(0, header, sizeof header);
    uint32_t size = GetLE32(header);
    if (size <= kOldHeadSize) Corrupt();
    blockSize_ = size;
  } catch (...) {
    KNL_EmbededFile::Close();
    throw;
  }
}

bool KNL_oldBLOBFile::IsEmpty() { return GetLength() == KNL_BLOB_HEADER_AREA; }

uint64_t KNL_oldBLOBFile::BlockStart(uint32_t n) const {
  return KNL_BLOB_HEADER_AREA + static_cast<uint64_t>(n - 1) * blockSize_;
}

// Only the start of the block must lie within the file. The last block may be shorter than the
// others; ReadInFile checks the bytes actually asked for.
void KNL_oldBLOBFile::RequireBlock(uint32_t n) {
  RequireOpen();
  if (n == 0 || BlockStart(n) >= GetLength()) Corrupt();
}

// In a value's first block this word is the value's length. Listed blocks have no header, so there
// it is plain data.
uint32_t KNL_oldBLOBFile::ReadFirstWord(uint32_t block) {
  RequireBlock(block);
  uint8_t word[4];
  ReadInFile(BlockStart(block), word, sizeof word);
  return GetLE32(word);
}

uint32_t KNL_oldBLOBFile::ReadInFile(uint64_t position, void* out, uint32_t n) {
  // Bytes past the end of the file are none of the value's, whatever the
  // clusters behind it still hold.
  if (position + n > GetLength()) ChainEnded();
  ReadAt(position, out, n);
  return n;
}

// The first block holds the length, the number of listed blocks, their numbers and then data;
// listed blocks are data throughout. With 128-byte blocks and 2 listed, a 300-byte value has 120 -
// 8 = 112 bytes in the first block, then 128, then 60. A request longer than the value is
// shortened, and the count copied is returned.
uint32_t KNL_oldBLOBFile::Read(uint32_t first, void* buffer, uint32_t n) {
  RequireBlock(first);
  uint8_t head[kOldHeadSize];
  ReadInFile(BlockStart(first), head, sizeof head);
  const uint32_t length = GetLE32(head);
  const uint32_t listed = GetLE32(head + 4);
  const uint32_t room = blockSize_ - kOldHeadSize;
  n = std::min(n, length);
  auto* out = static_cast<uint8_t*>(buffer);
  if (listed == 0) {
    if (n > room) Corrupt();
    if (n) ReadInFile(BlockStart(first) + kOldHeadSize, out, n);
    return n;
  }
  // Checked before the list is sized from it; it also keeps room - listed * 4 below from wrapping.
  if (listed > room / 4) Corrupt();
  std::vector<uint8_t> list(static_cast<size_t>(listed) * 4);
  ReadInFile(BlockStart(first) + kOldHeadSize, list.data(), static_cast<uint32_t>(list.size()));
  uint32_t copied = std::min(n, room - listed * 4);
  if (copied) ReadInFile(BlockStart(first) + kOldHeadSize + list.size(), out, copied);
  // Stops once n bytes are copied, so listed blocks that a short read does not need are not looked
  // at.
  for (uint32_t i = 0; i < listed && copied < n; ++i) {
    uint32_t block = GetLE32(&list[static_cast<size_t>(i) * 4]);
    RequireBlock(block);
    uint32_t k = std::min(n - copied, blockSize_);
    ReadInFile(BlockStart(block), out + copied, k);
    copied += k;
  }
  if (copied < n) ChainEnded();
  return n;
}
