/*
 * Tests the block-chained BLOB storage, and an older block-list format, by comparing its results
 * with an in-memory model and with the bytes actually stored. A fixture builds a container and a
 * BLOB file inside it; tests change values through the file's own calls, and a raw view then
 * decodes or damages the same bytes with separate code. A structure check walks each modelled
 * chain and then the free list, so a lost, shared or leftover block shows up even when values
 * still read back correctly. The derived fixtures prepare a write that fails part-way, a small
 * file to corrupt, and long values with chosen layouts. A file is closed before its container, and
 * damage to a header is followed by a reopen where the header has to be read afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/storage/blob.h"
#include "kernel/storage/sets.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "tests/support/container_env.h"
#include "tests/support/test_cipher.h"

namespace {

using testsupport::ContainerEnv;
using testsupport::ErrorCodeOf;
using Bytes = std::vector<uint8_t>;

// The test parameter: it goes to ContainerEnv as the byte order and selects how the raw view
// decodes words. Big() treats whatever is not kLittle as big-endian.
constexpr uint32_t kLittle = 2;
constexpr uint32_t kBig = 1;

std::string OrderName(const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == kLittle ? "LittleEndian" : "BigEndian";
}

// ---------------------------------------------------------------- the stored form, read on its own

uint32_t Decode32(const uint8_t* p, bool big) {
  // Each byte is widened to uint32_t before a shift that could reach the sign bit: a promoted int
  // with 0x80 shifted by 24 would overflow. The bytes 0, 0, 4, 0 read as big-endian and 0, 4, 0, 0
  // read as little-endian both give 1024.
  return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
// The inverse of Decode32. Byte i, counted from the least significant, goes to p[i] or, for
// big-endian, to p[3 - i], so 1024 puts its 4 at index 1 or index 2.
void Encode32(uint8_t* p, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// A decoded block header. The word called first has two meanings: in a value's block it is the
// number of the chain's first block, in a free block the number of the free block before it.
// tailZero covers header bytes 24 to 31.
struct RawBlock {
  uint32_t next, first, index, bytes, length, user;
  bool tailZero;
};

// Words of the block header, in order.
enum Word { kNext = 0, kFirst = 1, kPrev = 1, kIndex = 2, kBytes = 3, kLength = 4, kUser = 5 };

// Reads and patches the stored bytes of a BLOB file through its plain file interface.
class RawView {
 public:
  // The block size is handed in and not taken from the stored header, so the view still finds the
  // blocks after a test has damaged the header's own size word. The view keeps a reference, so the
  // file object must outlive it.
  RawView(KNL_File& file, uint32_t blockSize, bool big) : file_(file), size_(blockSize), big_(big) {}

  // Word 0 holds the block size and word 1 the head of the free list, 0 when the list is empty.
  uint32_t HeaderWord(int i) { return Word32(4ull * i); }
  void SetHeaderWord(int i, uint32_t v) { SetWord32(4ull * i, v); }
  // The division drops a partial block at the end: length 1172 with 64-byte blocks gives 148 / 64
  // = 2. The length must be at least 1024, or the unsigned subtraction wraps; CheckFile tests that
  // before it calls this.
  uint32_t BlockCount() { return static_cast<uint32_t>((file_.GetLength() - 1024) / size_); }
  // Blocks count from 1, which leaves 0 free to mean "no block" in the links. Block 3 of a file
  // with 64-byte blocks starts at 1024 + 2 * 64 = 1152. Passing 0 would wrap, and the
  // multiplication is done in 64 bits so that large files don't overflow.
  uint64_t Start(uint32_t n) const { return 1024 + uint64_t(n - 1) * size_; }
  RawBlock Block(uint32_t n) {
    // The braces fill next, first, index, bytes, length and user in stored order, so the member
    // order of RawBlock must stay the order of the header words.
    uint8_t b[32];
    file_.ReadAt(Start(n), b, 32);
    RawBlock r{Decode32(b, big_),      Decode32(b + 4, big_),  Decode32(b + 8, big_),
               Decode32(b + 12, big_), Decode32(b + 16, big_), Decode32(b + 20, big_),
               std::all_of(b + 24, b + 32, [](uint8_t x) { return x == 0; })};
    return r;
  }
  // Changes a single word and leaves the rest of the structure alone, which lets a test put one
  // inconsistency into an otherwise valid chain.
  void SetBlockWord(uint32_t n, Word w, uint32_t v) { SetWord32(Start(n) + 4ull * w, v); }
  Bytes Data(uint32_t n, uint32_t count) {
    Bytes d(count);
    // An empty vector may give a null data pointer, so a count of 0 makes no call at all.
    if (count) file_.ReadAt(Start(n) + 32, d.data(), count);
    return d;
  }
  // The blocks of a chain by its next links (at most `limit` of them).
  std::vector<uint32_t> Chain(uint32_t first, size_t limit = 1000) {
    std::vector<uint32_t> blocks;
    // A damaged chain can loop, and the limit is what ends the walk then. The links are followed
    // without comparing them with the block count.
    for (uint32_t b = first; b && blocks.size() < limit; b = Block(b).next) blocks.push_back(b);
    return blocks;
  }
  std::vector<uint32_t> FreeList() { return Chain(HeaderWord(1)); }

 private:
  uint32_t Word32(uint64_t at) {
    uint8_t b[4];
    file_.ReadAt(at, b, 4);
    return Decode32(b, big_);
  }
  void SetWord32(uint64_t at, uint32_t v) {
    uint8_t b[4];
    Encode32(b, v, big_);
    file_.WriteAt(at, b, 4);
  }

  KNL_File& file_;
  uint32_t size_;
  bool big_;
};

// What the values should be: their bytes and user words by first block.
struct Model {
  // Each key here needs a user word in users as well, because CheckFile looks it up with at(),
  // which throws when the key is missing. A leftover user word of an erased value does no harm,
  // since the check goes by the keys of values.
  std::map<uint32_t, Bytes> values;
  std::map<uint32_t, uint32_t> users;
};

// Checks the whole stored structure against the model: every block lies in
// exactly one chain or in the free list, each chain has the blocks, indexes,
// counts, length, user word and bytes the model says, the free list's back
// links agree, and no free block is left at the end of the file.
std::string CheckFile(KNL_File& file, uint32_t blockSize, bool big, const Model& model) {
  RawView raw(file, blockSize, big);
  // Collects the prefix that names the block being checked. It is emptied after each good block,
  // so a returned message describes just the block that failed.
  std::ostringstream out;
  if (raw.HeaderWord(0) != blockSize) return "block size in the header is " + std::to_string(raw.HeaderWord(0));
  for (int w = 2; w < 8; ++w) {
    if (raw.HeaderWord(w)) return "file header word " + std::to_string(w) + " is not zero";
  }
  uint64_t length = file.GetLength();
  // The comparison with 1024 comes first because the subtraction after it is unsigned and would
  // wrap for a shorter file.
  if (length < 1024 || (length - 1024) % blockSize) return "length " + std::to_string(length) + " is not whole blocks";
  const uint32_t count = raw.BlockCount();
  const uint32_t data = blockSize - 32;
  // Indexed by block number, with slot 0 unused. 0 means not seen yet, 1 part of a value and 2
  // part of the free list.
  std::vector<int> owner(count + 1, 0);
  for (const auto& [first, bytes] : model.values) {
    // Rounds up without adding to the size first: with 992 data bytes a block, 992 bytes give 991
    // / 992 + 1 = 1 block and 993 give 2. An empty value is counted separately because it still
    // owns its first block.
    const uint32_t blocks = bytes.empty() ? 1 : static_cast<uint32_t>((bytes.size() - 1) / data + 1);
    uint32_t k = 0;
    for (uint32_t cur = first; cur;) {
      ++k;
      out << "value " << first << " block " << k << " (" << cur << "): ";
      // The bound must be tested before owner is indexed. The ownership test after it also ends a
      // looping chain, since the second visit finds the block already taken.
      if (cur > count) return out.str() + "beyond the file";
      if (owner[cur]) return out.str() + "already used";
      if (k > blocks) return out.str() + "chain longer than the length needs";
      owner[cur] = 1;
      RawBlock b = raw.Block(cur);
      // Each block but the last must be full. For 150 bytes at 32 a block there are five blocks,
      // four full ones and a last one with 150 - 128 = 22; an empty value expects 0 in its one
      // block.
      uint32_t expected = k < blocks ? data : static_cast<uint32_t>(bytes.size() - uint64_t(data) * (blocks - 1));
      if (b.index != k) return out.str() + "index " + std::to_string(b.index);
      if (b.first != first) return out.str() + "first block " + std::to_string(b.first);
      if (b.bytes != expected) return out.str() + "bytes " + std::to_string(b.bytes) + " not " + std::to_string(expected);
      if (!b.tailZero) return out.str() + "last header bytes not zero";
      // The total length and the user word are checked in the first block alone; what later blocks
      // of a chain hold in those two words is not looked at.
      if (k == 1 && b.length != bytes.size()) return out.str() + "length " + std::to_string(b.length);
      if (k == 1 && b.user != model.users.at(first)) return out.str() + "user value " + std::to_string(b.user);
      Bytes stored = raw.Data(cur, b.bytes);
      // The stored count has already been matched with the expected one, so this range cannot run
      // past the end of the model's bytes.
      if (!std::equal(stored.begin(), stored.end(), bytes.begin() + uint64_t(data) * (k - 1))) return out.str() + "data differ";
      out.str("");
      cur = b.next;
    }
    // Catches a chain that ends too early: a next link of 0 leaves the loop with k below the
    // number of blocks the length needs.
    if (k != blocks) return "value " + std::to_string(first) + " has " + std::to_string(k) + " blocks";
  }
  uint32_t prev = 0;
  for (uint32_t cur = raw.HeaderWord(1); cur;) {
    out << "free block " << cur << ": ";
    if (cur > count) return out.str() + "beyond the file";
    if (owner[cur]) return out.str() + "already used";
    owner[cur] = 2;
    RawBlock b = raw.Block(cur);
    // The free list is linked both ways. In a list 6, 4 the head, block 6, must hold 0 here and
    // block 4 must hold 6.
    if (b.first != prev) return out.str() + "back link " + std::to_string(b.first) + " not " + std::to_string(prev);
    // An index of 0 is what tells a free block from a value's block, whose index starts at 1. The
    // other words must be cleared too, so nothing of the former value's header stays behind.
    if (b.index || b.bytes || b.length || b.user || !b.tailZero) return out.str() + "header not cleared";
    out.str("");
    prev = cur;
    cur = b.next;
  }
  // After both walks a block still at 0 was leaked: it belongs to no value and could not be handed
  // out again through the free list.
  for (uint32_t n = 1; n <= count; ++n) {
    if (!owner[n]) return "block " + std::to_string(n) + " is in no chain";
  }
  // Free blocks at the end should have been removed by shortening the file, so the last block, if
  // there is one, must belong to a value.
  if (count && owner[count] == 2) return "a free block is left at the end of the file";
  return "";
}

// The generators get fixed seeds, and the standard fixes the mt19937 sequence, so a failing run
// can be repeated with the same bytes.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Truncation matters where one path is written again with shorter or empty contents, and binary
// mode keeps the platform from translating newline bytes.
void WriteDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------- fixture

class BLOBFileTest : public ::testing::TestWithParam<uint32_t> {
 public:
  // Also called again by tests that want a fresh file for each case.
  void SetUp() override {
    // Tests call SetUp again inside their loops, so whatever an earlier case built is taken down
    // before a new container is made.
    TearDown();
    env_ = std::make_unique<ContainerEnv>(GetParam());
  }
  void TearDown() override {
    // The files were made on the container that env_ owns, so they are destroyed first.
    blob_.reset();
    old_.reset();
    env_.reset();
  }
  bool Big() const { return GetParam() != kLittle; }

  // Replaces the current file object and remembers the block size for Raw, Check and Reopen.
  // Create has to run before Open, and the returned reference is valid until the next Make, Reopen
  // or TearDown.
  KNL_BLOBFile& Make(uint32_t blockSize) {
    blob_.reset();
    blockSize_ = blockSize;
    blob_ = std::make_unique<KNL_BLOBFile>(env_->Container(), 50, 7, blockSize);
    blob_->Create();
    blob_->Open();
    return *blob_;
  }
  // Closes everything down to the disk file and opens the BLOB file again
  // (what its Open throws passes on; the file is then closed).
  void Reopen() {
    // The file object goes before its container is closed. A new one is then built with the same
    // arguments as in Make so that it reaches the same stored file. Since blob_ is assigned before
    // Open runs, tests can still ask it IsOpen after Open has thrown.
    blob_.reset();
    env_->Reopen();
    blob_ = std::make_unique<KNL_BLOBFile>(env_->Container(), 50, 7, blockSize_);
    blob_->Open();
  }
  // Returns a new view of the current file object on each call. A view kept across Reopen would
  // refer to a destroyed file, which is why tests call this each time they need one.
  RawView Raw() { return RawView(*blob_, blockSize_, Big()); }
  std::string Check(const Model& model) { return CheckFile(*blob_, blockSize_, Big(), model); }

  // First block 0 asks Write for a new value, and the number it returns is the value's handle from
  // then on. Without a model the caller must record or free the value itself, or a later Check
  // reports its blocks as being in no chain.
  uint32_t NewValue(const Bytes& bytes, Model* model = nullptr) {
    uint32_t first = blob_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0);
    if (model) {
      model->values[first] = bytes;
      model->users[first] = 0;
    }
    return first;
  }
  // The buffer takes its size from the stored length, so comparing the result with a model checks
  // length and contents together.
  Bytes ReadAll(uint32_t first) {
    Bytes b(blob_->GetLength(first));
    blob_->Read(b.data(), static_cast<uint32_t>(b.size()), first, 0);
    return b;
  }

  // Declared before the files, so that it is also destroyed after them if TearDown has not run.
  std::unique_ptr<ContainerEnv> env_;
  std::unique_ptr<KNL_BLOBFile> blob_;
  std::unique_ptr<KNL_oldBLOBFile> old_;
  uint32_t blockSize_ = 1024;
};

// ---------------------------------------------------------------- layout

TEST_P(BLOBFileTest, NewFileIsAHeaderWithTheBlockSize) {
  KNL_BLOBFile& file = Make(1024);
  EXPECT_EQ(file.GetLength(), 1024u);
  EXPECT_TRUE(file.IsEmpty());
  EXPECT_EQ(file.GetBlockCount(), 0u);
  EXPECT_EQ(file.GetFirstFreeBlock(), 0u);
  uint8_t header[32];
  file.ReadAt(0, header, 32);
  Bytes first4(header, header + 4);
  // 1024 is 0x400, so its one nonzero byte is the third in big-endian order and the second in
  // little-endian order.
  EXPECT_EQ(first4, Big() ? (Bytes{0, 0, 4, 0}) : (Bytes{0, 4, 0, 0}));
  EXPECT_TRUE(std::all_of(header + 4, header + 32, [](uint8_t b) { return b == 0; }));
  // Creating it again leaves the file as it is.
  uint32_t v = NewValue(Bytes(10, 1));
  file.Create();
  EXPECT_EQ(file.GetLength(v), 10u);
}

TEST_P(BLOBFileTest, CreateRefusesBlockSizesThatCannotHoldValues) {
  struct Case {
    uint32_t size;
    int32_t code;
  };
  // A block starts with a 32-byte header, so 33 is the smallest size with room for data, one byte.
  // The upper limit is tested at the last accepted size and at the first refused one.
  const Case cases[] = {{0, KNL_ERR_WRONG_PARAMETER}, {32, KNL_ERR_WRONG_PARAMETER}, {33, 0},
                        {KNL_BLOB_MAX_BLOCK_SIZE, 0}, {KNL_BLOB_MAX_BLOCK_SIZE + 1, KNL_ERR_WRONG_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.size));
    KNL_BLOBFile file(env_->Container(), 51, 7, c.size);
    EXPECT_EQ(ErrorCodeOf([&] { file.Create(); }), c.code);
    // A refused Create must leave no file behind. The Delete after it lets the next size start
    // without one, since the cases share the same file.
    EXPECT_EQ(file.Exists(), c.code == 0);
    file.Delete();
  }
}

TEST_P(BLOBFileTest, BlockHeaderAndDataLayout) {
  Make(64);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  uint32_t v = NewValue(hello);
  blob_->SetUserValue(v, 0x01020304);
  ASSERT_EQ(v, 1u);
  EXPECT_EQ(blob_->GetLength(), 1024u + 64u);
  uint8_t raw[37];
  // 37 bytes are the 32 of the header and the five letters.
  blob_->ReadAt(1024, raw, sizeof raw);
  Bytes header(raw, raw + 24);
  Bytes expected(24);
  // In stored order: no next block, first block 1, index 1, 5 bytes in the block, total length 5,
  // and the user word. Its four bytes all differ, so a swapped byte order would show.
  const uint32_t words[6] = {0, 1, 1, 5, 5, 0x01020304};
  for (int i = 0; i < 6; ++i) Encode32(&expected[4 * i], words[i], Big());
  EXPECT_EQ(header, expected);
  EXPECT_EQ(Bytes(raw + 24, raw + 32), Bytes(8, 0));
  EXPECT_EQ(Bytes(raw + 32, raw + 37), hello);
  Reopen();
  EXPECT_EQ(blob_->GetBlockSize(), 64u) << "an open file takes the header's block size";
  EXPECT_EQ(ReadAll(v), hello);
  EXPECT_EQ(blob_->GetUserValue(v), 0x01020304u);
}

TEST_P(BLOBFileTest, ValueLengthsAndTheirBlocks) {
  struct Case {
    uint32_t length, blocks, lastBytes;
  };
  // 1024-byte blocks carry 992 data bytes. The cases sit on both sides of each boundary: 1984
  // fills two blocks exactly, and 1985 needs a third for one byte.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {992, 1, 992}, {993, 2, 1}, {1984, 2, 992}, {1985, 3, 1}};
  Make(1024);
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    Bytes bytes = RandomBytes(rng, c.length);
    uint32_t v = NewValue(bytes);
    EXPECT_EQ(blob_->GetLength(v), c.length);
    // This holds because the previous case freed its value and the file shrank back to its
    // 1024-byte header.
    EXPECT_EQ(blob_->GetLength(), 1024u + 1024u * c.blocks);
    std::vector<uint32_t> chain = Raw().Chain(v);
    ASSERT_EQ(chain.size(), c.blocks);
    RawBlock last = Raw().Block(chain.back());
    EXPECT_EQ(last.index, c.blocks);
    EXPECT_EQ(last.bytes, c.lastBytes);
    EXPECT_EQ(ReadAll(v), bytes);
    blob_->Free(v);
    EXPECT_EQ(blob_->GetLength(), 1024u) << "free blocks at the end are cut off";
    EXPECT_EQ(blob_->GetFirstFreeBlock(), 0u);
  }
}

// ---------------------------------------------------------------- the free list

TEST_P(BLOBFileTest, FreedBlocksAreReusedAndTheEndIsCutOff) {
  Make(64);  // 32 data bytes a block
  std::mt19937 rng(7);
  Model model;
  // 60 bytes take two blocks of 32 and 20 take one, so b's two blocks lie between a and c, where
  // they cannot be cut off when freed.
  uint32_t a = NewValue(RandomBytes(rng, 60), &model);
  uint32_t b = NewValue(RandomBytes(rng, 60), &model);
  uint32_t c = NewValue(RandomBytes(rng, 20), &model);
  ASSERT_EQ(Check(model), "");
  uint64_t fullLength = blob_->GetLength();
  std::vector<uint32_t> bBlocks = Raw().Chain(b);

  blob_->Free(b);
  model.values.erase(b);
  EXPECT_EQ(blob_->GetLength(), fullLength) << "blocks in the middle stay";
  EXPECT_EQ(Raw().FreeList(), bBlocks) << "the chain heads the free list in its order";
  ASSERT_EQ(Check(model), "");

  // 70 bytes need three blocks: the two that b left and one more added at the end of the file.
  uint32_t d = NewValue(RandomBytes(rng, 70), &model);
  EXPECT_EQ(d, bBlocks[0]) << "a new value takes the free list's head";
  EXPECT_EQ(blob_->GetLength(), fullLength + 64) << "two reused blocks and one new";
  ASSERT_EQ(Check(model), "");

  // c's block is not the last one now, because d added a block behind it, so it stays as a free
  // block. When d is freed next, the cut at the end has to take c's old block along, which Check
  // confirms by finding no free block last.
  blob_->Free(c);
  model.values.erase(c);
  ASSERT_EQ(Check(model), "");
  blob_->Free(d);
  model.values.erase(d);
  ASSERT_EQ(Check(model), "");
  blob_->Free(a);
  model.values.erase(a);
  EXPECT_EQ(blob_->GetLength(), 1024u);
  EXPECT_EQ(blob_->GetFirstFreeBlock(), 0u);
  ASSERT_EQ(Check(model), "");
}

TEST_P(BLOBFileTest, TakingTheFreeListsHeadClearsTheNewHeadsBackLink) {
  Make(64);
  Model model;
  uint32_t a = NewValue(Bytes(10, 1), &model);
  uint32_t b = NewValue(Bytes(10, 2), &model);
  NewValue(Bytes(10, 3), &model);  // keeps the freed blocks from the end
  blob_->Free(a);
  blob_->Free(b);
  model.values.erase(a);
  model.values.erase(b);
  // The value freed last comes first, so the next allocation takes b, and a then becomes the head.
  ASSERT_EQ(Raw().FreeList(), (std::vector<uint32_t>{b, a}));
  EXPECT_EQ(Raw().Block(a).first, b);
  // 5 bytes need a single block, so just the head is taken and a stays in the list for its back
  // link to be looked at.
  uint32_t taken = NewValue(Bytes(5, 4), &model);
  EXPECT_EQ(taken, b);
  EXPECT_EQ(Raw().Block(a).first, 0u) << "the head of the free list has no block before it";
  EXPECT_EQ(Check(model), "");
}

// ---------------------------------------------------------------- reads and writes

TEST_P(BLOBFileTest, ReadsAndWritesAtTheEndOfAValue) {
  Make(64);
  Bytes bytes(40, 9);
  uint32_t v = NewValue(bytes);
  uint8_t buffer[8] = {};
  // The length itself is a valid offset for an empty read, while offset 41 of a 40-byte value is
  // refused even when 0 bytes are asked for.
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Read(buffer, 0, v, 40); }), 0) << "0 bytes at the length";
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Read(buffer, 1, v, 40); }), KNL_ERR_CHAIN_ENDED);
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Read(buffer, 2, v, 39); }), KNL_ERR_CHAIN_ENDED);
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Read(buffer, 0, v, 41); }), KNL_ERR_CHAIN_ENDED);
  // A write may start at the length but not beyond it. For a new value the length is 0, so offset
  // 3 is refused in the next check too.
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Write(buffer, 1, v, 41); }), KNL_ERR_CHAIN_ENDED) << "no holes";
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Write(buffer, 1, 0, 3); }), KNL_ERR_CHAIN_ENDED)
      << "a new value starts at offset 0";
  // Starting exactly at the length appends: 40 + 8 = 48 bytes, all within the second block, which
  // had 8 of its 32 bytes in use.
  EXPECT_EQ(blob_->Write(buffer, 8, v, 40), v);
  EXPECT_EQ(blob_->GetLength(v), 48u);
  // No value: nothing is read and nothing thrown.
  buffer[0] = 0x5A;
  blob_->Read(buffer, 4, 0, 0);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(blob_->GetLength(0), 0u);
  // Block number 0 stands for no value in these calls as well; they pass by not throwing.
  blob_->Free(0);
  blob_->Resize(0, 10);
}

TEST_P(BLOBFileTest, OverwritingInsideAndAcrossBlocks) {
  Make(64);
  std::mt19937 rng(3);
  Model model;
  uint32_t v = NewValue(RandomBytes(rng, 100), &model);
  struct Case {
    uint32_t offset, n;
  };
  // The offsets build on each other. 30 with 4 bytes crosses the boundary at 32; 31 with 70 ends
  // at 101 and so lengthens the 100-byte value by one; 90 with 50 brings it to 140, and the last
  // case appends at exactly that length. A write of 0 bytes must change nothing.
  for (Case c : {Case{0, 5}, Case{30, 4}, Case{31, 70}, Case{100, 0}, Case{90, 50}, Case{140, 1}}) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.n) + " bytes");
    Bytes data = RandomBytes(rng, c.n);
    EXPECT_EQ(blob_->Write(data.data(), c.n, v, c.offset), v);
    Bytes& m = model.values[v];
    // The model grows when a write reaches past its end and is not shortened by one that stays
    // inside, as the file must behave too.
    if (c.offset + c.n > m.size()) m.resize(c.offset + c.n);
    std::copy(data.begin(), data.end(), m.begin() + c.offset);
    ASSERT_EQ(Check(model), "");
    ASSERT_EQ(ReadAll(v), m);
  }
}

TEST_P(BLOBFileTest, ResizeShrinksGrowsWithZerosAndKeepsTheFirstBlockAtZero) {
  Make(64);
  std::mt19937 rng(4);
  Model model;
  uint32_t v = NewValue(RandomBytes(rng, 100), &model);
  // This second value lies behind v's blocks, so blocks that v gives up go to the free list with
  // old data in them and are used again when v grows. Its bytes are compared at the end to show
  // that resizing v did not touch them.
  uint32_t w = NewValue(RandomBytes(rng, 10), &model);
  // At 32 bytes a block, 70 needs three blocks, 64 and 33 need two, and 32 needs one, so the
  // lengths fall on both sides of a boundary. 0 comes twice to resize an empty value to 0, and 200
  // then grows to seven blocks.
  for (uint32_t length : {70u, 64u, 33u, 32u, 100u, 5u, 0u, 0u, 3u, 200u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    blob_->Resize(v, length);
    model.values[v].resize(length, 0);  // growth reads as zeros, not as old bytes
    ASSERT_EQ(blob_->GetLength(v), length);
    ASSERT_EQ(Check(model), "");
    ASSERT_EQ(ReadAll(v), model.values[v]);
  }
  blob_->Resize(v, 0);
  model.values[v].clear();
  EXPECT_EQ(Raw().Chain(v), std::vector<uint32_t>{v}) << "the empty value keeps its first block";
  Bytes again = RandomBytes(rng, 50);
  // The first block is the value's handle, so writing to the emptied value must return the same
  // number and not start a new chain.
  EXPECT_EQ(blob_->Write(again.data(), 50, v, 0), v);
  model.values[v] = again;
  EXPECT_EQ(Check(model), "");
  EXPECT_EQ(ReadAll(w), model.values[w]);
}

TEST_P(BLOBFileTest, UserValueStaysWithTheFirstBlock) {
  Make(64);
  Model model;
  uint32_t v = NewValue(Bytes(10, 1), &model);
  blob_->SetUserValue(v, 12345);
  model.users[v] = 12345;
  Bytes more(80, 2);
  // The value grows to 90 bytes in three blocks and is then cut to 40 in two, so blocks are added
  // and freed while the user word has to stay. The model is left with ten bytes of 1 and thirty of
  // 2.
  blob_->Write(more.data(), 80, v, 10);
  blob_->Resize(v, 40);
  model.values[v] = Bytes(10, 1);
  model.values[v].insert(model.values[v].end(), 30, 2);
  EXPECT_EQ(Check(model), "");
  Reopen();
  EXPECT_EQ(blob_->GetUserValue(v), 12345u);
  EXPECT_EQ(Check(model), "");
}

// A failure part-way: the free list's second block is made to point at a used
// block, so the second block that a write takes from it is refused.
class FailingWriteTest : public BLOBFileTest {
 protected:
  void SetUp() override {
    BLOBFileTest::SetUp();
    Make(64);
    // The two values that stay are recorded in the model; x and y are not, because they are freed
    // again to make up the free list.
    value_ = NewValue(Bytes(10, 7), &model_);
    uint32_t x = NewValue(Bytes(10, 1));
    uint32_t y = NewValue(Bytes(10, 2));
    used_ = NewValue(Bytes(10, 3), &model_);
    NewValue(Bytes(10, 4), &model_);
    blob_->Free(x);
    blob_->Free(y);
    // y was freed last and is handed out first. The failure depends on that order: y can be taken,
    // and x, whose link is damaged below, comes second.
    ASSERT_EQ(Raw().FreeList(), (std::vector<uint32_t>{y, x}));
    x_ = x;
    y_ = y;
    Raw().SetBlockWord(x, kNext, used_);
    // Recorded so that each test can show that the failed call neither lengthened nor shortened
    // the file.
    length_ = blob_->GetLength();
  }
  // The free list as it was made, once the corruption is mended.
  void MendAndCheck() {
    // The block that the failed call had already taken must be back at the head with both its
    // links restored. x's own link is mended before Check, which would otherwise run from the free
    // list into a value's block and report it as already used.
    EXPECT_EQ(Raw().FreeList().front(), y_);
    EXPECT_EQ(Raw().Block(y_).first, 0u);
    EXPECT_EQ(Raw().Block(y_).next, x_);
    EXPECT_EQ(Raw().Block(x_).first, y_);
    Raw().SetBlockWord(x_, kNext, 0);
    EXPECT_EQ(Check(model_), "");
    EXPECT_EQ(blob_->GetLength(), length_);
  }

  Model model_;
  // Block numbers: the value to be extended, the value that the damaged link points at, and the
  // two free blocks in the order they were written.
  uint32_t value_ = 0, used_ = 0, x_ = 0, y_ = 0;
  uint64_t length_ = 0;
};

TEST_P(FailingWriteTest, TheExistingValueKeepsItsChainAndLength) {
  Bytes more(96, 9);  // three more blocks
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Write(more.data(), 96, value_, 10); }), KNL_ERR_ASSERT);
  // Length, contents and next link are all looked at because the call fails after it has taken one
  // block; none of the new blocks may stay attached to the value.
  EXPECT_EQ(blob_->GetLength(value_), 10u);
  EXPECT_EQ(ReadAll(value_), Bytes(10, 7));
  EXPECT_EQ(Raw().Block(value_).next, 0u);
  MendAndCheck();
}

TEST_P(FailingWriteTest, ANewValueIsFreedWhole) {
  Bytes bytes(96, 9);
  // 96 bytes need three blocks, so the call stops after the first. The model has no entry for this
  // value, so a block it kept would be reported by Check as being in no chain.
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Write(bytes.data(), 96, 0, 0); }), KNL_ERR_ASSERT);
  MendAndCheck();
}

TEST_P(FailingWriteTest, GrowingAValueKeepsItAsItWas) {
  // 200 bytes need seven blocks where the value has one, so growth meets the damaged link on its
  // second block.
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Resize(value_, 200); }), KNL_ERR_ASSERT);
  EXPECT_EQ(blob_->GetLength(value_), 10u);
  MendAndCheck();
}

TEST_P(BLOBFileTest, AReadOnlyFileIsReadAndNeverChanged) {
  Make(64);
  Model model;
  uint32_t v = NewValue(Bytes(100, 5), &model);
  uint32_t w = NewValue(Bytes(10, 6), &model);
  NewValue(Bytes(10, 7), &model);
  // Leaves a free block in the middle, so that the repair has a list to work on and the check of
  // its head below compares a nonzero number.
  blob_->Free(w);
  model.values.erase(w);
  blob_.reset();
  env_->Close();
  // The container is closed before its file is marked read-only, and the Reopen after it is what
  // has to cope with the attribute.
  ASSERT_TRUE(plat::SetFileReadOnly(env_->Path().c_str(), true));
  Reopen();
  // A copy of all the file's bytes, compared at the end, so that a change which was made before
  // the error came would be noticed.
  const std::vector<uint8_t> before = [&] {
    Bytes all(blob_->GetLength());
    blob_->ReadAt(0, all.data(), static_cast<uint32_t>(all.size()));
    return all;
  }();
  EXPECT_EQ(ReadAll(v), model.values[v]);
  const std::string path = env_->Dir().File("in.bin");
  // The source must exist: a missing one gives code 2, as the import test shows, and would not
  // prove that the container refused the change.
  WriteDiskFile(path, Bytes(50, 1));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"write", [&] { blob_->Write(before.data(), 10, v, 0); }},
      {"new value", [&] { blob_->Write(before.data(), 10, 0, 0); }},
      {"resize", [&] { blob_->Resize(v, 10); }},
      {"free", [&] { blob_->Free(v); }},
      {"user value", [&] { blob_->SetUserValue(v, 3); }},
      {"import", [&] { blob_->ImportFile(path.c_str(), v); }},
      {"repair", [&] { blob_->RepairFreeList(); }},
  };
  for (const auto& [name, change] : changes) {
    // Each kind of change has to give the same code, including the repair, which takes no value.
    EXPECT_EQ(ErrorCodeOf(change), 5) << name;
  }
  Bytes after(blob_->GetLength());
  blob_->ReadAt(0, after.data(), static_cast<uint32_t>(after.size()));
  EXPECT_EQ(after, before);
  EXPECT_EQ(blob_->GetFirstFreeBlock(), w);
  EXPECT_EQ(Check(model), "");
}

// ---------------------------------------------------------------- import

TEST_P(BLOBFileTest, ImportFileMakesTheValueTheFilesContents) {
  Make(64);
  std::mt19937 rng(8);
  Model model;
  const std::string path = env_->Dir().File("picture.bin");
  Bytes contents = RandomBytes(rng, 150);
  WriteDiskFile(path, contents);

  // Target 0 makes a new value, as it does for Write. 150 bytes fill four blocks and put 22 bytes
  // in a fifth.
  uint32_t fresh = blob_->ImportFile(path.c_str(), 0);
  model.values[fresh] = contents;
  model.users[fresh] = 0;
  EXPECT_EQ(Check(model), "");

  uint32_t v = NewValue(RandomBytes(rng, 300), &model);
  // Import replaces the user word along with the contents: 77 is set here and the model expects 0
  // afterwards. The value also shrinks from ten blocks to five, so its surplus blocks have to be
  // given up.
  blob_->SetUserValue(v, 77);
  EXPECT_EQ(blob_->ImportFile(path.c_str(), v), v) << "the value keeps its first block";
  model.values[v] = contents;
  model.users[v] = 0;
  EXPECT_EQ(ReadAll(v), contents) << "replaced, not appended";
  EXPECT_EQ(Check(model), "");

  // An empty source leaves the value with its first block, a length of 0 and the same handle.
  WriteDiskFile(path, Bytes());
  EXPECT_EQ(blob_->ImportFile(path.c_str(), v), v);
  model.values[v].clear();
  EXPECT_EQ(Check(model), "");

  const std::string missing = env_->Dir().File("missing.bin");
  EXPECT_EQ(ErrorCodeOf([&] { blob_->ImportFile(missing.c_str(), fresh); }), 2) << "file not found";
  EXPECT_EQ(ReadAll(fresh), contents) << "a failed import leaves the value alone";
  EXPECT_EQ(Check(model), "");
}

// ---------------------------------------------------------------- the model-based random test

TEST_P(BLOBFileTest, RandomOperationsAgreeWithAModel) {
  // One run of the random test: the generator's seed, the block size, the size of the container's
  // cache and the number of operations. The 48-byte blocks hold 16 data bytes, so even short
  // values become chains.
  struct Config {
    uint32_t seed, blockSize, cacheSize;
    int steps;
  };
  // The last: values of many blocks that are read past the cache in runs,
  // in a cache that keeps evicting.
  const Config configs[] = {{101, 48, 4u << 20, 1500},
                            {102, 48, 102400, 1500},
                            {103, 100, 4u << 20, 1500},
                            {104, 1024, 102400, 1500},
                            {105, 8192, 409600, 300}};
  for (const Config& config : configs) {
    SCOPED_TRACE("seed " + std::to_string(config.seed) + ", block size " + std::to_string(config.blockSize));
    // The container that SetUp made has the default cache, so it is replaced by one with the cache
    // size of this run.
    TearDown();
    env_ = std::make_unique<ContainerEnv>(GetParam(), config.cacheSize);
    Make(config.blockSize);
    std::mt19937 rng(config.seed);
    // Gives a number from 0 to n - 1. n must not be 0, which is why callers pass size + 1 where
    // the end of a value is a valid choice.
    auto pick = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t data = config.blockSize - 32;
    // Two in ten lengths are below 4 bytes, 0 included, six are below three blocks and two below
    // eight, so empty, short and long values all turn up.
    auto someLength = [&]() {
      uint32_t r = pick(10);
      return r < 2 ? pick(4) : r < 8 ? pick(3 * data) : pick(8 * data);
    };
    Model model;
    // Needs at least one value in the model; the choice of the operation below sees to that.
    auto someValue = [&]() {
      auto it = model.values.begin();
      std::advance(it, pick(model.values.size()));
      return it->first;
    };
    const std::string diskFile = env_->Dir().File("import.bin");

    for (int step = 0; step < config.steps; ++step) {
      uint32_t op = pick(100);
      // Without a value the other operations have nothing to act on, and with fewer than three a
      // new one is made instead. Rolls below 15 already mean a new value.
      if (model.values.empty() || (op >= 15 && model.values.size() < 3)) op = 0;
      // Above 24 values a new one would let the file keep growing, so the step becomes 70, which
      // falls into the range from 62 to 71 that frees a value.
      if (op < 15 && model.values.size() > 24) op = 70;
      std::string what;
      if (op < 15) {
        Bytes bytes = RandomBytes(rng, someLength());
        uint32_t first = NewValue(bytes);
        what = "new value " + std::to_string(first) + " of " + std::to_string(bytes.size());
        // The handle of a new value must not be one still in use; otherwise the model entry would
        // be overwritten and the mix-up hidden.
        ASSERT_FALSE(model.values.count(first)) << what;
        model.values[first] = bytes;
        model.users[first] = 0;
      } else if (op < 35) {
        uint32_t v = someValue();
        Bytes& m = model.values[v];
        // A quarter of the writes start exactly at the end. The others may start anywhere from 0
        // to the length, but never past it, since that is refused and tested on its own below.
        uint32_t offset = pick(4) == 0 ? static_cast<uint32_t>(m.size()) : pick(m.size() + 1);
        Bytes bytes = RandomBytes(rng, someLength());
        what = "write " + std::to_string(bytes.size()) + " at " + std::to_string(offset) + " of " + std::to_string(v);
        ASSERT_EQ(blob_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), v, offset), v) << what;
        if (offset + bytes.size() > m.size()) m.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), m.begin() + offset);
      } else if (op < 45) {
        uint32_t v = someValue();
        const Bytes& m = model.values[v];
        uint32_t offset = pick(m.size() + 1);
        uint32_t n = pick(m.size() - offset + 1);
        what = "read " + std::to_string(n) + " at " + std::to_string(offset) + " of " + std::to_string(v);
        Bytes got(n);
        blob_->Read(got.data(), n, v, offset);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), m.begin() + offset)) << what;
        // One to five bytes more than are left from this offset, so the read must fail as a whole
        // with the chain-ended code.
        uint32_t past = static_cast<uint32_t>(m.size() - offset) + 1 + pick(5);
        Bytes spare(past);
        ASSERT_EQ(ErrorCodeOf([&] { blob_->Read(spare.data(), past, v, offset); }), KNL_ERR_CHAIN_ENDED) << what;
      } else if (op < 53) {
        uint32_t v = someValue();
        // The addition can be 0, which makes this a resize to the present length.
        uint32_t length = static_cast<uint32_t>(model.values[v].size()) + pick(3 * data);
        what = "grow " + std::to_string(v) + " to " + std::to_string(length);
        blob_->Resize(v, length);
        model.values[v].resize(length, 0);
      } else if (op < 62) {
        uint32_t v = someValue();
        // Can be the full length or 0, so shrinking by nothing and emptying a value are both
        // covered.
        uint32_t length = pick(model.values[v].size() + 1);
        what = "shrink " + std::to_string(v) + " to " + std::to_string(length);
        blob_->Resize(v, length);
        model.values[v].resize(length);
      } else if (op < 72) {
        uint32_t v = someValue();
        what = "free " + std::to_string(v);
        blob_->Free(v);
        model.values.erase(v);
        model.users.erase(v);
      } else if (op < 76) {
        uint32_t v = someValue();
        uint32_t user = static_cast<uint32_t>(rng());
        what = "user value of " + std::to_string(v);
        blob_->SetUserValue(v, user);
        model.users[v] = user;
        ASSERT_EQ(blob_->GetUserValue(v), user) << what;
      } else if (op < 79) {
        uint32_t v = someValue();
        // Starts 1 to 10 bytes beyond the end. The model is not changed, so the Check after the
        // step also shows that the refused write left nothing behind.
        uint32_t offset = static_cast<uint32_t>(model.values[v].size()) + 1 + pick(10);
        what = "write past the end of " + std::to_string(v);
        uint8_t byte = 1;
        ASSERT_EQ(ErrorCodeOf([&] { blob_->Write(&byte, 1, v, offset); }), KNL_ERR_CHAIN_ENDED) << what;
      } else if (op < 82) {
        what = "reopen";
        Reopen();
        // Values are read from the reopened container, so this compares what was really stored and
        // not what the earlier objects still held.
        for (const auto& [first, bytes] : model.values) {
          ASSERT_EQ(ReadAll(first), bytes) << "value " << first << " after reopening";
        }
      } else if (op < 86) {
        Bytes bytes = RandomBytes(rng, someLength());
        WriteDiskFile(diskFile, bytes);
        // Half of the imports replace an existing value, whose handle must stay, and the other
        // half make a new one. Either way the user word ends at 0.
        uint32_t target = pick(2) ? someValue() : 0;
        what = "import " + std::to_string(bytes.size()) + " into " + std::to_string(target);
        uint32_t first = blob_->ImportFile(diskFile.c_str(), target);
        if (target) {
          ASSERT_EQ(first, target) << what;
        }
        model.values[first] = bytes;
        model.users[first] = 0;
      } else {
        // Sequential appends and reads of one value, with a look back between.
        uint32_t v = someValue();
        Bytes& m = model.values[v];
        what = "appends to " + std::to_string(v);
        // Zero to five rounds, each an append and then a one-byte read at a random place, so the
        // next append cannot count on the position where the last one ended.
        for (uint32_t i = pick(6); i > 0; --i) {
          Bytes bytes = RandomBytes(rng, pick(2 * data));
          blob_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), v, static_cast<uint32_t>(m.size()));
          m.insert(m.end(), bytes.begin(), bytes.end());
          // May equal the length, where there is no byte to read, hence the test after it. That
          // also covers a value that is still empty.
          uint32_t back = pick(m.size() + 1);
          uint8_t b = 0;
          if (back < m.size()) {
            blob_->Read(&b, 1, v, back);
            ASSERT_EQ(b, m[back]) << what << ", byte " << back;
          }
        }
      }
      // The whole structure is checked after each operation, so a failure names the step that
      // caused it and not a later one that tripped over it.
      std::string problem = Check(model);
      ASSERT_EQ(problem, "") << "step " << step << ": " << what;
      ASSERT_EQ(blob_->CheckFreeList(nullptr, false, nullptr), true) << "step " << step;
    }
    blob_.reset();
  }
}

// ---------------------------------------------------------------- bad input

// A file of block size 64 holding A in blocks 1 to 3, a free block 4 and B in block 5.
class CorruptFileTest : public BLOBFileTest {
 public:
  void SetUp() override {
    BLOBFileTest::SetUp();
    Make(64);
    std::mt19937 rng(9);
    // 90 bytes fill blocks 1 and 2 and put 26 in block 3. The tests patch blocks by number, so the
    // assertions below make sure of the layout.
    a_ = NewValue(RandomBytes(rng, 90));
    uint32_t freed = NewValue(RandomBytes(rng, 5));
    b_ = NewValue(RandomBytes(rng, 20));
    blob_->Free(freed);
    ASSERT_EQ(a_, 1u);
    ASSERT_EQ(freed, 4u);
    ASSERT_EQ(b_, 5u);
  }
  uint32_t a_ = 0, b_ = 0;
};

TEST_P(CorruptFileTest, HeadersThatCannotBeOpened) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument instead of capturing anything, so the same function works
    // on whatever file SetUp has just rebuilt.
    std::function<void(CorruptFileTest*)> corrupt;
  };
  const Case cases[] = {
      {"block size 0", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(0, 0); }},
      {"block size 16", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(0, 16); }},
      {"block size 32", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(0, 32); }},
      {"block size of gigabytes", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(0, 0xFFFF0040u); }},
      {"shorter than its header", [](CorruptFileTest* t) { t->blob_->SetLength(500); }},
      {"empty", [](CorruptFileTest* t) { t->blob_->SetLength(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a sound file for each case, because the damage of the case before would otherwise
    // still be there.
    SetUp();
    c.corrupt(this);
    EXPECT_EQ(ErrorCodeOf([&] { Reopen(); }), KNL_ERR_ASSERT);
    // The file object exists although Open threw; a failed Open must leave it closed and not half
    // open.
    EXPECT_FALSE(blob_->IsOpen());
  }
}

TEST_P(CorruptFileTest, BadBlockNumbersGiveAClearError) {
  struct Case {
    const char* name;
    std::function<void(CorruptFileTest*)> corrupt;
    std::function<void(CorruptFileTest*)> action;
    int32_t code;
  };
  auto readAll = [](CorruptFileTest* t) {
    Bytes b(90);
    t->blob_->Read(b.data(), 90, t->a_, 0);
  };
  // Begins at A's length of 90, so the write has to walk A's chain to its last block before it can
  // add more.
  auto append = [](CorruptFileTest* t) {
    Bytes b(100, 1);
    t->blob_->Write(b.data(), 100, t->a_, 90);
  };
  // 100 bytes need four blocks and the sound file has one free block, so the call goes through the
  // free list's head and asks for more.
  auto newValue = [](CorruptFileTest* t) {
    Bytes b(100, 1);
    t->blob_->Write(b.data(), 100, 0, 0);
  };
  auto pastFile = [](CorruptFileTest* t) { t->Raw().SetBlockWord(2, kNext, 999); };
  // Block 3 leads back to block 2. The length is raised to 100000 so that the reads and writes of
  // these cases lie inside the claimed length and are not refused before they meet the loop.
  auto loop = [](CorruptFileTest* t) {
    t->Raw().SetBlockWord(3, kNext, 2);
    t->Raw().SetBlockWord(1, kLength, 100000);
  };
  // Block 4 is the head of the free list and now names itself as the next free block, so taking it
  // would offer it a second time.
  auto freeLoop = [](CorruptFileTest* t) { t->Raw().SetBlockWord(4, kNext, 4); };
  const Case cases[] = {
      {"value past the file: length", [](CorruptFileTest*) {}, [](CorruptFileTest* t) { t->blob_->GetLength(999); },
       KNL_ERR_ASSERT},
      {"value past the file: read", [](CorruptFileTest*) {},
       [](CorruptFileTest* t) {
         uint8_t b;
         t->blob_->Read(&b, 1, 999, 0);
       },
       KNL_ERR_ASSERT},
      {"value past the file: free", [](CorruptFileTest*) {}, [](CorruptFileTest* t) { t->blob_->Free(999); },
       KNL_ERR_ASSERT},
      {"next past the file: read", pastFile, readAll, KNL_ERR_ASSERT},
      {"next past the file: append", pastFile, append, KNL_ERR_ASSERT},
      {"next past the file: free", pastFile, [](CorruptFileTest* t) { t->blob_->Free(t->a_); }, KNL_ERR_ASSERT},
      {"chain loop: read", loop,
       [](CorruptFileTest* t) {
         // Far more than the 90 bytes stored but less than the claimed 100000, so the read can be
         // stopped by nothing but the loop.
         Bytes b(5000);
         t->blob_->Read(b.data(), 5000, t->a_, 0);
       },
       KNL_ERR_ASSERT},
      {"chain loop: free", loop, [](CorruptFileTest* t) { t->blob_->Free(t->a_); }, KNL_ERR_ASSERT},
      {"chain loop: resize", loop, [](CorruptFileTest* t) { t->blob_->Resize(t->a_, 50); }, KNL_ERR_ASSERT},
      {"chain loop: write", loop,
       [](CorruptFileTest* t) {
         // Offset 4000 lies within the claimed length, so the call has to walk the looping chain
         // just to find its start.
         Bytes b(10, 1);
         t->blob_->Write(b.data(), 10, t->a_, 4000);
       },
       KNL_ERR_ASSERT},
      {"too many bytes in a block", [](CorruptFileTest* t) { t->Raw().SetBlockWord(1, kBytes, 1000); }, readAll,
       KNL_ERR_ASSERT},
      {"a free block taken for a value: write", [](CorruptFileTest*) {},
       [](CorruptFileTest* t) {
         // Block 4 is the free one. It is inside the file, so a test of the number against the
         // block count would not refuse it.
         uint8_t b = 1;
         t->blob_->Write(&b, 1, 4, 0);
       },
       KNL_ERR_ASSERT},
      {"a free block taken for a value: free", [](CorruptFileTest*) {},
       [](CorruptFileTest* t) { t->blob_->Free(4); }, KNL_ERR_ASSERT},
      {"free-list head past the file", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(1, 5000); }, newValue,
       KNL_ERR_ASSERT},
      {"free-list head on a value's last block", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(1, 3); }, newValue,
       KNL_ERR_ASSERT},
      {"free-list head on a value's middle block", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(1, 2); }, newValue,
       KNL_ERR_ASSERT},
      {"free list loops on itself", freeLoop, newValue, KNL_ERR_ASSERT},
      {"chain runs into another value: free", [](CorruptFileTest* t) { t->Raw().SetBlockWord(5, kNext, 3); },
       [](CorruptFileTest* t) { t->blob_->Free(t->b_); }, KNL_ERR_ASSERT},
      {"chain runs into another value: write", [](CorruptFileTest* t) { t->Raw().SetBlockWord(5, kNext, 3); },
       [](CorruptFileTest* t) {
         Bytes b(60, 1);
         // B holds 20 bytes in one block. A claimed length of 60 makes the write an overwrite of
         // two blocks, so it follows the damaged link into A's last block instead of adding a
         // block of its own.
         t->Raw().SetBlockWord(t->b_, kLength, 60);
         t->blob_->Write(b.data(), 60, t->b_, 0);
       },
       KNL_ERR_ASSERT},
      {"chain ends before its length", [](CorruptFileTest* t) { t->Raw().SetBlockWord(2, kNext, 0); }, readAll,
       KNL_ERR_CHAIN_ENDED},
      {"file cut inside a block", [](CorruptFileTest* t) { t->blob_->SetLength(1024 + 2 * 64 + 20); }, readAll,
       KNL_ERR_ASSERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.corrupt(this);
    Reopen();  // the header is read again from the disk
    EXPECT_EQ(ErrorCodeOf([&] { c.action(this); }), c.code);
    // A failed call must not leave state behind that makes the next one succeed or fail
    // differently.
    EXPECT_EQ(ErrorCodeOf([&] { c.action(this); }), c.code) << "the same again";
  }
}

TEST_P(CorruptFileTest, AFreeListThatLoopsOnItselfIsLeftAsItWas) {
  Raw().SetBlockWord(4, kNext, 4);
  Reopen();
  // Four blocks are needed, so the allocation cannot stop at the free list's head and has to deal
  // with the link from block 4 to itself.
  Bytes bytes(100, 1);
  EXPECT_EQ(ErrorCodeOf([&] { blob_->Write(bytes.data(), 100, 0, 0); }), KNL_ERR_ASSERT);
  EXPECT_EQ(Raw().HeaderWord(1), 4u);
  EXPECT_TRUE(Raw().Block(4).index == 0 && Raw().Block(4).next == 4) << "block 4 is still free";
  Bytes a(90);
  // A shares no block with the damaged list, so reading it must still work; the call passes by not
  // throwing.
  blob_->Read(a.data(), 90, a_, 0);
}

TEST_P(CorruptFileTest, ACorruptFreeListIsRepaired) {
  struct Case {
    const char* name;
    std::function<void(CorruptFileTest*)> corrupt;
  };
  const Case cases[] = {
      {"head past the file", [](CorruptFileTest* t) { t->Raw().SetHeaderWord(1, 5000); }},
      {"wrong back link", [](CorruptFileTest* t) { t->Raw().SetBlockWord(4, kPrev, 3); }},
      {"loop", [](CorruptFileTest* t) { t->Raw().SetBlockWord(4, kNext, 4); }},
      {"next past the file", [](CorruptFileTest* t) { t->Raw().SetBlockWord(4, kNext, 77); }},
      {"next on a used block", [](CorruptFileTest* t) { t->Raw().SetBlockWord(4, kNext, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Model model;
    // The model is taken from the sound file before the damage, so the repair is measured against
    // the true contents of both values.
    model.values[a_] = ReadAll(a_);
    model.values[b_] = ReadAll(b_);
    model.users[a_] = model.users[b_] = 0;
    c.corrupt(this);
    Reopen();
    // At least one of the two checks has to object to the damage; it does not matter which.
    // Without this the repair could pass on a file that was never broken.
    EXPECT_FALSE(blob_->CheckFreeList(nullptr, false, nullptr) && Check(model).empty());
    blob_->RepairFreeList();
    EXPECT_TRUE(blob_->CheckFreeList(nullptr, false, nullptr));
    EXPECT_EQ(Raw().FreeList(), std::vector<uint32_t>{4});
    EXPECT_EQ(Check(model), "");
    // Uses the repaired list: 100 bytes take block 4 and three more blocks, and the Check
    // afterwards shows that the list can be emptied and the file extended.
    NewValue(Bytes(100, 3), &model);
    EXPECT_EQ(Check(model), "");
    blob_.reset();
  }
}

TEST_P(CorruptFileTest, RepairCutsTrailingFreeBlocks) {
  // Block 5 becomes free by hand, without being cut off.
  Raw().SetBlockWord(5, kIndex, 0);
  Raw().SetBlockWord(5, kFirst, 0);
  Raw().SetBlockWord(5, kBytes, 0);
  Raw().SetBlockWord(5, kLength, 0);
  // Index 0 makes block 5 look free, and this link adds it behind block 4. With both free at the
  // end of the file, just A's three blocks may remain: 1024 + 3 * 64 = 1216 bytes.
  Raw().SetBlockWord(4, kNext, 5);
  blob_->RepairFreeList();
  EXPECT_EQ(blob_->GetLength(), 1024u + 3 * 64) << "blocks 4 and 5 are cut off";
  EXPECT_EQ(blob_->GetFirstFreeBlock(), 0u);
}

// ---------------------------------------------------------------- diagnostics

TEST_P(CorruptFileTest, CheckChainReportsEachProblem) {
  struct Case {
    const char* name;
    std::function<void(CorruptFileTest*)> corrupt;
    // The whole expected report, compared for equality, so one damaged word must give one line and
    // no follow-up complaints. The numbers come from five 64-byte blocks: the file is 1344 bytes
    // long and block 50 would begin at 1024 + 49 * 64 = 4160. A block's end is the position of its
    // last byte, so block 3 ends at 1024 + 3 * 64 - 1 = 1215.
    std::string line;
  };
  const std::string tabs = "\t\t\t\t\t";
  const Case cases[] = {
      {"index", [](CorruptFileTest* t) { t->Raw().SetBlockWord(2, kIndex, 7); },
       tabs + "Block 2 has wrong mIndex must be 2 in fact 7\n"},
      {"first block", [](CorruptFileTest* t) { t->Raw().SetBlockWord(3, kFirst, 9); },
       tabs + "Block 3 has wrong mFirstBlock must be 1 in fact 9\n"},
      {"bytes", [](CorruptFileTest* t) { t->Raw().SetBlockWord(1, kBytes, 40); },
       tabs + "Block 1 has wrong mBytesInBlock must be <= 32 in fact 40\n"},
      {"begins after the end", [](CorruptFileTest* t) { t->Raw().SetBlockWord(2, kNext, 50); },
       tabs + "Block 50 has beging after EOF file length is 1344 but block beging is 4160\n"},
      {"ends after the end", [](CorruptFileTest* t) { t->blob_->SetLength(1024 + 2 * 64 + 20); },
       tabs + "Block 3 has end after EOF file length is 1172 but block end is 1215\n"},
      {"loop", [](CorruptFileTest* t) { t->Raw().SetBlockWord(3, kNext, 1); },
       tabs + "Block 1 is reached twice: the chain loops.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The undamaged chain must pass first, or the failure after the damage would prove nothing. A
    // null report is accepted even when verbose is set.
    EXPECT_TRUE(blob_->CheckChain(nullptr, true, a_, nullptr));
    c.corrupt(this);
    KNL_String report;
    EXPECT_FALSE(blob_->CheckChain(&report, true, a_, nullptr));
    EXPECT_EQ(std::string(report.c_str()), c.line);
    KNL_String quiet;
    EXPECT_FALSE(blob_->CheckChain(&quiet, false, a_, nullptr));
    EXPECT_TRUE(quiet.IsEmpty()) << "not verbose: no text";
    blob_.reset();
  }
}

TEST_P(CorruptFileTest, CheckChainFindsABlockOfTwoValues) {
  // One bit set is passed to several checks in turn, and each marks the blocks it visits; that is
  // how a block claimed twice is found. Here 3 for A, 1 free and 1 for B make 5.
  KNL_BitSet used(blob_->GetBlockCount());
  EXPECT_TRUE(blob_->CheckChain(nullptr, true, a_, &used));
  EXPECT_TRUE(blob_->CheckFreeList(nullptr, true, &used));
  EXPECT_TRUE(blob_->CheckChain(nullptr, true, b_, &used));
  EXPECT_EQ(used.Count(), 5u) << "every block is marked once";
  Raw().SetBlockWord(b_, kNext, 3);  // B's chain runs into A's last block
  // A new set is needed because the first has all five blocks marked. A is checked first so that
  // block 3 is already marked when B's chain reaches it.
  KNL_BitSet again(blob_->GetBlockCount());
  blob_->CheckChain(nullptr, true, a_, &again);
  KNL_String report;
  EXPECT_FALSE(blob_->CheckChain(&report, true, b_, &again));
  std::string text = report.c_str();
  // Searched for and not compared whole, because this one damaged link gives more than one line:
  // block 3 is already marked, and its first-block word names A's block 1 where B's chain expects
  // 5.
  EXPECT_NE(text.find("\t\t\t\t\tBlock 3 already belong to OTHER record."
                      "Probably developer forget call SetBlank() before AddRecord().\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\t\t\t\t\tBlock 3 has wrong mFirstBlock must be 5 in fact 1\n"), std::string::npos) << text;
}

TEST_P(CorruptFileTest, CheckFreeListReportsAWrongBackLink) {
  std::mt19937 rng(10);
  uint32_t c = NewValue(RandomBytes(rng, 5));   // takes block 4
  uint32_t d = NewValue(RandomBytes(rng, 5));   // block 6
  NewValue(RandomBytes(rng, 5));                // block 7
  blob_->Free(c);
  blob_->Free(d);
  // Block 7 holds a value, so block 6 stays in the file when freed. It was freed last and is the
  // head, which makes 6 the right back link for block 4.
  ASSERT_EQ(Raw().FreeList(), (std::vector<uint32_t>{6, 4}));
  EXPECT_TRUE(blob_->CheckFreeList(nullptr, true, nullptr));
  Raw().SetBlockWord(4, kPrev, 2);
  KNL_String report;
  EXPECT_FALSE(blob_->CheckFreeList(&report, true, nullptr));
  EXPECT_EQ(std::string(report.c_str()), "\t\t\t\t\tDeleted block 4 has wrong mPrevBlock must be 6 in fact 2\n");
  // Now 4 leads back to 6. The back link damaged above is still wrong, so the report may hold that
  // line too and is searched instead of compared.
  Raw().SetBlockWord(4, kNext, 6);
  KNL_String loop;
  EXPECT_FALSE(blob_->CheckFreeList(&loop, true, nullptr));
  EXPECT_NE(std::string(loop.c_str()).find("Block 6 is reached twice: the chain loops."), std::string::npos);
}

// ---------------------------------------------------------------- values of many blocks

// How a long value lies in the file: its block and cluster sizes, whether it
// is enciphered, how many of its blocks follow each other before another
// value's block breaks its chain (0: none), and whether another embedded
// file takes a cluster after each of its blocks, so that its blocks lie on
// clusters that do not follow each other.
struct LayoutCase {
  const char* name;
  uint32_t blockSize, clusterSize;
  bool enciphered;
  // With 3, another value's block follows the third, sixth and ninth block and so on; with 1 it
  // follows each block.
  uint32_t chainRun;
  bool clustersBroken;
};

class LongValueTest : public BLOBFileTest {
 public:
  void TearDown() override {
    // The side file lives in the same container, so it has to go before the base class destroys
    // that container.
    side_.reset();
    BLOBFileTest::TearDown();
  }
  // Used instead of Make, because the cluster size belongs to the container and the ciphers must
  // be set before the file is created. layout_ and blockSize_ have to be assigned before MakeBlob
  // reads them.
  void Build(const LayoutCase& c) {
    TearDown();
    layout_ = c;
    env_ = std::make_unique<ContainerEnv>(GetParam(), 4u << 20, c.clusterSize);
    blockSize_ = c.blockSize;
    blob_ = MakeBlob();
    blob_->Create();
    blob_->Open();
  }
  // Closes everything down to the disk and opens the file again.
  void ReopenAll() {
    // Unlike Reopen, this builds the file through MakeBlob, so an enciphered file gets its ciphers
    // again before Open reads the header. The side file stays closed, as reads do not need it.
    side_.reset();
    blob_.reset();
    env_->Reopen();
    blob_ = MakeBlob();
    blob_->Open();
  }
  // Writes the value block by block, breaking its chain and its clusters as
  // the layout says.
  uint32_t WriteValue(const Bytes& bytes) {
    const uint32_t data = blockSize_ - 32;
    uint32_t first = 0, other = 0;
    std::mt19937 rng(5);
    for (uint32_t at = 0, k = 0; at < bytes.size(); at += data, ++k) {
      const uint32_t n = std::min<uint32_t>(data, static_cast<uint32_t>(bytes.size() - at));
      // The first pass sends first block 0 and so makes the value; later passes get its handle
      // back. The offset equals the length written so far, so each write appends exactly one
      // block, the last perhaps not full.
      first = blob_->Write(bytes.data() + at, n, first, at);
      // k counts from 0, so a run of 3 matches k = 2, 5, 8. A run of 0 is ruled out first, as it
      // would divide by zero.
      if (layout_.chainRun && k % layout_.chainRun == layout_.chainRun - 1) {
        const Bytes filler = RandomBytes(rng, data);
        // All fillers go to one second value that grows by a full block each time, with 0 as its
        // handle until it has been made.
        other = blob_->Write(filler.data(), data, other, other ? blob_->GetLength(other) : 0);
      }
      if (layout_.clustersBroken) {
        if (!side_) {
          side_ = std::make_unique<KNL_FileStream>(env_->Container(), 70, 1);
          side_->Create();
          side_->Open();
        }
        const Bytes cluster = RandomBytes(rng, layout_.clusterSize);
        // Appends exactly one cluster after each of the value's blocks and flushes it before the
        // next block is written.
        side_->WriteAt(side_->GetLength(), cluster.data(), layout_.clusterSize);
        side_->Flush();
      }
    }
    blob_->Flush();
    return first;
  }

  LayoutCase layout_{};
  std::unique_ptr<KNL_FileStream> side_;

 private:
  std::unique_ptr<KNL_BLOBFile> MakeBlob() {
    // Both ciphers get the same seed, one for each direction, so what is written can be read back
    // by a later object built in the same way.
    auto blob = std::make_unique<KNL_BLOBFile>(env_->Container(), 50, 7, blockSize_);
    if (layout_.enciphered) {
      blob->SetCipher(testsupport::MakeTestCipher(0x5EED, KNL_Encryption::kEncrypt), 0);
      blob->SetCipher(testsupport::MakeTestCipher(0x5EED, KNL_Encryption::kDecrypt), 1);
    }
    return blob;
  }
};

TEST_P(LongValueTest, ReadsBackExactlyWhereverItsBlocksLieAndWhateverTheCacheHolds) {
  const LayoutCase layouts[] = {
      {"blocks and clusters in order", 4096, 1024, false, 0, false},
      {"blocks of the size of a cluster", 65536, 65536, false, 0, false},
      {"a chain broken every third block", 4096, 1024, false, 3, false},
      {"a chain broken at every block", 4096, 1024, false, 1, false},
      {"clusters taken by another file in between", 4096, 1024, false, 0, true},
      {"enciphered", 4096, 1024, true, 0, false},
      {"enciphered, chain and clusters broken", 4096, 1024, true, 4, true},
  };
  // Whether the value is read after a reopen, straight after writing, or after a reopen with some
  // new bytes in the cache that are not on the disk yet.
  enum State { kFromDisk, kInCache, kDirtyInside };
  for (const LayoutCase& layout : layouts) {
    for (State state : {kFromDisk, kInCache, kDirtyInside}) {
      SCOPED_TRACE(std::string(layout.name) + ", state " + std::to_string(state));
      Build(layout);
      const uint32_t data = layout.blockSize - 32;
      std::mt19937 rng(layout.blockSize + state);
      // 40 * 4064 + 17 bytes make 40 full blocks and a short one. For 65536-byte blocks, 1 MiB
      // gives 16 full blocks of 65504 and one with 512 bytes.
      Bytes model = RandomBytes(rng, layout.blockSize == 65536 ? 1u << 20 : 40 * data + 17);
      const uint32_t v = WriteValue(model);
      if (state != kInCache) ReopenAll();
      if (state == kDirtyInside) {
        // New bytes across a block boundary in the middle, cached and not yet written.
        const Bytes fresh = RandomBytes(rng, 300);
        // Rounds the middle down to a block boundary and steps back 150, so the 300 bytes lie half
        // on each side. For 162577 bytes: 81288 / 4064 = 20, 20 * 4064 = 81280, and the write
        // covers 81130 to 81429.
        const uint32_t at = static_cast<uint32_t>(model.size() / 2 / data * data - 150);
        blob_->Write(fresh.data(), 300, v, at);
        std::copy(fresh.begin(), fresh.end(), model.begin() + at);
      }
      const uint32_t length = static_cast<uint32_t>(model.size());
      // Starts the call counts afresh directly before the read, so that the reads done while
      // writing and reopening are not counted.
      PLT_ClearFaults();
      ASSERT_EQ(ReadAll(v), model);
      if (state == kFromDisk && !layout.enciphered && !layout.chainRun && !layout.clustersBroken) {
        // Blocks that follow each other on clusters that do too come in one read.
        EXPECT_LT(PLT_CallCount(PLT_FAULT_READ), 6u);
      }
      // Partial reads that begin and end on block boundaries, next to them and far from them: data
      // - 1 with 2 bytes crosses the first boundary, data + 5 with three blocks' worth begins and
      // ends inside a block, and the last asks for nothing at the very end.
      const std::pair<uint32_t, uint32_t> parts[] = {
          {0, 1},        {1, length - 1}, {data - 1, 2},        {data, length - data},
          {data + 5, 3 * data}, {length / 2, length / 3}, {length - 1, 1}, {length, 0}};
      for (auto [offset, n] : parts) {
        // Filled with a known byte, so a stretch that the read failed to write does not pass for
        // zeros from the file.
        Bytes got(n, 0xEE);
        blob_->Read(got.data(), n, v, offset);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset)) << n << " bytes at " << offset;
      }
      // The stored structure too, where the value is the file's only one.
      if (!layout.enciphered && !layout.chainRun) {
        // Layouts with a broken chain are left out because their filler value is not in this
        // model, and its blocks would be reported as being in no chain.
        Model expected;
        expected.values[v] = model;
        expected.users[v] = 0;
        EXPECT_EQ(Check(expected), "");
      }
    }
  }
}

TEST_P(LongValueTest, ADamagedHeaderInsideARunFailsAsTheWalkFromBlockToBlockDoes) {
  // 4064 data bytes a block. The value fills exactly 30 blocks, so block numbers and offsets in
  // the cases are easy to relate.
  const uint32_t data = 4096 - 32;
  struct Case {
    const char* name;
    uint32_t block;  // the damaged block's place in the chain, from 1
    Word word;
    uint32_t value;  // 0xFFFFFFFF: the value's first block
    int32_t code;    // 0: the read succeeds
  };
  const Case cases[] = {
      {"too many bytes in a block", 11, kBytes, data + 1, KNL_ERR_ASSERT},
      {"too many bytes in the last block", 30, kBytes, data + 1, KNL_ERR_ASSERT},
      {"fewer bytes in a block", 11, kBytes, 100, KNL_ERR_CHAIN_ENDED},
      {"the chain ends", 10, kNext, 0, KNL_ERR_CHAIN_ENDED},
      {"next block past the file", 10, kNext, 99999, KNL_ERR_ASSERT},
      {"next block back to the first", 10, kNext, 0xFFFFFFFFu, 0},
      // The container's chain of clusters breaks at the 20th block too.
      {"too many bytes in a block before a broken cluster chain", 5, kBytes, data + 1, KNL_ERR_ASSERT},
      {"a broken cluster chain", 0, kBytes, 0, KNL_ERR_DATAFILE},
  };
  for (const Case& c : cases) {
    for (bool onDisk : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (onDisk ? ", on the disk" : ", in the cache"));
      Build({"", 4096, 1024, false, 0, false});
      std::mt19937 rng(77);
      const Bytes model = RandomBytes(rng, 30 * data);
      const uint32_t v = WriteValue(model);
      if (onDisk) ReopenAll();
      // The blocks of this layout follow each other in the file, so the n-th of the chain is block
      // v + n - 1. Place 0 means that no block header is damaged.
      if (c.block) Raw().SetBlockWord(v + c.block - 1, c.word, c.value == 0xFFFFFFFFu ? v : c.value);
      if (std::string(c.name).find("cluster chain") != std::string::npos) {
        // The cluster that holds the 20th block's header leads nowhere.
        uint32_t cluster = blob_->GetEntry().firstCluster;
        // Clusters are counted from the start of the file, its header included. With v = 1, block
        // 20 starts at 1024 + 19 * 4096 = 78848, which is cluster 77, so 77 steps from the first
        // cluster lead to it.
        const uint64_t at = Raw().Start(v + 19) / 1024;
        for (uint64_t k = 0; k < at; ++k) cluster = env_->Container()->GetFAT(cluster);
        env_->Container()->SetFAT(cluster, 0);
        // Reopened in both variants, so that the read follows the changed cluster chain and not
        // one the open file has already gone along. In the case with damage at block 5 as well,
        // the earlier problem must decide the error.
        ReopenAll();
      }
      if (onDisk) ReopenAll();
      Bytes got(model.size());
      // Read twice, so that the first attempt cannot leave something in the cache or the file
      // object that changes the second result.
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(ErrorCodeOf([&] { blob_->Read(got.data(), static_cast<uint32_t>(got.size()), v, 0); }), c.code);
      }
      if (c.code == 0) {
        // The first ten blocks, over and over.
        Bytes expected;
        // The tenth block leads back to the first, and 30 blocks' worth are asked for, which makes
        // three rounds of ten.
        for (int round = 0; round < 3; ++round) expected.insert(expected.end(), model.begin(), model.begin() + 10 * data);
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// ---------------------------------------------------------------- the oldest format

TEST_P(BLOBFileTest, OldFormatValuesReadThroughTheirBlockLists) {
  old_ = std::make_unique<KNL_oldBLOBFile>(env_->Container(), 60, 3, 64);
  old_->Create();
  old_->Open();
  EXPECT_TRUE(old_->IsEmpty());
  std::mt19937 rng(11);
  const Bytes value = RandomBytes(rng, 150), small = RandomBytes(rng, 20);
  // Room for the header and four blocks. This format's values are laid out by hand below, in the
  // order of their block list.
  old_->SetLength(1024 + 4 * 64);
  // Block 1: {150, 2, [3, 2]} and 48 bytes; block 3 the next 64, block 2 the last 38.
  uint8_t head[16];
  PutLE32(head, 150);
  PutLE32(head + 4, 2);
  PutLE32(head + 8, 3);
  PutLE32(head + 12, 2);
  old_->WriteAt(1024, head, 16);
  old_->WriteAt(1024 + 16, value.data(), 48);
  // The list names block 3 before block 2, so the value's pieces do not lie in file order. A
  // reader that simply went on to the next block would return the last two in the wrong order. 48
  // + 64 + 38 makes up the 150 bytes.
  old_->WriteAt(1024 + 2 * 64, value.data() + 48, 64);
  old_->WriteAt(1024 + 64, value.data() + 112, 38);
  // Block 4: {20, 0} and its bytes.
  PutLE32(head, 20);
  PutLE32(head + 4, 0);
  // A value without a list has an 8-byte head, so its data begin right after the two words.
  old_->WriteAt(1024 + 3 * 64, head, 8);
  old_->WriteAt(1024 + 3 * 64 + 8, small.data(), 20);
  old_.reset();
  env_->Reopen();
  old_ = std::make_unique<KNL_oldBLOBFile>(env_->Container(), 60, 3, KNL_OLD_BLOB_BLOCK_SIZE);
  old_->Open();
  EXPECT_EQ(old_->GetBlockSize(), 64u) << "from the header";
  EXPECT_FALSE(old_->IsEmpty());
  EXPECT_EQ(old_->ReadFirstWord(1), 150u);
  Bytes got(1000);
  // Asking for more than the value holds is cut to its length here and the count is returned,
  // whereas Read of the newer format refuses it.
  EXPECT_EQ(old_->Read(1, got.data(), 1000), 150u);
  got.resize(150);
  EXPECT_EQ(got, value);
  Bytes part(60);
  // 60 bytes take the 48 in the first block and 12 from the first listed one, so the read stops
  // inside a listed block.
  EXPECT_EQ(old_->Read(1, part.data(), 60), 60u);
  EXPECT_EQ(part, Bytes(value.begin(), value.begin() + 60));
  Bytes few(20);
  EXPECT_EQ(old_->Read(4, few.data(), 20), 20u);
  EXPECT_EQ(few, small);
  // The numbers are little-endian in either container.
  uint8_t raw[4];
  old_->ReadAt(0, raw, 4);
  EXPECT_EQ(Bytes(raw, raw + 4), (Bytes{64, 0, 0, 0}));

  struct Case {
    const char* name;
    // word counts 32-bit words from the start of the block: 0 is the length, 1 the number of
    // listed blocks, and the list starts at 2.
    uint32_t block, word, value;
    int32_t code;
  };
  const Case cases[] = {
      {"list longer than the block", 1, 1, 100, KNL_ERR_ASSERT},
      {"listed block past the file", 1, 3, 99, KNL_ERR_ASSERT},
      {"listed block 0", 1, 2, 0, KNL_ERR_ASSERT},
      {"too few listed blocks", 1, 0, 1000, KNL_ERR_CHAIN_ENDED},
      {"unlisted value longer than its block", 4, 0, 500, KNL_ERR_ASSERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t saved[4], word[4];
    // Block 1, word 3 gives 1024 + 0 + 12 = 1036, the second entry of the list.
    uint64_t at = 1024 + uint64_t(c.block - 1) * 64 + 4 * c.word;
    old_->ReadAt(at, saved, 4);
    PutLE32(word, c.value);
    old_->WriteAt(at, word, 4);
    // Larger than any length the cases claim, so the cut to the value's length cannot keep the
    // read away from the damaged part. With length 1000 the blocks hold just 48 + 2 * 64 = 176
    // bytes, and the chain-ended code follows.
    Bytes buffer(2000);
    EXPECT_EQ(ErrorCodeOf([&] { old_->Read(c.block, buffer.data(), 2000); }), c.code);
    // Puts the word back, so each case has one damaged word and the next starts from a sound file.
    old_->WriteAt(at, saved, 4);
  }
  EXPECT_EQ(ErrorCodeOf([&] { old_->Read(9, got.data(), 1); }), KNL_ERR_ASSERT) << "first block past the file";
  EXPECT_EQ(ErrorCodeOf([&] { old_->ReadFirstWord(0); }), KNL_ERR_ASSERT);
  // A block size the values cannot live in.
  PutLE32(raw, 8);
  old_->WriteAt(0, raw, 4);
  // The size word is read when the file is opened, so the changed one takes effect after
  // everything has been closed and opened again.
  old_.reset();
  env_->Reopen();
  old_ = std::make_unique<KNL_oldBLOBFile>(env_->Container(), 60, 3);
  EXPECT_EQ(ErrorCodeOf([&] { old_->Open(); }), KNL_ERR_ASSERT);
  EXPECT_FALSE(old_->IsOpen());
}

// Parameterised tests belong to the fixture they name, so the ones written for a derived fixture
// need an instantiation of their own. A new fixture has to be added here for its tests to run in
// both byte orders.
INSTANTIATE_TEST_SUITE_P(Orders, BLOBFileTest, ::testing::Values(kLittle, kBig), OrderName);
INSTANTIATE_TEST_SUITE_P(Orders, FailingWriteTest, ::testing::Values(kLittle, kBig), OrderName);
INSTANTIATE_TEST_SUITE_P(Orders, CorruptFileTest, ::testing::Values(kLittle, kBig), OrderName);
INSTANTIATE_TEST_SUITE_P(Orders, LongValueTest, ::testing::Values(kLittle, kBig), OrderName);

}  // namespace
