// KNL_KeyField: what an index, its pages, its sorters, its sort map and the
// task that builds it see of the field whose keys they hold. Every kernel
// field is one (KNL_KeyField derives from it); the index layer reaches the
// field and its table only through these operations.
//
// It also holds the state that a field shares with its index: the descriptor
// (type, flags, the index, the sort map and the column files, counted and
// shared with the field's clones), the field's name, its current RecID and the
// value buffer that the index and the sorters point at keys for a while.
#pragma once

#include <cstdint>

#include "kernel/base/fieldtypes.h"
#include "kernel/base/strings.h"
#include "kernel/storage/crypto.h"

class KNL_BitSet;
class KNL_EmbededFile;
class KNL_FieldSorter;
class KNL_MethodItem;
class KNL_SecondaryIndex;
class KNL_SM;
class KNL_Task;
class KNL_ZipCompressor;

// Bits of the field flag word.
constexpr uint16_t KNL_FIELD_INDEXED = 0x0001;
constexpr uint16_t KNL_FIELD_UNIQUE = 0x0002;     // setting it also sets 0x0001 and 0x0004
constexpr uint16_t KNL_FIELD_UNIQUE_MARK = 0x0004;
constexpr uint16_t KNL_FIELD_NULLABLE = 0x0010;
constexpr uint16_t KNL_FIELD_WORDS = 0x0020;      // indexed by words
constexpr uint16_t KNL_FIELD_COMPRESSED = 0x0040;
constexpr uint16_t KNL_FIELD_STORED = 0x0100;     // the field has a data file
constexpr uint16_t KNL_FIELD_CONSTANT = 0x0200;   // a formula may not replace the values
constexpr uint16_t KNL_FIELD_METHOD = 0x0400;     // the value is computed from a formula

// The key byte of a value in memory.
using KNL_KeyByteFunction = uint8_t (*)(const void* value);

// The key description of a field type: the function that gives the key byte
// of a value (none for some types) and the number of index segments (0: the
// index has no segment table).
struct KNL_KeyByteInfo {
  KNL_KeyByteFunction keyByte;
  uint16_t segments;
};

// Shared by a field and its clones; counted. It owns the index, the sort
// map, the files, the method item and text and the compressor.
struct KNL_FieldDescriptor {
  int16_t refCount = 1;
  uint8_t type = 0;
  uint16_t flags = 0;
  KNL_SecondaryIndex* index = nullptr;  // null when the field has none or it is not open
  KNL_SM* sortMap = nullptr;            // the per-RecID rank file, built on demand
  KNL_EmbededFile* dataFile = nullptr;  // the column file
  KNL_EmbededFile* auxFile = nullptr;   // the BLOB file of the BLOB family, the VarChar reference file
  // The NULL file: one bit per RecID (bit r - 1 of the file, no header), set
  // for a NULL value; present only while the field is nullable.
  KNL_EmbededFile* nullFile = nullptr;
  KNL_MethodItem* methodItem = nullptr;  // the compiled formula of a method field
  KNL_String* methodText = nullptr;      // the formula text of a method field
  uint32_t systemItem = 0;               // the field's item in the schema; 0 until saved
  KNL_ZipCompressor* compressor = nullptr;  // of a compressed BLOB-family field
  // The position the table keeps the field at (0: appended).
  uint32_t orderNumber = 0;
};

class KNL_KeyField {
 public:
  KNL_KeyField() = default;
  KNL_KeyField(const KNL_KeyField&) = delete;
  KNL_KeyField& operator=(const KNL_KeyField&) = delete;
  virtual ~KNL_KeyField() = default;

  // ---- keys of the field's type
  // Bytes of the value in memory.
  virtual uint32_t GetValueSize() = 0;
  // Bytes of a value as the index stores it.
  virtual uint32_t GetDataLength(const void* value) = 0;
  virtual uint32_t GetMaxDataLength() = 0;
  virtual const KNL_KeyByteInfo& GetKeyByteInfo() = 0;
  // The key byte of a value (0 when the type has none).
  virtual uint8_t GetKeyByte(const void* value) = 0;
  // The sign of the current value minus the key: -1, 0 or 1.
  virtual int32_t CompareWithCurrent(const void* key) = 0;
  // The sign of a minus b.
  virtual int32_t Compare(const void* a, const void* b) = 0;
  virtual uint16_t GetFlags() = 0;
  // Copies the value's bytes out and returns their count.
  virtual uint32_t GetRawValue(void* out) = 0;
  // The cipher of the field's data file in one direction, counted.
  virtual KNL_EncryptionPtr GetDataFileCipher(int32_t direction = KNL_Encryption::kEncrypt) = 0;

  // ---- what the index and its builder ask of the field
  // The field's index object (made when the field is indexed and attached).
  virtual KNL_SecondaryIndex* OpenIndex() = 0;
  // Reads the value of the RecID into `buffer`, or with none into the field.
  virtual uint32_t ReadRecord(uint32_t recID, void* buffer) = 0;
  // Inserts the key of the field's value for the RecID, or hands it to the
  // sorter; `value`, when given, stands for the field's own value meanwhile.
  virtual void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) = 0;
  // A new task that builds the index from the field's values (the index
  // runs it).
  virtual KNL_Task* NewIndexBuild(const char* name, KNL_SecondaryIndex* index) = 0;
  // A new sorter for the bulk build of the index, started.
  virtual KNL_FieldSorter* CreateSorter(uint32_t recordCount, KNL_Task* task) = 0;
  // Closes, removes and deletes the sort map, when there is one.
  virtual void DropSortMap() = 0;

  // ---- the field's table (a detached field answers 0, an empty name and
  // an empty set)
  virtual bool HasTable() const = 0;
  // 1-based position in the table's field list.
  virtual uint16_t GetFieldNumber() const = 0;
  // The first identifier of the table's files.
  virtual uint32_t GetTableFileID() const = 0;
  virtual uint32_t GetTableRecordCount() const = 0;
  virtual uint32_t GetTableMaxRecID() const = 0;
  virtual const char* GetTableName() const = 0;
  // A new set of the table's live records.
  virtual KNL_BitSet* GetTableRecords() = 0;

  // ---- shared state
  const KNL_String& GetName() const { return name_; }
  KNL_FieldDescriptor* GetDescriptor() const { return descriptor_; }
  uint8_t GetType() const { return descriptor_ ? descriptor_->type : 0; }
  // Text, Picture and BLOB.
  bool IsBLOBFamily() const {
    const uint8_t type = GetType();
    return type == KNL_TYPE_TEXT || type == KNL_TYPE_PICTURE || type == KNL_TYPE_BLOB;
  }
  bool IsIndexed() { return (GetFlags() & KNL_FIELD_INDEXED) != 0; }
  bool IsUnique() { return (GetFlags() & KNL_FIELD_UNIQUE) != 0; }
  bool IsNullable() { return (GetFlags() & KNL_FIELD_NULLABLE) != 0; }
  bool IsMethod() { return (GetFlags() & KNL_FIELD_METHOD) != 0; }
  bool IsStored() { return (GetFlags() & KNL_FIELD_STORED) != 0; }

  KNL_SecondaryIndex* GetIndex() const { return descriptor_ ? descriptor_->index : nullptr; }
  KNL_SM* GetSortMapFile() const { return descriptor_ ? descriptor_->sortMap : nullptr; }
  KNL_EmbededFile* GetDataFile() const { return descriptor_ ? descriptor_->dataFile : nullptr; }
  KNL_EmbededFile* GetAuxFile() const { return descriptor_ ? descriptor_->auxFile : nullptr; }
  KNL_EmbededFile* GetNullFile() const { return descriptor_ ? descriptor_->nullFile : nullptr; }

  uint32_t GetRecID() const { return recID_; }
  void SetRecID(uint32_t recID) { recID_ = recID; }
  // The value buffer the field works on now (the index and the sorters point
  // it at keys for a while and put it back).
  uint8_t* GetValuePointer() const { return value_; }
  void SetValuePointer(uint8_t* value) { value_ = value; }
  bool GetNullFlag() const { return null_; }
  void SetNullFlag(bool isNull) { null_ = isNull; }
  bool IsDirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

 protected:
  KNL_FieldDescriptor* descriptor_ = nullptr;
  KNL_String name_;
  uint32_t recID_ = 0;
  uint8_t* value_ = nullptr;  // the buffer itself lives in the field's class
  bool null_ = true;
  bool dirty_ = false;
};
