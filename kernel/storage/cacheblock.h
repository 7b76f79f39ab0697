// Marks of the cache's arena and handle table, and helpers, shared by the
// cache's sources (cache.cpp, its reads in cacheread.cpp and the integrity
// check of cachecheck.cpp).
#pragma once

#include <cstdint>

#include "kernel/base/utils.h"
#include "kernel/storage/cachedfile.h"

namespace knl_cache {
constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
constexpr uint32_t kReserved = 0xFFFFFFFEu;  // a slot taken for a block being made
// Largest arena: chunk sizes are signed 32-bit.
constexpr uint32_t kMaxArena = 0x7FFFFC00u;

// Runs `io` on the file opened for it, and closes the file again also when
// `io` throws (a failing close is not allowed to hide the first error).
template <typename IO>
inline auto WithFileOpen(KNL_CachedFile* file, IO&& io) {
  file->Open();
  decltype(io()) result{};
  KNL_RunThenFinish([&] { result = io(); }, [file] { file->Close(); });
  return result;
}

}  // namespace knl_cache
