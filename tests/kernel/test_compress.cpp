/*
 * Exercises a zlib wrapper that streams values through a fixed work buffer, checking round trips,
 * damaged input, misuse and leftover streams. Compression goes from BeginCompress through repeated
 * Compress calls to EndCompress, and the buffer has to be drained and reset between steps.
 * Decompression runs the other way: the caller copies stored bytes into the same buffer and passes
 * their count to Decompress, while the output goes straight to the array given to BeginDecompress.
 * A returned KNL_ZIP_BUF_ERROR means the stream has not ended yet, whereas an exception carrying
 * Z_BUF_ERROR means the step failed. The generators use fixed seeds, so sizes and step counts
 * repeat from run to run.
 */
#include <gtest/gtest.h>

#include "tests/support/error_code.h"
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kernel/storage/compress.h"
#include "kernel/base/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like data that deflates well, and random data that does not.
Bytes Compressible(size_t n) {
  // sizeof counts the terminating null, so the modulus below is 56 - 1 = 55 and no zero byte gets
  // into the data.
  static const char kWords[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  Bytes data(n);
  std::mt19937 random(7);
  // The random offset of 0 to 2 breaks up exact repetition: byte 0 is 't', 'h' or 'e'. The data
  // still shrinks well, but not to almost nothing.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(kWords[(i + random() % 3) % (sizeof kWords - 1)]);
  return data;
}

Bytes Incompressible(size_t n, uint32_t seed = 11) {
  Bytes data(n);
  std::mt19937 random(seed);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// Deflates the data the way a value is stored: the work buffer is emptied
// after every step. `steps` counts the buffer fills.
Bytes CompressAll(KNL_ZipCompressor& zip, const Bytes& data, int* steps = nullptr) {
  Bytes stored;
  zip.BeginCompress(data.data(), static_cast<uint32_t>(data.size()));
  int count = 0;
  // The last step, where Compress returns false, is counted too and its output is kept. Even an
  // empty value therefore takes one step, which yields the zlib header and trailer.
  for (bool more = true; more; ++count) {
    more = zip.Compress();
    if (more) {
      EXPECT_EQ(zip.GetBufferedOutput(), zip.GetBufferSize()) << "a step that wants more fills the buffer";
    }
    stored.insert(stored.end(), zip.GetBuffer(), zip.GetBuffer() + zip.GetBufferedOutput());
    zip.ResetBuffer(true);
  }
  EXPECT_EQ(zip.GetOutputSize(), stored.size());
  zip.EndCompress();
  if (steps) *steps = count;
  return stored;
}

// Inflates a stored stream into n bytes, feeding the work buffer `piece`
// bytes at a time (at most its size); returns the last Decompress result.
int32_t DecompressAll(KNL_ZipCompressor& zip, const Bytes& stored, Bytes& output, uint32_t piece) {
  // Each piece is copied to the start of the work buffer, so a larger one would run past its end.
  // With a 7 byte buffer, a piece of 1000 becomes 7.
  piece = std::min(piece, zip.GetBufferSize());
  zip.BeginDecompress(output.data(), static_cast<uint32_t>(output.size()));
  size_t at = 0;
  int32_t result;
  do {
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(piece, stored.size() - at));
    std::copy_n(stored.begin() + static_cast<long>(at), k, zip.GetBuffer());
    at += k;
    // Once the input is used up, k is 0 and this call is expected to throw for an unfinished
    // stream. The check below keeps the loop from spinning forever if it does not. An exception
    // also skips EndDecompress, which is then left to the caller.
    result = zip.Decompress(k);
    zip.ResetBuffer(false);
    if (k == 0 && result != KNL_ZIP_STREAM_END) {
      ADD_FAILURE() << "the input ran out and the stream had not ended, yet nothing was thrown";
      break;
    }
  } while (result != KNL_ZIP_STREAM_END);
  EXPECT_EQ(zip.EndDecompress(), KNL_ZIP_OK);
  return result;
}

using testsupport::ErrorCodeOf;

// Runs the action; an engine exception becomes a test failure showing its code.
void NoThrow(const std::function<void()>& action) {
  // Code 0 stands for an action that threw nothing.
  int32_t code = ErrorCodeOf(action);
  EXPECT_EQ(code, 0) << "threw engine error " << code;
}

TEST(KNL_ZipCompressor, RoundTripsThroughWorkBufferRefills) {
  // Random data cannot shrink, so its minimum follows from the sizes: 400000 / 51200 is 7.8, hence
  // 8 fills, and 5000 / 7 is just over 714, of which 700 are demanded. Text gets a loose bound
  // because its packed size depends on zlib.
  struct Case {
    const char* what;
    Bytes data;
    uint32_t bufferSize;
    int32_t level;
    int minSteps;  // buffer fills the compression must take at least
  } cases[] = {
      {"empty value", {}, 51200, 9, 1},
      {"one byte", {0x5A}, 51200, 9, 1},
      {"text smaller than the buffer", Compressible(1000), 51200, 9, 1},
      {"random data of many buffers", Incompressible(400000), 51200, 9, 8},
      {"text of several megabytes", Compressible(3000000), 51200, 9, 1},
      {"random data just above the buffer", Incompressible(51201), 51200, 9, 2},
      {"small buffer", Compressible(200000), 256, 9, 2},
      {"tiny buffer", Incompressible(5000), 7, 6, 700},
      {"level 1", Compressible(300000), 4096, 1, 2},
      {"stored only (level 0)", Incompressible(120000), 51200, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KNL_ZipCompressor zip(c.level, c.bufferSize);
    EXPECT_EQ(zip.GetLevel(), c.level);
    int steps = 0;
    Bytes stored;
    NoThrow([&] { stored = CompressAll(zip, c.data, &steps); });
    EXPECT_GE(steps, c.minSteps);
    for (uint32_t piece : {c.bufferSize, 1000u, 1u}) {
      // One byte pieces cost one Decompress call per stored byte, so the large streams skip them.
      if (piece == 1 && stored.size() > 100000) continue;
      // The 0xEE fill makes output bytes that were never written show up in the comparison.
      Bytes output(c.data.size(), 0xEE);
      NoThrow([&] {
        EXPECT_EQ(DecompressAll(zip, stored, output, piece), KNL_ZIP_STREAM_END) << "piece " << piece;
      });
      EXPECT_EQ(zip.GetOutputSize(), c.data.size());
      EXPECT_TRUE(output == c.data) << "piece " << piece;
    }
    // The stored bytes are an ordinary zlib stream.
    Bytes plain(c.data.size() + 1);
    // uncompress takes the capacity in length and replaces it with the real size. The spare byte
    // gives the empty value a non-empty target and lets a result one byte too long be noticed.
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &length, stored.data(), stored.size()), Z_OK);
    plain.resize(length);
    EXPECT_TRUE(plain == c.data);
  }
}

TEST(KNL_ZipCompressor, ReadsStreamsOfOtherWriters) {
  Bytes data = Compressible(150000);
  // compressBound gives the worst case size, and compress2 then sets length to the bytes really
  // written. Level 3 differs from the reader's 9, so reading must not depend on the level.
  Bytes stored(compressBound(data.size()));
  uLongf length = stored.size();
  ASSERT_EQ(compress2(stored.data(), &length, data.data(), data.size(), 3), Z_OK);
  stored.resize(length);
  KNL_ZipCompressor zip(9, 51200);
  Bytes output(data.size());
  EXPECT_EQ(DecompressAll(zip, stored, output, 51200), KNL_ZIP_STREAM_END);
  EXPECT_TRUE(output == data);
}

TEST(KNL_ZipCompressor, CompleteStreamThatFitsEndsInOneStep) {
  KNL_ZipCompressor zip(9, 51200);
  Bytes data = Compressible(10000);
  Bytes stored = CompressAll(zip, data);
  Bytes output(data.size());
  zip.BeginDecompress(output.data(), static_cast<uint32_t>(output.size()));
  std::copy(stored.begin(), stored.end(), zip.GetBuffer());
  EXPECT_EQ(zip.Decompress(static_cast<uint32_t>(stored.size())), KNL_ZIP_STREAM_END);
  EXPECT_EQ(zip.EndDecompress(), KNL_ZIP_OK);
  EXPECT_TRUE(output == data);
}

TEST(KNL_ZipCompressor, FirstBytesOfALongerValue) {
  KNL_ZipCompressor zip(9, 1024);
  Bytes data = Incompressible(20000);
  Bytes stored = CompressAll(zip, data);
  Bytes output(3000);
  zip.BeginDecompress(output.data(), static_cast<uint32_t>(output.size()));
  size_t at = 0;
  // Random data hardly changes size, so 3000 output bytes need about three pieces of 1024. The
  // stream never ends here, and each step returns the code instead of throwing it.
  while (zip.GetOutputSize() < output.size()) {
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(1024, stored.size() - at));
    std::copy_n(stored.begin() + static_cast<long>(at), k, zip.GetBuffer());
    at += k;
    EXPECT_EQ(zip.Decompress(k), KNL_ZIP_BUF_ERROR) << "the output is full before the stream ends";
  }
  EXPECT_EQ(zip.EndDecompress(), KNL_ZIP_OK) << "a filled output is not an unfinished read";
  EXPECT_TRUE(std::equal(output.begin(), output.end(), data.begin()));
}

TEST(KNL_ZipCompressor, BadDataNeverDecompressesSilently) {
  KNL_ZipCompressor zip(9, 51200);
  Bytes data = Compressible(80000);
  Bytes stored = CompressAll(zip, data);
  Bytes foreign(500);
  // The text has 24 characters, so the index stays clear of the terminating null. Its first byte,
  // 'n' (0x6E), has 14 in the low four bits where a zlib header has 8 for deflate.
  for (size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<uint8_t>("not a zlib stream at all"[i % 24]);
  Bytes flipped = stored;
  flipped[flipped.size() / 2] ^= 0xFF;
  Bytes badChecksum = stored;
  // A zlib stream ends with a four byte Adler-32 checksum, so this leaves the compressed data
  // intact and spoils only the final check.
  badChecksum.back() ^= 0x01;
  struct Case {
    const char* what;
    Bytes stored;
    size_t outputSize;
    int32_t code;
  } cases[] = {
      {"foreign data", foreign, data.size(), Z_DATA_ERROR},
      {"no data at all", {}, data.size(), Z_BUF_ERROR},
      {"only the stream header", Bytes(stored.begin(), stored.begin() + 2), data.size(), Z_BUF_ERROR},
      {"cut in the middle", Bytes(stored.begin(), stored.begin() + static_cast<long>(stored.size() / 2)),
       data.size(), Z_BUF_ERROR},
      {"checksum cut off", Bytes(stored.begin(), stored.end() - 4), data.size(), Z_BUF_ERROR},
      {"last checksum byte missing", Bytes(stored.begin(), stored.end() - 1), data.size(), Z_BUF_ERROR},
      {"wrong checksum", badChecksum, data.size(), Z_DATA_ERROR},
      {"stream longer than the output", stored, data.size() - 1, Z_BUF_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The smaller piece spreads the input over many steps, so the same error must also surface
    // when earlier steps succeeded.
    for (uint32_t piece : {51200u, 333u}) {
      Bytes output(c.outputSize);
      EXPECT_EQ(ErrorCodeOf([&] { DecompressAll(zip, c.stored, output, piece); }), c.code) << "piece " << piece;
      // The exception left DecompressAll before its own EndDecompress, so the stream is closed
      // here before the compressor is used again.
      zip.EndDecompress();
    }
  }
  // A bit flipped inside the data is found by the format or by the checksum.
  Bytes output(data.size());
  // The damage may break the format or checksum, or make the decoder want more input or output
  // space than there is, so either code is accepted.
  int32_t code = ErrorCodeOf([&] { DecompressAll(zip, flipped, output, 51200); });
  EXPECT_TRUE(code == Z_DATA_ERROR || code == Z_BUF_ERROR) << code;
  zip.EndDecompress();
  // The compressor still works after the failures.
  Bytes again(data.size());
  EXPECT_EQ(DecompressAll(zip, stored, again, 51200), KNL_ZIP_STREAM_END);
  EXPECT_TRUE(again == data);
}

TEST(KNL_ZipCompressor, UnfinishedReadIsReportedAtTheEnd) {
  KNL_ZipCompressor zip(9, 51200);
  Bytes data = Compressible(60000);
  Bytes stored = CompressAll(zip, data);
  Bytes output(data.size());
  zip.BeginDecompress(output.data(), static_cast<uint32_t>(output.size()));
  std::copy_n(stored.begin(), stored.size() / 2, zip.GetBuffer());
  EXPECT_EQ(zip.Decompress(static_cast<uint32_t>(stored.size() / 2)), KNL_ZIP_BUF_ERROR);
  // Half the stream cannot fill the output, so the end call reports it. In
  // FirstBytesOfALongerValue the stream is also unfinished, but the output is full and the result
  // is KNL_ZIP_OK.
  EXPECT_EQ(zip.EndDecompress(), KNL_ZIP_BUF_ERROR);
}

TEST(KNL_ZipCompressor, ZlibFailuresAreThrownAsTheirCodes) {
  struct Case {
    const char* what;
    int32_t level;
    std::function<void(KNL_ZipCompressor&)> action;
    int32_t code;
  } cases[] = {
      {"level out of range", 12, [](KNL_ZipCompressor& z) { z.BeginCompress("abc", 3); }, Z_STREAM_ERROR},
      {"compress without a stream", 9, [](KNL_ZipCompressor& z) { z.Compress(); }, Z_STREAM_ERROR},
      {"end a compression never begun", 9, [](KNL_ZipCompressor& z) { z.EndCompress(); }, Z_STREAM_ERROR},
      {"decompress without a stream", 9, [](KNL_ZipCompressor& z) { z.Decompress(1); }, Z_STREAM_ERROR},
      {"decompress during a compression", 9,
       [](KNL_ZipCompressor& z) {
         z.BeginCompress("abc", 3);
         z.Decompress(1);
       },
       Z_STREAM_ERROR},
      {"full buffer not emptied", 9,
       [](KNL_ZipCompressor& z) {
         Bytes data = Incompressible(100);
         z.BeginCompress(data.data(), 100);
         // Without ResetBuffer, the first call fills all 16 bytes and asks for more, and the next
         // has no room to write. Only the exception ends this loop.
         while (z.Compress()) {
         }
       },
       Z_BUF_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Construction happens outside ErrorCodeOf, so level 12 must be accepted here and rejected
    // only by BeginCompress.
    KNL_ZipCompressor zip(c.level, 16);
    EXPECT_EQ(ErrorCodeOf([&] { c.action(zip); }), c.code);
  }
  // EndDecompress returns its failure, whereas EndCompress throws. A buffer size of zero is
  // refused by the constructor with an engine code rather than a zlib one.
  EXPECT_EQ(KNL_ZipCompressor(9, 16).EndDecompress(), Z_STREAM_ERROR);
  EXPECT_EQ(ErrorCodeOf([] { KNL_ZipCompressor(9, 0); }), KNL_ERR_WRONG_PARAMETER);
}

TEST(KNL_ZipCompressor, AbandonedStreamsAreReleased) {
  // Run under the leak checker: a stream left open is ended by the next
  // Begin and by the destructor.
  Bytes data = Incompressible(100000);
  KNL_ZipCompressor zip(9, 1000);
  zip.BeginCompress(data.data(), static_cast<uint32_t>(data.size()));
  // A true result proves the stream is still in progress when it is abandoned. At the end of the
  // test, zip holds an open decompression and other an open compression, so the destructor meets
  // both kinds.
  EXPECT_TRUE(zip.Compress());
  Bytes output(10);
  zip.BeginDecompress(output.data(), 10);
  KNL_ZipCompressor other(9, 1000);
  other.BeginCompress(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(other.Compress());
}

TEST(KNL_ZipCompressor, MaxCompressedSize) {
  // The expected sizes follow 2n + n / 1000 + 12 with integer division: 51200 gives 102400 + 51 +
  // 12 = 102463. The largest n gives a result beyond 32 bits, so the sum must be done in 64.
  const struct {
    uint32_t n;
    uint64_t size;
  } cases[] = {{0, 12}, {1, 14}, {1000, 2013}, {51200, 102463}, {4294967295u, 8594229569ull}};
  KNL_ZipCompressor zip(9, 51200);
  for (const auto& c : cases) EXPECT_EQ(zip.GetMaxCompressedSize(c.n), c.size) << c.n;
}

TEST(ZipAlloc, GivesZeroFilledMemory) {
  for (unsigned items : {1u, 16u, 4096u}) {
    // The arguments follow zlib's allocator callback: an opaque pointer, unused here, then item
    // count and item size. The block is items * 8 bytes, up to 32768, and goes back through
    // ZipFree.
    auto* p = static_cast<uint8_t*>(ZipAlloc(nullptr, items, 8));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + items * 8, [](uint8_t b) { return b == 0; }));
    ZipFree(nullptr, p);
  }
}

}  // namespace
