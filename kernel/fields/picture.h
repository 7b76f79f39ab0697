// Pictures of picture fields: device-independent bitmaps in global memory
// handles, their JPEG form, and the stored picture value.
//
// A bitmap (DIB) is a 40-byte header (size, width, height, planes, bit count,
// compression, image size, resolution, colours used, colours important), a
// colour table of blue, green, red, reserved entries and the pixel rows,
// bottom row first, each row padded to a multiple of 4 bytes. Bitmaps of 1, 4,
// 8, 16, 24 and 32 bits per pixel are read; bitmaps are written with 24 bits.
//
// A stored picture value is the kind (u32, 20 for JPEG), the length of the
// data that follows (u32), both in the byte order of the BLOB file that holds
// the value (a separate BLOB file is little-endian), then for JPEG
// ten information bytes (the JPEG's length in 16 bits, two zero words, the
// height and the width, each 16 bits little-endian) and the JPEG itself.
//
// Every conversion keeps its state in the call; bitmaps and JPEG data from
// callers or files are checked before any of their bytes is used, and libjpeg
// failures come back as false or a null handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

constexpr uint32_t KNL_PICTURE_KIND_JPEG = 20;
constexpr uint16_t KNL_DEFAULT_PICTURE_QUALITY = 50;
constexpr uint32_t KNL_PICTURE_HEADER_SIZE = 8;  // kind and length
constexpr uint32_t KNL_PICTURE_INFO_SIZE = 10;   // before the JPEG of a kind-20 value
constexpr uint32_t KNL_DIB_HEADER_SIZE = 40;
// Bitmaps and JPEG images are refused above these sizes: the largest side
// libjpeg handles, and 64 million pixels (a 192 MB bitmap of 24 bits).
constexpr uint32_t KNL_PICTURE_MAX_SIDE = 65500;
constexpr uint64_t KNL_PICTURE_MAX_PIXELS = uint64_t{1} << 26;

// Bytes of one bitmap row: ((bit count x width + 31) >> 5) x 4.
uint64_t DibStride(uint32_t bitCount, uint32_t width);

// Entries of the colour table that follows a bitmap header of `size` bytes:
// 0 when the 40 header bytes are not there; the colours-used count when it is
// not 0; otherwise 2 to the bit count for 1, 4 and 8 bits and 0 for more.
uint32_t ColorCount(const void* header, size_t size);

// A bitmap of a global memory handle, checked and locked for reading.
// Refused are: a null handle or one smaller than its header, a header size
// below 40, a width or height of 0, negative (top-down rows) or above the
// limits, a bit count other than 1, 4, 8, 16, 24 and 32, compressed rows (only
// plain rows, and bit fields for 16 and 32 bits, are read), a colours-used
// count above 2 to the bit count of a bitmap with a palette, and a colour
// table, bit masks or rows that do not fit in the handle.
class KNL_Dib {
 public:
  KNL_Dib() = default;
  KNL_Dib(const KNL_Dib&) = delete;
  KNL_Dib& operator=(const KNL_Dib&) = delete;
  ~KNL_Dib() { End(); }

  // Checks the bitmap and locks the handle; false (and nothing locked) when
  // it is refused.
  bool Begin(plat::GlobalHandle handle);
  // Unlocks the handle.
  void End();

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t BitCount() const { return bitCount_; }
  uint32_t Stride() const { return stride_; }

  // Row y of the picture (0 is the top row, DIB row height - 1 - y) as width
  // red, green, blue triples. Palette bitmaps look their pixels up in the
  // colour table (an index past its end is black; 1 bit: the most significant
  // bit first, 4 bits: the high nibble first); 16 bits are 5-5-5 with blue in
  // the low bits, each 5-bit value x giving x << 3 | 7; 24 and 32 bits are
  // blue, green, red (and a reserved byte). With bit fields (16 and 32 bits)
  // the three masks of red, green and blue after the 40 header bytes pick the
  // channels, and a channel of n < 8 bits x gives x << (8 - n) with the low
  // bits set, as 5-5-5 does.
  void RowToRgb(uint32_t y, uint8_t* rgb) const noexcept;

 private:
  struct Channel {
    uint32_t mask = 0;
    uint32_t shift = 0;
    uint32_t bits = 0;
  };
  static Channel MakeChannel(uint32_t mask);
  uint8_t Scale(const Channel& channel, uint32_t pixel) const noexcept;
  void PaletteColour(uint32_t index, uint8_t* rgb) const noexcept;

  plat::GlobalHandle handle_ = nullptr;
  const uint8_t* palette_ = nullptr;
  const uint8_t* pixels_ = nullptr;
  uint32_t colours_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t stride_ = 0;
  Channel red_, green_, blue_;
};

// Encodes a bitmap as a baseline JPEG of three components at a quality of 0
// to 100 (libjpeg takes 0 as 1 and caps at 100) into `jpeg`. False, and
// `jpeg` emptied, when the bitmap is refused or encoding fails.
bool DibToJpeg(plat::GlobalHandle dib, int quality, std::vector<uint8_t>* jpeg);

// Decodes JPEG data into a new 24-bit bitmap of zero-filled fixed global
// memory (header: size 40, width, height, 1 plane, 24 bits, no compression,
// image size, 2953 pixels per metre both ways, no colour counts), returned
// unlocked; the caller frees it with plat::GlobalFree. Grayscale data gives
// gray RGB pixels. A stream cut short ends as if its end-of-image marker came
// next. Null when the data is not a JPEG image, is damaged beyond what libjpeg
// accepts, has a side or pixel count beyond the limits, or the memory cannot
// be had.
plat::GlobalHandle JpegToDib(const void* bytes, size_t size);

// ---------------------------------------------------------------- stored picture values

struct KNL_PictureHeader {
  uint32_t kind = 0;
  uint32_t length = 0;  // bytes of data from offset 8 on
};

// The 8 header bytes of a picture value, in the byte order of the BLOB file
// that holds it (`swap` for a big-endian one).
void PutPictureHeader(void* bytes, const KNL_PictureHeader& header, bool swap);
// Reads the header of a stored value of `valueSize` bytes. False when the
// value is shorter than the header or its length runs past the value's end,
// so that no read or allocation goes by a length the value cannot hold.
bool GetPictureHeader(const void* bytes, size_t valueSize, bool swap, KNL_PictureHeader* header);

// Offset of the JPEG in the data of a kind-20 value (the bytes from offset 8
// on: the information bytes and the JPEG, or the JPEG alone when a client
// stored it so): the first start-of-image marker FF D8 that a marker's FF
// follows, as every JPEG begins. The information bytes can hold FF D8 (a
// JPEG length whose low 16 bits are 0xD8FF) but never with an FF after it.
// `size` when there is none.
size_t FindJpegStart(const void* data, size_t size);

// The whole stored value of a bitmap: header (kind 20, JPEG length + 10),
// information bytes and JPEG. False, and `value` emptied, when the bitmap is
// refused or encoding fails.
bool MakePictureValue(plat::GlobalHandle dib, int quality, bool swap, std::vector<uint8_t>* value);
// The bitmap of the data of a kind-20 value (see FindJpegStart); null when
// it holds no JPEG that decodes.
plat::GlobalHandle PictureDataToDib(const void* data, size_t size);
// The bitmap of a whole stored value; null for a value of another kind, of
// length 0, one whose header does not fit, or data that does not decode.
plat::GlobalHandle PictureValueToDib(const void* value, size_t size, bool swap);
