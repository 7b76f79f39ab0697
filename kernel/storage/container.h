// The data-file container: one operating-system file that holds many embedded
// files, each named by a pair of 32-bit identifiers.
//
// The container is divided into clusters of a size chosen at creation. An
// allocation table (FAT) chains the clusters of each embedded file, and a files
// table, itself an embedded file, lists every embedded file with its first
// cluster, cluster count, length and identifiers. The byte-order byte of the
// header decides, for the header, the FAT, the files table and every embedded
// file inside, whether numbers are stored byte-swapped; in memory everything is
// in machine order.
//
// Layout: a 1024-byte header area (44 bytes used), then cluster 1, 2, ... each
// of the cluster size S; cluster n starts at 1024 + (n - 1) x S. The FAT fills
// clusters 1 to F; entry n (u32) lies at 1020 + 4n and holds 0 (free),
// 0xFFFFFFFF (last of a chain), n itself (a FAT cluster) or the next cluster.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "kernel/storage/file.h"
#include "kernel/base/utils.h"

class KNL_DataBase;
class KNL_EmbededFile;
class KNL_FilesTableEmb;

constexpr uint32_t KNL_CONTAINER_HEADER_AREA = 1024;
constexpr uint32_t KNL_CONTAINER_HEADER_SIZE = 44;
constexpr uint8_t KNL_BYTE_ORDER_LITTLE = 2;  // any other value is big-endian
constexpr uint32_t KNL_CONTAINER_VERSION = 0x00010190;  // schema 1, format 400
constexpr uint16_t KNL_FORMAT_VERSION = 400;
constexpr uint16_t KNL_OLD_TABLE_FORMAT = 393;  // and below: 20-byte files-table entries
constexpr uint16_t KNL_TABLE_WORD_NEW = 32;
constexpr uint16_t KNL_TABLE_WORD_CONVERTED = 64;
constexpr uint32_t KNL_MIN_CLUSTER_SIZE = 1024;
constexpr uint32_t KNL_MAX_CLUSTER_SIZE = 65536;
constexpr uint32_t KNL_FAT_END = 0xFFFFFFFFu;
constexpr uint32_t KNL_FILES_TABLE_ENTRY_SIZE = 24;
constexpr uint32_t KNL_OLD_FILES_TABLE_ENTRY_SIZE = 20;
// Bit of the second identifier that marks a temporary embedded file.
constexpr uint32_t KNL_TEMPORARY_FILE_BIT = 0x8000;
// Identifiers fixed by the container: the files table and the structure stream.
constexpr uint32_t KNL_FILES_TABLE_ID1 = 0;
constexpr uint32_t KNL_FILES_TABLE_ID2 = 1;
constexpr uint32_t KNL_STRUCTURE_STREAM_ID1 = 1;
constexpr uint32_t KNL_STRUCTURE_STREAM_ID2 = 2;

// One entry of the files table.
struct KNL_FileEntry {
  uint32_t firstCluster = 0;
  uint32_t clusterCount = 0;
  uint64_t length = 0;
  uint32_t firstID = 0;
  uint32_t secondID = 0;
  bool IsFree() const { return firstID == 0 && secondID == 0; }
  // 24 bytes in the container's order, or the 20 bytes of the old format.
  void Decode(const uint8_t* bytes, bool swap, bool old = false);
  void Encode(uint8_t* bytes, bool swap) const;
};

// The 44-byte header, in machine order.
struct KNL_ContainerHeader {
  uint8_t zero = 0;
  uint8_t byteOrder = KNL_BYTE_ORDER_LITTLE;
  uint16_t tableWord = KNL_TABLE_WORD_NEW;  // 64 once an old files table was converted
  uint32_t version = KNL_CONTAINER_VERSION;  // schema << 16 | format
  uint32_t clusterSize = 0;
  uint32_t fatClusters = 0;
  uint32_t entryCount = 0;    // entries in use, the files table's own included
  uint32_t tableCluster = 0;  // first cluster of the files table
  uint32_t mode = 0;
  uint32_t password1 = 0;
  uint32_t password2 = 0;
  uint32_t openFlag = 0;
  uint32_t structureEncrypted = 0;

  bool IsForeign() const { return byteOrder != KNL_BYTE_ORDER_LITTLE; }
  void Decode(const uint8_t* bytes);  // swaps when bytes[1] is not 2
  void Encode(uint8_t* bytes) const;
};

// The container.
class KNL_DataFile : public KNL_FileWin {
 public:
  // The container and its files table are served by the system cache.
  explicit KNL_DataFile(const char* path, KNL_DataBase* database = nullptr);
  // Flushes (failures are swallowed), closes, and detaches the embedded files
  // still registered (their cached blocks are written and dropped).
  ~KNL_DataFile() override;

  // Nested. The first open reads and checks the header (a file that is not a
  // container throws 301, a newer format 320), sets the open flag, loads the
  // files table and, when the flag was already set, removes the temporary
  // files. Nothing is written to a read-only container.
  void Open() override;
  // The last close writes the embedded files' dirty blocks and clears the
  // open flag.
  void Close() override;
  // Makes a new container (an existing disk file is replaced) and leaves it
  // closed. The cluster size is cut to a multiple of 1024 within 1024..65536;
  // a byte order of 0 means little-endian (2).
  virtual void Create(uint32_t clusterSize, uint32_t mode, uint32_t byteOrder);
  // Moves clusters from the end into free clusters and shortens the file.
  virtual void Compact();
  virtual void Defragment() {}

  // Writes the header at offset 0 through the cache.
  void FlushHeader();
  // One FAT entry; n = 0 or beyond the FAT's reach throws 301.
  uint32_t GetFAT(uint32_t n);
  void SetFAT(uint32_t n, uint32_t value);
  // 1024 + (n - 1) x cluster size; n = 0 or an overflow throws 301.
  uint64_t ClusterPosition(uint32_t n) const;
  // Gives a new embedded file an entry and a first cluster.
  void AddEmbeddedFile(KNL_EmbededFile* file);
  // The target takes the source's clusters in one write of its entry; the
  // source's entry goes before, the target's old clusters after. A failure
  // before that write leaves both files as they were, one after it leaves the
  // target with the source's bytes (its first cluster tells); both pass on.
  // Every other object of the target's file follows it, its cached blocks
  // dropped.
  void ReplaceContents(KNL_EmbededFile* target, KNL_EmbededFile* source);

  bool IsByteSwapped() const override { return foreign_; }
  bool IsForeign() const { return foreign_; }
  bool WasOpen() const { return wasOpen_; }
  // True the first time it is asked for an embedded file after this open
  // found the container not closed cleanly: the file's contents (an index,
  // a sort map) may be behind the data it was derived from.
  bool TakeUncleanEnd(uint64_t fileID) { return wasOpen_ && rebuiltAfterUncleanEnd_.insert(fileID).second; }
  // Keeps the container marked open at Close, as after a failed write.
  void KeepMarkedOpen() { failedWrite_ = 1; }

  // ---- the header (setters change the copy in memory; FlushHeader writes it)
  const KNL_ContainerHeader& GetHeader() const { return header_; }
  uint32_t GetVersionWord() const { return header_.version; }
  void SetVersionWord(uint32_t version) { header_.version = version; }
  uint16_t GetFormatVersion() const { return static_cast<uint16_t>(header_.version & 0xFFFF); }
  uint16_t GetSchemaVersion() const { return static_cast<uint16_t>(header_.version >> 16); }
  uint32_t GetClusterSize() const { return header_.clusterSize; }
  uint32_t GetMode() const { return header_.mode; }
  void SetMode(uint32_t mode) { header_.mode = mode; }
  void GetPassword(uint32_t* word1, uint32_t* word2) const;
  void SetPassword(uint32_t word1, uint32_t word2);
  bool IsStructureEncrypted() const { return header_.structureEncrypted != 0; }
  void SetStructureEncrypted(bool on) { header_.structureEncrypted = on ? 1 : 0; }
  uint32_t GetFATClusterCount() const { return header_.fatClusters; }
  uint32_t GetEntryCount() const { return header_.entryCount; }
  // Clusters that the FAT describes: F x S / 4.
  uint32_t GetFATReach() const;
  // Clusters the container holds now.
  uint32_t GetClusterCount();
  // Cluster n may be in a file's chain: past the FAT, within its reach and the container.
  bool IsChainCluster(uint32_t n) {
    return n > header_.fatClusters && n <= GetFATReach() && n <= GetClusterCount();
  }

  KNL_DataBase* GetDataBase() const { return database_; }
  void SetDataBase(KNL_DataBase* database) { database_ = database; }
  KNL_FilesTableEmb* GetFilesTable() const { return filesTable_; }
  // The embedded files made on this container (not owned), from 1.
  // Writes the registered embedded files of one step of a database flush.
  void FlushEmbeddedFiles(uint8_t step);
  // Tells the registered embedded files that the pointer files are on disk.
  void NotifyPointersFlushed();
  uint32_t GetEmbeddedFileCount() const { return registry_.Count(); }
  KNL_EmbededFile* GetEmbeddedFile(uint32_t i) const { return registry_.GetAt(i); }

 private:
  // The disk file's own Create would make an empty file that is no container.
  using KNL_FileWin::Create;
  friend class KNL_EmbededFile;
  friend class KNL_FilesTableEmb;

  void Register(KNL_EmbededFile* file);
  void Unregister(KNL_EmbededFile* file);
  void RequireOpenForWriting();
  // Create's work on the file at the current path.
  void CreateInPlace(uint32_t clusterSize, uint32_t mode, uint32_t byteOrder);

  // opening
  void ReadAndCheckHeader();
  void LoadFilesTable();
  void ConvertOldFilesTable();
  // Counts the entries in use again from the table (after an unclean end).
  void RecountEntries();
  void DropTemporaryFiles();
  void WriteOpenFlag(uint32_t flag);

  // clusters
  uint32_t FindFreeCluster(uint32_t from, uint32_t limit);
  void ForgetEntry(uint32_t firstID, uint32_t secondID);
  void NoteFreed(uint32_t cluster);
  void GrowFAT();
  // Where a cluster is referred to from: a files-table entry or the FAT entry
  // of the cluster before it.
  struct Referrer {
    int32_t entry = -1;
    uint32_t previous = 0;
  };
  Referrer FindReferrer(uint32_t cluster, uint32_t limit);
  void CopyCluster(uint32_t from, uint32_t to, bool zeroSource);
  void MoveCluster(uint32_t from, uint32_t to, bool zeroSource, uint32_t valueLeft);
  void RepointCluster(uint32_t from, uint32_t to, const Referrer& referrer);
  void WriteZeros(uint64_t position, uint64_t n);
  void EnsureLength(uint64_t end);
  void CutFreeClusters();
  uint32_t AppendNewCluster();
  void ExtendChain(KNL_EmbededFile* file, uint32_t count, bool zeroFill);
  void CutChain(KNL_EmbededFile* file, uint32_t keep);
  uint32_t FreeChain(uint32_t first, uint32_t count);
  void DeleteEntry(uint32_t index, const KNL_FileEntry& entry);
  // Entry `index` is cleared on the disk: the count loses it, the clusters of
  // `chain` are freed and a last entry leaves the table.
  void ReleaseCleared(uint32_t index, const KNL_FileEntry& chain);

  KNL_ContainerHeader header_;
  bool foreign_ = false;
  bool wasOpen_ = false;
  KNL_FilesTableEmb* filesTable_ = nullptr;
  KNL_Array<KNL_EmbededFile*> registry_{20, false};
  KNL_DataBase* database_ = nullptr;
  uint32_t allocHint_ = 0;  // every cluster below it is in use (0: unknown)
  std::set<uint64_t> rebuiltAfterUncleanEnd_;
};

// A file stored inside a container.
class KNL_EmbededFile : public KNL_File {
 public:
  // Registers the file in its host.
  KNL_EmbededFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID);
  // Flushes the file (failures are swallowed) and leaves the host's registry.
  ~KNL_EmbededFile() override;

  // Frees the file's clusters and entry (when it exists and the host is not
  // read-only) and discards its cached blocks.
  void Delete() override;
  // Loads the entry by the identifiers; the open count rises only when the
  // file exists, so opening a file that does not exist leaves it closed.
  void Open() override;
  // The last close writes the dirty blocks and sets the position to 0.
  void Close() override;
  // The file must be open (else 307); a chain that ends before n bytes throws 301.
  uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) override;
  // ReadRaw into the pieces one after the other: one read for each run of
  // clusters that follow each other in the container.
  uint64_t ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position) override;
  // The file must be open (else 307); the chain grows to hold the bytes.
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override;
  // The file must be open (else 307).
  void SetLength(uint64_t n) override;
  // The length while open; otherwise that of its entry (0 without one).
  uint64_t GetLength() override;
  bool IsReadOnly() override;
  // The host's byte order; asked for every page and word, so answered here.
  bool IsByteSwapped() const final { return host_ && host_->IsForeign(); }

  // The two identifiers, the first in the low half.
  virtual uint64_t GetID() const;
  // When the file does not exist: Init and AddEmbeddedFile. Leaves it closed.
  virtual void Create();
  virtual bool Exists();
  // Replaces the encryptor (direction 0) or decryptor (1); cached blocks are
  // written and dropped first.
  virtual void SetCipher(KNL_EncryptionPtr cipher, int32_t direction);
  // Re-enciphers the file unit by unit; the old decryptor must match the
  // file's (else 326).
  virtual void ChangeCipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                            KNL_EncryptionPtr newDecryptor);

  // Gives the file new identifiers when it exists and no other entry has
  // them; false otherwise. Those of a free entry, (0, 0), are refused (310) here and by Create.
  bool ChangeID(uint32_t firstID, uint32_t secondID);
  // Moves the (not yet existing) file to another container's registry.
  void MoveToHost(KNL_DataFile* host);

  // The step of a database flush that writes and syncs the file: 0 for the
  // files pointed into (values, pages, columns), 1 for pointer files (a BLOB
  // column, a VarChar reference file), 2 for a table's record file.
  void SetFlushStep(uint8_t step) { flushStep_ = step; }
  uint8_t GetFlushStep() const { return flushStep_; }
  // Called by a database flush once the pointer and record files are on the
  // disk: work that waited for them (freeing what they no longer point at).
  virtual void AfterPointersFlushed() {}

  KNL_DataFile* GetHost() const { return host_; }
  uint32_t GetFirstID() const { return firstID_; }
  uint32_t GetSecondID() const { return secondID_; }
  bool IsTemporary() const { return (secondID_ & KNL_TEMPORARY_FILE_BIT) != 0; }
  const KNL_FileEntry& GetEntry() const { return entry_; }
  int32_t GetTableIndex() const { return tableIndex_; }

 protected:
  // For the files table, which its container holds apart from the registry.
  KNL_EmbededFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, bool registerInHost);

  KNL_DataFile& Host() const;
  void RequireOpen() const;
  // The cluster that holds the k-th cluster of the file (k from 1), from the
  // clusters walked so far or walking on from the last of them.
  uint32_t ClusterOf(uint32_t k);
  void ResetWalk() { chain_.clear(); }
  void KeepWalk(uint32_t clusters) { chain_.resize(std::min<size_t>(chain_.size(), clusters)); }
  // Writes the entry at its table index.
  void StoreEntry();
  // Finds the entry by the identifiers; false (and a zero entry) when absent.
  bool LoadEntry();
  void RawPieces(uint8_t* buffer, uint64_t position, uint32_t n, bool write);
  // Where up to n bytes at the file's position lie in the container, as one
  // run of clusters that follow each other: the container position, and the
  // bytes of the run (a chain that ends before them throws 301 when reading).
  uint32_t RunAt(uint64_t position, uint32_t n, bool write, uint64_t* at);
  void ZeroFileRange(uint64_t position, uint64_t end);
  // WriteRaw without the flush of the files table.
  void WriteRawCore(const void* buffer, uint64_t position, uint32_t n);
  // Writes zeros over [from, to) through the cache.
  void WriteZerosCached(uint64_t from, uint64_t to);

  // A file whose last close leaves its dirty blocks for a flush or an eviction.
  bool deferWrites_ = false;
  uint32_t firstID_;
  uint32_t secondID_;
  KNL_DataFile* host_;
  KNL_FileEntry entry_;
  int32_t tableIndex_ = -1;
  // The chain's clusters as far as walked (chain_[k - 1] the k-th), kept in step with it.
  std::vector<uint32_t> chain_;
  uint8_t flushStep_ = 0;

 private:
  friend class KNL_DataFile;
  bool registered_;
};

// The files table: an array of 24-byte entries, entry 0 describing itself.
class KNL_FilesTableEmb : public KNL_EmbededFile {
 public:
  explicit KNL_FilesTableEmb(KNL_DataFile* host);

  // Opened by its container from entry 0 at the header's files-table cluster.
  void Open() override;
  void Close() override;
  // Writes the dirty blocks and, when the table's length changed, its own entry.
  void Flush() override;
  // Flushes; a failure puts the entries given back in the cache as they were,
  // so that no later flush writes the change, and passes on.
  void FlushOrRestore(std::initializer_list<std::pair<uint32_t, KNL_FileEntry>> before);
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override;

  // Entries the table holds (used and free).
  uint32_t GetPhysicalCount() const;
  // Entry j (a failed read throws).
  void ReadEntry(uint32_t j, KNL_FileEntry* entry);
  void WriteEntry(uint32_t j, const KNL_FileEntry& entry);
  // Index of the entry with the identifiers, or -1 (and a zero entry).
  int32_t FindEntry(uint32_t firstID, uint32_t secondID, KNL_FileEntry* entry);
  // The first free entry among those in use, or the next new one.
  uint32_t FindFreeIndex();
  // Drops the last entry.
  void DropLastEntry();
  // The old 20-byte entries of a read-only container that is not converted.
  void SetOldFormat(bool old) { entrySize_ = old ? KNL_OLD_FILES_TABLE_ENTRY_SIZE : KNL_FILES_TABLE_ENTRY_SIZE; }
  uint32_t GetEntrySize() const { return entrySize_; }

 private:
  friend class KNL_DataFile;
  // Starts serving the table described by entry 0.
  void Attach(const KNL_FileEntry& self);
  void StoreSelf();

  uint32_t entrySize_ = KNL_FILES_TABLE_ENTRY_SIZE;
  uint64_t storedLength_ = 0;  // the length recorded in entry 0 on disk
};

// A plain embedded file for sequential streams.
class KNL_FileStream : public KNL_EmbededFile {
 public:
  using KNL_EmbededFile::KNL_EmbededFile;
};
