// BLOB values in the layout of the oldest format, written by hand: the old
// BLOB file ({u32 block size, u32 0} at offset 0, block n at 1024 + (n - 1) x
// size; a value's first block starts with {u32 length, u32 k} and the k
// numbers of its further blocks, its data follow there and go on at the start
// of each listed block in turn; numbers little-endian) and the column of
// first blocks that points into it (u32 a RecID in the container's order).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/base/utils.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/container.h"
#include "tests/support/embedded_file.h"

namespace testsupport {

using OldBLOBValue = std::optional<std::vector<uint8_t>>;  // none: no value (reference 0)

// The further blocks a value of n bytes needs in blocks of the size.
inline uint32_t OldBLOBListedBlocks(uint64_t n, uint32_t size) {
  uint32_t k = 0;
  while (size - 8 - 4 * uint64_t(k) + uint64_t(k) * size < n) ++k;
  return k;
}

// Makes the old BLOB file (first, second) in the host with the values and
// returns their first blocks (0 for none). The further blocks of a value are
// listed in the reverse of their order in the file, so that a reader that
// does not follow the list reads the wrong bytes.
inline std::vector<uint32_t> WriteOldBLOBFile(KNL_DataFile* host, uint32_t first, uint32_t second,
                                              const std::vector<OldBLOBValue>& values,
                                              uint32_t size = KNL_OLD_BLOB_BLOCK_SIZE) {
  KNL_oldBLOBFile file(host, first, second, size);
  file.Create();
  file.Open();
  std::vector<uint32_t> firsts;
  uint32_t blocks = 0;
  for (const OldBLOBValue& value : values) {
    if (!value) {
      firsts.push_back(0);
      continue;
    }
    const std::vector<uint8_t>& bytes = *value;
    const uint32_t k = OldBLOBListedBlocks(bytes.size(), size);
    const uint32_t head = blocks + 1;
    blocks += 1 + k;
    file.SetLength(KNL_BLOB_HEADER_AREA + uint64_t(blocks) * size);
    std::vector<uint8_t> block(size, 0);
    PutLE32(block.data(), static_cast<uint32_t>(bytes.size()));
    PutLE32(block.data() + 4, k);
    for (uint32_t i = 0; i < k; ++i) PutLE32(block.data() + 8 + 4 * i, head + k - i);
    const size_t room = size - 8 - 4 * k;
    size_t done = std::min(bytes.size(), room);
    std::copy(bytes.begin(), bytes.begin() + done, block.begin() + 8 + 4 * k);
    file.WriteAt(KNL_BLOB_HEADER_AREA + uint64_t(head - 1) * size, block.data(), size);
    for (uint32_t i = 0; i < k; ++i) {
      const uint32_t n = head + k - i;
      const size_t part = std::min<size_t>(bytes.size() - done, size);
      file.WriteAt(KNL_BLOB_HEADER_AREA + uint64_t(n - 1) * size, bytes.data() + done, static_cast<uint32_t>(part));
      done += part;
    }
    firsts.push_back(head);
  }
  file.Flush();
  file.Close();
  return firsts;
}

// Writes u32 numbers as a column (entry i for RecID i + 1) in the host's byte
// order, replacing what it held.
inline void WriteColumnWords(KNL_DataFile* host, uint32_t first, uint32_t second, const std::vector<uint32_t>& words) {
  RewriteEmbeddedFile(host, first, second, [&](KNL_FileStream& file) {
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) Put32(bytes.data() + 4 * i, words[i], host->IsForeign());
    file.SetLength(0);
    if (!bytes.empty()) file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  });
}

}  // namespace testsupport
