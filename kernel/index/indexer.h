// The task that builds a secondary index: it reads the field's value of every
// live record, hands the values to a sorter and lets the sorter insert the
// keys into the index in key order.
#pragma once

#include <cstdint>

#include "kernel/storage/cache.h"
#include "kernel/base/task.h"

class KNL_BitSet;
class KNL_File;
class KNL_FieldSorter;
class KNL_SecondaryIndex;

// Hint block size of the field's files while the build scans them.
constexpr uint32_t KNL_INDEXER_HINT_BLOCK = 153600;
constexpr uint16_t KNL_INDEXER_PROGRESS_FACTOR = 2;

class KNL_IndexerTask : public KNL_Task, public KNL_BlockLocker {
 public:
  KNL_IndexerTask(const char* name, KNL_SecondaryIndex* index);
  // Releases the block of the scan when it is still held.
  ~KNL_IndexerTask() override;

  // Under the index's key mutex: nothing when the index file exists;
  // otherwise the file is made empty and, for a table with records, filled.
  // A stopped build removes the file; a failing one removes it too and
  // passes the failure on.
  void Run() override;
  // The scan follows its block through the handle; nothing to do here.
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override {}

  KNL_SecondaryIndex* GetIndex() const { return index_; }

 private:
  void Scan();
  // Every live record read with the field's ReadRecord.
  void ScanRecordByRecord();
  // Values read straight from the data file's cache blocks.
  void ScanInPlace();
  void ReleaseBlock();
  void SwitchHintsOff();

  KNL_SecondaryIndex* index_;
  KNL_File* dataFile_ = nullptr;
  KNL_BitSet* live_ = nullptr;
  KNL_FieldSorter* sorter_ = nullptr;
  KNL_BlockHandle block_ = 0;
  uint16_t factor_ = KNL_INDEXER_PROGRESS_FACTOR;
};
