// Marks of the cache's arena and handle table, shared by the cache's sources
// (cache.cpp and the integrity check of cachecheck.cpp).
#pragma once

#include <cstdint>


namespace knl_cache {
constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
constexpr uint32_t kReserved = 0xFFFFFFFEu;  // a slot taken for a block being made
// Largest arena: chunk sizes are signed 32-bit.
constexpr uint32_t kMaxArena = 0x7FFFFC00u;
}  // namespace knl_cache
