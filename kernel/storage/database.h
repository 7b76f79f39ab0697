// The kernel database: the set of up to four containers that play the roles of
// description, data, index and BLOB file, and that the database's mode maps
// onto one to four disk files. It creates and opens the set, hands the opening
// of older format versions to overridable operations, keeps the password
// words and the encryption keys, hands out the shared record files of tables,
// flushes, compacts and closes.
//
// KNL_DataBase is abstract: the object layer derives from it and supplies the
// structure (LoadStructure, SaveStructure, CreateSystemTables) and the format
// conversions. The virtual operations are declared in the order in which the
// object layer replaces them.
//
// Modes (stored in the description file's header):
//   mode  data file    BLOB file    index file
//    1    description  description  description
//    2    .dat         .dat         .dat
//    3    .dat         .dat         .ind
//    4    .dat         .blb         .ind
//    5    description  description  .ind
//    6    description  .blb         .ind
//    7    description  .blb         description
//    8    .dat         .blb         .dat
// A separate BLOB file is only named until it is first asked for.
#pragma once

#include <cstdint>

#include "kernel/storage/container.h"
#include "kernel/storage/crypto.h"
#include "kernel/base/datetime.h"
#include "kernel/storage/dbfile.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"


// ---------------------------------------------------------------- engine start and stop

// Makes the language list and the default date settings (the table of powers
// of ten, KNL_PowersOfTen, is constant). The page caches are made apart
// (KNL_Cache::Init), before any database is created or opened.
void InitKernel();
// Deletes the language list and the default date settings.
void ShutdownKernel();

// ---------------------------------------------------------------- file extensions

// The four roles of the file set, in the order in which the host sets their
// extensions.
enum KNL_FileRole : uint32_t {
  KNL_ROLE_DESCRIPTION = 0,
  KNL_ROLE_DATA = 1,
  KNL_ROLE_INDEX = 2,
  KNL_ROLE_BLOB = 3,
};
constexpr uint32_t KNL_ROLE_COUNT = 4;
constexpr uint32_t KNL_MAX_EXTENSION_LENGTH = 30;

// The extension of a role with its dot: ".hdb", ".dat", ".ind", ".blb" until
// changed; "" for an unknown role.
const char* KNL_GetExtension(uint32_t role);
// Replaces the extension of a role (the text after the dot, `length` bytes).
// An unknown role, a null text, a text of more than 30 characters, or one
// holding '/', '\', a NUL or ".." is refused with 310 and changes nothing.
void KNL_SetExtension(uint32_t role, const char* text, uint32_t length);
void KNL_SetExtension(uint32_t role, const char* text);

// ---------------------------------------------------------------- passwords

// The two words (each below 2^31) stored for a password: from the SHA-256
// digest of its bytes with blanks and tabs left out. A null password, or one
// of nothing but blanks and tabs, gives 0 and 0.
void PasswordHash(const char* password, uint32_t* word1, uint32_t* word2);

// ---------------------------------------------------------------- format versions

constexpr uint16_t KNL_FORMAT_400 = 400;
constexpr uint16_t KNL_LAST_STREAM_FORMAT = 390;  // and below: the structure is a stream

// The format version in whose layout stored structure is being read: the
// database open sets 400 for a current database; the object layer sets an
// older version while it converts one.
uint16_t KNL_GetOpeningFormatVersion();
void KNL_SetOpeningFormatVersion(uint16_t version);

// ---------------------------------------------------------------- properties

// Property ids of the database item that the kernel database reads or writes.
enum KNL_DataBaseProperty : int32_t {
  KNL_PROP_DATE_FORMAT = -100,
  KNL_PROP_DATE_SEPARATOR = -101,
  KNL_PROP_TIME_SEPARATOR = -102,
  KNL_PROP_ENCRYPTED = -106,
  KNL_PROP_STRUCTURE_ENCRYPTED = -107,
  // The structure key's example, by which the object layer knows the key at
  // open.
  KNL_PROP_STRUCTURE_EXAMPLE = -113,
};

// The object layer's store of the database's properties, as the kernel
// database sees it. `item` is the store's id of the object the property
// belongs to (the database's own item).
class KNL_PropertyStore {
 public:
  virtual ~KNL_PropertyStore() = default;
  // A property as a number; 0 when it is not stored.
  virtual int32_t GetPropertyNumber(uint32_t item, int32_t property) = 0;
  virtual void SetPropertyNumber(uint32_t item, int32_t property, int32_t value) = 0;
  // A property as text; empty when it is not stored.
  virtual KNL_String GetPropertyText(uint32_t item, int32_t property) = 0;
  virtual void SetPropertyText(uint32_t item, int32_t property, const char* text) = 0;
  // Removes a property of the item. A store that cannot remove one keeps it
  // as an empty text, which reads as not stored.
  virtual void DeleteProperty(uint32_t item, int32_t property) { SetPropertyText(item, property, ""); }
  // The structure encryptor the store's files are enciphered with, or none.
  virtual KNL_EncryptionPtr GetStructureCipher() = 0;
  // Re-enciphers the store's files: read with the old decryptor (none: plain),
  // written with the new encryptor (none: plain), read afterwards with the new
  // decryptor.
  virtual void ReEncipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                          KNL_EncryptionPtr newDecryptor) = 0;
  // Writes the store's pending changes.
  virtual void Flush() = 0;
  // A new item of the kind under the parent item (fields keep theirs under
  // their base object's item); 0 when the store makes none.
  virtual uint32_t AddItem(uint32_t parent, int32_t kind) { return 0; }
  // Deletes the item with the items and properties under it.
  virtual void DeleteItem(uint32_t item) {}
};

// ---------------------------------------------------------------- the database

constexpr int32_t KNL_DEFAULT_MODE = 4;
constexpr uint32_t KNL_SEPARATE_DATA_DESCRIPTION_CLUSTER = 4096;
// Cluster size of the containers made after creation (BLOB file on first use,
// a file made again at open, the temporary index container).
constexpr uint32_t KNL_LATER_CONTAINER_CLUSTER = 32768;
constexpr const char* KNL_TEMPORARY_PREFIX = "hol";

// Kinds of table record files (the second identifier of the file).
constexpr int32_t KNL_TABLE_KIND_DATA = 3;
constexpr int32_t KNL_TABLE_KIND_DESCRIPTION = 13;
constexpr int32_t KNL_TABLE_KIND_TEMPORARY = -3;

class KNL_DataBase {
 public:
  // A closed database with date settings copied from the default ones.
  KNL_DataBase();
  KNL_DataBase(const KNL_DataBase&) = delete;
  KNL_DataBase& operator=(const KNL_DataBase&) = delete;
  // Closes the set (failures are swallowed) and releases the ciphers.
  virtual ~KNL_DataBase();

  // The description file's name and path; empty while closed.
  virtual KNL_String GetName();
  virtual KNL_String GetPath();
  // The high half of the description file's version word; 0 while closed.
  virtual uint16_t GetSchemaVersion();
  // While open: sets the schema version and writes the version word, with the
  // format version 400, into every file's header (SetFormatVersion). A
  // read-only database refuses with 5.
  virtual void SetSchemaVersion(uint16_t version);
  // Creates the set of `path` (an ending description extension, in any case,
  // is cut) in the mode (at or below 0 or above 8: 4), replacing existing
  // files of the names the mode uses and a stale BLOB file; the description
  // file gets 4096-byte clusters when the data file is separate, every other
  // file `clusterSize`. A byte order of 0 or 2 is little-endian, any other
  // big-endian (the index file of mode 6 is always little-endian). Then
  // CreateSystemTables (true) and StoreStructure; with a structure key set,
  // the header's structure-encrypted flag. An open database is closed
  // first; without a main cache throws 306; names that coincide throw 310.
  virtual void Create(const char* path, uint32_t clusterSize, int32_t mode, uint32_t byteOrder);
  // Opens the set of `path` with the password (null: none). The password and
  // the structure key are checked before anything is converted or written:
  // 328 when the structure is enciphered and no structure key is set, 322
  // when the data file is missing, 325 for a wrong password. A missing index
  // file is made again (in the temporary container when the description file
  // is read-only). Then CreateSystemTables (false) and the dispatch on the
  // format version: 321 for an unknown one or a refused conversion. Any
  // failure closes the database and passes on.
  virtual void Open(const char* path, const char* password);
  // Flushes, releases the table files, closes and deletes the containers and
  // the temporary index container with its disk file. Nothing while closed.
  // Every step runs; the first failure passes on afterwards.
  virtual void Close();
  // (The object layer has no operation between Close and ReleaseAllTableFiles.)
  // Deletes every table file given out.
  virtual void ReleaseAllTableFiles();
  // Format above 390 (KNL_GetOpeningFormatVersion): LoadStructure; otherwise
  // ReadStructure with the structure stream (1, 2) of the description file.
  virtual void OpenStructure();
  // SaveStructure unless read-only.
  virtual void StoreStructure();
  // The containers of the roles (null while closed). GetBLOBFile makes a
  // separate BLOB file on first use (cluster size 32768, the description
  // file's mode and password words, little-endian) and opens it; a
  // read-only database makes none (5).
  virtual KNL_DataFile* GetDescriptionFile();
  virtual KNL_DataFile* GetDataFile();
  virtual KNL_DataFile* GetBLOBFile();
  // The container of the BLOB role without making it: a separate BLOB file
  // is opened when its disk file exists and otherwise only named (closed);
  // the BLOB files of fields wait in it until their first value asks for
  // GetBLOBFile. Null while closed.
  KNL_DataFile* GetBLOBContainer();
  // The index container; asked for writing while it is read-only, the
  // temporary container (made once, in the temporary folder, prefix "hol",
  // cluster size 32768, little-endian), which Close deletes.
  virtual KNL_DataFile* GetIndexFile(bool forWriting);
  // The old structure stream; the defaults do nothing.
  virtual void WriteStructure(KNL_File* stream);
  virtual void ReadStructure(KNL_File* stream);
  // Compacts each distinct open, writable file of the set once.
  virtual void Compact();
  // Compact, then each file's Defragment.
  virtual void Defragment();
  // The schema; the object layer supplies these.
  virtual void LoadStructure() = 0;
  virtual void SaveStructure() = 0;
  // A data encryptor is set, or the property -106 is not 0.
  virtual bool IsEncrypted();
  // The property store holds a structure cipher, or the description header's
  // structure-encrypted flag is set, or the property -107 is not 0.
  virtual bool IsStructureEncrypted();
  // The data encryptor and decryptor of the key (none for a null key or one
  // of no bytes).
  virtual void SetDataKey(const KNL_EncryptionKey* key);
  // Re-enciphering the data is the object layer's; the default does nothing.
  virtual void ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);
  // The structure encryptor and decryptor of the key, likewise.
  virtual void SetStructureKey(const KNL_EncryptionKey* key);
  // Open and writable (else 327 or 5): when the structure is enciphered, the
  // old key's encryptor must equal the recorded structure cipher (328); the
  // structure ciphers become the new key's; the property store re-enciphers
  // from the old key's decryptor to the new ciphers; property -107 and the
  // description header's flag become 1 or 0 (a new key or none), and
  // property -113 holds the new key's example (removed without a key).
  virtual void ChangeStructureKey(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);
  // Conversions of older formats (the object layer's); the defaults answer true.
  virtual bool OpenVersion1(bool readOnly);
  virtual bool OpenVersion18(bool readOnly);
  virtual bool OpenVersion289(bool readOnly);
  virtual bool OpenVersion292(bool readOnly);
  virtual bool OpenVersion384(bool readOnly);
  virtual bool OpenVersion390(bool readOnly);
  virtual bool OpenVersion393(bool readOnly, bool refresh);
  // Makes (creating) or opens the system tables; the object layer supplies it.
  virtual void CreateSystemTables(bool creating) = 0;

  // ---- state
  bool IsOpen() const { return description_ != nullptr && description_->IsOpen(); }
  // The description, data or BLOB file is read-only.
  bool IsReadOnly() const { return readOnly_; }
  bool IsBLOBReady() const { return blobReady_; }
  // Numbers of the fields and pages are stored in the foreign byte order.
  bool IsByteSwapped() const { return description_ != nullptr && description_->IsForeign(); }
  // The description header's mode; 0 while closed.
  uint32_t GetMode() const;
  // The data file's cluster size (else the description file's, else 0).
  uint32_t GetClusterSize() const;
  // The description file's format version; 0 while closed.
  uint16_t GetFormatVersion() const;

  // ---- passwords
  // The password's words equal those of the description and data headers,
  // and of the BLOB header when the BLOB file exists. False while closed.
  bool CheckPassword(const char* password);
  // False while closed, on a read-only database, or when the old password is
  // wrong; otherwise writes the new password's words into those headers.
  bool SetPassword(const char* oldPassword, const char* newPassword);
  // Format version 400 in the description file's version word, and that word
  // into the headers of the data, BLOB and index files (those that exist).
  void SetFormatVersion();

  // ---- writing
  // Nothing without a main cache or when read-only; otherwise writes every
  // dirty block of both caches and flushes the files of the set.
  void Flush();
  // Flushes the description, data and BLOB files.
  void FlushFiles();

  // ---- table files
  // The table file of (id, kind), shared: a file already given out gets one
  // user more; otherwise a new one in the container of the kind (3 the data
  // file, 13 the description file, -3 GetIndexFile (true)). Another kind
  // throws 308, a closed database 327.
  KNL_DataBaseFile* GetTableFile(uint32_t id, int32_t kind);
  // One user less; the file is deleted with its last user.
  void ReleaseTableFile(KNL_DataBaseFile* file);
  uint32_t GetTableFileCount() const { return tableFiles_.Count(); }
  // The file is one of the table files given out and not yet deleted.
  bool HoldsTableFile(const KNL_DataBaseFile* file) const {
    return tableFiles_.Find(const_cast<KNL_DataBaseFile*>(file)) != 0;
  }
  // The temporary index container, or null when none was made.
  KNL_DataFile* GetTemporaryIndexFile() const { return temporaryIndex_; }

  // ---- date settings
  // The database's own settings (make them current before converting).
  KNL_DateSettings& GetDateSettings() { return dateSettings_; }
  uint8_t GetDateFormat() const { return dateSettings_.order; }
  char GetDateSeparator() const { return dateSettings_.dateSeparator; }
  char GetTimeSeparator() const { return dateSettings_.timeSeparator; }
  // Change the settings and, when there is a property store and the database
  // is writable, store them as the properties -100 (the order as a number),
  // -101 and -102 (one-character texts). An order above 2 or a NUL separator
  // is refused with 310.
  void SetDateFormat(uint8_t format);
  void SetDateSeparator(char separator);
  void SetTimeSeparator(char separator);

  // ---- keys and the property store
  const KNL_EncryptionPtr& GetDataEncryptor() const { return dataEncryptor_; }
  const KNL_EncryptionPtr& GetDataDecryptor() const { return dataDecryptor_; }
  const KNL_EncryptionPtr& GetStructureEncryptor() const { return structureEncryptor_; }
  const KNL_EncryptionPtr& GetStructureDecryptor() const { return structureDecryptor_; }
  // The store and the database's own item in it (not owned; null: none).
  void SetPropertyStore(KNL_PropertyStore* store, uint32_t item);
  KNL_PropertyStore* GetPropertyStore() const { return propertyStore_; }
  uint32_t GetPropertyItem() const { return propertyItem_; }

  // ---- opening tables
  // Whether indexed tables open (and verify or build) their fields' indexes
  // when they are opened; on unless switched off. The object layer switches
  // it off while it reads an old structure, whose indexes are opened once the
  // files are converted.
  void SetOpenIndexes(bool on) { openIndexes_ = on; }
  bool OpensIndexes() const { return openIndexes_; }

 protected:
  // Releases the four ciphers.
  void ReleaseCiphers();

 private:
  struct FileNames;

  void ResolveNames(const char* path, uint32_t mode, FileNames* names) const;
  void CheckBeforeOpening(const char* path, const char* password);
  void OpenFileSet(const char* path, const char* password);
  void DispatchOnFormat();
  KNL_DataFile* NewContainer(const char* path, uint32_t clusterSize, uint32_t mode, uint32_t byteOrder);
  KNL_DataFile* TemporaryContainer();
  void CopyPasswordInto(KNL_DataFile* file);
  // The BLOB container when its disk file exists (opened when it was only
  // named), else null.
  KNL_DataFile* ExistingBLOBFile();
  bool SeparateBLOBExists() const;
  bool IsBLOBReadOnly() const;
  void CloseQuietly();
  bool BLOBWordsMatch(uint32_t word1, uint32_t word2) const;
  // The distinct containers of the set that are open (description, data,
  // BLOB when ready, index); returns their count.
  uint32_t DistinctFiles(KNL_DataFile* files[4]) const;
  void StoreDateProperty(int32_t property, int32_t number, char text);
  void ReleaseContainers();

  KNL_Array<KNL_DataBaseFile*> tableFiles_{10, false};
  KNL_PropertyStore* propertyStore_ = nullptr;
  uint32_t propertyItem_ = 0;
  KNL_DataFile* description_ = nullptr;
  KNL_DataFile* data_ = nullptr;
  KNL_DataFile* blob_ = nullptr;
  KNL_DataFile* index_ = nullptr;
  KNL_DataFile* temporaryIndex_ = nullptr;
  bool blobReady_ = false;
  bool readOnly_ = false;
  bool openIndexes_ = true;
  KNL_DateSettings dateSettings_;
  KNL_EncryptionPtr dataEncryptor_;
  KNL_EncryptionPtr dataDecryptor_;
  KNL_EncryptionPtr structureEncryptor_;
  KNL_EncryptionPtr structureDecryptor_;
};
