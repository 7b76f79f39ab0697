// zlib compression of values through a fixed work buffer.
#include "kernel/storage/compress.h"

#include <zlib.h>

#include <cstdlib>

#include "kernel/base/errors.h"

static_assert(KNL_ZIP_OK == Z_OK && KNL_ZIP_STREAM_END == Z_STREAM_END &&
              KNL_ZIP_STREAM_ERROR == Z_STREAM_ERROR && KNL_ZIP_DATA_ERROR == Z_DATA_ERROR &&
              KNL_ZIP_BUF_ERROR == Z_BUF_ERROR);

void* ZipAlloc(void* /*opaque*/, unsigned items, unsigned size) { return std::calloc(items, size); }

void ZipFree(void* /*opaque*/, void* address) { std::free(address); }

// ---------------------------------------------------------------- KNL_Compressor

KNL_Compressor::KNL_Compressor(int32_t level, uint32_t bufferSize)
    : level_(level), buffer_(nullptr), bufferSize_(bufferSize) {
  if (bufferSize == 0) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  buffer_ = new uint8_t[bufferSize]();
}

KNL_Compressor::~KNL_Compressor() { delete[] buffer_; }

// ---------------------------------------------------------------- KNL_ZipCompressor

KNL_ZipCompressor::KNL_ZipCompressor(int32_t level, uint32_t bufferSize)
    : KNL_Compressor(level, bufferSize), stream_(std::make_unique<z_stream_s>()) {
  StartStream();
}

KNL_ZipCompressor::~KNL_ZipCompressor() { EndStream(); }

void KNL_ZipCompressor::StartStream() {
  EndStream();
  *stream_ = z_stream{};
  stream_->zalloc = ZipAlloc;
  stream_->zfree = ZipFree;
  stream_->opaque = Z_NULL;
  ended_ = false;
}

// Releases a stream left open (for example by an exception between Begin and End).
void KNL_ZipCompressor::EndStream() {
  if (mode_ == Mode::kCompress) deflateEnd(stream_.get());
  if (mode_ == Mode::kDecompress) inflateEnd(stream_.get());
  mode_ = Mode::kIdle;
}

void KNL_ZipCompressor::CheckMode(Mode mode) const {
  if (mode_ != mode) ThrowKernelError(Z_STREAM_ERROR);
}

void KNL_ZipCompressor::BeginCompress(const void* input, uint32_t n) {
  StartStream();
  stream_->next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream_->avail_in = n;
  ResetBuffer(true);
  int result = deflateInit(stream_.get(), level_);
  if (result != Z_OK) ThrowKernelError(result);
  mode_ = Mode::kCompress;
}

bool KNL_ZipCompressor::Compress() {
  CheckMode(Mode::kCompress);
  int result = deflate(stream_.get(), Z_FINISH);
  if (result == Z_STREAM_END) {
    ended_ = true;
    return false;
  }
  if (result != Z_OK) ThrowKernelError(result);
  return true;
}

void KNL_ZipCompressor::EndCompress() {
  CheckMode(Mode::kCompress);
  mode_ = Mode::kIdle;
  int result = deflateEnd(stream_.get());
  if (result != Z_OK) ThrowKernelError(result);
}

void KNL_ZipCompressor::BeginDecompress(void* output, uint32_t n) {
  StartStream();
  // zlib refuses a null output even when it has no room to fill: an empty
  // value given without a buffer gets a place that is never written.
  static Bytef noRoom;
  stream_->next_out = output || n ? static_cast<Bytef*>(output) : &noRoom;
  stream_->avail_out = n;
  ResetBuffer(false);
  int result = inflateInit(stream_.get());
  if (result != Z_OK) ThrowKernelError(result);
  mode_ = Mode::kDecompress;
}

int32_t KNL_ZipCompressor::Decompress(uint32_t n) {
  CheckMode(Mode::kDecompress);
  stream_->next_in = buffer_;
  stream_->avail_in = n < bufferSize_ ? n : bufferSize_;
  int result = inflate(stream_.get(), Z_FINISH);
  if (result == Z_STREAM_END) {
    ended_ = true;
    return result;
  }
  if (result != Z_OK && result != Z_BUF_ERROR) ThrowKernelError(result);
  // Not at the end: the output is full, or more input is wanted. With no more
  // input to come the stream is cut short or longer than the output.
  if (n == 0) ThrowKernelError(Z_BUF_ERROR);
  return Z_BUF_ERROR;
}

int32_t KNL_ZipCompressor::EndDecompress() {
  if (mode_ != Mode::kDecompress) return Z_STREAM_ERROR;
  bool incomplete = !ended_ && stream_->avail_out != 0;
  mode_ = Mode::kIdle;
  int result = inflateEnd(stream_.get());
  return result == Z_OK && incomplete ? Z_BUF_ERROR : result;
}

uint64_t KNL_ZipCompressor::GetMaxCompressedSize(uint32_t n) const {
  return static_cast<uint64_t>(static_cast<double>(n) * 2.001 + 12.0);
}

uint64_t KNL_ZipCompressor::GetOutputSize() const { return stream_->total_out; }

void KNL_ZipCompressor::ResetBuffer(bool output) {
  if (output) {
    stream_->next_out = buffer_;
    stream_->avail_out = bufferSize_;
  } else {
    stream_->next_in = buffer_;
    stream_->avail_in = 0;
  }
}

uint32_t KNL_ZipCompressor::GetBufferedOutput() const {
  if (mode_ != Mode::kCompress) return 0;
  return bufferSize_ - stream_->avail_out;
}
