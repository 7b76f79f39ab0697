// KNL_RecordTable: what a field sees of the table it is attached to. It
// holds the table's record file and its header, the current RecID through
// which the fields load and store values, the list of fields and the table's
// name, and answers the questions fields ask of them (the live records, the
// field's position). KNL_RecordTable (tables/table.h) derives from it and adds the
// record operations, navigation and locks; a field reaches the rest of its
// table only through the virtual operations declared here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/storage/dbfile.h"

class KNL_BaseField;
class KNL_BitSet;
class KNL_DataBase;
class KNL_EmbededFile;
class KNL_SM;

// The table's fields in order, 1-based; the list owns none of them.
class KNL_FieldList {
 public:
  uint32_t Count() const { return static_cast<uint32_t>(items_.size()); }
  // Null for 0 or past the end.
  KNL_BaseField* GetAt(uint32_t i) const { return i >= 1 && i <= items_.size() ? items_[i - 1] : nullptr; }
  // Replaces field i (1-based); false when out of range.
  bool SetAt(uint32_t i, KNL_BaseField* field) {
    if (i == 0 || i > items_.size()) return false;
    items_[i - 1] = field;
    return true;
  }
  // Appends; returns the new count.
  uint32_t Add(KNL_BaseField* field) { return InsertAt(field, Count()); }
  // Inserts at a 0-based slot (clamped to the count); returns the new count.
  uint32_t InsertAt(KNL_BaseField* field, uint32_t slot) {
    items_.insert(items_.begin() + (slot < Count() ? slot : Count()), field);
    return Count();
  }
  // Takes the field out; false when absent.
  bool Remove(KNL_BaseField* field) {
    auto it = std::find(items_.begin(), items_.end(), field);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  void RemoveAll() { items_.clear(); }
  KNL_BaseField* const* begin() const { return items_.data(); }
  KNL_BaseField* const* end() const { return items_.data() + items_.size(); }

 private:
  std::vector<KNL_BaseField*> items_;
};

class KNL_RecordTable {
 public:
  KNL_RecordTable(const KNL_RecordTable&) = delete;
  KNL_RecordTable& operator=(const KNL_RecordTable&) = delete;
  // The fields are not the table's: the list forgets them.
  virtual ~KNL_RecordTable() = default;

  // Takes the field into the table's list; returns its 1-based position.
  virtual uint16_t AddField(KNL_BaseField* field) = 0;
  // The field's new sort map, built from its index; none for a table that
  // keeps no indexes.
  virtual KNL_SM* BuildSortMap(KNL_BaseField* field) { return nullptr; }

  // ---- fields
  uint32_t GetFieldCount() const { return fields_.Count(); }
  // 1-based; null for 0 or past the end.
  KNL_BaseField* GetField(uint32_t i) const { return fields_.GetAt(i); }
  // 1-based position of the field, 0 when absent.
  uint32_t FindFieldPosition(const KNL_BaseField* field) const;

  // ---- record sets (the caller owns each set)
  // The live RecIDs: a set of MaxRecID bits read whole from the record file.
  KNL_BitSet* GetLiveRecords();
  // An empty set of MaxRecID bits.
  KNL_BitSet* MakeRecordSet();

  // ---- state
  // The live records and the highest RecID in use (0 without a header).
  uint32_t GetRecordCount() const { return header_ ? header_->recordCount : 0; }
  uint32_t GetMaxRecID() const { return header_ ? header_->maxRecID : 0; }
  uint32_t GetCurrentRecID() const { return currentRecID_; }
  bool IsOpened() const { return opened_ != 0; }
  // The record file is open (Load ran and Close did not).
  bool IsLoaded() const { return loaded_; }
  bool IsLive(uint32_t recID);

  // The name its owner gives the table (the base object's name); index
  // builds name their tasks with it.
  const KNL_String& GetName() const { return name_; }
  void SetName(const char* name) { name_ = name; }

  KNL_DataBase* GetDataBase() const { return database_; }
  // The record file; its first identifier names every file of the table's
  // fields (their data, NULL, index and sort-map files).
  KNL_EmbededFile* GetRecordFile() const { return recordFile_; }
  KNL_DataBaseFile* GetDataBaseFile() const { return dbFile_; }
  uint32_t GetFileID() const;
  // The kind of the table's files: 3, 13 or -3 (0 without a record file).
  int32_t GetKind() const { return dbFile_ ? dbFile_->GetKind() : 0; }

 protected:
  KNL_RecordTable() = default;

  KNL_FieldList fields_;
  KNL_DataBase* database_ = nullptr;
  // The record file, shared through the database; recordFile_ is the same
  // file seen as an embedded file.
  KNL_DataBaseFile* dbFile_ = nullptr;
  KNL_EmbededFile* recordFile_ = nullptr;
  // The record file's header in memory.
  KNL_TableHeader* header_ = nullptr;
  uint32_t currentRecID_ = 0;
  uint8_t opened_ = 0;
  bool loaded_ = false;
  KNL_String name_;
};
