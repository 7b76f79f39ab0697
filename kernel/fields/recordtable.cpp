// The record table: the live records and the fields' positions.
#include "kernel/fields/recordtable.h"

#include <algorithm>

#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"

// Answers which RecIDs are live in two ways, both bounded by the header's MaxRecID: one bit asked
// of dbFile_, or the whole bitmap copied from the record file into a set that the caller owns.
// Without a header MaxRecID is 0, so no record is live and new sets have no bits. Field positions
// are 1-based, which leaves 0 free to mean absent.
uint32_t KNL_RecordTable::GetFileID() const { return recordFile_ ? recordFile_->GetFirstID() : 0; }

bool KNL_RecordTable::IsLive(uint32_t recID) {
  if (recID == 0 || recID > GetMaxRecID() || !dbFile_ || !dbFile_->IsOpen()) return false;
  return dbFile_->IsSet(recID);
}

uint32_t KNL_RecordTable::FindFieldPosition(const KNL_BaseField* field) const {
  for (uint32_t i = 1; i <= fields_.Count(); ++i) {
    if (fields_.GetAt(i) == field) return i;
  }
  return 0;
}

KNL_BitSet* KNL_RecordTable::GetLiveRecords() {
  uint32_t bits = GetMaxRecID();
  auto* live = new KNL_BitSet(bits);
  KNL_Deleter<KNL_BitSet> guard(live);
  if (bits && recordFile_ && recordFile_->IsOpen()) {
    uint32_t bytes = (bits + 7) / 8;
    uint64_t length = recordFile_->GetLength();
    // A file shorter than the bitmap gives only the bytes it has: with MaxRecID 20 (3 bytes) and 2
    // bytes past KNL_RECORD_FILE_BITS, 2 are read.
    uint32_t stored = length > KNL_RECORD_FILE_BITS
                          ? static_cast<uint32_t>(std::min<uint64_t>(bytes, length - KNL_RECORD_FILE_BITS))
                          : 0;
    if (stored) {
      recordFile_->SetCacheHint(0, length);
      try {
        recordFile_->ReadAt(KNL_RECORD_FILE_BITS, live->GetData(), stored);
      } catch (...) {
        recordFile_->SetCacheHint(0, 0);
        throw;
      }
      recordFile_->SetCacheHint(0, 0);
    }
    // No bit above MaxRecID may be set.
    if (bits % 8) live->GetData()[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  }
  guard.Release();
  return live;
}

KNL_BitSet* KNL_RecordTable::MakeRecordSet() { return new KNL_BitSet(GetMaxRecID()); }
