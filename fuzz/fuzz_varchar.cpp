// A VarChar file and its reference file made of arbitrary bytes: the first
// byte picks the byte order, the layout and the field's maximum length, the
// second how many 16-byte pieces of the rest make the reference file; the
// others make the VarChar file. Reading every value, the diagnosis and a few
// writes must end in a result or an engine error, never outside their buffers.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/base/strings.h"
#include "kernel/fields/varchar.h"

namespace {

constexpr uint32_t kTable = 1;
constexpr uint32_t kDataKind = (1u << 16) | 3u;
constexpr uint32_t kRefKind = (1u << 16) | 12u;

const std::string& Path() {
  static const std::string path = [] {
    char pattern[] = "/tmp/holx-fuzz-varchar-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    KNL_Cache::Init(1u << 20);
    return std::string(made) + "/values.dat";
  }();
  return path;
}

void Fill(KNL_DataFile& container, uint32_t kind, const uint8_t* data, size_t size) {
  KNL_FileStream file(&container, kTable, kind);
  file.Create();
  file.Open();
  if (size) file.WriteAt(0, data, static_cast<uint32_t>(size));
  file.Flush();
  file.Close();
  file.DropCachedBlocks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::string& path = Path();
  const uint8_t flags = data[0];
  const size_t refBytes = std::min<size_t>(size - 2, size_t{data[1]} * 16);
  const uint8_t* ref = data + 2;
  const uint8_t* pages = ref + refBytes;
  const size_t pageBytes = size - 2 - refBytes;
  const uint32_t maxLength = (flags & 0x40) ? 16384 + (flags & 0x3F) : 20u * (flags & 0x3F);

  KNL_DataFile container(path.c_str());
  container.Create(1024, 0, (flags & 0x80) ? 1 : KNL_BYTE_ORDER_LITTLE);
  container.Open();
  Fill(container, kRefKind, ref, refBytes);
  Fill(container, kDataKind, pages, pageBytes);
  {
    KNL_FileStream refFile(&container, kTable, kRefKind);
    KNL_VarCharFile file(&container, kTable, kDataKind, maxLength, (flags & 0x20) != 0);
    file.SetRefFile(&refFile);
    std::vector<uint8_t> buffer(256);
    auto attempt = [](auto&& step) {
      try {
        step();
      } catch (const xKNL_Exception&) {
      }
    };
    for (uint32_t r = 1; r <= 64; ++r) {
      attempt([&] { file.ReadValue(r, buffer.data(), static_cast<uint32_t>(buffer.size())); });
    }
    attempt([&] {
      KNL_String text;
      file.Diagnose(&text, true, nullptr);
    });
    attempt([&] { file.WriteValue(3, "fuzz", 4); });
    attempt([&] { file.WriteValue(70, buffer.data(), 200); });
    attempt([&] { file.SetRecordCount(5); });
    attempt([&] { file.ConvertToShortOffsets(); });
    attempt([&] { file.DefragmentIfNeeded(); });
  }
  container.Close();
  return 0;
}
