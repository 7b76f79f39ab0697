// KNL_BaseField, the base of every field (column) of a kernel table, and the
// descriptor that a field shares with its clones.
//
// A field holds the value of one column for the table's current record in a
// value buffer of its own (inline for the fixed-width types, on the heap for
// the string types), reads and writes that value in the column's files,
// converts it to and from text, searches the column through its secondary
// index, keeps its settings as properties of its item in the schema, and
// describes itself in the old structure stream. Clones share one counted
// descriptor and so one set of files and one index; only the value buffer, the
// current RecID and the NULL and old-value state belong to each field.
//
// Files of a field (embedded files named (table file id, number << 16 | kind)):
//   data file   the kind of the table's record file: 3, 13 or 0xFFFD
//   NULL file   10 (0xFFF6 for a temporary table): one bit per RecID
//   aux file    7 / 14 / 0xFFF9 for the BLOB file, 12 / 14 / 0xFFF4 for the
//               VarChar reference file
//   index       (number << 16) | 5 in the index container
//   sort map    (number << 16) | 6 in the index container
//
// The virtual operations follow one order through the families: the string
// family and the BLOB family add theirs after the last one of the base.
#pragma once

#include <cstdint>

#include "kernel/index/keyfield.h"
#include "kernel/storage/crypto.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/base/strings.h"

class KNL_ArraySet;
class KNL_BitSet;
class KNL_ConditionNode;
class KNL_DataBase;
class KNL_DataFile;
class KNL_EmbededFile;
class KNL_FieldOwner;
class KNL_FieldSorter;
class KNL_File;
class KNL_MethodItem;
class KNL_PropertyStore;
class KNL_SecondaryIndex;
class KNL_SM;
class KNL_RecordTable;
class KNL_Task;
class KNL_ZipCompressor;

// Property ids of a field's item in the schema.
enum KNL_FieldProperty : int32_t {
  KNL_PROP_FIELD_NAME = -301,
  KNL_PROP_FIELD_ENCRYPTED = -302,
  KNL_PROP_FIELD_TYPE = -303,
  KNL_PROP_FIELD_INDEXED = -305,
  KNL_PROP_FIELD_UNIQUE = -306,
  KNL_PROP_FIELD_NULLABLE = -307,
  KNL_PROP_FIELD_BY_WORDS = -308,
  KNL_PROP_FIELD_COMPRESSED = -309,
  KNL_PROP_FIELD_METHOD = -310,
  KNL_PROP_FIELD_MAX_LENGTH = -320,
  KNL_PROP_FIELD_LANGUAGE = -321,
  KNL_PROP_FIELD_SEGMENT = -322,
  KNL_PROP_FIELD_COMPRESSION = -323,
  KNL_PROP_FIELD_METHOD_TEXT = -325,
  KNL_PROP_FIELD_KEY_EXAMPLE = -332,
};

// Item kind of a field in the schema.
constexpr int32_t KNL_ITEM_KIND_FIELD = -3;

// Kinds (low 16 bits of the second identifier) of a field's files.
constexpr uint32_t KNL_FILE_KIND_NULL = 10;
constexpr uint32_t KNL_FILE_KIND_NULL_TEMPORARY = 0xFFF6;
constexpr uint32_t KNL_FILE_KIND_BLOB = 7;
constexpr uint32_t KNL_FILE_KIND_BLOB_TEMPORARY = 0xFFF9;
constexpr uint32_t KNL_FILE_KIND_VARCHAR_REF = 12;
constexpr uint32_t KNL_FILE_KIND_VARCHAR_REF_TEMPORARY = 0xFFF4;
constexpr uint32_t KNL_FILE_KIND_DESCRIPTION_AUX = 14;  // BLOB or reference file of a kind-13 table
constexpr uint32_t KNL_FILE_KIND_DATA = 3;
constexpr uint32_t KNL_FILE_KIND_DESCRIPTION = 13;
constexpr uint32_t KNL_FILE_KIND_TEMPORARY = 0xFFFD;
constexpr uint32_t KNL_FILE_KIND_CONVERTING = 0xFFFF;      // a new data file during a conversion
constexpr uint32_t KNL_FILE_KIND_CONVERTING_AUX = 0xFFFC;  // a new aux file during a conversion

class KNL_BaseField : public KNL_KeyField {
 public:
  // A field with a descriptor of the type and flags (a null name makes a
  // field without a descriptor, to be completed by cloning). The flags go
  // through the base SetFlags, so unique brings indexed and 0x0004 with it.
  KNL_BaseField(const char* name, uint8_t type, uint16_t flags);
  KNL_BaseField(const KNL_BaseField&) = delete;
  KNL_BaseField& operator=(const KNL_BaseField&) = delete;
  // Deletes the pending query text, drops the descriptor reference (the last
  // one closes and deletes the files, the index and the sort map) and frees
  // the old value.
  virtual ~KNL_BaseField();

  // No table: nothing. Otherwise records the table; with `registerIt` the
  // field joins the table's field list, compiles its formula (unless
  // `noCompile`; a failure is ignored), makes its files and opens its index.
  // The field takes the table's current RecID.
  virtual void AttachToTable(KNL_RecordTable* table, bool registerIt, bool noCompile);
  // Copies the source's properties, shares its descriptor, name and owner,
  // and attaches to the table when one is given.
  virtual void CloneFrom(KNL_BaseField* source, KNL_RecordTable* table);
  // Takes over the type's own settings of the source (nothing here).
  virtual void CopyProperties(KNL_BaseField* source);

  // ---- values
  // Zeroes the value, sets NULL and dirty.
  virtual void SetNull();
  // The NULL flag when the field is nullable, else false.
  virtual bool IsNull();
  // The type conversion from another field into this one.
  virtual void CopyFrom(KNL_BaseField* source);
  // Copies value-size bytes in (string types: a key, its length byte first);
  // clears NULL, sets dirty.
  virtual void SetRawValue(const void* bytes);
  // Copies the value's bytes out and returns their count.
  uint32_t GetRawValue(void* out) override;
  // The RecIDs whose value is NULL: the NULL file's bits (a new set of the
  // table's MaxRecID bits, empty without a NULL file).
  virtual KNL_BitSet* FindNulls();
  // A method field computes its value for the RecID into `out` (the value
  // buffer when null). The base only takes the RecID and marks NULL.
  virtual void ComputeMethodValue(uint32_t recID, void* out);
  // A null text is ignored; with `save` property -301 is written.
  virtual void SetName(const char* name, bool save);
  // Bytes of the value in memory.
  uint32_t GetValueSize() override = 0;
  // Characters of the widest text form.
  virtual uint32_t GetMaxStringLength();
  // Bytes of a value as the index stores it (the value size; a key's length
  // byte + 1 for the string types).
  uint32_t GetDataLength(const void* value) override;
  // The largest data length (255 for the string types).
  uint32_t GetMaxDataLength() override;
  const KNL_KeyByteInfo& GetKeyByteInfo() override = 0;
  // The text form into a buffer of `size` bytes (at most size - 1 characters
  // and a NUL); a NULL value gives an empty text. Returns the end of the text.
  virtual char* GetStringTo(char* buffer, uint32_t size);
  // The text form as a new string of at most `max` characters; none for a
  // NULL value.
  virtual KNL_String* GetString(uint32_t max = 0xFFFFFFFFu);
  // The text form escaped for dump text; none for a NULL value.
  virtual KNL_String* GetDumpString(uint32_t indent);
  // Parses the text into the value; clears NULL, sets dirty.
  virtual void SetString(const char* text);
  // Undoes the dump escape, then SetString.
  virtual void SetFromDumpString(const char* text);
  virtual void SetOwner(KNL_FieldOwner* owner);

  // ---- flags
  uint16_t GetFlags() override;
  // Clears the bits (the index and the NULL file follow); with `save` the
  // properties of the bits cleared are written once that succeeded. A failure
  // leaves the field as it was and passes on.
  virtual void ClearFlags(uint16_t bits, bool save);
  // Sets the bits through the class's mask (the index and the NULL file
  // follow); with `save` the properties of the bits set are written once that
  // succeeded. A failure leaves the field as it was and passes on.
  virtual void SetFlags(uint16_t bits, bool save);

  // ---- searches (every set returned belongs to the caller)
  // Whether the current value is a key of the index already; `out` receives
  // what the index tells of its holders. False for a NULL value.
  virtual bool GetValueCount(uint32_t* out);
  // Text bounds (null: open) read as values of the type, then FindRange.
  virtual KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive);
  // The RecIDs whose value lies between the bounds (null: open). The field
  // becomes indexed first; a field that can have no index compares its stored
  // values record by record when its type allows it, and gives an empty set
  // otherwise.
  virtual KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive);
  // The RecIDs whose value equals the bytes given (null: the current value).
  virtual KNL_BitSet* FindValue(const void* value);
  // As FindRange and FindValue, the RecIDs in value order.
  virtual KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive);
  virtual KNL_ArraySet* FindValueSorted(const void* value);
  // The set of a condition leaf on this field (kinds 5 to 15); none for no
  // node or another kind.
  virtual KNL_BitSet* FindByCondition(KNL_ConditionNode* node);
  // Evaluates the pending query text with the one-field parser; none without
  // one. The text is deleted afterwards, also when the parser fails.
  virtual KNL_BitSet* FindByQueryText();
  // Regular-expression searches of the text types; none here.
  virtual KNL_BitSet* FindLike(const char* pattern, intptr_t option);
  virtual KNL_BitSet* FindRegEx(const char* pattern, intptr_t option);
  // Reads a literal of the type at the cursor (moving it past the literal)
  // and returns its text, or none.
  virtual KNL_String* ParseLiteral(const char*& cursor);

  // ---- index upkeep
  // The index object: the existing one, or for an indexed, attached field
  // one made by CreateIndex; null otherwise. A still valid sort map is opened
  // with it.
  KNL_SecondaryIndex* OpenIndex() override;
  // A new index object of the kind the field needs (a unique or a counted
  // index in the database's index container, with the owner's ciphers).
  virtual KNL_SecondaryIndex* CreateIndex(bool unique);
  // Opens the index and makes its file empty when it has none.
  virtual void CreateEmptyIndex();
  // Removes the index file (and with the flag the sort map); the caller
  // deletes the index object when it wants to.
  virtual void DropIndex(bool withSortMap);
  virtual void RebuildIndex();
  // False when the field has no index; otherwise builds a missing index file.
  virtual bool EnsureIndexBuilt();
  // Inserts the key of the field's value for the RecID (0: the current one).
  // With a sorter the key goes to the sorter; `value`, when given, stands for
  // the field's own value meanwhile. A NULL value of a field with a NULL file
  // only counts the record. With `dropSortMap` the sort map is removed first.
  void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) override;
  // Removes the key of the field's value for the RecID (0: the current one);
  // with `updateSortMap` the RecID's rank is set to 0.
  virtual void IndexRemove(bool updateSortMap, uint32_t recID);
  // The key byte of a value (0 when the type has none).
  uint8_t GetKeyByte(const void* value) override;
  // The sign of the current value minus the key: -1, 0 or 1.
  int32_t CompareWithCurrent(const void* key) override = 0;
  // The sign of a minus b.
  int32_t Compare(const void* a, const void* b) override = 0;
  // The field's sort map: a valid one, or with `build` one made from the
  // index; none when the table's record file is not open.
  virtual KNL_SM* GetSortMap(bool build);
  // The index builder task of the index layer.
  KNL_Task* NewIndexBuild(const char* name, KNL_SecondaryIndex* index) override;
  // A new sorter for the bulk build of the index, started.
  KNL_FieldSorter* CreateSorter(uint32_t recordCount, KNL_Task* task) override;
  // Defragments the index's pages.
  virtual void Defragment();

  // ---- diagnosis (findings go to the report when verbose)
  virtual bool Diagnose(KNL_String* report, bool verbose);
  virtual bool DiagnoseEmptyTable(KNL_String* report, bool verbose);
  virtual bool DiagnoseRecords(KNL_String* report, bool verbose);

  // ---- schema
  // Reads the flag and method properties of the field's item (bits are only
  // added).
  virtual void LoadProperties(KNL_PropertyStore* store);
  // Writes the field's properties (making its item under the owner's item
  // first); returns the item.
  virtual uint32_t SaveProperties();
  // The field in the old structure stream: name, type, flags, method text.
  virtual void WriteDescription(KNL_File* stream);
  // Reads the flags and the method text (the name and type were read by
  // CreateFieldFromStream).
  virtual void ReadDescription(KNL_File* stream);

  // ---- files
  // On an attached field: the data file when missing, the NULL file, then the
  // owner's keys; returns whether keys were applied.
  virtual bool CreateFiles(uint16_t fieldNumber);
  // On an attached, nullable field without one: the NULL file object.
  virtual void CreateNullFile();
  // Makes the entries of the data, aux and NULL files in their containers.
  virtual void CreateFileEntries();
  // Closes the files and removes them from their containers.
  virtual void DeleteFiles();
  // Sizes the column to `count` records (zeros added) and the NULL file to
  // `count` bits.
  virtual void SetPhysicalCount(uint32_t count);
  // Opens the files and the index; returns whether the table's record file
  // is open.
  virtual bool OpenFiles();
  virtual void CloseFiles();
  // Makes the files, sizes them to the table and opens them, makes the index
  // file of an indexed field and saves the properties unless temporary.
  virtual void Rebuild();
  // After an end without Close: takes back what records that never reached
  // the disk left in the field's files (values of RecIDs that are not live
  // or lie beyond the highest one). The default cuts the column to the
  // highest RecID.
  virtual void RepairAfterUncleanEnd(const KNL_BitSet& live, uint32_t maxRecID);
  // Removes the field's item (and its properties) from the schema.
  virtual void DeleteSysItem();
  virtual void FlushFiles();
  // Renames the field's files, index and sort map to the new number.
  virtual void SetFieldNumber(uint16_t number);

  // ---- records
  // Reads the value of the RecID into `buffer`, or with none into the field
  // (the RecID becomes current, the NULL flag comes from the NULL file, the
  // dirty flag is cleared); returns the bytes read.
  // A hint that the record's value is read soon (its column bytes are
  // fetched ahead when cached); changes nothing else.
  void PrefetchRecord(uint32_t recID);
  uint32_t ReadRecord(uint32_t recID, void* buffer) override = 0;
  // Writes the value for the RecID (the NULL bit with it).
  virtual void WriteRecord(uint32_t recID) = 0;
  // Clears the RecID's NULL bit.
  virtual void DeleteRecord(uint32_t recID);
  // The record the value was meant for was refused: a value this field made
  // for it that no record holds (a BLOB chain) is freed, and the field no
  // longer names it.
  virtual void DiscardUnwrittenValue() {}
  // Takes over the old field's column, converting every value to this type.
  virtual void ConvertFrom(KNL_BaseField* old, bool dropOldIndex);
  virtual void ConvertFromVarChar(KNL_BaseField* old, bool dropOldIndex);
  // Converts a stored value to memory form on a database of the foreign byte
  // order (in place).
  virtual void ToNative(void* bytes, uint32_t length);

  // ---- keys
  // Gives the files the owner's ciphers when the data file has none and the
  // schema does not record the field as stored plain.
  virtual bool ApplyOwnerKeys();
  // The data file carries a key, or property -302 says the field has one.
  virtual bool IsKeyValid();
  // Gives the files the ciphers of a key for an encrypted field (327 on a
  // closed database, 326 for a field that is not encrypted or a key whose
  // example differs from the stored one).
  virtual void SetEncryptionKey(const KNL_EncryptionKey* key);
  // Re-enciphers the data, aux and index files when `check` matches the data
  // file's decryptor.
  virtual void ReEncrypt(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor, KNL_EncryptionPtr decryptor);
  // Re-enciphers the field's files from the old key to the new one (none or
  // an empty key: plain) and records it in the schema.
  virtual void ChangeEncryptionKey(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);
  // Gives the data file, the aux file and the index the cipher as encryptor
  // or (with `decrypt`) decryptor.
  virtual void SetKeyOnFiles(KNL_EncryptionPtr cipher, bool decrypt);
  // The encryptor of the data file (the BLOB family answers for its BLOB
  // file), counted; none when it has none.
  virtual KNL_EncryptionPtr GetDataFileKey();
  // The cipher of the data file in one direction, counted.
  KNL_EncryptionPtr GetDataFileCipher(int32_t direction = KNL_Encryption::kEncrypt) override;

  // ---- old values (around an update of the indexed table)
  // Copies the value into the old-value buffer when there is one; returns
  // the value size.
  virtual uint32_t SaveOldValue();
  // Reads the stored value of the current RecID as the old value.
  virtual void LoadOldValue();
  // The value or its NULL state differs from the old one.
  virtual bool IsChanged();
  // Puts the new value back in place of the old one.
  virtual void RestoreNewValue();
  // Puts the old value in place of the new one (only when dirty).
  virtual void SwapToOldValue();

  // ---- deferred loads
  // A move may leave a field's value unread until it is asked for: the field
  // stands on the record (its RecID set, not dirty) and reads the value on
  // first use. What anyone sees is what an immediate read would have given,
  // because the column is never changed, closed or re-keyed while a load is
  // pending (every such operation first calls KNL_CompletePendingLoads) and a
  // setter that replaces the value makes the pending read void.
  //
  // The highest RecID whose value can be read later (the records the column
  // holds), 0 when the field's loads cannot wait: a stored value of fixed
  // width (the numbers, dates and times, String) whose column holds the
  // record reads later with no more failure than now. It stays so until the
  // column grows or the next change count (KNL_FieldChangeCount).
  uint32_t GetDeferLimit();
  // The field stands on the RecID and reads its value when first asked for;
  // with `tolerant` a value that cannot be read then becomes NULL.
  void DeferLoad(uint32_t recID, bool tolerant);
  bool IsLoadPending() const { return loadPending_; }
  // Reads the value that a move left unread (nothing when none is pending or
  // a setter replaced it since).
  void CompleteLoad() {
    if (loadPending_) FinishDeferredLoad();
  }
  // Forgets a pending read (the caller reads the record itself).
  void DropPendingLoad();

  // ---- non-virtual operations
  // The factory (factory.cpp, above the concrete field classes) by type code: null for a code without a class (and for 0,
  // which only the object layer makes).
  static KNL_BaseField* CreateFieldByType(const char* name, uint8_t type);
  // A field from its item in the schema: name and type from the item, then
  // its properties; null for an unknown type.
  static KNL_BaseField* CreateFieldFromSysItem(KNL_PropertyStore* store, uint32_t item);
  // A field from the old structure stream; 321 for an unknown type code.
  static KNL_BaseField* CreateFieldFromStream(KNL_File* stream);
  // A nameless field of the source's type that shares the source's
  // descriptor; null for a type without a class.
  static KNL_BaseField* CloneField(KNL_BaseField* source, KNL_RecordTable* table);

  // Makes the field a method field of the text (only a field without a data
  // file); with `compile` the text is compiled at once (failures ignored),
  // with `save` the properties are written.
  void SetMethod(const char* text, bool save, bool compile);
  // Compiles the method text with the owner as context. A text that does not
  // compile leaves the empty placeholder and throws the error on.
  void CompileMethod();
  KNL_MethodItem* GetMethodItem() const { return descriptor_ ? descriptor_->methodItem : nullptr; }
  const KNL_String* GetMethodText() const { return descriptor_ ? descriptor_->methodText : nullptr; }

  // The set of a condition of the kind (the SELECT token codes 5 to 15) on
  // the value text; none for another kind.
  KNL_BitSet* FindByKind(uint32_t kind, const char* text, intptr_t option);
  // Replaces (and deletes) the pending query text; the field owns the new one.
  void SetQueryText(KNL_String* text);
  const KNL_String* GetQueryText() const { return queryText_; }
  // The records whose value is not NULL.
  KNL_BitSet* FindNotNull();
  // Writes the index's cached blocks.
  void FlushIndex();
  // Checks the index as a table does when it opens: a missing index is
  // built; one that does not open is removed and built again; a stale sort
  // map goes. Failures are left for the next use of the index.
  void VerifyIndex();
  // The schema records a key of the field's own (its example) that the
  // files have not been given yet: until then they cannot be read.
  bool AwaitsOwnKey();
  // The schema records the field's files as plain (-302 stored as 0), even
  // in a table under its owner's key.
  bool IsStoredPlain();

  // Makes the old-value buffer (value size, zeroed) when there is none.
  void AllocOldValue();
  // Frees the old-value buffer (putting the new value back when swapped).
  void FreeOldValue();
  bool HasOldValue() const { return oldHeap_ != nullptr; }

  // ---- members
  KNL_RecordTable* GetTable() const { return table_; }
  KNL_FieldOwner* GetOwner() const { return owner_; }
  // The owner exists and its identifier is negative.
  bool IsTemporary() const;
  // The database of the attached table (or of the owner), none otherwise.
  KNL_DataBase* GetDataBase() const;
  // 1-based position in the table's field list, 0 when absent.
  uint16_t GetFieldNumber() const override;
  bool HasTable() const override { return table_ != nullptr; }
  uint32_t GetTableFileID() const override;
  uint32_t GetTableRecordCount() const override;
  uint32_t GetTableMaxRecID() const override;
  const char* GetTableName() const override;
  KNL_BitSet* GetTableRecords() override;
  KNL_BaseField* GetOrigin() const { return origin_; }
  uint32_t GetSystemItem() const { return descriptor_ ? descriptor_->systemItem : 0; }
  void SetSystemItem(uint32_t item) {
    if (descriptor_) descriptor_->systemItem = item;
  }
  // Written by the query layer; the kernel never reads it.
  int32_t GetTableIndex() const { return tableIndex_; }
  void SetTableIndex(int32_t index) { tableIndex_ = index; }


  // Closes, removes and deletes the sort map, when there is one.
  void DropSortMap() override;
  // Zeroes the sort-map entry of a record going out of the index, when the
  // field has a sort map (0 = the current record).
  void ClearSortMapEntry(uint32_t recID);

 protected:
  // Written numbers on a database of the foreign byte order: the stored form
  // of a value in memory (in place). Numbers are reversed both ways; the text
  // types convert the other way than ToNative.
  virtual void ToStored(void* bytes, uint32_t length);
  // A new data file object of the field's kind (a plain embedded file; the
  // Boolean a bit-set file).
  virtual KNL_EmbededFile* NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID);
  // The new aux file of a conversion into this type in the container given
  // (the database's BLOB container for the BLOB family, else the container of
  // the new data file); none here.
  virtual KNL_EmbededFile* NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID);
  // Throws 300: an operation that every concrete class provides.
  [[noreturn]] void MissingOperation() const;

  // ---- helpers of the families
  // The container of the field's data and NULL files: the one of the table's
  // record file (data, description or temporary container).
  KNL_DataFile* FileContainer() const;
  // The low 16 bits of the table's record-file kind (3, 13 or 0xFFFD).
  uint32_t TableKind() const;
  // (number << 16) | kind.
  uint32_t FileID(uint32_t kind, uint16_t number = 0) const;
  uint32_t NullKind() const;
  // The kind of the aux file of the field's family for the table's kind (0
  // for a type without one).
  uint32_t AuxKind() const;
  // The data file is stored in the foreign byte order.
  bool IsForeign() const;
  // Reads the value bytes of the RecID from the column; 361 when the column
  // ends before them.
  void ReadColumn(uint32_t recID, void* buffer, uint32_t size);
  // Writes the value bytes of the RecID in stored form (the buffer stays).
  void WriteColumn(uint32_t recID, const void* bytes, uint32_t size);
  // The NULL bit of a RecID (false without a NULL file or beyond it).
  bool ReadNullBit(uint32_t recID);
  void WriteNullBit(uint32_t recID, bool on);
  // The generic record operations of a fixed-width column.
  uint32_t ReadFixedRecord(uint32_t recID, void* buffer);
  void WriteFixedRecord(uint32_t recID);
  // Makes the date settings of the field's database current.
  void UseDateSettings() const;
  // The property store of the field's database (none when the database has
  // none, is closed or is read-only when writing).
  KNL_PropertyStore* Store(bool forWriting) const;
  // Written by SetFlags and ClearFlags after their index and NULL-file work.
  void WriteFlagProperties(uint16_t bits, bool on);
  // The table's MaxRecID (0 detached).
  uint32_t PhysicalCount() const;
  // A new set of the live records (empty detached).
  KNL_BitSet* LiveRecords() const;
  // Compares the stored values one record at a time (binary types).
  KNL_BitSet* ScanRange(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                        KNL_ArraySet** sorted);
  // Makes the field indexed for a search (saved unless the database is
  // read-only) and returns its index, or none.
  KNL_SecondaryIndex* IndexForSearch();

  KNL_RecordTable* table_ = nullptr;
  KNL_FieldOwner* owner_ = nullptr;
  uint8_t* oldValue_ = nullptr;  // the old value; swapped with value_ while the index removes keys
  uint8_t* oldHeap_ = nullptr;   // the allocation behind the old value
  bool oldNull_ = true;
  bool savedNull_ = true;
  KNL_String* queryText_ = nullptr;
  KNL_BaseField* origin_ = this;
  int32_t tableIndex_ = 0;

 private:
  void FinishDeferredLoad();
  // Takes the field out of the fields whose read is pending.
  void ForgetPendingLoad();

  bool loadPending_ = false;
  bool loadTolerant_ = false;
  void ReleaseDescriptor();
  void ConvertColumn(KNL_BaseField* old, bool dropOldIndex);
  void ReEncipherIndex(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor, KNL_EncryptionPtr decryptor);
};

// Whether some field's read is pending (a deferred load, see DeferLoad).
bool KNL_PendingLoadsExist();
// Every field whose read is pending reads its value now. Called before
// anything changes, cuts, closes or re-keys a column, and before an operation
// that works on the fields' values as a whole (adding, updating or deleting a
// record). The first failure of a read that is not tolerant passes on after
// every other field has read its value.
void KNL_CompleteAllPendingLoads();
// Counts the calls of KNL_CompletePendingLoads. Every operation that changes,
// cuts, closes or re-keys a column, or a field's flags or files, makes one
// first, so what was learnt of the fields (which may leave their loads
// pending, and up to which RecID) holds while the count stays the same.
extern uint64_t g_knlFieldChanges;
inline uint64_t KNL_FieldChangeCount() { return g_knlFieldChanges; }
inline void KNL_CompletePendingLoads() {
  ++g_knlFieldChanges;
  if (KNL_PendingLoadsExist()) KNL_CompleteAllPendingLoads();
}

// Makes a field of one type code for the factory (a class the kernel does not
// hold itself, such as the object layer's ObjectPtr field).
using KNL_FieldMaker = KNL_BaseField* (*)(const char* name);
// Registers the maker of a type code for CreateFieldByType (null removes it).
void KNL_RegisterFieldMaker(uint8_t type, KNL_FieldMaker maker);

// The bits of a file without header, one per RecID (bit r - 1 of the file):
// NULL files and Boolean columns. Reads of a closed file or beyond its end
// give false; growth is zero-filled.
bool KNL_ReadFileBit(KNL_File* file, uint32_t recID);
void KNL_WriteFileBit(KNL_File* file, uint32_t recID, bool on);
// The file holds n bits; the bits above n in its last byte are cleared.
void KNL_ResizeBits(KNL_File* file, uint32_t n);
// A new set of n bits from the file (bits it does not hold are clear).
KNL_BitSet* KNL_ReadFileBits(KNL_File* file, uint32_t n);

// Whether a column file of `length` bytes holds exactly the `needed` bytes of
// its records; a file that is or was enciphered may end on the whole cipher
// unit after them.
bool KNL_ColumnLengthFits(KNL_File* file, uint64_t length, uint64_t needed);

// The key bytes of the types, computed from the value's number: the top byte
// of the number's width, with 0x80 added for the signed types so that
// segments follow numeric order.
uint8_t KNL_KeyByteOfByte(const void* value);
uint8_t KNL_KeyByteOfShort(const void* value);
uint8_t KNL_KeyByteOfUShort(const void* value);
uint8_t KNL_KeyByteOfMedium(const void* value);
uint8_t KNL_KeyByteOfUMedium(const void* value);
uint8_t KNL_KeyByteOfLong(const void* value);
uint8_t KNL_KeyByteOfULong(const void* value);
