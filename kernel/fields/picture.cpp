/*
 * Turns bitmaps in global memory into JPEG data and back, and packs that JPEG into stored picture
 * values or finds it there again. On the way out, KNL_Dib checks and locks the handle, then hands
 * out top-first RGB rows that Encode feeds one by one to libjpeg, which writes to a growing
 * buffer. On the way in, a value's header is checked, the JPEG's start is searched for, and Decode
 * writes rows straight into a new locked bitmap. In both directions a runner function installs the
 * error handling before anything else touches libjpeg and destroys the libjpeg object on success
 * and failure alike.
 */
#include "kernel/fields/picture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "kernel/base/utils.h"

// libjpeg reports errors through an error exit that must not return. Ours
// jumps back with longjmp to the one function of each conversion that calls
// setjmp; that function and every function between it and libjpeg hold only
// plain data (no object with a destructor), and all state that outlives the
// jump lives in a job record of the caller, so a jump skips no clean-up.

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitFields = 3;
// Most scans a JPEG may have: encoders write at most about a dozen; the limit
// keeps damaged data from making libjpeg pass over the image without end.
constexpr int kMaxScans = 100;
// Most memory libjpeg may take for one image beyond the bitmap itself.
constexpr long kMaxJpegMemory = 512L << 20;
constexpr int32_t kPixelsPerMetre = 2953;

// Both sides are checked before the product, which is taken in 64 bits. A picture of 65500 x 1024
// passes (67,072,000 of 67,108,864 pixels), while 65500 x 1025 is refused although each side alone
// is allowed.
bool SidesAllowed(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= KNL_PICTURE_MAX_SIDE && height <= KNL_PICTURE_MAX_SIDE &&
         width * height <= KNL_PICTURE_MAX_PIXELS;
}

// ---------------------------------------------------------------- libjpeg plumbing

struct ErrorManager {
  // Must stay the first member: libjpeg knows only this part, and ErrorExit casts its address back
  // to the whole ErrorManager to reach `jump`.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }
// Warnings and traces are not printed: a host process has no console to show them.
void IgnoreMessage(j_common_ptr) {}

// Has to run before jpeg_create_compress or jpeg_create_decompress, because these already report
// failures through `err` and keep that pointer when they clear the rest of the object.
// jpeg_std_error fills in every handler, so our own two are set after it.
void InstallErrorManager(ErrorManager* error, jpeg_common_struct* cinfo) {
  cinfo->err = jpeg_std_error(&error->pub);
  error->pub.error_exit = &ErrorExit;
  error->pub.output_message = &IgnoreMessage;
}

// Destination in memory that grows by doubling when libjpeg has filled it.
struct Destination {
  // First member for the same reason as in ErrorManager: the callbacks cast `cinfo->dest` back to
  // Destination.
  jpeg_destination_mgr pub;
  JOCTET* buffer;  // malloc'd; the caller frees it
  size_t capacity;
  size_t length;
};

void InitDestination(j_compress_ptr) {}

// Called by libjpeg when no room is left. The block may move, so the write position is set again
// behind the bytes already there: a full buffer of 4096 becomes 8192 with 4096 free from offset
// 4096 on. Returning TRUE tells libjpeg to go on; FALSE would suspend the encoder.
boolean GrowDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  size_t used = d->capacity;  // called when the whole buffer is full
  size_t capacity = used * 2;
  auto* grown = static_cast<JOCTET*>(std::realloc(d->buffer, capacity));
  // realloc leaves the old block alone when it fails, and `d->buffer` still points to it, so
  // EncodeDib can free it after the jump.
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->buffer = grown;
  d->capacity = capacity;
  d->pub.next_output_byte = grown + used;
  d->pub.free_in_buffer = capacity - used;
  return TRUE;
}

// jpeg_finish_compress calls this after its last bytes are written. The length is what is no
// longer free: a capacity of 8192 with 1192 free gives 7000.
void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->length = d->capacity - d->pub.free_in_buffer;
}

// Source over the bytes in memory. All data is there from the start, so a
// request for more means the stream was cut short: it gets an end-of-image
// marker, as libjpeg's own sources do, and the missing part decodes gray.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

boolean SupplyEndOfImage(j_decompress_ptr cinfo) {
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kEndOfImage;
  cinfo->src->bytes_in_buffer = sizeof kEndOfImage;
  return TRUE;
}

// The count comes from the stream and may exceed what is left, so it is cut to the remaining
// bytes. The buffer is then empty, and the next read goes to SupplyEndOfImage.
void SkipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  size_t n = std::min(static_cast<size_t>(count), src->bytes_in_buffer);
  src->next_input_byte += n;
  src->bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) {}

// libjpeg calls the progress monitor again and again while it works through the data, which makes
// it the place to stop an endless series of scans. Scan 100 still passes; scan 101 leaves through
// ErrorExit, so RunDecoder returns false.
void LimitScans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    ERREXIT(cinfo, JERR_NOT_COMPILED);
  }
}

// ---------------------------------------------------------------- encoding

struct EncodeJob {
  jpeg_compress_struct cinfo;
  ErrorManager error;
  Destination destination;
  const KNL_Dib* dib;
  int quality;
};

// May leave by a long jump from any libjpeg call, so nothing here may need a destructor. The
// destination is attached after jpeg_create_compress, since that call clears the object.
void Encode(EncodeJob* job) {
  jpeg_compress_struct* cinfo = &job->cinfo;
  jpeg_create_compress(cinfo);
  Destination* d = &job->destination;
  d->pub.init_destination = &InitDestination;
  d->pub.empty_output_buffer = &GrowDestination;
  d->pub.term_destination = &TermDestination;
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = d->capacity;
  cinfo->dest = &d->pub;

  const KNL_Dib* dib = job->dib;
  cinfo->image_width = dib->Width();
  cinfo->image_height = dib->Height();
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before this call, and the
  // quality after it, as the defaults set a quality of their own.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  // The row comes from libjpeg's image pool, so it is released with the object even when an error
  // jumps out of the loop.
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                               dib->Width() * 3, 1);
  while (cinfo->next_scanline < cinfo->image_height) {
    dib->RowToRgb(cinfo->next_scanline, row[0]);
    jpeg_write_scanlines(cinfo, row, 1);
  }
  jpeg_finish_compress(cinfo);
}

// The long-jump target of an encoding.
bool RunEncoder(EncodeJob* job) {
  InstallErrorManager(&job->error, reinterpret_cast<jpeg_common_struct*>(&job->cinfo));
  // setjmp returns 0 when called directly and 1 when ErrorExit jumps here. Destroying is fine even
  // if creation failed early: the job starts zeroed, and libjpeg skips an object without a memory
  // manager.
  if (setjmp(job->error.jump)) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  Encode(job);
  jpeg_destroy_compress(&job->cinfo);
  return true;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Expects a bitmap whose Begin succeeded. The job lives here rather than in RunEncoder, so the
// buffer pointer is still valid to read after a jump.
bool EncodeDib(const KNL_Dib& dib, int quality, std::vector<uint8_t>* jpeg) {
  EncodeJob job{};
  job.dib = &dib;
  job.quality = quality;
  // A start of a quarter of the pixel data; the buffer grows as needed.
  uint64_t pixelBytes = uint64_t{dib.Stride()} * dib.Height();
  // A 100 x 100 bitmap of 24 bits has 30000 bytes of rows and starts with 7500; a tiny one starts
  // with 4096, and no start is above 16 MB. The capacity must not be 0, or doubling it would never
  // give room.
  job.destination.capacity = static_cast<size_t>(std::clamp<uint64_t>(pixelBytes / 4, 4096, 16u << 20));
  job.destination.buffer = static_cast<JOCTET*>(std::malloc(job.destination.capacity));
  if (!job.destination.buffer) return false;
  bool ok = RunEncoder(&job);
  // Ownership is taken only now, because GrowDestination may have replaced the block allocated
  // above.
  std::unique_ptr<JOCTET, FreeDeleter> output(job.destination.buffer);
  if (!ok) return false;
  try {
    jpeg->assign(output.get(), output.get() + job.destination.length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- decoding

struct DecodeJob {
  jpeg_decompress_struct cinfo;
  ErrorManager error;
  jpeg_source_mgr source;
  jpeg_progress_mgr progress;
  const JOCTET* data;
  size_t size;
  plat::GlobalHandle dib;  // made by the decoder, locked at `bits`
  uint8_t* bits;
};

// The handle is stored in the job at once, so that JpegToDib can release it if decoding fails
// later. With the pixel limit already checked, the image size fits the 32-bit header field.
// Zero-filled memory also leaves the padding at the end of each row zero.
bool AllocateDib(DecodeJob* job, uint32_t width, uint32_t height) {
  uint64_t stride = DibStride(24, width);
  uint64_t imageSize = stride * height;
  job->dib = plat::GlobalAlloc(plat::kGmemFixed | plat::kGmemZeroInit, KNL_DIB_HEADER_SIZE + imageSize);
  if (!job->dib) return false;
  job->bits = static_cast<uint8_t*>(plat::GlobalLock(job->dib));
  uint8_t* h = job->bits;
  PutLE32(h, KNL_DIB_HEADER_SIZE);
  PutLE32(h + 4, width);
  PutLE32(h + 8, height);
  PutLE16(h + 12, 1);
  PutLE16(h + 14, 24);
  PutLE32(h + 16, kBiRgb);
  PutLE32(h + 20, static_cast<uint32_t>(imageSize));
  PutLE32(h + 24, kPixelsPerMetre);
  PutLE32(h + 28, kPixelsPerMetre);
  PutLE32(h + 32, 0);
  PutLE32(h + 36, 0);
  return true;
}

// On false or a jump, a bitmap may already be in the job; JpegToDib frees it. Source and progress
// monitor are attached after jpeg_create_decompress, which clears the object.
bool Decode(DecodeJob* job) {
  jpeg_decompress_struct* cinfo = &job->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_source_mgr* src = &job->source;
  src->init_source = &InitSource;
  src->fill_input_buffer = &SupplyEndOfImage;
  src->skip_input_data = &SkipInput;
  src->resync_to_restart = &jpeg_resync_to_restart;
  src->term_source = &TermSource;
  src->next_input_byte = job->data;
  src->bytes_in_buffer = job->size;
  cinfo->src = src;
  job->progress.progress_monitor = &LimitScans;
  cinfo->progress = &job->progress;

  jpeg_read_header(cinfo, TRUE);
  // The size is refused before jpeg_start_decompress, which for an image of several scans reads
  // all of them and buffers the whole image.
  if (!SidesAllowed(cinfo->image_width, cinfo->image_height)) return false;
  cinfo->out_color_space = JCS_RGB;  // grayscale and YCbCr alike
  jpeg_start_decompress(cinfo);
  uint32_t width = cinfo->output_width;
  uint32_t height = cinfo->output_height;
  // The loop below writes 3 bytes per pixel into a bitmap of exactly this size, so any other
  // output shape is refused.
  if (cinfo->output_components != 3 || width != cinfo->image_width || height != cinfo->image_height) return false;
  if (!AllocateDib(job, width, height)) return false;

  size_t stride = static_cast<size_t>(DibStride(24, width));
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, width * 3, 1);
  while (cinfo->output_scanline < height) {
    if (jpeg_read_scanlines(cinfo, row, 1) != 1) return false;
    // JPEG rows come top first; bitmap rows bottom first, blue before red.
    uint8_t* target = job->bits + KNL_DIB_HEADER_SIZE + (height - cinfo->output_scanline) * stride;
    const uint8_t* rgb = row[0];
    for (uint32_t x = 0; x < width; ++x, rgb += 3, target += 3) {
      target[0] = rgb[2];
      target[1] = rgb[1];
      target[2] = rgb[0];
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// The long-jump target of a decoding.
bool RunDecoder(DecodeJob* job) {
  InstallErrorManager(&job->error, reinterpret_cast<jpeg_common_struct*>(&job->cinfo));
  if (setjmp(job->error.jump)) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  bool ok = Decode(job);
  jpeg_destroy_decompress(&job->cinfo);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------- bitmaps

uint64_t DibStride(uint32_t bitCount, uint32_t width) { return ((uint64_t{bitCount} * width + 31) >> 5) * 4; }

// The count is returned as the header states it, however large; Begin checks it against the bit
// count and the size of the handle.
uint32_t ColorCount(const void* header, size_t size) {
  if (!header || size < KNL_DIB_HEADER_SIZE) return 0;
  const auto* h = static_cast<const uint8_t*>(header);
  uint32_t used = GetLE32(h + 32);
  if (used != 0) return used;
  uint16_t bits = GetLE16(h + 14);
  return (bits == 1 || bits == 4 || bits == 8) ? 1u << bits : 0;
}

// Shift is the position of the lowest set bit, and bits the span from there to the highest: 0x03E0
// gives shift 5 and 32 - 22 - 5 = 5 bits. A zero mask returns early because the two builtins are
// undefined for 0; its channel then reads as 0.
KNL_Dib::Channel KNL_Dib::MakeChannel(uint32_t mask) {
  Channel c;
  if (mask == 0) return c;
  c.mask = mask;
  c.shift = static_cast<uint32_t>(__builtin_ctz(mask));
  c.bits = 32 - static_cast<uint32_t>(__builtin_clz(mask)) - c.shift;
  return c;
}

bool KNL_Dib::Begin(plat::GlobalHandle handle) {
  End();
  if (!handle) return false;
  size_t size = plat::GlobalSize(handle);
  if (size < KNL_DIB_HEADER_SIZE) return false;
  const auto* base = static_cast<const uint8_t*>(plat::GlobalLock(handle));
  if (!base) return false;
  // Stored as soon as the lock succeeds, so that End unlocks it on each refusal below.
  handle_ = handle;

  uint32_t headerSize = GetLE32(base);
  auto width = static_cast<int32_t>(GetLE32(base + 4));
  auto height = static_cast<int32_t>(GetLE32(base + 8));
  uint32_t bits = GetLE16(base + 14);
  uint32_t compression = GetLE32(base + 16);
  bool direct = bits == 16 || bits == 24 || bits == 32;
  bool known = bits == 1 || bits == 4 || bits == 8 || direct;
  bool fields = compression == kBiBitFields && (bits == 16 || bits == 32);
  if (headerSize < KNL_DIB_HEADER_SIZE || headerSize > size || width <= 0 || height <= 0 ||
      !SidesAllowed(static_cast<uint32_t>(width), static_cast<uint32_t>(height)) || !known ||
      (compression != kBiRgb && !fields)) {
    End();
    return false;
  }
  colours_ = ColorCount(base, size);
  // Bit masks follow a 40-byte header; larger headers hold them.
  uint64_t offset = headerSize;
  if (fields && headerSize == KNL_DIB_HEADER_SIZE) offset += 12;
  bool masksFit = !fields || headerSize == KNL_DIB_HEADER_SIZE || headerSize >= KNL_DIB_HEADER_SIZE + 12;
  uint64_t paletteOffset = offset;
  offset += uint64_t{colours_} * 4;
  uint64_t stride = DibStride(bits, static_cast<uint32_t>(width));
  // All sums are in 64 bits, so stated sizes cannot wrap past this check. An 8-bit bitmap of 100 x
  // 100 with a full palette needs 40 + 1024 + 10000 = 11064 bytes. Direct bitmaps may carry a
  // colour table too; it is only skipped, so its count is not held to the bit count.
  if ((!direct && colours_ > (1u << bits)) || !masksFit || offset + stride * static_cast<uint64_t>(height) > size) {
    End();
    return false;
  }

  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  bitCount_ = bits;
  stride_ = static_cast<uint32_t>(stride);
  palette_ = base + paletteOffset;
  pixels_ = base + offset;
  // The masks are at offset 40 in both layouts: right after a 40-byte header, or inside a larger
  // one.
  if (fields) {
    red_ = MakeChannel(GetLE32(base + 40));
    green_ = MakeChannel(GetLE32(base + 44));
    blue_ = MakeChannel(GetLE32(base + 48));
  } else if (bits == 16) {
    red_ = MakeChannel(0x7C00);
    green_ = MakeChannel(0x03E0);
    blue_ = MakeChannel(0x001F);
  } else {
    red_ = MakeChannel(0xFF0000);
    green_ = MakeChannel(0x00FF00);
    blue_ = MakeChannel(0x0000FF);
  }
  return true;
}

// May be called repeatedly, and runs from Begin and the destructor: the cleared handle keeps it
// from unlocking twice, and a height of 0 makes RowToRgb treat every row as outside the picture.
void KNL_Dib::End() {
  if (handle_) plat::GlobalUnlock(handle_);
  handle_ = nullptr;
  palette_ = pixels_ = nullptr;
  colours_ = width_ = height_ = bitCount_ = stride_ = 0;
}

// Wide channels keep their top 8 bits: 1023 of 10 bits gives 1023 >> 2 = 255. Narrow ones are
// shifted up and filled with ones: with 5 bits, 16 gives 128 | 7 = 135, 31 gives 255 and 0 gives
// 7.
uint8_t KNL_Dib::Scale(const Channel& channel, uint32_t pixel) const noexcept {
  if (channel.bits == 0) return 0;
  uint32_t v = (pixel & channel.mask) >> channel.shift;
  if (channel.bits >= 8) return static_cast<uint8_t>(v >> (channel.bits - 8));
  uint32_t fill = 8 - channel.bits;
  return static_cast<uint8_t>((v << fill) | ((1u << fill) - 1));
}

void KNL_Dib::PaletteColour(uint32_t index, uint8_t* rgb) const noexcept {
  if (index >= colours_) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    return;
  }
  const uint8_t* entry = palette_ + size_t{index} * 4;
  rgb[0] = entry[2];
  rgb[1] = entry[1];
  rgb[2] = entry[0];
}

// `rgb` must have room for Width() * 3 bytes.
void KNL_Dib::RowToRgb(uint32_t y, uint8_t* rgb) const noexcept {
  if (y >= height_) {
    std::memset(rgb, 0, size_t{width_} * 3);
    return;
  }
  const uint8_t* row = pixels_ + size_t{height_ - 1 - y} * stride_;
  for (uint32_t x = 0; x < width_; ++x, rgb += 3) {
    switch (bitCount_) {
      // Pixel 10 is in byte 1 and is shifted down by 7 - 2 = 5.
      case 1: PaletteColour((row[x >> 3] >> (7 - (x & 7))) & 1, rgb); break;
      // Pixel 3 is in byte 1 and, being odd, is its low nibble.
      case 4: PaletteColour((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F, rgb); break;
      case 8: PaletteColour(row[x], rgb); break;
      case 24:
        rgb[0] = row[x * 3 + 2];
        rgb[1] = row[x * 3 + 1];
        rgb[2] = row[x * 3];
        break;
      default: {
        uint32_t pixel = bitCount_ == 16 ? GetLE16(row + size_t{x} * 2) : GetLE32(row + size_t{x} * 4);
        rgb[0] = Scale(red_, pixel);
        rgb[1] = Scale(green_, pixel);
        rgb[2] = Scale(blue_, pixel);
        break;
      }
    }
  }
}

bool DibToJpeg(plat::GlobalHandle dib, int quality, std::vector<uint8_t>* jpeg) {
  jpeg->clear();
  KNL_Dib bitmap;
  return bitmap.Begin(dib) && EncodeDib(bitmap, quality, jpeg);
}

// Tests the handle before the result, since decoding can fail after the bitmap was made. The
// decoder's lock is released in either case, before the handle is returned or freed.
plat::GlobalHandle JpegToDib(const void* bytes, size_t size) {
  if (!bytes) return nullptr;
  DecodeJob job{};
  job.data = static_cast<const JOCTET*>(bytes);
  job.size = size;
  bool ok = RunDecoder(&job);
  if (!job.dib) return nullptr;
  plat::GlobalUnlock(job.dib);
  if (ok) return job.dib;
  plat::GlobalFree(job.dib);
  return nullptr;
}

// ---------------------------------------------------------------- stored picture values

void PutPictureHeader(void* bytes, const KNL_PictureHeader& header, bool swap) {
  auto* p = static_cast<uint8_t*>(bytes);
  Put32(p, header.kind, swap);
  Put32(p + 4, header.length, swap);
}

bool GetPictureHeader(const void* bytes, size_t valueSize, bool swap, KNL_PictureHeader* header) {
  if (!bytes || valueSize < KNL_PICTURE_HEADER_SIZE) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  header->kind = Get32(p, swap);
  header->length = Get32(p + 4, swap);
  // The size is known to be at least 8 here, so the subtraction cannot wrap, whereas adding 8 to a
  // stored length could. A value of 30 bytes may state a length of up to 22.
  return header->length <= valueSize - KNL_PICTURE_HEADER_SIZE;
}

size_t FindJpegStart(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Written as i + 2 < size so that sizes below 3 end the loop at once instead of wrapping.
  for (size_t i = 0; i + 2 < size; ++i) {
    if (p[i] == 0xFF && p[i + 1] == 0xD8 && p[i + 2] == 0xFF) return i;
  }
  return size;
}

// Opens the bitmap itself instead of calling DibToJpeg, because the sides are needed after
// encoding.
bool MakePictureValue(plat::GlobalHandle dib, int quality, bool swap, std::vector<uint8_t>* value) {
  value->clear();
  KNL_Dib bitmap;
  std::vector<uint8_t> jpeg;
  if (!bitmap.Begin(dib) || !EncodeDib(bitmap, quality, &jpeg)) return false;
  constexpr size_t kFront = KNL_PICTURE_HEADER_SIZE + KNL_PICTURE_INFO_SIZE;
  try {
    value->resize(kFront + jpeg.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* p = value->data();
  PutPictureHeader(p, {KNL_PICTURE_KIND_JPEG, static_cast<uint32_t>(jpeg.size() + KNL_PICTURE_INFO_SIZE)}, swap);
  // Only the low 16 bits are kept here: a JPEG of 70000 bytes stores 4464, while the header holds
  // the full 70010. These words stay little-endian whatever `swap` says. Height and width fit, as
  // neither side exceeds 65500.
  PutLE16(p + 8, static_cast<uint16_t>(jpeg.size()));
  PutLE16(p + 10, 0);
  PutLE16(p + 12, 0);
  PutLE16(p + 14, static_cast<uint16_t>(bitmap.Height()));
  PutLE16(p + 16, static_cast<uint16_t>(bitmap.Width()));
  std::memcpy(p + kFront, jpeg.data(), jpeg.size());
  return true;
}

plat::GlobalHandle PictureDataToDib(const void* data, size_t size) {
  if (!data) return nullptr;
  size_t start = FindJpegStart(data, size);
  if (start >= size) return nullptr;
  return JpegToDib(static_cast<const uint8_t*>(data) + start, size - start);
}

plat::GlobalHandle PictureValueToDib(const void* value, size_t size, bool swap) {
  KNL_PictureHeader header;
  if (!GetPictureHeader(value, size, swap, &header)) return nullptr;
  if (header.kind != KNL_PICTURE_KIND_JPEG || header.length == 0) return nullptr;
  // Goes by the stated length rather than the value's size, so bytes after the stated data are
  // left out.
  return PictureDataToDib(static_cast<const uint8_t*>(value) + KNL_PICTURE_HEADER_SIZE, header.length);
}
