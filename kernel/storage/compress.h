// Compression of BLOB, Text and Picture values: a compressor streams through a
// work buffer of its own, so values of any length pass through a fixed amount
// of memory.
//
// Compressing a value:
//   BeginCompress(bytes, n);
//   for (bool more = true; more;) {
//     more = Compress();
//     store GetBufferedOutput() bytes from GetBuffer();
//     ResetBuffer(true);
//   }
//   EndCompress();
//
// Decompressing a stored stream into an output of n bytes:
//   BeginDecompress(output, n);
//   do {
//     k = read the next at most GetBufferSize() stored bytes into GetBuffer() (0 at the end);
//     result = Decompress(k);
//   } while (result != KNL_ZIP_STREAM_END);
//   EndDecompress();
// A reader that wants only the first n bytes of a longer value also stops when
// GetOutputSize() reaches n. A stream that has not ended when the stored bytes
// run out makes Decompress(0) throw; data that is not a stream throws zlib's
// data error.
#pragma once

#include <cstdint>
#include <memory>

struct z_stream_s;

// zlib result codes that callers of the compressor see.
constexpr int32_t KNL_ZIP_OK = 0;
constexpr int32_t KNL_ZIP_STREAM_END = 1;
constexpr int32_t KNL_ZIP_STREAM_ERROR = -2;
constexpr int32_t KNL_ZIP_DATA_ERROR = -3;
constexpr int32_t KNL_ZIP_BUF_ERROR = -5;

// Allocation callbacks of the engine's zlib streams: zero-filled memory of
// items x size bytes, and its release.
void* ZipAlloc(void* opaque, unsigned items, unsigned size);
void ZipFree(void* opaque, void* address);

class KNL_Compressor {
 public:
  // A work buffer of `bufferSize` bytes (at least 1, else 310 is thrown).
  KNL_Compressor(int32_t level, uint32_t bufferSize);
  KNL_Compressor(const KNL_Compressor&) = delete;
  KNL_Compressor& operator=(const KNL_Compressor&) = delete;
  virtual ~KNL_Compressor();

  virtual void BeginCompress(const void* input, uint32_t n) = 0;
  virtual void EndCompress() = 0;
  virtual void BeginDecompress(void* output, uint32_t n) = 0;
  virtual int32_t EndDecompress() = 0;
  virtual uint64_t GetMaxCompressedSize(uint32_t n) const = 0;
  virtual uint64_t GetOutputSize() const = 0;
  virtual bool Compress() = 0;
  virtual int32_t Decompress(uint32_t n) = 0;
  virtual void ResetBuffer(bool output) = 0;

  int32_t GetLevel() const { return level_; }
  uint8_t* GetBuffer() { return buffer_; }
  uint32_t GetBufferSize() const { return bufferSize_; }

 protected:
  int32_t level_;
  uint8_t* buffer_;
  uint32_t bufferSize_;
};

// Deflate and inflate through zlib.
class KNL_ZipCompressor : public KNL_Compressor {
 public:
  KNL_ZipCompressor(int32_t level, uint32_t bufferSize);
  ~KNL_ZipCompressor() override;

  // Starts deflating the n input bytes into the work buffer; a zlib failure is
  // thrown as its code.
  void BeginCompress(const void* input, uint32_t n) override;
  // Ends deflating; a zlib failure is thrown as its code.
  void EndCompress() override;
  // Starts inflating from the work buffer into at most n bytes of output; a
  // zlib failure is thrown as its code.
  void BeginDecompress(void* output, uint32_t n) override;
  // Ends inflating and returns zlib's result; a stream that neither reached
  // its end nor filled the output gives KNL_ZIP_BUF_ERROR.
  int32_t EndDecompress() override;
  // n x 2.001 + 12.
  uint64_t GetMaxCompressedSize(uint32_t n) const override;
  // Bytes produced so far by the current stream.
  uint64_t GetOutputSize() const override;
  // One step of deflate with the finishing flush. True when the work buffer is
  // full and more output is to come (empty it, ResetBuffer(true), call again);
  // false when the stream is complete. A zlib failure is thrown as its code.
  bool Compress() override;
  // Inflates the first n bytes of the work buffer (at most its size). Returns
  // KNL_ZIP_STREAM_END at the end of the stream, KNL_ZIP_BUF_ERROR when more
  // input is wanted or the output is full. n = 0 means there is no more input:
  // an unfinished stream then throws KNL_ZIP_BUF_ERROR. Any other zlib result
  // is thrown as its code.
  int32_t Decompress(uint32_t n) override;
  // True: the output starts again at the beginning of the work buffer, its
  // whole size free. False: the input starts again at the beginning of it.
  void ResetBuffer(bool output) override;

  // Output bytes waiting in the work buffer since it was last reset.
  uint32_t GetBufferedOutput() const;

 private:
  enum class Mode : uint8_t { kIdle, kCompress, kDecompress };
  void StartStream();
  void CheckMode(Mode mode) const;
  void EndStream();

  std::unique_ptr<z_stream_s> stream_;
  Mode mode_ = Mode::kIdle;
  bool ended_ = false;
};
