// The bytes of container files on disk, and a container rewritten as one of
// an older format version: tests of databases that were made long ago.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A u32 of the header or files table in the container's byte order.
inline uint32_t U32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return bytes[1] == 2 ? v : __builtin_bswap32(v);
}

inline void PutU32(std::string& bytes, size_t offset, uint32_t v) {
  if (bytes[1] != 2) v = __builtin_bswap32(v);
  std::memcpy(bytes.data() + offset, &v, 4);
}

// Stores another format version in a container. Versions of 393 and below
// keep the files table in 20-byte entries, so the table is rewritten so.
inline void SetStoredFormat(const std::string& path, uint16_t version) {
  std::string b = ReadBytes(path);
  PutU32(b, 4, (U32(b, 4) & 0xFFFF0000u) | version);
  if (version <= 393) {
    uint32_t cluster = U32(b, 8);
    size_t table = 1024 + size_t(U32(b, 20) - 1) * cluster;
    // The 64-bit length of an entry, swapped whole in a big-endian container.
    const bool big = b[1] != 2;
    auto length64 = [&](size_t at) {
      uint64_t v = 0;
      std::memcpy(&v, b.data() + at, 8);
      return big ? __builtin_bswap64(v) : v;
    };
    uint32_t entries = static_cast<uint32_t>(length64(table + 8) / 24);
    ASSERT_LE(entries * 24u, cluster);
    std::string old;
    for (uint32_t j = 0; j < entries; ++j) {
      const char* e = b.data() + table + j * 24;
      uint32_t len32 = j == 0 ? entries * 20 : static_cast<uint32_t>(length64(table + j * 24 + 8));
      if (big) len32 = __builtin_bswap32(len32);
      old.append(e, 8);
      old.append(reinterpret_cast<const char*>(&len32), 4);
      old.append(e + 16, 8);
    }
    old.resize(size_t(entries) * 24, '\0');
    b.replace(table, old.size(), old);
  }
  WriteBytes(path, b);
}

}  // namespace testsupport
