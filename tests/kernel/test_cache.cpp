// Page cache: block placement, read-ahead, dirty ranges, eviction under pins,
// lockers, enciphered units, and a model-based random test against plain
// in-memory files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/base/errors.h"
#include "kernel/storage/file.h"
#include "tests/support/error_code.h"
#include "tests/support/test_cipher.h"

namespace {

using testsupport::ErrorCodeOf;

// A file whose real storage is a byte vector; counts raw calls.
class MemFile : public KNL_File {
 public:
  // Attaching in the constructor lets the test bodies reach the cache through WriteAt without
  // further setup. The destructor body drops the blocks while the disk vector below still exists,
  // since members are destroyed after it. It also runs for a file that a shutdown has already
  // detached, so the drop has to cope with having no cache.
  explicit MemFile(KNL_Cache* cache) { SetCache(cache); }
  ~MemFile() override { DropCachedBlocks(); }

  void Open() override { ++openCount_; }
  // The last close flushes before the count falls, so a flush that throws leaves the file counted
  // as open. A close without an open is ignored, which keeps the count from going below zero.
  void Close() override {
    if (openCount_ == 0) return;
    if (openCount_ == 1) Flush();
    --openCount_;
  }
  // A read that crosses the end of the disk is cut short: with 5000 bytes stored, 1000 bytes asked
  // at 4500 give 500. At or past the end it gives 0 and leaves the buffer alone. The call is
  // counted before the forced failure, so failing reads count too.
  uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) override {
    ++rawReads;
    if (failReads) ThrowKernelError(5);
    if (position >= disk.size()) return 0;
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, disk.size() - position));
    std::memcpy(buffer, disk.data() + position, k);
    return k;
  }
  // The disk grows to hold the write, and a gap between its old end and the position becomes zeros
  // through resize. A forced failure is thrown before the disk changes, so a failed write leaves
  // the old bytes there for a later flush to replace.
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override {
    ++rawWrites;
    if (failWrites) ThrowKernelError(112);
    if (position + n > disk.size()) disk.resize(position + n);
    std::memcpy(disk.data() + position, buffer, n);
    return n;
  }
  // The order matters: enciphered growth goes through the cache from the old end, the disk is
  // resized next, and the new length is set before the cache trims, so that the trim works against
  // the new end.
  void SetLength(uint64_t n) override {
    if (GetEncryptor() && n > length_) {
      // Enciphered zeros, as an enciphered embedded file grows.
      std::vector<uint8_t> zeros(n - length_);
      GetCache()->Write(this, length_, static_cast<uint32_t>(zeros.size()), zeros.data());
    }
    // Taken while the length still has its old value; once the assignment below has run, the
    // comparison could not tell a shrink from a growth.
    bool shrank = n < length_;
    // Enciphered storage keeps whole units, as the clusters of a container do.
    disk.resize(GetEncryptor() ? std::max<uint64_t>(disk.size(), (n + 1023) / 1024 * 1024) : n);
    length_ = n;
    if (shrank && GetCache()) GetCache()->TrimPastEnd(this);
  }
  uint64_t GetLength() override { return length_; }
  // Both directions use one key, so what a flush enciphers a later load can decipher. Call it
  // before the first write, as the tests do: bytes already stored plain would be deciphered into
  // something else.
  void Encipher(uint64_t key) {
    SetEncryptor(testsupport::MakeTestCipher(key, KNL_Encryption::kEncrypt));
    SetDecryptor(testsupport::MakeTestCipher(key, KNL_Encryption::kDecrypt));
  }

  std::vector<uint8_t> disk;
  int rawReads = 0;
  int rawWrites = 0;
  bool failReads = false;
  bool failWrites = false;
};

// A MemFile that tells the cache what its disk holds, as the files on a disk
// do: what it grows by reads as zero there, and each raw write is told first.
class ZeroNotingFile : public MemFile {
 public:
  using MemFile::MemFile;
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override {
    NoteDiskWrite(position, n);
    return MemFile::WriteRaw(buffer, position, n);
  }
  void SetLength(uint64_t n) override {
    // The base call overwrites the length, so the old one is kept here; it marks where the zeros
    // begin.
    const uint64_t old = length_;
    MemFile::SetLength(n);
    if (n > old && !GetEncryptor()) {
      // The base class has already resized the disk to n, which is above old, so the fill covers
      // old up to n. It clears bytes the disk may still have held past the old length, and it must
      // come before NoteGrowth, which lets the cache make blocks there as zeros without reading.
      std::fill(disk.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(old, disk.size())), disk.end(), 0);
      NoteGrowth(old);
    }
  }
};

// Records the events told to it.
class RecordingLocker : public KNL_BlockLocker {
 public:
  // Events are kept in order of arrival, the event code first and the block's handle second, so a
  // test can count the events of one kind.
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override { events.push_back({event, block}); }
  int Count(int32_t event) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == event; }));
  }
  std::vector<std::pair<int32_t, KNL_BlockHandle>> events;
};

// Since 131 is odd, i * 131 alone repeats every 256 bytes, and data taken from a wrong unit would
// look right. Adding i >> 8 shifts each run of 256: with seed 1, byte 0 is 7, byte 256 is 8 and
// byte 1024 is 11. Different seeds tell old contents from new.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

// ---------------------------------------------------------------- engine caches

struct InitCase {
  uint32_t asked;
  uint64_t expected;  // 0: one eighth of memory, at most 1 GiB
};

class CacheInit : public ::testing::TestWithParam<InitCase> {};

// Each case starts without caches, because Init keeps caches that exist. The expected size is also
// capped by an eighth of the machine's memory, so the fixed sizes hold on a small machine as well.
TEST_P(CacheInit, SizesFollowTheRules) {
  KNL_Cache::Shutdown();
  uint64_t eighth = std::min<uint64_t>(PhysicalMemorySize() / 8, KNL_MAX_MAIN_CACHE_SIZE);
  uint64_t expected = GetParam().expected ? std::min(GetParam().expected, eighth) : eighth;
  EXPECT_EQ(KNL_Cache::Init(GetParam().asked), expected);
  ASSERT_NE(KNL_Cache::GetMainCache(), nullptr);
  ASSERT_NE(KNL_Cache::GetSystemCache(), nullptr);
  EXPECT_EQ(KNL_Cache::GetMainCache()->GetSize(), expected);
  EXPECT_EQ(KNL_Cache::GetSystemCache()->GetSize(), 35072u);
  EXPECT_EQ(KNL_Cache::GetSystemCache()->GetReadAhead(), 1024u);
  EXPECT_EQ(KNL_Cache::GetMainCache()->GetReadAhead(), 51200u);
  // A second start keeps the first caches.
  KNL_Cache* main = KNL_Cache::GetMainCache();
  // The 7 MiB asked here are ignored: the return value is the size of the cache already running,
  // and the pointer compared next shows that it was not replaced.
  EXPECT_EQ(KNL_Cache::Init(7 << 20), expected);
  EXPECT_EQ(KNL_Cache::GetMainCache(), main);
  KNL_Cache::Shutdown();
  EXPECT_EQ(KNL_Cache::GetMainCache(), nullptr);
  EXPECT_EQ(KNL_Cache::GetSystemCache(), nullptr);
}

// The values cover no size given, a size below the minimum (50000 is raised to 102400), the
// minimum itself, an ordinary size kept as asked, and the largest 32-bit value, which falls back
// to the cap.
INSTANTIATE_TEST_SUITE_P(Sizes, CacheInit,
                         ::testing::Values(InitCase{0, 0}, InitCase{50000, 102400}, InitCase{102400, 102400},
                                           InitCase{1 << 20, 1 << 20}, InitCase{0xFFFFFFFFu, 0}));

// The first call clears whatever an earlier test left, so the second one surely meets no caches.
TEST(CacheShutdown, WithoutCachesDoesNothingAndFilesOutliveTheCache) {
  KNL_Cache::Shutdown();
  KNL_Cache::Shutdown();
  KNL_Cache::Init(1 << 20);
  {
    // The inner scope destroys the file after the shutdown, so its destructor runs without a
    // cache.
    MemFile file(KNL_Cache::GetMainCache());
    std::vector<uint8_t> data = Pattern(5000, 1);
    file.WriteAt(0, data.data(), 5000);
    KNL_Cache::Shutdown();  // writes the dirty blocks and detaches the file
    EXPECT_EQ(file.disk, data);
    EXPECT_EQ(file.GetCache(), nullptr);
    // A detached file has no cache to write through, and the attempt raises error 306 instead of
    // using a dead pointer.
    EXPECT_EQ(ErrorCodeOf([&] { file.WriteAt(0, data.data(), 1); }), 306);
  }
}

// ---------------------------------------------------------------- placement

TEST(CacheBlocks, OneByteAtThreeThousandMakesOneReadAheadBlock) {
  // Position 3000 lies in the unit that starts at 2048, at offset 952. The block therefore counts
  // as loaded up to 953, and its dirty range is the half-open 952 to 953. The file was empty, so
  // there was nothing to read from the disk, and the block still takes the full read-ahead length.
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  uint8_t byte = 0x5A;
  ASSERT_EQ(cache.Write(&file, 3000, 1, &byte), 1u);
  ASSERT_EQ(cache.GetBlockCount(), 1u);
  KNL_BlockHandle h = cache.FindBlock(&file, 3000);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(cache.GetBlockPosition(h), 2048u);
  EXPECT_EQ(cache.GetBlockLength(h), 51200u);
  EXPECT_EQ(cache.GetBlockLoaded(h), 953u);
  uint32_t start, end;
  cache.GetDirtyRange(h, &start, &end);
  EXPECT_EQ(start, 952u);
  EXPECT_EQ(end, 953u);
  EXPECT_EQ(file.rawReads, 0);
  EXPECT_EQ(cache.GetUsed(), 51200u + KNL_CACHE_BLOCK_HEADER);
  cache.CheckIntegrity();
}

// A tenth of 1048576 is 104857 bytes, and the whole units of 1024 in that come to 102 * 1024 =
// 104448. The request of 500000 bytes is cut to this, so callers of GetBlock must be ready for a
// block shorter than they asked for.
TEST(CacheBlocks, ARequestAboveATenthGetsATenth) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.SetLength(4 << 20);
  KNL_BlockHandle h = cache.GetBlock(&file, 1 << 20, 500000, true);
  EXPECT_EQ(cache.GetBlockLength(h), 104448u);  // 102 units: the most under a tenth
  EXPECT_EQ(cache.GetMaxBlockLength(), 104448u);
}

// The positions lie far enough apart that no earlier block covers a later request; each call thus
// makes a new block and shows the length rule in force at that moment.
TEST(CacheBlocks, TheFirstUnitIsReadWithoutReadAheadAndTheLimitOfTheFileHolds) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.SetLength(1 << 20);
  EXPECT_EQ(cache.GetBlockLength(cache.GetBlock(&file, 10, 4, true)), 1024u);
  file.SetMaxBlockSize(4096);
  EXPECT_EQ(cache.GetBlockLength(cache.GetBlock(&file, 100000, 4, true)), 4096u);
  // The largest value takes the file's own limit out of play, so the one unit that follows comes
  // from asking without read-ahead and not from the 4096 set above.
  file.SetMaxBlockSize(0xFFFFFFFFu);
  EXPECT_EQ(cache.GetBlockLength(cache.GetBlock(&file, 300000, 4, false)), 1024u);
  // With write-through on, even a request with read-ahead gets a single unit.
  file.SetWriteThrough(true);
  EXPECT_EQ(cache.GetBlockLength(cache.GetBlock(&file, 500000, 4, true)), 1024u);
}

// The later block has to be made first. The request at 1500 starts at unit 1024 and would run on
// for the read-ahead length, but it stops at 8192, giving 7168 bytes. Blocks of one file must not
// overlap, or one byte could have two differing copies.
TEST(CacheBlocks, ANewBlockEndsWhereTheNextCachedBlockBegins) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.SetLength(200000);
  KNL_BlockHandle later = cache.GetBlock(&file, 8192, 1, false);
  KNL_BlockHandle earlier = cache.GetBlock(&file, 1500, 1, true);
  EXPECT_EQ(cache.GetBlockPosition(earlier), 1024u);
  EXPECT_EQ(cache.GetBlockLength(earlier), 8192u - 1024u);
  EXPECT_EQ(cache.GetBlockPosition(later), 8192u);
  cache.CheckIntegrity();
}

TEST(CacheBlocks, TheHintWindowIsLoadedAsOneBlock) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(90000, 3);
  file.SetLength(90000);
  file.disk = Pattern(90000, 3);
  // The hint outweighs both the first-unit rule and the read-ahead length: position 10 would
  // otherwise get 1024 bytes. The window of 90000 bytes rounds up to 88 units, 90112 bytes, of
  // which 90000 are loaded because the file ends there.
  file.SetCacheHint(0, 90000);
  KNL_BlockHandle h = cache.GetBlock(&file, 10, 4, true);
  EXPECT_EQ(cache.GetBlockPosition(h), 0u);
  EXPECT_EQ(cache.GetBlockLength(h), 90112u);
  EXPECT_EQ(cache.GetBlockLoaded(h), 90000u);
  EXPECT_EQ(file.rawReads, 1);
  file.SetHintBlockSize(4096);
  cache.DropFileBlocks(&file);
  // The span from 50000 to 54096, widened to whole units, runs from 49152 to 54272, which is 5120
  // bytes: the hint block size plus one unit.
  EXPECT_EQ(cache.GetBlockLength(cache.GetBlock(&file, 50000, 4, true)), 4096u + 1024u);
}

TEST(CacheBlocks, BytesBeyondTheLoadedCountReadAsZeroInsideTheFile) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  uint8_t a = 1, b = 2;
  file.WriteAt(10, &a, 1);      // a block at 0 loaded to 11 bytes
  file.WriteAt(60000, &b, 1);   // the file is now 60001 bytes long
  // The buffer starts as 0xEE so that a byte the read skips cannot pass for a zero. All but the
  // two written bytes must be zero, 60001 - 2 = 59999, including those between the first block's
  // loaded end and the second block.
  std::vector<uint8_t> out(60001, 0xEE);
  ASSERT_EQ(cache.Read(&file, 0, 60001, out.data()), 60001u);
  EXPECT_EQ(out[10], 1);
  EXPECT_EQ(out[60000], 2);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 59999);
}

TEST(CacheBlocks, APrefetchOfAnyRangeLoadsNothingAndChangesNothing) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(200000, 7);
  file.SetLength(200000);
  cache.GetBlock(&file, 8192, 1, false);   // one unit, loaded
  cache.GetBlock(&file, 1500, 1, true);    // up to the next block
  uint8_t byte = 9;
  cache.Write(&file, 150000, 1, &byte);    // loaded up to the byte only
  // The counts are taken after the blocks are set up, so any block, byte of arena or raw read
  // added by the prefetches shows as a difference.
  const uint32_t blocks = cache.GetBlockCount();
  const uint32_t used = cache.GetUsed();
  const int reads = file.rawReads;
  // Across two blocks, past a block's loaded bytes, into a gap, nothing
  // cached, a range ending at the file's end, one byte.
  const struct { uint64_t position; uint32_t length; } ranges[] = {
      {1024, 20000}, {149000, 10000}, {60000, 4096}, {190000, 10000}, {0, 200000}, {8200, 0}, {150000, 1}};
  for (const auto& range : ranges) file.Prefetch(range.position, range.length);
  EXPECT_EQ(cache.GetBlockCount(), blocks);
  EXPECT_EQ(cache.GetUsed(), used);
  EXPECT_EQ(file.rawReads, reads);
  // The written byte is in the cache but not on the disk, so reading 9 shows that no prefetch
  // reloaded the block over it.
  uint8_t got = 0;
  ASSERT_EQ(cache.Read(&file, 150000, 1, &got), 1u);
  EXPECT_EQ(got, 9);
  cache.CheckIntegrity();
}

// ---------------------------------------------------------------- what the disk holds

TEST(CacheZeros, BlocksInWhatAFileGrewByAreMadeWithoutAReadAndHoldZeros) {
  KNL_Cache cache(1 << 20);
  ZeroNotingFile file(&cache);
  const std::vector<uint8_t> data = Pattern(3000, 4);
  // The 3000 bytes are flushed and dropped before the file grows, so they can come back from the
  // disk alone, while everything from 3000 on is known to the cache as zeros.
  file.WriteAt(0, data.data(), 3000);
  cache.FlushFile(&file);
  cache.DropFileBlocks(&file);
  file.SetLength(300000);
  std::vector<uint8_t> out(100);
  ASSERT_EQ(cache.Read(&file, 150000, 100, out.data()), 100u);
  EXPECT_EQ(out, std::vector<uint8_t>(100, 0));
  // The count has stood at zero since the file was made, so neither the first write nor the read
  // in the grown part touched the disk.
  EXPECT_EQ(file.rawReads, 0);
  // The bytes below the old length still come from the disk, and only they.
  std::vector<uint8_t> head(4000);
  // This read crosses the old length: 3000 bytes of data, then 1000 zeros. One raw read is enough,
  // because the zeros need none.
  ASSERT_EQ(cache.Read(&file, 0, 4000, head.data()), 4000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), head.begin()));
  EXPECT_EQ(std::count(head.begin() + 3000, head.end(), 0), 1000);
  EXPECT_EQ(file.rawReads, 1);
  cache.CheckIntegrity();
}

TEST(CacheZeros, BytesWrittenToTheDiskAboveTheOldLengthAreReadFromItAgain) {
  KNL_Cache cache(1 << 20);
  ZeroNotingFile file(&cache);
  // Growing twice tells the cache of zeros first from 0 and then from 1000, so the write below
  // lands well inside a stretch it takes for zeros.
  file.SetLength(1000);
  file.SetLength(200000);
  const std::vector<uint8_t> data = Pattern(5000, 6);
  file.WriteAt(120000, data.data(), 5000);
  // The flush reaches WriteRaw, which notes the written range. Without that note the cache would
  // still take the range for zeros and hand those back once the blocks are dropped.
  cache.FlushFile(&file);
  cache.DropFileBlocks(&file);
  // The written bytes and the zeros below them, read again through blocks.
  std::vector<uint8_t> out(6000, 0xEE);
  // The range starts 1000 bytes below the written data, so one read has to join noted zeros with
  // bytes that exist on the disk. The raw read checked last shows that the data came from there.
  ASSERT_EQ(cache.Read(&file, 119000, 6000, out.data()), 6000u);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 1000, 0), 1000);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 1000));
  EXPECT_GE(file.rawReads, 1);
}

// Reads of runs longer than the direct-read length, with or without a cached
// block inside and a cipher.
struct DirectCase {
  const char* name;
  bool enciphered;
  bool dirtyInside;     // a block in the middle holds bytes not yet written
  bool blocksCached;    // the gaps are cached by the read
};

class CacheDirectRead : public ::testing::TestWithParam<DirectCase> {};

// A plain file's long read goes past the cache and adds no blocks, while an enciphered one is read
// through blocks. In both cases the bytes of a dirty block must win over the older ones on the
// disk.
TEST_P(CacheDirectRead, GivesTheFilesBytesWithTheCachedOnesOverThoseOnDisk) {
  const DirectCase& c = GetParam();
  KNL_Cache cache(4 << 20);
  MemFile file(&cache);
  // The cipher is set before the first write, so the whole disk is enciphered with it.
  if (c.enciphered) file.Encipher(77);
  std::vector<uint8_t> model = Pattern(300000, 8);
  file.WriteAt(0, model.data(), static_cast<uint32_t>(model.size()));
  cache.FlushFile(&file);
  cache.DropFileBlocks(&file);
  // The fresh bytes cover 150500 to 152500 and stay unflushed, so the disk holds the old pattern
  // there while the model holds the new one.
  if (c.dirtyInside) {
    const std::vector<uint8_t> fresh = Pattern(2000, 9);
    file.WriteAt(150500, fresh.data(), 2000);
    std::copy(fresh.begin(), fresh.end(), model.begin() + 150500);
  }
  // Counted after the dirty block is made, so the comparison below sees just the blocks the read
  // itself adds.
  const uint32_t before = cache.GetBlockCount();
  std::vector<uint8_t> out(250000, 0xEE);
  // The range from 20000 to 270000 starts and ends inside a unit, so the uneven ends are tested
  // along with the long middle.
  ASSERT_EQ(cache.Read(&file, 20000, 250000, out.data()), 250000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), model.begin() + 20000));
  EXPECT_EQ(cache.GetBlockCount() > before, c.blocksCached);
  cache.CheckIntegrity();
  // The dirty bytes still reach the disk.
  cache.FlushFile(&file);
  // Dropping the blocks forces the last read to use the disk, so dirty bytes that the long read
  // had lost would show up here.
  cache.DropFileBlocks(&file);
  std::vector<uint8_t> again(300000);
  ASSERT_EQ(cache.Read(&file, 0, 300000, again.data()), 300000u);
  EXPECT_EQ(again, model);
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheDirectRead,
                         ::testing::Values(DirectCase{"Plain", false, false, false},
                                           DirectCase{"PlainAroundADirtyBlock", false, true, false},
                                           DirectCase{"Enciphered", true, false, true},
                                           DirectCase{"EncipheredAroundADirtyBlock", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dirty blocks that join on the disk are written in one write by a flush and
// by an eviction; a failed write leaves each of them dirty.
struct RunCase {
  const char* name;
  bool enciphered;
  bool cleanInside;  // a block in the middle is clean
  bool failFirst;    // the first write fails
  int writes;        // raw writes of the flush that succeeds
};

class CacheWriteRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(CacheWriteRun, AFlushWritesJoiningDirtyBlocksTogether) {
  const RunCase& c = GetParam();
  KNL_Cache cache(4 << 20);
  ZeroNotingFile file(&cache);  // its blocks are made without reads, which would flush it
  if (c.enciphered) file.Encipher(31);
  std::vector<uint8_t> model = Pattern(400000, 5);
  // Five blocks of the read-ahead length, one after the other.
  const uint32_t block = cache.GetReadAhead();
  // Each write fills exactly one block, and each block begins where the one before it ends. That
  // adjacency is what allows a flush to put them into a single write.
  for (uint32_t k = 0; k < 5; ++k) file.WriteAt(uint64_t{k} * block, model.data() + uint64_t{k} * block, block);
  // The model is cut to the 256000 bytes really written, so its size serves as the length of the
  // final read.
  model.resize(5 * block);
  if (c.cleanInside) {
    cache.FlushFile(&file);
    // After the flush all five blocks are clean. Rewriting all but block 2 leaves the dirty runs 0
    // to 1 and 3 to 4, which the clean block keeps apart, hence two writes.
    for (uint32_t k : {0u, 1u, 3u, 4u}) {
      const std::vector<uint8_t> fresh = Pattern(block, 20 + k);
      file.WriteAt(uint64_t{k} * block, fresh.data(), block);
      std::copy(fresh.begin(), fresh.end(), model.begin() + uint64_t{k} * block);
    }
  }
  ASSERT_EQ(cache.GetBlockCount(), 5u);
  // Reset here because the flush in the setup above has already written.
  file.rawWrites = 0;
  if (c.failFirst) {
    file.failWrites = true;
    EXPECT_EQ(ErrorCodeOf([&] { cache.FlushFile(&file); }), 112);
    file.failWrites = false;
    // The walk goes from block to block by position. After the failure every block that was dirty
    // must still be so, as the disk received nothing; block 2 stays clean when it was clean
    // before. A block wrongly marked clean would lose its bytes at the next drop.
    for (KNL_BlockHandle h = cache.FindBlock(&file, 0); h; h = cache.FirstBlockAfter(&file, cache.GetBlockPosition(h))) {
      const uint64_t k = cache.GetBlockPosition(h) / block;
      EXPECT_EQ(cache.IsBlockDirty(h), !c.cleanInside || k != 2) << "block " << k;
    }
    // The failed attempt was counted too, so the counter starts again for the flush that succeeds.
    file.rawWrites = 0;
  }
  cache.FlushFile(&file);
  EXPECT_EQ(file.rawWrites, c.writes);
  cache.DropFileBlocks(&file);
  std::vector<uint8_t> back(model.size());
  ASSERT_EQ(cache.Read(&file, 0, static_cast<uint32_t>(back.size()), back.data()), back.size());
  EXPECT_EQ(back, model);
  cache.CheckIntegrity();
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheWriteRun,
                         ::testing::Values(RunCase{"OneRun", false, false, false, 1},
                                           RunCase{"TwoRunsAroundACleanBlock", false, true, false, 2},
                                           RunCase{"Enciphered", true, false, false, 1},
                                           RunCase{"EncipheredAroundACleanBlock", true, true, false, 2},
                                           RunCase{"AfterAFailedWrite", false, false, true, 1},
                                           RunCase{"AfterAFailedWriteAroundACleanBlock", false, true, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CacheWriteRun, AnEvictedBlockTakesTheDirtyBlocksAfterItAlongAndTheyStayCached) {
  // Room for about ten blocks of the read-ahead length.
  KNL_Cache cache(600 * 1024);
  ZeroNotingFile file(&cache);  // its blocks are made without reads, which would flush it
  const uint32_t block = cache.GetReadAhead();
  std::vector<uint8_t> model = Pattern(8 * block, 6);
  for (uint32_t k = 0; k < 8; ++k) file.WriteAt(uint64_t{k} * block, model.data() + uint64_t{k} * block, block);
  const uint32_t made = file.GetCachedBlockCount();
  ASSERT_EQ(made, 8u);
  // A second file's blocks push the oldest block of the first out.
  ZeroNotingFile other(&cache);
  std::vector<uint8_t> more = Pattern(block, 7);
  file.rawWrites = 0;
  // The loop stops at the first eviction, so the checks below see the state right after it. Twelve
  // more blocks on top of the eight could not fit, so the bound is high enough to force one.
  for (uint32_t k = 0; k < 12 && cache.GetEvictionCount() == 0; ++k) {
    other.WriteAt(uint64_t{k} * block, more.data(), block);
  }
  EXPECT_GE(cache.GetEvictionCount(), 1);
  EXPECT_EQ(file.rawWrites, 1) << "the victim and the blocks after it in one write";
  // The whole model is on the disk although no flush was called: evicting one block wrote all
  // eight, since they join.
  EXPECT_EQ(file.disk, model) << "every dirty block of the run reached the disk";
  const uint32_t left = file.GetCachedBlockCount();
  EXPECT_LT(left, made);
  EXPECT_GE(left, made / 2) << "the blocks written along stay cached";
  // The walk begins after position 0, where the oldest block was made, and visits the blocks that
  // are still cached.
  for (KNL_BlockHandle h = cache.FirstBlockAfter(&file, 0); h;
       h = cache.FirstBlockAfter(&file, cache.GetBlockPosition(h))) {
    EXPECT_FALSE(cache.IsBlockDirty(h)) << "at " << cache.GetBlockPosition(h);
  }
  file.rawWrites = 0;
  cache.FlushFile(&file);
  EXPECT_EQ(file.rawWrites, 0) << "nothing is left to write";
  cache.CheckIntegrity();
}

TEST(CacheBlocks, AReadWithoutReadAheadCachesOnlyTheUnitsItTouches) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(200000, 2);
  file.SetLength(200000);
  file.disk = Pattern(200000, 2);
  uint8_t bytes[40];
  // The -1 means no stop byte, and false turns read-ahead off. The 40 bytes from 100000 lie inside
  // the unit from 99328 to 100352, so one unit is enough.
  ASSERT_EQ(cache.Read(&file, 100000, 40, bytes, -1, false), 40u);
  EXPECT_TRUE(std::equal(bytes, bytes + 40, file.disk.begin() + 100000));
  KNL_BlockHandle h = cache.FindBlock(&file, 100000);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(cache.GetBlockPosition(h), 99328u);
  EXPECT_EQ(cache.GetBlockLength(h), 1024u);
}

// ---------------------------------------------------------------- eviction and pins

TEST(CacheEviction, OldestUnpinnedBlocksGoAndDirtyOnesAreWrittenFirst) {
  // The data is more than four times the cache, so this single write has to evict blocks it has
  // just made. Those are dirty and must be written on the way out, or the final comparison with
  // the disk would miss them.
  KNL_Cache cache(64 * 1024);
  MemFile file(&cache);
  std::vector<uint8_t> data = Pattern(300000, 9);
  file.WriteAt(0, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_GT(cache.GetEvictionCount(), 0);
  EXPECT_LE(cache.GetUsed(), cache.GetSize());
  cache.FlushAll();
  EXPECT_EQ(file.disk, data);
  cache.CheckIntegrity();
}

// Each round asks for the byte right after the last block, so it needs a new block, and pins it.
// As nothing can be evicted, the cache shortens its read-ahead to go on, until not even a single
// unit fits.
TEST(CacheEviction, WhenEveryBlockIsPinnedReadAheadFallsAndThen309) {
  KNL_Cache cache(120 * 1024);
  MemFile file(&cache);
  file.SetLength(8 << 20);
  RecordingLocker locker;
  std::vector<KNL_BlockHandle> pinned;
  std::vector<uint32_t> readAheads;
  // Starting beyond the first unit matters, because that unit is loaded without read-ahead.
  uint64_t position = 4096;
  bool full = false;
  // The bound of 200 is enough: with 1024 bytes and a header each, fewer than 120 blocks fit in
  // this cache.
  for (int i = 0; i < 200 && !full; ++i) {
    try {
      KNL_BlockHandle h = cache.GetBlock(&file, position, 1, true);
      cache.LockBlock(h, &locker);
      pinned.push_back(h);
      position = cache.GetBlockPosition(h) + cache.GetBlockLength(h);
    } catch (const xKNL_Exception& e) {
      EXPECT_EQ(e.GetCode(), 309);
      // A 309 ends the loop only when read-ahead is already down to one unit; before that, the
      // same position is tried again.
      full = cache.GetReadAhead() == 1024;
    }
    readAheads.push_back(cache.GetReadAhead());
  }
  ASSERT_TRUE(full);
  // Sorted in reverse order means the values never rise. The next check asks for at least one
  // value between the two extremes, so the fall happens in steps.
  EXPECT_TRUE(std::is_sorted(readAheads.rbegin(), readAheads.rend()));
  EXPECT_GT(std::count_if(readAheads.begin(), readAheads.end(), [](uint32_t r) { return r > 1024 && r < 51200; }),
            0);
  // No pinned block was removed.
  EXPECT_EQ(locker.Count(KNL_BLOCK_REMOVED), 0);
  for (KNL_BlockHandle h : pinned) EXPECT_TRUE(cache.IsValidBlock(h));
  EXPECT_EQ(cache.GetLockedCount(), pinned.size());
  cache.CheckIntegrity();
  // Once the pins are gone the same blocks can be evicted, so the request after this must succeed
  // without throwing.
  for (KNL_BlockHandle h : pinned) cache.UnlockBlock(h, &locker);
  EXPECT_EQ(cache.GetLockedCount(), 0u);
  cache.GetBlock(&file, 6 << 20, 1, true);  // room again
}

TEST(CacheLockers, EveryHolderKeepsItsPinAndIsToldOfMovesAndRemoval) {
  KNL_Cache cache(64 * 1024);
  MemFile file(&cache);
  file.SetLength(1 << 20);
  file.disk = Pattern(1 << 20, 4);
  RecordingLocker first, second;
  // Small blocks with holes between them: a large block then needs compaction.
  std::vector<KNL_BlockHandle> small;
  // The forty one-unit blocks sit at every second unit of the file, so none adjoins another there.
  // With headers they take more than 40 KiB of the 64 KiB arena.
  for (uint64_t k = 0; k < 40; ++k) small.push_back(cache.GetBlock(&file, k * 2048, 1, false));
  // An odd index, so the loop that removes the even ones spares this block and leaves free room
  // before it.
  KNL_BlockHandle pinnedBlock = small[21];
  cache.LockBlock(pinnedBlock, &first);
  cache.LockBlock(pinnedBlock, &second);
  cache.LockBlock(pinnedBlock, &first);  // the same holder again changes nothing
  EXPECT_EQ(cache.GetLockedCount(), 1u);
  for (size_t k = 0; k < small.size(); k += 2) cache.RemoveBlock(small[k]);
  cache.UnlockBlock(pinnedBlock, &first);
  EXPECT_TRUE(cache.IsBlockPinned(pinnedBlock));  // the second holder's pin stays
  // The range widens to 599040 up to 630784, 31744 bytes. Less than 24 KiB is left above the forty
  // blocks, and the freed holes are scattered, so the cache has to slide blocks together, the
  // pinned one included. A pin prevents removal, not moving.
  cache.GetContiguousBlock(&file, 600000, 30000, false);  // does not fit above the top
  ASSERT_TRUE(cache.IsValidBlock(pinnedBlock));
  EXPECT_GT(second.Count(KNL_BLOCK_MOVED), 0);
  // The first holder let go before the move, so it hears nothing of it; events go to current
  // holders.
  EXPECT_EQ(first.Count(KNL_BLOCK_MOVED), 0);
  // Block 21 starts at file position 43008. The data pointer is fetched anew after the move, as an
  // older one would point at the block's former place.
  EXPECT_EQ(std::memcmp(cache.GetBlockData(pinnedBlock), file.disk.data() + 21 * 2048, 1024), 0);
  cache.CheckIntegrity();
  // Writing tells the holder first; removal tells it too.
  uint8_t x = 7;
  cache.Write(&file, 21 * 2048, 1, &x);
  cache.FlushFile(&file);
  EXPECT_EQ(second.Count(KNL_BLOCK_WRITING), 1);
  EXPECT_EQ(file.disk[21 * 2048], 7);
  // Removing a block directly works even when it is pinned, unlike eviction. The holder is told,
  // and the pin goes with the block.
  cache.RemoveBlock(pinnedBlock);
  EXPECT_EQ(second.Count(KNL_BLOCK_REMOVED), 1);
  EXPECT_EQ(first.Count(KNL_BLOCK_REMOVED), 0);
  EXPECT_EQ(cache.GetLockedCount(), 0u);
  cache.CheckIntegrity();
}

// ---------------------------------------------------------------- dirty ranges and truncation

TEST(CacheDirty, TruncatingInsideADirtyBlockKeepsOnlyTheBytesBelowTheEnd) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  std::vector<uint8_t> data = Pattern(3000, 5);
  file.WriteAt(0, data.data(), 3000);
  // The new end falls inside the block, so its dirty range shrinks from 0..3000 to 0..1500 and its
  // loaded count follows. If the dirty range stayed, the flush would write past the new end and
  // make the disk longer again.
  file.SetLength(1500);
  KNL_BlockHandle h = cache.FindBlock(&file, 0);
  ASSERT_NE(h, 0u);
  uint32_t start, end;
  cache.GetDirtyRange(h, &start, &end);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 1500u);
  EXPECT_EQ(cache.GetBlockLoaded(h), 1500u);
  cache.FlushFile(&file);
  EXPECT_EQ(file.disk, std::vector<uint8_t>(data.begin(), data.begin() + 1500));
  // Growing again shows zeros, not the bytes cut off.
  file.SetLength(3000);
  std::vector<uint8_t> out(3000);
  ASSERT_EQ(cache.Read(&file, 0, 3000, out.data()), 3000u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1500, data.begin()));
  EXPECT_EQ(std::count(out.begin() + 1500, out.end(), 0), 1500);
}

// A block past the end that was still written by the flush would make WriteRaw grow the disk
// again, so a disk of exactly 1024 bytes proves that the blocks were dropped.
TEST(CacheDirty, BlocksWhollyBeyondANewEndAreDroppedUnwritten) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  std::vector<uint8_t> data = Pattern(200000, 6);
  file.WriteAt(0, data.data(), 200000);
  uint32_t before = cache.GetBlockCount();
  file.SetLength(1024);
  EXPECT_LT(cache.GetBlockCount(), before);
  cache.FlushFile(&file);
  EXPECT_EQ(file.disk.size(), 1024u);
  EXPECT_EQ(file.GetLength(), 1024u);
}

// The first flush throws before the disk changes. The second finds the blocks still dirty and
// writes all 5000 bytes; had they been marked clean too early, the disk would stay empty.
TEST(CacheDirty, AFailedWriteKeepsTheBlockDirty) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  std::vector<uint8_t> data = Pattern(5000, 2);
  file.WriteAt(0, data.data(), 5000);
  file.failWrites = true;
  EXPECT_THROW(cache.FlushFile(&file), xKNL_Exception);
  file.failWrites = false;
  cache.FlushFile(&file);
  EXPECT_EQ(file.disk, data);
  cache.CheckIntegrity();
}

// A block left behind after a failed load would pass off unread memory as file contents. No block
// and no pin may remain, and the same range must load normally once reads work again.
TEST(CacheLoad, ABlockWhoseLoadFailedIsRemovedAndTheErrorPasses) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(10000, 1);
  file.SetLength(10000);
  file.failReads = true;
  EXPECT_EQ(ErrorCodeOf([&] { cache.GetBlock(&file, 5000, 10, true); }), 5);
  EXPECT_EQ(cache.GetBlockCount(), 0u);
  EXPECT_EQ(cache.GetLockedCount(), 0u);
  file.failReads = false;
  uint8_t out[10];
  EXPECT_EQ(cache.Read(&file, 5000, 10, out), 10u);
  EXPECT_EQ(std::memcmp(out, file.disk.data() + 5000, 10), 0);
}

// ---------------------------------------------------------------- enciphered files

TEST(CacheCipher, WholeUnitsAreEncipheredOnDiskAndPlainInTheCache) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.Encipher(0x1234567890ABCDEFull);
  std::vector<uint8_t> data = Pattern(3000, 8);
  file.WriteAt(0, data.data(), 3000);
  cache.FlushFile(&file);
  ASSERT_EQ(file.disk.size(), 3072u);  // whole units
  EXPECT_NE(std::vector<uint8_t>(file.disk.begin(), file.disk.begin() + 3000), data);
  // A rewrite of one byte writes its unit only.
  uint8_t x = 0x42;
  // Position 1500 is in the unit from 1024 to 2048. The units on both sides must be the same on
  // the disk after the flush as in the copy taken before it.
  file.WriteAt(1500, &x, 1);
  data[1500] = 0x42;
  std::vector<uint8_t> before = file.disk;
  cache.FlushFile(&file);
  EXPECT_TRUE(std::equal(file.disk.begin(), file.disk.begin() + 1024, before.begin()));
  EXPECT_TRUE(std::equal(file.disk.begin() + 2048, file.disk.end(), before.begin() + 2048));
  // Loaded again from disk, the bytes are plain.
  cache.DropFileBlocks(&file);
  std::vector<uint8_t> out(3000);
  ASSERT_EQ(cache.Read(&file, 0, 3000, out.data()), 3000u);
  EXPECT_EQ(out, data);
}

// ---------------------------------------------------------------- contiguous blocks

TEST(CacheContiguous, NeighboursWithoutAGapAreMergedAndDirtyBytesKept) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(100000, 7);
  file.SetLength(100000);
  KNL_BlockHandle first = cache.GetBlock(&file, 4096, 1, false);
  KNL_BlockHandle second = cache.GetBlock(&file, 5120, 1, false);
  ASSERT_EQ(cache.GetBlockLength(first), 1024u);
  uint8_t x = 0x99;
  cache.Write(&file, 5200, 1, &x);
  int reads = file.rawReads;
  KNL_BlockHandle h = cache.GetContiguousBlock(&file, 4500, 1000, false);
  EXPECT_EQ(file.rawReads, reads);  // merged from the cache
  // The old handle may be invalid or may have been given to another block, so the test rejects
  // just one case: that it still names a block of this file at 5120.
  EXPECT_FALSE(cache.IsValidBlock(second) && cache.GetBlockFile(second) == &file &&
               cache.GetBlockPosition(second) == 5120);
  EXPECT_TRUE(cache.BlockHolds(h, &file, 4500, 1000));
  EXPECT_EQ(cache.GetBlockData(h)[5200 - cache.GetBlockPosition(h)], 0x99);
  EXPECT_EQ(file.disk[5200], 0x99);  // written before the merge
  cache.CheckIntegrity();
}

// The units from 5120 to 8192 are not cached, so merging alone cannot cover the range and it is
// loaded from the disk. The dirty byte at 8200 has to be on the disk before that load, or the old
// value would come back.
TEST(CacheContiguous, AGapReloadsOneBlockForTheWholeRange) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  file.disk = Pattern(100000, 7);
  file.SetLength(100000);
  cache.GetBlock(&file, 4096, 1, false);
  cache.GetBlock(&file, 8192, 1, false);
  uint8_t x = 0x11;
  cache.Write(&file, 8200, 1, &x);
  KNL_BlockHandle h = cache.GetContiguousBlock(&file, 4096, 6000, false);
  EXPECT_TRUE(cache.BlockHolds(h, &file, 4096, 6000));
  EXPECT_EQ(cache.GetBlockData(h)[8200 - 4096], 0x11);
  // Copied from the disk after the call, so the comparison also shows that the changed byte was
  // written there.
  std::vector<uint8_t> expected(file.disk.begin() + 4096, file.disk.begin() + 10096);
  EXPECT_EQ(std::memcmp(cache.GetBlockData(h), expected.data(), 6000), 0);
  // The variant drops a block that does not cover the range and loads anew.
  KNL_BlockHandle small = cache.GetBlock(&file, 50000, 1, false);
  ASSERT_EQ(cache.GetBlockLength(small), 1024u);
  // The cached unit ends at 50176, but the range runs to 53000, so the block is too short and is
  // replaced.
  KNL_BlockHandle big = cache.GetContiguousBlockReloaded(&file, 50000, 3000, false);
  EXPECT_TRUE(cache.BlockHolds(big, &file, 50000, 3000));
  cache.CheckIntegrity();
}

TEST(CacheContiguous, ARangeLargerThanTheCacheThrows309) {
  KNL_Cache cache(64 * 1024);
  MemFile file(&cache);
  file.SetLength(1 << 20);
  // 200000 bytes cannot fit in 65536 whatever is evicted, so the request fails. The
  // tenth-of-the-cache limit that shortens ordinary blocks does not apply here: 20000 bytes is
  // about three tenths and is served in one piece.
  EXPECT_EQ(ErrorCodeOf([&] { cache.GetContiguousBlock(&file, 0, 200000, false); }), 309);
  // A range above a tenth of the cache but within it is still served whole.
  KNL_BlockHandle h = cache.GetContiguousBlock(&file, 1024, 20000, false);
  EXPECT_TRUE(cache.BlockHolds(h, &file, 1024, 20000));
}

// ---------------------------------------------------------------- reads with a stop byte

struct StopCase {
  const char* text;
  int stop;
  // The number of bytes read, counting the stop byte and a line feed taken along with it.
  uint32_t expected;
};

class CacheStopByte : public ::testing::TestWithParam<StopCase> {};

TEST_P(CacheStopByte, StopsAfterTheByteAndTakesALineFeedAfterACarriageReturn) {
  KNL_Cache cache(1 << 20);
  MemFile file(&cache);
  const StopCase& c = GetParam();
  uint32_t n = static_cast<uint32_t>(std::strlen(c.text));
  // The text straddles a block boundary to test the pair across blocks.
  uint64_t at = 2048 - 3;
  file.WriteAt(at, c.text, n);
  cache.FlushFile(&file);
  cache.DropFileBlocks(&file);
  // Caching the second unit first makes the block before it end at 2048, which forces the read to
  // cross from one block to another.
  cache.GetBlock(&file, 2048, 1, false);
  char out[64] = {};
  EXPECT_EQ(cache.Read(&file, at, 64, out, c.stop), c.expected);
}

// A line feed is taken after a carriage return only if it is there: "abc\rd" stops at 4, before
// the d. When the stop byte does not occur, the read ends with the file, so "abcdef" gives 6 of
// the 64 bytes asked.
INSTANTIATE_TEST_SUITE_P(Cases, CacheStopByte,
                         ::testing::Values(StopCase{"ab\r\ncd", '\n', 4}, StopCase{"ab\r\ncd", '\r', 4},
                                           StopCase{"abc\rd", '\r', 4}, StopCase{"abcdef", '\n', 6},
                                           StopCase{"a\nbc", '\n', 2}));

TEST(CacheCompaction, StreamingThroughAFullCacheMovesTheBlocksThatStayOnlyNowAndThen) {
  // Blocks of mixed lengths stream through a full cache while a few pinned ones
  // stay: compaction moves those only a few times for each cache's worth of
  // bytes streamed, however many blocks are loaded in between, and the
  // streamed bytes arrive intact.
  constexpr uint32_t kCacheBytes = 256 * 1024;
  RecordingLocker locker;  // outlives the files, whose blocks it holds
  KNL_Cache cache(kCacheBytes);
  MemFile stream(&cache), kept(&cache);
  stream.disk = Pattern(40 * kCacheBytes, 5);
  stream.SetLength(stream.disk.size());
  kept.disk = Pattern(8 * KNL_CACHE_UNIT, 6);
  kept.SetLength(kept.disk.size());
  std::vector<KNL_BlockHandle> pinned;
  // The mixed lengths leave free chunks of differing sizes behind, so evicting one block does not
  // always make room for the next.
  const uint32_t lengths[] = {1, 3000, 9000, 5000, 13000, 2000, 7000};
  uint64_t position = 0;
  for (int i = 0; position < stream.disk.size(); ++i) {
    // Blocks are pinned at rounds 96, 193, 290 and 387, when streaming is well under way. They
    // take every second unit of the kept file, so each is a block of its own.
    if (i % 97 == 96 && pinned.size() < 4) {
      KNL_BlockHandle h = cache.GetBlock(&kept, pinned.size() * 2 * KNL_CACHE_UNIT, 1, false);
      cache.LockBlock(h, &locker);
      pinned.push_back(h);
    }
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(lengths[i % 7], stream.disk.size() - position));
    KNL_BlockHandle h = cache.GetBlock(&stream, position, n, false);
    uint32_t offset = static_cast<uint32_t>(position - cache.GetBlockPosition(h));
    // A block may hold less than was asked for, so the position moves on by what it really holds
    // from there; no streamed byte is skipped or left unchecked.
    uint32_t k = std::min(n, cache.GetBlockLength(h) - offset);
    ASSERT_EQ(std::memcmp(cache.GetBlockData(h) + offset, stream.disk.data() + position, k), 0) << position;
    position += k;
    if (i % 64 == 0) cache.CheckIntegrity();
  }
  cache.CheckIntegrity();
  EXPECT_GT(cache.GetEvictionCount(), 1000);
  ASSERT_EQ(pinned.size(), 4u);
  const int rounds = static_cast<int>(stream.disk.size() / kCacheBytes);
  // The stream is 40 times the cache, so four pinned blocks may be told of at most 4 * 42 = 168
  // moves. Compacting at each of the more than 1000 evictions would go far beyond that.
  EXPECT_LE(locker.Count(KNL_BLOCK_MOVED), 4 * (rounds + 2));
  for (size_t i = 0; i < pinned.size(); ++i) {
    ASSERT_TRUE(cache.IsValidBlock(pinned[i]));
    EXPECT_EQ(std::memcmp(cache.GetBlockData(pinned[i]), kept.disk.data() + i * 2 * KNL_CACHE_UNIT, KNL_CACHE_UNIT), 0);
  }
}

TEST(CacheArena, BlocksOfManyLengthsRemovedAtRandomLeaveFreeChunksThatAreReused) {
  // Holes of many sizes, from blocks removed at random, serve the blocks
  // made later; the arena, the tree of its free chunks and the blocks' bytes
  // stay right throughout.
  for (uint32_t seed : {41u, 42u, 43u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    KNL_Cache cache(2 << 20);
    MemFile file(&cache);
    file.disk = Pattern(16 << 20, seed);
    file.SetLength(file.disk.size());
    std::vector<KNL_BlockHandle> blocks;
    for (int step = 0; step < 4000; ++step) {
      // About two steps in three make a block and one removes one, so the cache fills up and
      // eviction joins in.
      if (blocks.empty() || pick(0, 2) != 0) {
        // The highest start leaves 64 units before the end of the file, and a range takes at most
        // 40, so each range lies inside the file.
        const uint64_t position = uint64_t{pick(0, (16 << 10) - 64)} * KNL_CACHE_UNIT;
        // The length is at least 1024 - 1000 = 24 bytes, so it cannot be zero, and it rarely ends
        // on a unit boundary.
        const uint32_t n = pick(1, 40) * KNL_CACHE_UNIT - pick(0, 1000);
        KNL_BlockHandle h = cache.GetContiguousBlock(&file, position, n, false);
        ASSERT_EQ(std::memcmp(cache.GetBlockData(h), file.disk.data() + cache.GetBlockPosition(h),
                              cache.GetBlockLoaded(h)), 0) << "step " << step;
        // A block already cached can be returned again, so a handle may be in the list twice. The
        // sweep below drops the other copy once the block is gone, which keeps it from being
        // removed twice.
        blocks.push_back(h);
      } else {
        const size_t i = pick(0, static_cast<uint32_t>(blocks.size() - 1));
        cache.RemoveBlock(blocks[i]);
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Handles of blocks that eviction or merging removed are dropped.
      blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [&](KNL_BlockHandle h) {
                     return !cache.IsValidBlock(h) || cache.GetBlockFile(h) != &file;
                   }), blocks.end());
      ASSERT_NO_THROW(cache.CheckIntegrity()) << "step " << step;
    }
    EXPECT_GT(cache.GetEvictionCount(), 100);
  }
}

// ---------------------------------------------------------------- model-based random test

// Pins blocks and forgets them when the cache removes them.
class PinningLocker : public KNL_BlockLocker {
 public:
  // The list has to follow removals, or the random test would later unpin a block that no longer
  // exists. Moves are merely counted, because handles stay valid through them.
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override {
    if (event == KNL_BLOCK_REMOVED) handles.erase(std::remove(handles.begin(), handles.end(), block), handles.end());
    if (event == KNL_BLOCK_MOVED) ++moves;
  }
  std::vector<KNL_BlockHandle> handles;
  int moves = 0;
};

struct ModelFile {
  std::unique_ptr<MemFile> file;
  std::vector<uint8_t> model;
  bool enciphered = false;
};

// A read starting at or past the end must give 0 bytes, and one that crosses it just the bytes
// before it. The assertions return from this helper alone, so the caller has to check for a fatal
// failure itself.
void CheckRead(KNL_Cache& cache, ModelFile& m, uint64_t position, uint32_t n, bool readAhead = true) {
  std::vector<uint8_t> out(n, 0xCD);
  uint32_t got = cache.Read(m.file.get(), position, n, out.data(), -1, readAhead);
  uint64_t expected = position >= m.model.size() ? 0 : std::min<uint64_t>(n, m.model.size() - position);
  ASSERT_EQ(got, expected) << "read at " << position;
  for (uint32_t i = 0; i < got; ++i) ASSERT_EQ(out[i], m.model[position + i]) << "byte " << position + i;
}

// Reads into pieces of the sizes given; the pieces must hold what one buffer
// would, and bytes past the end of the file stay as they were.
void CheckPiecesRead(KNL_Cache& cache, ModelFile& m, uint64_t position, const std::vector<uint32_t>& sizes,
                     bool readAhead) {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<plat::IoPiece> pieces;
  // A size of zero is allowed and makes an empty piece, which the read must pass over.
  for (uint32_t n : sizes) buffers.emplace_back(n, 0xCD);
  for (auto& b : buffers) pieces.push_back({b.data(), static_cast<uint32_t>(b.size())});
  uint64_t total = 0;
  for (uint32_t n : sizes) total += n;
  uint32_t got = cache.ReadPieces(m.file.get(), position, pieces.data(), static_cast<uint32_t>(pieces.size()), readAhead);
  uint64_t expected = position >= m.model.size() ? 0 : std::min<uint64_t>(total, m.model.size() - position);
  ASSERT_EQ(got, expected) << "read into pieces at " << position;
  uint64_t at = position;
  for (const auto& b : buffers) {
    for (uint8_t byte : b) {
      // With pieces of 10 and 20 bytes read 15 bytes before the end, the first piece is full, the
      // second gets 5 bytes, and its other 15 must still be 0xCD.
      const uint8_t want = at < position + got ? m.model[at] : 0xCD;
      ASSERT_EQ(byte, want) << "byte " << at << " of a read into pieces at " << position;
      ++at;
    }
  }
}

struct ModelStats {
  int evictions = 0;
  int moves = 0;
};

// With `notesZeros` the files tell the cache what their disks hold, and
// reads are made with and without read-ahead.
ModelStats RunCacheModel(uint32_t seed, uint32_t cacheSize, int steps, bool notesZeros = false) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The seed fixes the sequence of operations, so a failing step named in the trace can be reached
  // again by running the same seed.
  std::mt19937 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  KNL_Cache cache(cacheSize);
  // Declared before the files and so destroyed after them: blocks still pinned at the end are
  // dropped while their holder exists. The cache, declared first, outlives both.
  PinningLocker locker;
  std::vector<ModelFile> files(3);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].file = notesZeros ? std::make_unique<ZeroNotingFile>(&cache) : std::make_unique<MemFile>(&cache);
    // One of the three files is enciphered, so plain and enciphered blocks compete for the same
    // arena.
    if (i == 2) {
      files[i].file->Encipher(0xA5A5F00D12345678ull + seed);
      files[i].enciphered = true;
    }
  }
  for (int step = 0; step < steps; ++step) {
    size_t which = pick(0, files.size() - 1);
    ModelFile& m = files[which];
    MemFile& f = *m.file;
    uint64_t len = m.model.size();
    int op = static_cast<int>(pick(0, 99));
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " file " +
                 std::to_string(which));
    // The number from 0 to 99 works as a weight: 30 in 100 steps write, the next 25 read, and the
    // rest share the remaining operations.
    if (op < 30) {  // write, sometimes past the end
      // A start past the end leaves a hole, which must read as zeros; resizing the model fills it
      // in the same way.
      uint64_t pos = pick(0, len + 3000);
      uint32_t n = static_cast<uint32_t>(pick(1, 9000));
      // Position and length are cut to whole units, with at least one: 5000 and 2500 become 4096
      // and 2048, and a length of 700 becomes 1024. The random draw is skipped when notesZeros is
      // off.
      if (notesZeros && pick(0, 2) == 0) {  // whole units
        pos -= pos % 1024;
        n = std::max<uint32_t>(1024, n - n % 1024);
      }
      std::vector<uint8_t> data(n);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      f.WriteAt(pos, data.data(), n);
      if (pos + n > m.model.size()) m.model.resize(pos + n);
      std::copy(data.begin(), data.end(), m.model.begin() + pos);
    } else if (op < 55) {
      CheckRead(cache, m, pick(0, len + 100), static_cast<uint32_t>(pick(1, 9000)), !notesZeros || pick(0, 1) != 0);
    } else if (op < 62) {  // a new length
      // The new length may be shorter, equal or longer. An enciphered file grows by a write of
      // zeros, so its new units are enciphered like the others; the model's resize cuts or adds
      // zeros to match.
      uint64_t n = pick(0, len + len / 5 + 2000);
      if (n > len && m.enciphered) {
        std::vector<uint8_t> zeros(n - len);
        f.WriteAt(len, zeros.data(), static_cast<uint32_t>(zeros.size()));
      } else {
        f.SetLength(n);
      }
      m.model.resize(n);
    } else if (op < 66) {
      cache.FlushFile(&f);
    } else if (op < 68) {
      cache.FlushAll();
    } else if (op < 75) {  // pin or unpin
      // At most three blocks are pinned at a time, which leaves the small cache room to evict
      // others. When three are held, or the file is empty, the step unpins one instead, if there
      // is one.
      if (locker.handles.size() < 3 && len > 0) {
        KNL_BlockHandle h = cache.GetBlock(&f, pick(0, len - 1), 1, true);
        // The block may be pinned already. Locking it again would change nothing in the cache, but
        // a second entry in the list would outlive the single pin.
        if (std::find(locker.handles.begin(), locker.handles.end(), h) == locker.handles.end()) {
          cache.LockBlock(h, &locker);
          locker.handles.push_back(h);
        }
      } else if (!locker.handles.empty()) {
        size_t i = pick(0, locker.handles.size() - 1);
        cache.UnlockBlock(locker.handles[i], &locker);
        locker.handles.erase(locker.handles.begin() + i);
      }
    } else if (op < 82 && len > 0) {  // a whole range in one block
      uint64_t pos = pick(0, len - 1);
      uint32_t n = static_cast<uint32_t>(pick(1, 3000));
      KNL_BlockHandle h = cache.GetContiguousBlock(&f, pos, n, pick(0, 1) != 0);
      // Failures are added by hand because the fatal assertions of GoogleTest work only in
      // functions returning void, and this one returns the counts.
      if (!cache.BlockHolds(h, &f, pos, n)) {
        ADD_FAILURE() << "the block does not hold the range";
        return {};
      }
      const uint8_t* data = cache.GetBlockData(h) + (pos - cache.GetBlockPosition(h));
      // The range may run past the end of the file; the model has nothing to compare there, so the
      // check stops at the end.
      uint64_t inside = std::min<uint64_t>(n, len - pos);
      for (uint64_t i = 0; i < inside; ++i) {
        if (data[i] != m.model[pos + i]) {
          ADD_FAILURE() << "byte " << pos + i << " of a contiguous block";
          return {};
        }
      }
    } else if (op < 86 && len > 0) {  // writing straight into a block
      uint64_t pos = pick(0, len - 1);
      KNL_BlockHandle h = cache.GetBlock(&f, pos, 1, true);
      uint32_t off = static_cast<uint32_t>(pos - cache.GetBlockPosition(h));
      uint8_t v = static_cast<uint8_t>(rng());
      // Writing through the data pointer bypasses the cache's own bookkeeping, so the half-open
      // range off to off + 1 has to be marked dirty, or no flush would write the byte. The pointer
      // is used at once, since a later cache call could move the block.
      cache.GetBlockData(h)[off] = v;
      cache.MarkDirty(h, off, off + 1);
      m.model[pos] = v;
    } else if (op < 89) {
      uint64_t pos = pick(0, len);
      uint64_t n = pick(0, 5000);
      f.FillZeros(pos, n);
      if (len > 0 && pos <= len) {
        // A count of zero means up to the end, and the fill does not lengthen the file. With 10000
        // bytes and a start of 8000, a count of 1000 ends at 9000, while 5000 or 0 ends at 10000.
        uint64_t end = (n == 0 || pos + n > len) ? len : pos + n;
        std::fill(m.model.begin() + pos, m.model.begin() + end, 0);
      }
    } else if (op < 93) {  // as after a reopen: everything comes from disk again
      // The loop runs over a copy because it erases from the real list. This file's pins are
      // released first, and the flush precedes the drop so that no dirty byte is lost.
      for (KNL_BlockHandle h : std::vector<KNL_BlockHandle>(locker.handles)) {
        if (cache.GetBlockFile(h) == &f) {
          cache.UnlockBlock(h, &locker);
          locker.handles.erase(std::find(locker.handles.begin(), locker.handles.end(), h));
        }
      }
      cache.FlushFile(&f);
      cache.DropFileBlocks(&f);
    } else if (op < 97) {
      uint32_t n = static_cast<uint32_t>(pick(1, 40000));
      CheckRead(cache, m, pick(0, len), n, !notesZeros || pick(0, 1) != 0);
    } else {  // a long read into pieces, as a value of many blocks is read
      std::vector<uint32_t> sizes(pick(1, 12));
      // Half of the sizes are at most 40 and may be zero, the others go up to 20000, so one read
      // mixes tiny pieces inside a unit with pieces spanning many.
      for (uint32_t& size : sizes) size = static_cast<uint32_t>(pick(0, 1) ? pick(0, 40) : pick(0, 20000));
      CheckPiecesRead(cache, m, pick(0, len), sizes, !notesZeros || pick(0, 1) != 0);
    }
    // A failed assertion in a helper ends just that helper, so the run is stopped here, before
    // later steps report errors that follow from the first.
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_NO_THROW(cache.CheckIntegrity());
    if (::testing::Test::HasFailure()) return {};
  }
  cache.FlushAll();
  for (ModelFile& m : files) {
    if (m.enciphered) {
      // An enciphered disk cannot be compared with the model, so the file is read back through the
      // cache. The one byte asked beyond the end checks that the read stops at the right length.
      CheckRead(cache, m, 0, static_cast<uint32_t>(m.model.size() + 1));
    } else {
      // Comparing whole vectors checks the disk's length as well as its bytes.
      EXPECT_EQ(m.file->disk, m.model);
    }
  }
  return {cache.GetEvictionCount(), locker.moves};
}

TEST(CacheModel, RandomOperationsAgreeWithPlainFiles) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    ModelStats stats = RunCacheModel(seed, 48 * 1024, 2500);
    // A failed run returns zero counts, so going on would add misleading failures from the checks
    // on evictions and moves.
    if (HasFailure()) return;
    // The small cache evicts and compacts all the time.
    EXPECT_GT(stats.evictions, 100);
    EXPECT_GT(stats.moves, 0);
  }
}

// With 600 KiB a tenth of the cache exceeds the read-ahead length, so blocks reach lengths the
// small cache does not allow. Evictions are not checked, as the files may not grow enough to force
// them.
TEST(CacheModel, RandomOperationsInALargerCache) {
  for (uint32_t seed : {11u, 12u}) {
    RunCacheModel(seed, 600 * 1024, 2000);
    if (HasFailure()) return;
  }
}

TEST(CacheModel, FilesThatTellWhatTheirDisksHoldAgreeWithPlainFiles) {
  // Blocks made in what a file grew by skip their reads, and long runs are
  // read past the cache, in a small cache and a larger one.
  for (uint32_t seed : {21u, 22u, 23u}) {
    // The last argument switches the files to the kind that notes zeros and disk writes. A missing
    // note would show as zeros where the model holds data.
    RunCacheModel(seed, 48 * 1024, 2500, true);
    if (HasFailure()) return;
  }
  for (uint32_t seed : {31u, 32u}) {
    RunCacheModel(seed, 600 * 1024, 2000, true);
    if (HasFailure()) return;
  }
}

}  // namespace
