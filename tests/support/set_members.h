// The RecIDs a result set holds, as a vector a test can compare.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/storage/sets.h"

namespace testsupport {

// The members of a bit set in ascending order (the set is deleted); empty for none.
inline std::vector<uint32_t> Members(KNL_BitSet* set) {
  std::vector<uint32_t> out;
  if (!set) return out;
  for (uint32_t r = 1; r <= set->GetBitCount(); ++r) {
    if (set->IsIncluded(r)) out.push_back(r);
  }
  delete set;
  return out;
}

// The entries of an array set in their order (the set is deleted); empty for none.
inline std::vector<uint32_t> Members(KNL_ArraySet* set) {
  std::vector<uint32_t> out;
  if (!set) return out;
  for (uint32_t i = 1; i <= set->Count(); ++i) out.push_back(set->GetAt(i));
  delete set;
  return out;
}

}  // namespace testsupport
