/*
 * Sorts and searches arrays of 32-bit values without extra storage. SortRecordNumbers builds a
 * max-heap with SiftDown, then moves the largest value behind the shrinking heap.
 */
#include "kernel/base/utils.h"

#include "platform/platform.h"

namespace {

void SiftDown(uint32_t* a, uint32_t root, uint32_t n) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && a[child + 1] > a[child]) ++child;
    if (a[root] >= a[child]) return;
    std::swap(a[root], a[child]);
    root = child;
  }
}

}  // namespace

void SortRecordNumbers(uint32_t* first, uint32_t* last) {
  if (!first || !last || last <= first) return;
  uint32_t n = static_cast<uint32_t>(last - first) + 1;
  // Slots from n / 2 on have no children; with n = 5 the sifting starts at slot 1.
  for (uint32_t i = n / 2; i-- > 0;) SiftDown(first, i, n);
  for (uint32_t end = n - 1; end > 0; --end) {
    std::swap(first[0], first[end]);
    SiftDown(first, 0, end);
  }
}

uint32_t LowerBound(uint32_t key, const uint32_t* values, uint32_t n) {
  // Key 5 in {2, 5, 5, 9} gives 1, the first of the equal values.
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (values[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

uint32_t LowerBoundDesc(uint32_t key, const uint32_t* values, uint32_t n) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (values[mid] > key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

uint64_t PhysicalMemorySize() { return plat::PhysicalMemorySize(); }
