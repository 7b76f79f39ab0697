// KNL_Table, a stored table of the kernel: its ordered fields, its record
// file (the live bits of the RecIDs after a header of RecordCount and
// MaxRecID) and its current RecID.
//
// This declaration holds what the secondary indexes and their build need of a
// table: the field list, the record header, the live records, the table's
// name and the first identifier of its files. Records, navigation, locks and
// condition evaluation complete it.
#pragma once

#include <cstdint>

#include "kernel/strings.h"
#include "kernel/utils.h"

class KNL_BaseField;
class KNL_BitSet;
class KNL_DataBase;
class KNL_EmbededFile;

// The record file's header as it is kept in memory.
struct KNL_TableHeader {
  uint32_t recordCount = 0;  // live records
  uint32_t maxRecID = 0;     // highest RecID in use, 0 when empty
};

// Offset of the live bits in the record file (after the two header words).
constexpr uint32_t KNL_RECORD_FILE_BITS = 8;

class KNL_Table {
 public:
  KNL_Table() = default;
  KNL_Table(const KNL_Table&) = delete;
  KNL_Table& operator=(const KNL_Table&) = delete;
  // The table does not delete its fields.
  virtual ~KNL_Table() = default;

  // Appends the field (a null field throws 308); returns its 1-based position.
  virtual uint16_t AddField(KNL_BaseField* field);
  // Takes the field out of the list without deleting it.
  virtual void RemoveField(KNL_BaseField* field);

  uint32_t GetFieldCount() const { return fields_.Count(); }
  // 1-based; null for 0 or past the end.
  KNL_BaseField* GetField(uint32_t i) const { return fields_.GetAt(i); }
  // 1-based position of the field, 0 when absent.
  uint32_t FindFieldPosition(const KNL_BaseField* field) const;

  // The live records and the highest RecID in use (0 without a header).
  uint32_t GetRecordCount() const { return header_ ? header_->recordCount : 0; }
  uint32_t GetMaxRecID() const { return header_ ? header_->maxRecID : 0; }
  uint32_t GetCurrentRecID() const { return currentRecID_; }

  // A new set (the caller owns it) of MaxRecID bits holding the live RecIDs,
  // read whole from the open record file; empty without one.
  KNL_BitSet* GetLiveRecords();

  // The name its owner gives the table (the base object's name); index
  // builds name their tasks with it.
  const KNL_String& GetName() const { return name_; }
  void SetName(const char* name) { name_ = name; }

  KNL_DataBase* GetDataBase() const { return database_; }
  // The record file; its first identifier names every file of the table's
  // fields (their data, NULL, index and sort-map files).
  KNL_EmbededFile* GetRecordFile() const { return recordFile_; }
  uint32_t GetFileID() const;

 protected:
  KNL_Array<KNL_BaseField*> fields_{10, false};
  KNL_DataBase* database_ = nullptr;
  // The record file, shared through the database (a KNL_DataBaseFile).
  KNL_EmbededFile* recordFile_ = nullptr;
  // The record file's header in memory.
  KNL_TableHeader* header_ = nullptr;
  uint32_t currentRecID_ = 0;
  uint8_t opened_ = 0;
  KNL_String name_;
};
