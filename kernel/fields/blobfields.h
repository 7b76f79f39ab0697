// The BLOB family of fields: values of any length kept in a BLOB file, with
// only the number of the value's first block in the column.
//
//   BF_BLOB    (21)  bytes
//   BF_TEXT    (17)  text with a language (textfields.h)
//   BF_Picture (19)  pictures stored as JPEG (textfields.h)
//
// The column holds one u32 a RecID (0: the value is empty, and an empty value
// is NULL). Values may pass through zlib: a compressed value's chain holds the
// deflate stream and its first block keeps the uncompressed length. A
// compressed value is read and written whole, so reads and writes at an offset
// work the same with and without compression.
//
// Chains: writing a value from offset 0 makes a new chain. Writing a record
// frees the chain the record held before when the new value is another one
// (also when it is empty), and deleting a record frees its chain; a chain the
// field made and then replaced or emptied before any record held it is freed
// at once. No two records share a chain: copying a value from another field
// copies its bytes into a chain of its own, and a record written with the
// block number of a chain the field did not make for it (a raw value, a
// formula's value, the buffer of the record added before) gets a copy of that
// chain. A change at an offset goes into the record's chain in place, unless
// keys are made from the value (an index, an indexed method field reading it)
// or the chain is not the record's: then it goes into a copy, so that the old
// keys still come from the old value and no other value changes.
//
// The BLOB file of a database that keeps its BLOB values apart (their own
// disk file) is made with the first value: until then the field's BLOB file
// does not exist, its values are empty, and a read-only database makes none.
//
// Numbers inside a value (the picture header) follow the byte order of the
// BLOB container; the text of Text fields is converted to Mac OS Roman when
// the database is big-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "platform/platform.h"

class KNL_BLOBFile;
class KNL_ZipCompressor;

constexpr uint32_t KNL_BLOB_DEFAULT_SEGMENT = 1024;
constexpr uint32_t KNL_BLOB_MIN_SEGMENT = 128;
constexpr int32_t KNL_BLOB_DEFAULT_LEVEL = 9;
constexpr uint32_t KNL_BLOB_ZIP_BUFFER = 51200;
// Flags the BLOB family keeps of a request: not indexed, unique or nullable.
constexpr uint16_t KNL_BLOB_FLAG_MASK = 0xFFEC;
// The text a non-BLOB source gives a BLOB value at most.
constexpr uint32_t KNL_BLOB_TEXT_COPY = 512;

// The first block number that a column value in memory holds (0 for none).
inline uint32_t KNL_LoadFirstBlock(const void* value) {
  uint32_t first = 0;
  if (value) std::memcpy(&first, value, 4);
  return first;
}

class BF_BLOB : public BF_ULONG {
 public:
  BF_BLOB(const char* name, uint16_t flags);
  ~BF_BLOB() override;

  // ---- the family's own operations
  // Bytes of the value (uncompressed; a method field: its text's length).
  virtual uint32_t GetDataSize();
  // Writes n bytes at the offset: no bytes empty the value; offset 0 makes a
  // new chain; an offset past the value's end throws 38. Not NULL, dirty.
  virtual void WriteData(const void* bytes, uint32_t n, uint32_t offset);
  // Reads n bytes from the offset into the buffer; returns the bytes read (0
  // for an empty value). Bytes past the value's end throw 38; failures of
  // the file or of zlib pass on.
  virtual uint32_t ReadData(void* buffer, uint32_t n, uint32_t offset);
  // The value is marked for freeing and becomes empty; dirty.
  virtual void MarkDeleted();
  // The value is cut or grown (with zeros) to n bytes.
  virtual void SetLength(uint32_t n);
  virtual bool IsBLOB() { return true; }
  // Blocks neither used by a value nor free are reported; false when any.
  virtual bool DiagnoseOrphans(KNL_String* report, bool verbose, KNL_BitSet* used);

  // ---- base operations
  void CopyProperties(KNL_BaseField* source) override;
  void SetNull() override;
  bool IsNull() override;
  void CopyFrom(KNL_BaseField* source) override;
  void SetRawValue(const void* bytes) override;
  KNL_BitSet* FindNulls() override;
  // The value's bytes as hexadecimal text; SetString reads that text back
  // (text without any pair of hexadecimal digits empties the value).
  KNL_String* GetString(uint32_t max = 0xFFFFFFFFu) override;
  void SetString(const char* text) override;
  uint32_t GetMaxStringLength() override { return 0xFFFFFFFFu; }
  KNL_String* GetDumpString(uint32_t indent) override;
  void SetFromDumpString(const char* text) override;
  void ClearFlags(uint16_t bits, bool save) override;
  void SetFlags(uint16_t bits, bool save) override;
  KNL_SecondaryIndex* CreateIndex(bool unique) override { return nullptr; }
  KNL_SM* GetSortMap(bool build) override { return nullptr; }
  bool DiagnoseEmptyTable(KNL_String* report, bool verbose) override;
  bool DiagnoseRecords(KNL_String* report, bool verbose) override;
  void LoadProperties(KNL_PropertyStore* store) override;
  uint32_t SaveProperties() override;
  void WriteDescription(KNL_File* stream) override;
  void ReadDescription(KNL_File* stream) override;
  bool CreateFiles(uint16_t fieldNumber) override;
  void CreateNullFile() override {}
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void DeleteRecord(uint32_t recID) override;
  // The chain made for a refused record is freed; the value becomes empty.
  void DiscardUnwrittenValue() override;
  void RepairAfterUncleanEnd(const KNL_BitSet& live, uint32_t maxRecID) override;
  // A BLOB file not made yet takes the new number as its name.
  void SetFieldNumber(uint16_t number) override;
  // A chain the field made goes with its file.
  void DeleteFiles() override;
  void SetKeyOnFiles(KNL_EncryptionPtr cipher, bool decrypt) override;
  void ReEncrypt(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor, KNL_EncryptionPtr decryptor) override;
  KNL_EncryptionPtr GetDataFileKey() override;
  KNL_EncryptionPtr GetDataFileCipher(int32_t direction = KNL_Encryption::kEncrypt) override;
  // The stored first block of the current RecID as the old value (an empty
  // one is NULL).
  void LoadOldValue() override;

  // ---- settings
  // max(n, 128); with `save` property -322 is written.
  void SetSegmentSize(uint32_t n, bool save);
  uint32_t GetSegmentSize() const { return segmentSize_; }
  // Follows the compressed flag: a compressor is made (with `save` property
  // -323 is written) or dropped, and every live record's value is rewritten
  // in the new form.
  void SetCompression(int32_t level, bool save);
  bool IsCompressed() const;
  // The value becomes the contents of a disk file.
  void ImportFile(const char* path);
  // Moves the values of the oldest format's BLOB file into a BLOB file of
  // today's layout (block size 10240). The old file has the identity of the
  // field's BLOB file with kind 3 in the low half of its second identifier,
  // in the BLOB container. Each live record's value is read from it (its
  // length first) and written as a new value, and the record's reference
  // rewritten; a value of no bytes becomes empty. The new values and
  // references go into new files that take the old ones' places only when
  // every value is across: a damaged old file (307, 38) leaves the field as
  // it was. False when there is no old file. 321 when the field's BLOB file
  // holds values too (which file the records name cannot be told), or when
  // the BLOB container is the column's own (the old file cannot be there)
  // and records name values but the field has no BLOB file.
  bool ConvertOldBLOBFile();

  // The number of the value's first block (0: empty).
  uint32_t GetFirstBlock() const;
  bool IsMarkedDeleted() const { return deleteMark_; }
  KNL_BLOBFile* GetBLOBFile() const;

 protected:
  // A field of a type of the family (flags as the type takes them).
  BF_BLOB(const char* name, uint8_t type, uint16_t flags);

  KNL_EmbededFile* NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) override;
  // After a flag change: the values take the form the compressed flag asks
  // for; on failure the flags go back to `old` and the failure passes on.
  void CompressAsFlagsSay(uint16_t old, bool save);
  // The BLOB file (308 without one).
  KNL_BLOBFile* RequireBLOBFile() const;
  // The BLOB file for a new value: made, with its container, when it does
  // not exist yet (a read-only database refuses with 5).
  KNL_BLOBFile* WritableBLOBFile();
  // A copy of the chain's bytes in a new chain; returns its first block.
  uint32_t CopyChain(uint32_t first);
  // A change of the current value at an offset may go into its chain in
  // place: the chain is the field's own, or the record's and no keys are
  // made from the value.
  bool ChangesInPlace(uint32_t first);
  // Keys are made from the value: the field's index, or an indexed method
  // field of the table that reads it.
  bool KeysFollowValue();
  void SetFirstBlock(uint32_t first);
  // The value's bytes, whole, as stored (decompressed) but not converted.
  std::vector<uint8_t> ReadStoredBytes(uint32_t first);
  // The bytes of a value as read back (the uncompressed length of a
  // compressed one); a length its chain cannot hold throws 38.
  uint32_t StoredSize(KNL_BLOBFile* blob, uint32_t first);
  // Reads n stored bytes of a value from the offset (decompressing).
  void ReadStored(uint32_t first, uint8_t* out, uint32_t n, uint32_t offset);
  // Writes the bytes as a whole value into the chain (0: a new one) and
  // returns its first block.
  uint32_t WriteWhole(uint32_t first, const uint8_t* bytes, uint32_t n);
  // Writes the bytes at the offset of the current value in its stored form.
  void WriteStored(const uint8_t* bytes, uint32_t n, uint32_t offset);
  // Frees the chain the field made that no record holds yet (whether the
  // buffer still names it or not).
  void DropOwnChain();
  // The first block stored for the RecID (0 beyond the column).
  uint32_t StoredBlock(uint32_t recID);
  // Rewrites every live record's value under the compressor given.
  void RewriteValues(KNL_ZipCompressor* from, KNL_ZipCompressor* to);
  // Compression follows the flag without touching stored values.
  void FollowCompressedFlag(int32_t level);
  // Text is converted on this field's database.
  bool ConvertsText() const;
  // The formula's text for the RecID (a method field).
  std::string MethodText(uint32_t recID, bool* isNull);

  uint32_t segmentSize_ = KNL_BLOB_DEFAULT_SEGMENT;
  bool deleteMark_ = false;
  // The chain this field made for a value that no record holds yet (0:
  // none). It stays noted while the buffer shows another record's value, so
  // that it is freed when the field makes or empties a value again, or goes
  // into the record that is written with it.
  uint32_t ownChain_ = 0;
  // The settings are being loaded: the flags follow the stored values.
  bool loading_ = false;
};
