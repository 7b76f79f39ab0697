// KNL_BaseField, the base of every field (column) of a kernel table, and the
// descriptor that a field shares with its clones.
//
// This declaration holds what the secondary indexes, their build and the
// sorters need of a field: the type, flags and files of the descriptor, the
// value buffer with its NULL and dirty flags, the current RecID, the key
// description (key byte and segment count), the comparisons and the index
// upkeep of the base. The field classes themselves (values, text, records,
// properties, searches, conversions) complete it.
#pragma once

#include <cstdint>

#include "kernel/crypto.h"
#include "kernel/fieldtypes.h"
#include "kernel/strings.h"

class KNL_EmbededFile;
class KNL_FieldSorter;
class KNL_SecondaryIndex;
class KNL_SM;
class KNL_Table;
class KNL_Task;

// Bits of the field flag word.
constexpr uint16_t KNL_FIELD_INDEXED = 0x0001;
constexpr uint16_t KNL_FIELD_UNIQUE = 0x0002;     // setting it also sets 0x0001 and 0x0004
constexpr uint16_t KNL_FIELD_UNIQUE_MARK = 0x0004;
constexpr uint16_t KNL_FIELD_NULLABLE = 0x0010;
constexpr uint16_t KNL_FIELD_WORDS = 0x0020;      // indexed by words
constexpr uint16_t KNL_FIELD_COMPRESSED = 0x0040;
constexpr uint16_t KNL_FIELD_STORED = 0x0100;     // the field has a data file
constexpr uint16_t KNL_FIELD_CONSTANT = 0x0200;
constexpr uint16_t KNL_FIELD_METHOD = 0x0400;     // the value is computed from a formula

// The key byte of a value in memory (multi-byte values little-endian).
using KNL_KeyByteFunction = uint8_t (*)(const void* value);

// The key description of a field type: the function that gives the key byte
// of a value (none for some types) and the number of index segments (0: the
// index has no segment table).
struct KNL_KeyByteInfo {
  KNL_KeyByteFunction keyByte;
  uint16_t segments;
};

// Shared by a field and its clones; counted. It owns the index, the sort
// map and the files.
struct KNL_FieldDescriptor {
  int16_t refCount = 1;
  uint8_t type = 0;
  uint16_t flags = 0;
  KNL_SecondaryIndex* index = nullptr;  // null when the field has none or it is not open
  KNL_SM* sortMap = nullptr;            // the per-RecID rank file, built on demand
  KNL_EmbededFile* dataFile = nullptr;  // the column file
  KNL_EmbededFile* auxFile = nullptr;   // the BLOB file of the BLOB family, the VarChar reference file
  // The NULL file: one bit per RecID (bit r - 1 of the file, no header), set
  // for a NULL value; present only while the field is nullable. It is a
  // bit-set file; the index reads it through the embedded-file interface.
  KNL_EmbededFile* nullFile = nullptr;
  // The method item and text, the system-item id and the compressor follow
  // with the field classes.
};

class KNL_BaseField {
 public:
  // A field with a descriptor of the type and flags (a null name makes a
  // field without a descriptor, to be completed by cloning). Unique brings
  // indexed and 0x0004 with it.
  KNL_BaseField(const char* name, uint8_t type, uint16_t flags);
  KNL_BaseField(const KNL_BaseField&) = delete;
  KNL_BaseField& operator=(const KNL_BaseField&) = delete;
  // Drops the descriptor reference; the last one closes and deletes the
  // files, the index and the sort map.
  virtual ~KNL_BaseField();

  // Records the table; with `registerIt` the field joins the table's field
  // list and opens its index. The field takes the table's current RecID.
  virtual void AttachToTable(KNL_Table* table, bool registerIt, bool noCompile);

  // ---- values
  // Zeroes the value, sets NULL and dirty.
  virtual void SetNull();
  // The NULL flag when the field is nullable, else false.
  virtual bool IsNull();
  // Copies value-size bytes in (string types: a key, its length byte first);
  // clears NULL, sets dirty.
  virtual void SetRawValue(const void* bytes);
  // Copies the value's bytes out (GetDataLength of them) and returns their count.
  virtual uint32_t GetRawValue(void* out);
  // A method field computes its value for the RecID into `out` (the value
  // buffer when null). The base only takes the RecID and marks NULL.
  virtual void ComputeMethodValue(uint32_t recID, void* out);
  // Bytes of the value in memory.
  virtual uint32_t GetValueSize() = 0;
  // Bytes of a value as the index stores it (the value size; a key's length
  // byte + 1 for the string types).
  virtual uint32_t GetDataLength(const void* value);
  // The largest data length (255 for the string types).
  virtual uint32_t GetMaxDataLength();
  virtual const KNL_KeyByteInfo& GetKeyByteInfo() = 0;
  virtual uint16_t GetFlags();

  // ---- index upkeep
  // The index object: the existing one, or for an indexed, attached field
  // one made by CreateIndex; null otherwise.
  virtual KNL_SecondaryIndex* OpenIndex();
  // A new index object of the kind the field needs.
  virtual KNL_SecondaryIndex* CreateIndex(bool unique) = 0;
  // Inserts the key of the field's value for the RecID (0: the current one).
  // With a sorter the key goes to the sorter; `value`, when given, stands for
  // the field's own value meanwhile. A NULL value of a field with a NULL file
  // only counts the record. With `dropSortMap` the sort map is removed first.
  virtual void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap);
  // Removes the key of the field's value for the RecID (0: the current one);
  // with `updateSortMap` the RecID's rank is set to 0.
  virtual void IndexRemove(bool updateSortMap, uint32_t recID);
  // The key byte of a value (0 when the type has none).
  virtual uint8_t GetKeyByte(const void* value);
  // The sign of the current value minus the key on a page: -1, 0 or 1.
  virtual int32_t CompareWithCurrent(const void* key) = 0;
  // The sign of a minus b.
  virtual int32_t Compare(const void* a, const void* b) = 0;
  // A new sorter for the bulk build of the index, started.
  virtual KNL_FieldSorter* CreateSorter(uint32_t recordCount, KNL_Task* task);

  // ---- records
  // Makes the RecID current and reads its value into the buffer (null: the
  // field's own, with the NULL flag from the NULL file); returns the bytes read.
  virtual uint32_t ReadRecord(uint32_t recID, void* buffer) = 0;
  virtual void WriteRecord(uint32_t recID) = 0;
  // Converts a stored value to memory form on a database of the foreign byte
  // order (in place).
  virtual void ToNative(void* bytes, uint32_t length);

  // The cipher of the data file in one direction (the BLOB family answers
  // for its BLOB file), counted; none when it has none.
  virtual KNL_EncryptionPtr GetDataFileCipher(int32_t direction = KNL_Encryption::kEncrypt);

  // ---- members
  const KNL_String& GetName() const { return name_; }
  KNL_FieldDescriptor* GetDescriptor() const { return descriptor_; }
  uint8_t GetType() const { return descriptor_ ? descriptor_->type : 0; }
  KNL_Table* GetTable() const { return table_; }
  // 1-based position in the table's field list, 0 when absent.
  uint16_t GetFieldNumber() const;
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

  bool IsIndexed() { return (GetFlags() & KNL_FIELD_INDEXED) != 0; }
  bool IsUnique() { return (GetFlags() & KNL_FIELD_UNIQUE) != 0; }
  bool IsNullable() { return (GetFlags() & KNL_FIELD_NULLABLE) != 0; }
  bool IsMethod() { return (GetFlags() & KNL_FIELD_METHOD) != 0; }
  bool IsStored() { return (GetFlags() & KNL_FIELD_STORED) != 0; }
  bool IsBLOBFamily() const;

  KNL_SecondaryIndex* GetIndex() const { return descriptor_ ? descriptor_->index : nullptr; }
  KNL_SM* GetSortMapFile() const { return descriptor_ ? descriptor_->sortMap : nullptr; }
  KNL_EmbededFile* GetDataFile() const { return descriptor_ ? descriptor_->dataFile : nullptr; }
  KNL_EmbededFile* GetAuxFile() const { return descriptor_ ? descriptor_->auxFile : nullptr; }
  KNL_EmbededFile* GetNullFile() const { return descriptor_ ? descriptor_->nullFile : nullptr; }

  // Closes, removes and deletes the sort map, when there is one.
  void DropSortMap();

 protected:
  KNL_FieldDescriptor* descriptor_ = nullptr;
  KNL_String name_;
  KNL_Table* table_ = nullptr;
  uint32_t recID_ = 0;
  uint8_t* value_ = nullptr;  // the buffer itself lives in the subclass
  bool null_ = true;
  bool dirty_ = false;

 private:
  void ReleaseDescriptor();
};

// The key bytes of the types (the value's first stored byte, with 0x80 added
// for the signed types so that segments follow numeric order).
uint8_t KNL_KeyByteOfByte(const void* value);
uint8_t KNL_KeyByteOfShort(const void* value);
uint8_t KNL_KeyByteOfUShort(const void* value);
uint8_t KNL_KeyByteOfLong(const void* value);
uint8_t KNL_KeyByteOfULong(const void* value);
