// Reading and changing a file inside a container through an object of the
// test's own, behind the back of the engine object that owns the file.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kernel/storage/container.h"

namespace testsupport {

// Every byte of an open file.
inline std::vector<uint8_t> AllBytes(KNL_EmbededFile& file) {
  std::vector<uint8_t> bytes(file.GetLength());
  if (!bytes.empty()) file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// The bytes of an embedded file as they are stored.
inline std::vector<uint8_t> EmbeddedFileBytes(KNL_DataFile* host, uint32_t first, uint32_t second) {
  KNL_FileStream raw(host, first, second);
  raw.Open();
  std::vector<uint8_t> bytes = AllBytes(raw);
  raw.Close();
  return bytes;
}

// Changes an embedded file (made when missing). Its owners must hold no
// cached blocks of it.
inline void RewriteEmbeddedFile(KNL_DataFile* host, uint32_t first, uint32_t second,
                                const std::function<void(KNL_FileStream&)>& change) {
  KNL_FileStream raw(host, first, second);
  if (!raw.Exists()) raw.Create();
  raw.Open();
  change(raw);
  raw.Flush();
  raw.Close();
}

}  // namespace testsupport
