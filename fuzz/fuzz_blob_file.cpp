// A BLOB file of arbitrary bytes: opening it, reading and checking its values
// and free list, writing, freeing and repairing must end with a value or an
// engine error, never a crash, a hang or a read outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/storage/blob.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/strings.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kOwner = 9, kKind = 7;

KNL_DataFile* Container() {
  static KNL_DataFile* container = [] {
    KNL_Cache::Init(4u << 20);
    std::string path = plat::GetTempPath() + "holx-fuzz-blob-" + std::to_string(getpid()) + ".dat";
    auto* file = new KNL_DataFile(path.c_str());
    file->Create(1024, 4, 2);
    file->Open();
    // The open container stays usable through its handle; nothing is left behind.
    ::unlink(path.c_str());
    return file;
  }();
  return container;
}

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const xKNL_Exception&) {
  }
}

void Exercise(KNL_BLOBFile& blob) {
  const uint32_t count = blob.GetBlockCount();
  KNL_BitSet used(count);
  KNL_String report;
  std::vector<uint8_t> buffer(4096);
  for (uint32_t first = 1; first <= count && first <= 16; ++first) {
    Try([&] {
      uint32_t length = blob.GetLength(first);
      uint32_t n = length < buffer.size() ? length : static_cast<uint32_t>(buffer.size());
      blob.Read(buffer.data(), n, first, 0);
    });
    Try([&] { blob.CheckChain(&report, true, first, &used); });
  }
  Try([&] { blob.CheckFreeList(&report, true, &used); });
  uint32_t value = 0;
  Try([&] { value = blob.Write(buffer.data(), 300, 0, 0); });
  Try([&] { blob.Write(buffer.data(), 100, 1, 0); });
  Try([&] { blob.Resize(1, 10); });
  Try([&] { blob.Free(value); });
  Try([&] { blob.Free(2); });
  Try([&] { blob.RepairFreeList(); });
  Try([&] { blob.CheckFreeList(&report, true, nullptr); });
  Try([&] { value = blob.Write(buffer.data(), 200, 0, 0); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KNL_DataFile* container = Container();
  {
    KNL_FileStream raw(container, kOwner, kKind);
    raw.Create();
    raw.Open();
    raw.SetLength(0);
    if (size) raw.WriteAt(0, data, static_cast<uint32_t>(size));
    raw.Close();
  }
  KNL_BLOBFile blob(container, kOwner, kKind, 64);
  Try([&] { blob.Open(); });
  if (blob.IsOpen()) {
    Exercise(blob);
    blob.Close();
  }
  blob.Delete();
  return 0;
}
