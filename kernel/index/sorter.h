// Sorters of the bulk index build: the build hands a sorter every record's
// value; the sorter keeps as many (value, RecID) entries in memory as its
// budget allows, sorts them and inserts their keys into the index in key
// order, so that the index's pages fill in order. Progress goes to the
// build's task.
//
// An entry of KNL_FieldSorter is the value's raw bytes (the field's maximum
// data length) followed by the RecID (u32, machine order); an entry of
// KNL_FieldSorterStr is a key (length byte L and L bytes) followed by the
// RecID: L + 5 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class KNL_KeyField;
class KNL_SecondaryIndex;
class KNL_Task;

// The most memory a sorter takes, whatever the machine has.
constexpr uint64_t KNL_SORTER_MAX_BUDGET = 256ull << 20;

class KNL_FieldSorter {
 public:
  // Budget: a tenth of the machine's physical memory, at most 256 MiB; Start
  // cuts it to what the records need.
  KNL_FieldSorter(KNL_KeyField* field, uint32_t recordCount, KNL_Task* task);
  KNL_FieldSorter(const KNL_FieldSorter&) = delete;
  KNL_FieldSorter& operator=(const KNL_FieldSorter&) = delete;
  virtual ~KNL_FieldSorter();

  // Allocates the buffer: the budget, cut to what the records need.
  virtual void Start();
  // Completes the entry whose value bytes the caller copied to the write
  // position; flushes when the buffer is full.
  virtual void Add(uint32_t recID);
  // Sorts the entries, inserts their keys into the index and empties the
  // buffer. A stopped task leaves the entries where they are.
  virtual void Flush();

  // Where the next entry's value bytes go.
  uint8_t* GetWritePosition() { return write_; }
  // The index the keys go to; the field's own index when none is set.
  void SetIndex(KNL_SecondaryIndex* index) { index_ = index; }

  // The bytes a sorter of `records` entries of `entryCost` bytes each may
  // take: the least of a tenth of physical memory, 256 MiB and what the
  // records need (all in 64-bit numbers).
  static uint64_t BudgetFor(uint32_t records, uint64_t entryCost);

  uint32_t GetValueSize() const { return valueSize_; }
  uint32_t GetCapacity() const { return capacity_; }
  uint32_t GetEntryCount() const { return entries_; }
  uint32_t GetInsertedCount() const { return inserted_; }
  uint64_t GetBudget() const { return budget_; }

 protected:
  bool Stopped() const;
  // Sorts the entry pointers by value (the field's Compare), then RecID, both
  // ascending; nothing when the task is stopped.
  void SortEntries();
  // The same by counting, for entries of Byte values added in ascending
  // RecID order (the build's scan); false, with nothing done, otherwise.
  bool SortByCounting();
  // The same for values that repeat, in entries added in ascending RecID
  // order: one entry of each value is compared; false, with nothing done,
  // for other entries or mostly distinct values.
  bool SortByGroups();
  // Whether the entries' RecIDs ascend in the order they were added.
  bool InRecIDOrder() const;
  // The order of two entries: value, then RecID.
  int32_t CompareEntries(const uint8_t* a, const uint8_t* b) const;
  // Inserts the sorted entries into the index with progress.
  void InsertEntries();
  // Entries from position i on (at most `limit`) whose values equal that of entry i.
  uint32_t RunAt(size_t i, uint32_t limit) const;
  KNL_SecondaryIndex* TargetIndex();
  // Text entries (a length byte, then the key) for a text sorter.
  KNL_FieldSorter(KNL_KeyField* field, uint32_t recordCount, KNL_Task* task, bool textEntries);
  // Bytes of the value at the start of an entry.
  uint32_t ValueBytesOf(const uint8_t* entry) const { return textEntries_ ? entry[0] + 1u : valueSize_; }
  uint32_t RecIDOf(const uint8_t* entry) const {
    uint32_t recID;
    std::memcpy(&recID, entry + ValueBytesOf(entry), 4);
    return recID;
  }

  KNL_KeyField* field_;
  KNL_Task* task_;
  KNL_SecondaryIndex* index_ = nullptr;
  uint32_t valueSize_;
  uint32_t stride_;
  uint64_t budget_;
  std::vector<uint8_t> buffer_;
  uint8_t* write_ = nullptr;
  std::vector<uint8_t*> pointers_;
  uint32_t capacity_ = 0;  // entries the buffer holds (fixed-size entries)
  uint32_t entries_ = 0;
  uint32_t recordCount_;
  uint32_t inserted_ = 0;
  bool textEntries_ = false;
};

// The sorter of text keys (variable-length entries).
class KNL_FieldSorterStr : public KNL_FieldSorter {
 public:
  KNL_FieldSorterStr(KNL_KeyField* field, uint32_t recordCount, KNL_Task* task)
      : KNL_FieldSorter(field, recordCount, task, true) {}

  void Start() override;
  void Add(uint32_t recID) override;
  void Flush() override;

};
