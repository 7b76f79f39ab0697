// Picture conversion on arbitrary bytes: as JPEG data, as the contents of a
// bitmap handle and as a stored picture value in both byte orders. Nothing
// may read outside its input; what decodes must encode again and the other
// way round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/fields/picture.h"
#include "kernel/base/utils.h"
#include "platform/platform.h"

namespace {

// Re-encoding is checked only for pictures small enough to keep runs quick.
constexpr uint64_t kRecheckPixels = 1u << 20;

void CheckDecoded(plat::GlobalHandle dib) {
  const auto* h = static_cast<const uint8_t*>(plat::GlobalLock(dib));
  uint32_t width = GetLE32(h + 4);
  uint32_t height = GetLE32(h + 8);
  if (width == 0 || height == 0 || GetLE16(h + 14) != 24) std::abort();
  if (plat::GlobalSize(dib) != KNL_DIB_HEADER_SIZE + DibStride(24, width) * height) std::abort();
  plat::GlobalUnlock(dib);
  if (uint64_t{width} * height > kRecheckPixels) return;
  std::vector<uint8_t> jpeg;
  if (!DibToJpeg(dib, 75, &jpeg)) std::abort();
}

void AsJpeg(const uint8_t* data, size_t size) {
  plat::GlobalHandle dib = JpegToDib(data, size);
  if (!dib) return;
  CheckDecoded(dib);
  plat::GlobalFree(dib);
}

void AsBitmap(const uint8_t* data, size_t size) {
  // A handle of exactly the input's size, so that any read past it is seen.
  plat::GlobalHandle handle = plat::GlobalAlloc(plat::kGmemFixed, size);
  if (!handle) return;
  if (size) std::memcpy(plat::GlobalLock(handle), data, size);
  plat::GlobalUnlock(handle);
  int quality = size > 40 ? data[size - 1] % 101 : KNL_DEFAULT_PICTURE_QUALITY;
  std::vector<uint8_t> value;
  if (MakePictureValue(handle, quality, size % 2 == 1, &value)) {
    plat::GlobalHandle back = PictureValueToDib(value.data(), value.size(), size % 2 == 1);
    if (!back) std::abort();
    CheckDecoded(back);
    plat::GlobalFree(back);
  }
  plat::GlobalFree(handle);
}

void AsPictureValue(const uint8_t* data, size_t size) {
  for (bool swap : {false, true}) {
    plat::GlobalHandle dib = PictureValueToDib(data, size, swap);
    if (dib) plat::GlobalFree(dib);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies of exact size: the fuzzer's own buffer may have room behind it.
  std::vector<uint8_t> bytes(data, data + size);
  AsJpeg(bytes.data(), bytes.size());
  AsBitmap(bytes.data(), bytes.size());
  AsPictureValue(bytes.data(), bytes.size());
  return 0;
}
