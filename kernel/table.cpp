/*
 * Keeps a table's ordered field list and copies the live bits of its record file into a set sized
 * by the in-memory header's MaxRecID.
 */
#include "kernel/table.h"

#include <algorithm>
#include <cstring>

#include "kernel/container.h"
#include "kernel/errors.h"
#include "kernel/field.h"
#include "kernel/sets.h"

uint16_t KNL_Table::AddField(KNL_BaseField* field) {
  if (!field) ThrowError(KNL_ERR_ASSERT_NULL);
  return static_cast<uint16_t>(fields_.Add(field));
}

void KNL_Table::RemoveField(KNL_BaseField* field) { fields_.Remove(field); }

uint32_t KNL_Table::FindFieldPosition(const KNL_BaseField* field) const {
  for (uint32_t i = 1; i <= fields_.Count(); ++i) {
    if (fields_.GetAt(i) == field) return i;
  }
  return 0;
}

uint32_t KNL_Table::GetFileID() const { return recordFile_ ? recordFile_->GetFirstID() : 0; }

KNL_BitSet* KNL_Table::GetLiveRecords() {
  uint32_t bits = GetMaxRecID();
  auto* live = new KNL_BitSet(bits);
  // Frees the set if a file call below throws.
  KNL_Deleter<KNL_BitSet> guard(live);
  if (bits && recordFile_ && recordFile_->IsOpen()) {
    uint32_t bytes = (bits + 7) / 8;
    uint64_t length = recordFile_->GetLength();
    // The file may end before the last live byte: at length 9 with MaxRecID 20, 1 of the 3 bytes
    // is read.
    uint32_t stored = length > KNL_RECORD_FILE_BITS
                          ? static_cast<uint32_t>(std::min<uint64_t>(bytes, length - KNL_RECORD_FILE_BITS))
                          : 0;
    if (stored) recordFile_->ReadAt(KNL_RECORD_FILE_BITS, live->GetData(), stored);
    // No bit above MaxRecID may be set.
    if (bits % 8) live->GetData()[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  }
  guard.Release();
  return live;
}
