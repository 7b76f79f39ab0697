/*
 * Fills a new index from its table: the scan walks the live records, the field's IndexInsert hands
 * each value to a sorter, and the sorter's flush comes once the scan is through. Values are read
 * in place from a locked cache block where the data file allows it, otherwise record by record.
 * The key count and header are written only when neither scan nor flush was stopped. A stop or an
 * exception closes and removes the file, because Run takes a file that exists for a built index.
 */
#include "kernel/index/indexer.h"

#include <exception>

#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/index/index.h"
#include "kernel/base/mutex.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sorter.h"

namespace {

// The NULL bit of a RecID (bit r - 1 of the NULL file); false without a file
// or beyond its end.
bool NullBitOf(KNL_EmbededFile* nulls, uint32_t recID) {
  if (!nulls || !nulls->IsOpen() || recID == 0) return false;
  // RecIDs count from 1: RecID 10 is bit 1 of byte 1.
  uint64_t offset = (recID - 1) / 8;
  if (offset >= nulls->GetLength()) return false;
  uint8_t byte = 0;
  nulls->ReadAt(offset, &byte, 1);
  return (byte >> ((recID - 1) % 8)) & 1;
}

void SetScanHints(KNL_File* file) {
  if (!file) return;
  file->SetHintBlockSize(KNL_INDEXER_HINT_BLOCK);
  file->SetCacheHint(0, file->GetLength());
}

void ClearScanHints(KNL_File* file) {
  if (!file) return;
  file->SetHintBlockSize(0);
  file->SetCacheHint(0, 0);
}

}  // namespace

KNL_IndexerTask::KNL_IndexerTask(const char* name, KNL_SecondaryIndex* index) : KNL_Task(name), index_(index) {}

KNL_IndexerTask::~KNL_IndexerTask() {
  try {
    ReleaseBlock();
  } catch (...) {
    // A destructor passes nothing on.
  }
  delete sorter_;
  delete live_;
}

// Clears the handle, so the scan, the restore step and the destructor may each call it without
// unlocking twice.
void KNL_IndexerTask::ReleaseBlock() {
  if (!block_) return;
  KNL_Cache* cache = dataFile_ ? dataFile_->GetCache() : nullptr;
  if (cache && cache->IsValidBlock(block_)) cache->UnlockBlock(block_, this);
  block_ = 0;
}

void KNL_IndexerTask::SwitchHintsOff() {
  ClearScanHints(dataFile_);
  KNL_KeyField* field = index_->GetField();
  if (field->IsBLOBFamily()) ClearScanHints(field->GetAuxFile());
}

void KNL_IndexerTask::Run() {
  KNL_Assert(index_ != nullptr);
  // Held until Run returns, so a second task for the same index waits and then finds the file.
  KNL_StLock lock(index_->GetKeyMutex());
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  KNL_SecondaryIndex& index = *index_;
  if (index.Exists()) {
    SetState(KNL_TASK_FINISHED);
    return;
  }
  index.Create();
  KNL_KeyField* field = index.GetField();
  if (!field->HasTable() || field->GetTableRecordCount() == 0) {
    SetState(KNL_TASK_FINISHED);
    return;
  }
  const uint32_t records = field->GetTableRecordCount();
  uint8_t* savedValue = field->GetValuePointer();
  KNL_EmbededFile* data = field->GetDataFile();
  KNL_EmbededFile* blob = field->IsBLOBFamily() ? field->GetAuxFile() : nullptr;
  bool blobOpened = false;
  bool indexOpened = false;
  dataFile_ = data;
  // Runs on the normal and the failing path. blobOpened is cleared after the close, so a failure
  // later in the build does not close the BLOB file twice.
  auto restore = [&]() {
    ReleaseBlock();
    SwitchHintsOff();
    if (blobOpened) blob->Close();
    blobOpened = false;
    field->SetValuePointer(savedValue);
  };
  try {
    // The scan in place drops the file's cached blocks unwritten, so pending changes must reach
    // the file first.
    if (data && data->IsOpen()) data->Flush();
    SetScanHints(data);
    index.OpenFile();
    indexOpened = true;
    if (blob) {
      blob->Open();
      blobOpened = blob->IsOpen();
      SetScanHints(blob);
    }
    live_ = field->GetTableRecords();
    factor_ = KNL_INDEXER_PROGRESS_FACTOR;
    sorter_ = field->CreateSorter(records, this);
    sorter_->SetIndex(index_);
    SetProgress(0);
    Scan();
    if (IsRunning()) {
      ReleaseBlock();
      sorter_->Flush();
      // The key count includes records without a key, so it is the record count, not the number of
      // keys inserted.
      index.SetKeyCount(records);
    }
    restore();
    if (IsRunning()) {
      ReportMainPhaseDone();
      index.WriteHeader();
      index.Flush();
      // Cleared before Close, so the handler does not close the index again when Close itself
      // throws.
      indexOpened = false;
      index.Close();
      if (index.GetHost()) index.GetHost()->Flush();
      ReportCompleted();
    } else {
      indexOpened = false;
      index.Close();
      index.Remove();
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      // The first failure is the one that matters.
    }
    try {
      if (indexOpened) index.Close();
      index.Remove();
    } catch (...) {
      // The index is built again at its next open.
    }
    throw;
  }
  SetState(KNL_TASK_FINISHED);
}

void KNL_IndexerTask::Scan() {
  KNL_KeyField* field = index_->GetField();
  // Reading in place needs fixed-size values in native byte order in an open data file.
  bool perRecord = field->GetType() == KNL_TYPE_VARCHAR || field->IsMethod() || !dataFile_ ||
                   !dataFile_->IsOpen() || dataFile_->IsByteSwapped();
  if (perRecord) {
    ScanRecordByRecord();
  } else {
    ScanInPlace();
  }
}

void KNL_IndexerTask::ScanRecordByRecord() {
  KNL_KeyField* field = index_->GetField();
  KNL_ProgressPass pass(this, field->GetTableRecordCount(), factor_, 100);
  KNL_BitSetIterator records(*live_);
  bool first = true;
  for (bool more = records.First(); more && IsRunning(); more = records.Next()) {
    uint32_t recID = records.GetValue();
    if (field->IsStored()) field->ReadRecord(recID, nullptr);
    field->IndexInsert(recID, sorter_, nullptr, false);
    // The pass moves on from the second record, so n records make n - 1 steps.
    if (!first) pass.Next();
    first = false;
  }
}

void KNL_IndexerTask::ScanInPlace() {
  KNL_KeyField* field = index_->GetField();
  KNL_Cache& cache = *dataFile_->GetCache();
  KNL_EmbededFile* nulls = field->GetNullFile();
  const uint32_t size = field->GetValueSize();
  const uint64_t length = dataFile_->GetLength();
  KNL_ProgressPass pass(this, field->GetTableRecordCount(), factor_, 100);
  KNL_BitSetIterator records(*live_);
  bool first = true;
  for (bool more = records.First(); more && IsRunning(); more = records.Next()) {
    uint32_t recID = records.GetValue();
    // Widened before the multiplication, so large tables do not overflow. RecID 5 of a 4-byte
    // field starts at byte 16.
    uint64_t position = static_cast<uint64_t>(recID - 1) * size;
    if (position + size > length) ThrowError(KNL_ERR_TABLE_CORRUPTED);
    // One locked block serves many records; it is replaced when it became invalid or does not hold
    // the whole value.
    if (!block_ || !cache.IsValidBlock(block_) || !cache.BlockHolds(block_, dataFile_, position, size)) {
      // The next window: the one before goes unwritten (the file was flushed).
      ReleaseBlock();
      dataFile_->DropCachedBlocks();
      block_ = cache.GetContiguousBlock(dataFile_, position, size, true);
      cache.LockBlock(block_, this);
    }
    field->SetNullFlag(NullBitOf(nulls, recID));
    field->SetDirty(true);
    // The block may have moved while the NULL file was read: its address now.
    uint8_t* value = cache.GetBlockData(block_) + (position - cache.GetBlockPosition(block_));
    field->IndexInsert(recID, sorter_, value, false);
    if (!first) pass.Next();
    first = false;
  }
}
