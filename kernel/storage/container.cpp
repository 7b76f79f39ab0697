#include "kernel/storage/container.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/base/errors.h"

namespace {
const uint8_t kZeroCluster[KNL_MAX_CLUSTER_SIZE] = {};

[[noreturn]] void Corrupt() { ThrowError(KNL_ERR_DATAFILE); }
uint64_t CeilUnit(uint64_t v) { return (v + KNL_CACHE_UNIT - 1) / KNL_CACHE_UNIT * KNL_CACHE_UNIT; }
}  // namespace

// ---------------------------------------------------------------- entries and header

void KNL_FileEntry::Decode(const uint8_t* b, bool swap, bool old) {
  firstCluster = Get32(b, swap);
  clusterCount = Get32(b + 4, swap);
  if (old) {
    length = Get32(b + 8, swap);
    firstID = Get32(b + 12, swap);
    secondID = Get32(b + 16, swap);
  } else {
    length = Get64(b + 8, swap);
    firstID = Get32(b + 16, swap);
    secondID = Get32(b + 20, swap);
  }
}

void KNL_FileEntry::Encode(uint8_t* b, bool swap) const {
  Put32(b, firstCluster, swap);
  Put32(b + 4, clusterCount, swap);
  Put64(b + 8, length, swap);
  Put32(b + 16, firstID, swap);
  Put32(b + 20, secondID, swap);
}

void KNL_ContainerHeader::Decode(const uint8_t* b) {
  zero = b[0];
  byteOrder = b[1];
  bool swap = IsForeign();
  tableWord = Get16(b + 2, swap);
  version = Get32(b + 4, swap);
  clusterSize = Get32(b + 8, swap);
  fatClusters = Get32(b + 12, swap);
  entryCount = Get32(b + 16, swap);
  tableCluster = Get32(b + 20, swap);
  mode = Get32(b + 24, swap);
  password1 = Get32(b + 28, swap);
  password2 = Get32(b + 32, swap);
  openFlag = Get32(b + 36, swap);
  structureEncrypted = Get32(b + 40, swap);
}

void KNL_ContainerHeader::Encode(uint8_t* b) const {
  bool swap = IsForeign();
  b[0] = zero;
  b[1] = byteOrder;
  Put16(b + 2, tableWord, swap);
  Put32(b + 4, version, swap);
  Put32(b + 8, clusterSize, swap);
  Put32(b + 12, fatClusters, swap);
  Put32(b + 16, entryCount, swap);
  Put32(b + 20, tableCluster, swap);
  Put32(b + 24, mode, swap);
  Put32(b + 28, password1, swap);
  Put32(b + 32, password2, swap);
  Put32(b + 36, openFlag, swap);
  Put32(b + 40, structureEncrypted, swap);
}

// ---------------------------------------------------------------- the container

KNL_DataFile::KNL_DataFile(const char* path, KNL_DataBase* database)
    : KNL_FileWin(path), database_(database) {
  SetCache(KNL_Cache::GetSystemCache());
  // Blocks of the container hold the header and the FAT only: one unit each,
  // so that none reaches into the clusters of embedded files.
  SetMaxBlockSize(KNL_CACHE_UNIT);
  filesTable_ = new KNL_FilesTableEmb(this);
}

KNL_DataFile::~KNL_DataFile() {
  try {
    while (openCount_ > 0) Close();
  } catch (...) {
    filesTable_->openCount_ = 0;
    CloseHandleQuietly();
  }
  // Embedded files that outlive their container can no longer reach it.
  for (KNL_EmbededFile* file : registry_) {
    try {
      file->DropCachedBlocks();
    } catch (...) {
    }
    file->host_ = nullptr;
    file->registered_ = false;
  }
  registry_.RemoveAll();
  delete filesTable_;
  filesTable_ = nullptr;
}

void KNL_DataFile::Register(KNL_EmbededFile* file) {
  if (!registry_.Find(file)) registry_.Add(file);
}

void KNL_DataFile::Unregister(KNL_EmbededFile* file) { registry_.Remove(file); }

void KNL_DataFile::NotifyPointersFlushed() {
  for (uint32_t i = 1; i <= registry_.Count(); ++i) registry_.GetAt(i)->AfterPointersFlushed();
}

void KNL_DataFile::FlushEmbeddedFiles(uint8_t step) {
  // A flush may register files (none today), so the registry is walked by
  // position.
  for (uint32_t i = 1; i <= registry_.Count(); ++i) {
    KNL_EmbededFile* file = registry_.GetAt(i);
    if (file->GetFlushStep() == step && file->GetCachedBlockCount()) file->Flush();
  }
}

void KNL_DataFile::RequireOpenForWriting() {
  if (!IsOpen()) ThrowKernelError(KNL_ERR_ASSERT);
  RequireWritable();
}

void KNL_DataFile::GetPassword(uint32_t* word1, uint32_t* word2) const {
  if (word1) *word1 = header_.password1;
  if (word2) *word2 = header_.password2;
}

void KNL_DataFile::SetPassword(uint32_t word1, uint32_t word2) {
  header_.password1 = word1;
  header_.password2 = word2;
}

uint32_t KNL_DataFile::GetFATReach() const {
  uint64_t reach = uint64_t{header_.fatClusters} * header_.clusterSize / 4;
  return static_cast<uint32_t>(std::min<uint64_t>(reach, 0xFFFFFFFEu));
}

uint32_t KNL_DataFile::GetClusterCount() {
  uint64_t length = GetLength();
  if (length < KNL_CONTAINER_HEADER_AREA || header_.clusterSize == 0) return 0;
  return static_cast<uint32_t>((length - KNL_CONTAINER_HEADER_AREA) / header_.clusterSize);
}

uint64_t KNL_DataFile::ClusterPosition(uint32_t n) const {
  if (n == 0 || header_.clusterSize == 0) Corrupt();
  return KNL_CONTAINER_HEADER_AREA + uint64_t{n - 1} * header_.clusterSize;
}

void KNL_DataFile::FlushHeader() {
  RequireWritable();
  uint8_t bytes[KNL_CONTAINER_HEADER_SIZE];
  header_.Encode(bytes);
  RequireCache().Write(this, 0, KNL_CONTAINER_HEADER_SIZE, bytes);
}

uint32_t KNL_DataFile::GetFAT(uint32_t n) {
  if (n == 0 || header_.fatClusters == 0 || n > GetFATReach()) Corrupt();
  uint8_t bytes[4];
  if (RequireCache().Read(this, KNL_CONTAINER_HEADER_AREA - 4 + uint64_t{n} * 4, 4, bytes) != 4) Corrupt();
  return Get32(bytes, foreign_);
}

void KNL_DataFile::SetFAT(uint32_t n, uint32_t value) {
  if (n == 0 || header_.fatClusters == 0 || n > GetFATReach()) Corrupt();
  RequireWritable();
  uint8_t bytes[4];
  Put32(bytes, value, foreign_);
  RequireCache().Write(this, KNL_CONTAINER_HEADER_AREA - 4 + uint64_t{n} * 4, 4, bytes);
}

// ---------------------------------------------------------------- opening and closing

void KNL_DataFile::ReadAndCheckHeader() {
  uint64_t length = length_;
  uint8_t bytes[KNL_CONTAINER_HEADER_SIZE];
  if (length < KNL_CONTAINER_HEADER_AREA) Corrupt();
  if (KNL_FileWin::ReadRaw(bytes, 0, KNL_CONTAINER_HEADER_SIZE) != KNL_CONTAINER_HEADER_SIZE) Corrupt();
  KNL_ContainerHeader h;
  h.Decode(bytes);
  if (h.zero != 0) Corrupt();
  uint32_t s = h.clusterSize;
  if (s < KNL_MIN_CLUSTER_SIZE || s > KNL_MAX_CLUSTER_SIZE || s % KNL_MIN_CLUSTER_SIZE != 0) Corrupt();
  if (h.fatClusters == 0 || h.entryCount == 0) Corrupt();
  uint64_t reach = uint64_t{h.fatClusters} * s / 4;
  if (reach > 0xFFFFFFFEu) Corrupt();
  // The FAT and the files table's first cluster lie inside the file.
  if (KNL_CONTAINER_HEADER_AREA + uint64_t{h.fatClusters} * s > length) Corrupt();
  if (h.tableCluster <= h.fatClusters || h.tableCluster > reach) Corrupt();
  if (KNL_CONTAINER_HEADER_AREA + uint64_t{h.tableCluster} * s > length) Corrupt();
  // Only a file that has the shape of a container can be a newer one.
  if ((h.version & 0xFFFF) > KNL_FORMAT_VERSION) ThrowError(KNL_ERR_NEW_VERSION);
  header_ = h;
  foreign_ = h.IsForeign();
}

void KNL_DataFile::LoadFilesTable() {
  bool old = GetFormatVersion() <= KNL_OLD_TABLE_FORMAT && header_.tableWord != KNL_TABLE_WORD_CONVERTED;
  uint32_t size = old ? KNL_OLD_FILES_TABLE_ENTRY_SIZE : KNL_FILES_TABLE_ENTRY_SIZE;
  uint8_t bytes[KNL_FILES_TABLE_ENTRY_SIZE];
  if (KNL_FileWin::ReadRaw(bytes, ClusterPosition(header_.tableCluster), size) != size) Corrupt();
  KNL_FileEntry self;
  self.Decode(bytes, foreign_, old);
  if (self.firstCluster != header_.tableCluster || self.firstID != KNL_FILES_TABLE_ID1 ||
      self.secondID != KNL_FILES_TABLE_ID2 || self.clusterCount == 0 || self.length < size ||
      self.length % size != 0 || self.length > uint64_t{self.clusterCount} * header_.clusterSize) {
    Corrupt();
  }
  filesTable_->SetOldFormat(old);
  filesTable_->Attach(self);
}

void KNL_DataFile::ConvertOldFilesTable() {
  // The old 20-byte table is read whole before 24-byte entries are written
  // over it.
  uint32_t n = filesTable_->GetPhysicalCount();
  std::vector<KNL_FileEntry> entries(n);
  for (uint32_t j = 0; j < n; ++j) filesTable_->ReadEntry(j, &entries[j]);
  filesTable_->SetOldFormat(false);
  filesTable_->SetLength(uint64_t{n} * KNL_FILES_TABLE_ENTRY_SIZE);
  for (uint32_t j = 1; j < n; ++j) filesTable_->WriteEntry(j, entries[j]);
  filesTable_->Flush();
  header_.tableWord = KNL_TABLE_WORD_CONVERTED;
  FlushHeader();
  KNL_File::Flush();
}

void KNL_DataFile::RecountEntries() {
  // A program killed between an entry and the count: the table tells.
  uint32_t inUse = 0;
  for (uint32_t j = 0; j < filesTable_->GetPhysicalCount(); ++j) {
    KNL_FileEntry e;
    try {
      filesTable_->ReadEntry(j, &e);
    } catch (const xKNL_Exception&) {
      return;  // an unreadable table keeps the count it has
    }
    if (j == 0 || !e.IsFree()) ++inUse;
  }
  if (inUse == header_.entryCount) return;
  header_.entryCount = inUse;
  if (IsReadOnly()) return;
  FlushHeader();
  KNL_File::Flush();
}

void KNL_DataFile::DropTemporaryFiles() {
  // The physical entries are walked: each deletion lowers the count in use.
  for (uint32_t j = 1; j < filesTable_->GetPhysicalCount(); ++j) {
    KNL_FileEntry e;
    try {
      filesTable_->ReadEntry(j, &e);
    } catch (const xKNL_Exception&) {
      return;
    }
    if (!e.IsFree() && (e.secondID & KNL_TEMPORARY_FILE_BIT)) DeleteEntry(j, e);
  }
}

void KNL_DataFile::WriteOpenFlag(uint32_t flag) {
  header_.openFlag = flag;
  FlushHeader();
  KNL_File::Flush();
}

void KNL_DataFile::Open() {
  if (openCount_ > 0) {
    ++openCount_;
    return;
  }
  KNL_FileWin::Open();
  try {
    // Blocks and walks kept from an earlier open may be stale.
    KNL_File::Flush();
    DropCachedBlocks();
    for (KNL_EmbededFile* file : registry_) file->ResetWalk();
    ReadAndCheckHeader();
    wasOpen_ = header_.openFlag != 0;
    rebuiltAfterUncleanEnd_.clear();
    failedWrite_ = 0;
    allocHint_ = 0;
    LoadFilesTable();
    if (wasOpen_) RecountEntries();
    if (!IsReadOnly()) {
      if (filesTable_->GetEntrySize() == KNL_OLD_FILES_TABLE_ENTRY_SIZE) ConvertOldFilesTable();
      if (wasOpen_) DropTemporaryFiles();
      if (!wasOpen_) {
        // The flag is on the disk before anything else changes there, so that
        // an end without Close is always seen by the next open.
        WriteOpenFlag(1);
        Sync();
      }
    }
  } catch (...) {
    filesTable_->openCount_ = 0;
    filesTable_->DropCachedBlocks();
    DropCachedBlocks();
    CloseHandleQuietly();
    throw;
  }
}

void KNL_DataFile::Close() {
  if (openCount_ == 0) return;
  if (openCount_ > 1) {
    --openCount_;
    return;
  }
  if (!IsReadOnly()) {
    for (KNL_EmbededFile* file : registry_) file->Flush();
    filesTable_->Flush();
    Sync();
    // After a failed write the flag stays set: what the disk holds may be
    // behind what was believed written, and the next open treats the
    // container as not closed cleanly (its indexes are built anew).
    if (!failedWrite_) {
      WriteOpenFlag(0);
      Sync();
    }
  }
  filesTable_->openCount_ = 0;
  filesTable_->DropCachedBlocks();
  KNL_FileWin::Close();
}

void KNL_DataFile::Create(uint32_t clusterSize, uint32_t mode, uint32_t byteOrder) {
  // The container is made whole under a name of its own and then takes its
  // place, so that an end in the middle never leaves a container without
  // its header under the real name.
  const KNL_String target = path_;
  KNL_String building(target);
  building.AppendCString(".new");
  path_ = building;
  try {
    CreateInPlace(clusterSize, mode, byteOrder);
  } catch (...) {
    path_ = target;
    plat::DeleteFile(building.c_str());
    throw;
  }
  path_ = target;
  if (plat::GetFileAttributes(target.c_str()) != plat::kInvalidAttributes && !plat::DeleteFile(target.c_str())) {
    plat::DeleteFile(building.c_str());
    ThrowSystemError();
  }
  if (!plat::MoveFile(building.c_str(), target.c_str())) ThrowSystemError();
}

void KNL_DataFile::CreateInPlace(uint32_t clusterSize, uint32_t mode, uint32_t byteOrder) {
  filesTable_->openCount_ = 0;
  filesTable_->DropCachedBlocks();
  DropCachedBlocks();
  CloseHandleQuietly();
  KNL_FileWin::Create();
  KNL_FileWin::Open();
  try {
    uint32_t s = clusterSize / KNL_MIN_CLUSTER_SIZE * KNL_MIN_CLUSTER_SIZE;
    s = std::clamp(s, KNL_MIN_CLUSTER_SIZE, KNL_MAX_CLUSTER_SIZE);
    uint8_t order = byteOrder == 0 ? KNL_BYTE_ORDER_LITTLE : static_cast<uint8_t>(byteOrder);
    if (order == 0) order = 1;
    header_ = KNL_ContainerHeader();
    header_.byteOrder = order;
    header_.clusterSize = s;
    header_.fatClusters = 1;
    header_.entryCount = 1;
    header_.tableCluster = 2;
    header_.mode = mode;
    header_.openFlag = 1;
    foreign_ = header_.IsForeign();
    wasOpen_ = false;
    allocHint_ = 0;
    // The new disk file is empty: lengthening it gives the zeros.
    KNL_FileWin::SetLength(2ull * s + KNL_CONTAINER_HEADER_AREA);
    DropCachedBlocks();
    FlushHeader();
    SetFAT(1, 1);
    SetFAT(2, KNL_FAT_END);
    KNL_FileEntry self;
    self.firstCluster = 2;
    self.clusterCount = 1;
    self.length = KNL_FILES_TABLE_ENTRY_SIZE;
    self.firstID = KNL_FILES_TABLE_ID1;
    self.secondID = KNL_FILES_TABLE_ID2;
    filesTable_->SetOldFormat(false);
    filesTable_->Attach(self);
    filesTable_->StoreSelf();
    filesTable_->Flush();
    Close();
  } catch (...) {
    filesTable_->openCount_ = 0;
    filesTable_->DropCachedBlocks();
    DropCachedBlocks();
    CloseHandleQuietly();
    throw;
  }
}

// ---------------------------------------------------------------- clusters

uint32_t KNL_DataFile::FindFreeCluster(uint32_t from, uint32_t limit) {
  if (from == 0) from = 1;
  limit = std::min(limit, GetFATReach());
  // The FAT is read a unit at a time.
  uint8_t bytes[KNL_CACHE_UNIT];
  KNL_Cache& cache = RequireCache();
  for (uint32_t c = from; c <= limit && c != 0;) {
    uint64_t at = KNL_CONTAINER_HEADER_AREA - 4 + uint64_t{c} * 4;
    uint32_t inUnit = static_cast<uint32_t>((KNL_CACHE_UNIT - at % KNL_CACHE_UNIT) / 4);
    uint32_t n = std::min<uint32_t>(inUnit, limit - c + 1);
    if (cache.Read(this, at, n * 4, bytes) != n * 4) Corrupt();
    for (uint32_t i = 0; i < n; ++i) {
      if (Get32(bytes + 4 * i, foreign_) == 0) return c + i;
    }
    c += n;
  }
  return 0;
}

void KNL_DataFile::NoteFreed(uint32_t cluster) {
  if (allocHint_ != 0 && cluster < allocHint_) allocHint_ = cluster;
}

void KNL_DataFile::WriteZeros(uint64_t position, uint64_t n) {
  while (n > 0) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof kZeroCluster));
    if (KNL_FileWin::WriteRaw(kZeroCluster, position, k) != k) ThrowKernelError(KNL_ERR_ASSERT);
    position += k;
    n -= k;
  }
}

void KNL_DataFile::EnsureLength(uint64_t end) {
  if (end > length_) KNL_FileWin::SetLength(end);
}

void KNL_DataFile::CutFreeClusters() {
  uint32_t count = GetClusterCount();
  uint32_t reach = GetFATReach();
  uint32_t c = count;
  while (c > header_.fatClusters && (c > reach || GetFAT(c) == 0)) --c;
  if (c < count) KNL_FileWin::SetLength(KNL_CONTAINER_HEADER_AREA + uint64_t{c} * header_.clusterSize);
}

KNL_DataFile::Referrer KNL_DataFile::FindReferrer(uint32_t cluster, uint32_t limit) {
  // Looked up while every chain is intact, before any byte moves.
  Referrer r;
  if (filesTable_->entry_.firstCluster == cluster) {
    r.entry = 0;
    return r;
  }
  for (uint32_t j = 1; j < filesTable_->GetPhysicalCount(); ++j) {
    KNL_FileEntry e;
    filesTable_->ReadEntry(j, &e);
    if (!e.IsFree() && e.firstCluster == cluster) {
      r.entry = static_cast<int32_t>(j);
      return r;
    }
  }
  for (uint32_t c = header_.fatClusters + 1; c <= limit; ++c) {
    if (c != cluster && GetFAT(c) == cluster) {
      r.previous = c;
      break;
    }
  }
  return r;
}

void KNL_DataFile::RepointCluster(uint32_t from, uint32_t to, const Referrer& referrer) {
  // Objects in memory first, so that every later walk finds the new place.
  std::replace(filesTable_->chain_.begin(), filesTable_->chain_.end(), from, to);
  for (KNL_EmbededFile* file : registry_) {
    if (file->entry_.firstCluster == from) file->entry_.firstCluster = to;
    std::replace(file->chain_.begin(), file->chain_.end(), from, to);
  }
  if (referrer.previous) SetFAT(referrer.previous, to);
  if (referrer.entry == 0) {
    filesTable_->entry_.firstCluster = to;
    header_.tableCluster = to;
    filesTable_->StoreSelf();
    FlushHeader();
  } else if (referrer.entry > 0) {
    KNL_FileEntry e;
    filesTable_->ReadEntry(static_cast<uint32_t>(referrer.entry), &e);
    e.firstCluster = to;
    filesTable_->WriteEntry(static_cast<uint32_t>(referrer.entry), e);
  }
}

void KNL_DataFile::CopyCluster(uint32_t from, uint32_t to, bool zeroSource) {
  uint32_t s = header_.clusterSize;
  std::vector<uint8_t> bytes(s, 0);
  KNL_FileWin::ReadRaw(bytes.data(), ClusterPosition(from), s);
  if (KNL_FileWin::WriteRaw(bytes.data(), ClusterPosition(to), s) != s) ThrowKernelError(KNL_ERR_ASSERT);
  if (zeroSource) WriteZeros(ClusterPosition(from), s);
}

void KNL_DataFile::MoveCluster(uint32_t from, uint32_t to, bool zeroSource, uint32_t valueLeft) {
  // No files-table block may be written through the old chain meanwhile.
  filesTable_->Flush();
  Referrer referrer = FindReferrer(from, GetFATReach());
  uint32_t next = GetFAT(from);
  CopyCluster(from, to, zeroSource);
  // On the disk the copy is linked in before the chain is repointed at it,
  // and the chain is repointed before the old cluster is given up: an end
  // between any two steps leaves every chain whole.
  SetFAT(to, next);
  KNL_File::Flush();
  RepointCluster(from, to, referrer);
  filesTable_->Flush();
  KNL_File::Flush();
  SetFAT(from, valueLeft);
  KNL_File::Flush();
}

void KNL_DataFile::GrowFAT() {
  uint32_t f = header_.fatClusters;
  uint32_t s = header_.clusterSize;
  uint64_t reach = uint64_t{f} * s / 4;
  if (reach + 1 + s / 4 > 0xFFFFFFFEu) ThrowError(KNL_ERR_DATAFILE);
  uint32_t last = static_cast<uint32_t>(reach + 1);  // the first cluster the FAT does not reach
  uint32_t from = f + 1;
  EnsureLength(ClusterPosition(last) + s);
  filesTable_->Flush();
  // Nothing of cluster f + 1 is read as FAT before it has been zeroed.
  Referrer referrer = FindReferrer(from, static_cast<uint32_t>(reach));
  uint32_t next = GetFAT(from);
  CopyCluster(from, last, true);
  header_.fatClusters = f + 1;  // cluster f + 1 is FAT now and reaches `last`
  SetFAT(last, next);
  SetFAT(from, from);
  RepointCluster(from, last, referrer);
  FlushHeader();
  filesTable_->Flush();
  KNL_File::Flush();
}

uint32_t KNL_DataFile::AppendNewCluster() {
  uint32_t c = GetClusterCount() + 1;
  if (c > GetFATReach()) {
    GrowFAT();
    c = GetClusterCount() + 1;
  }
  EnsureLength(ClusterPosition(c) + header_.clusterSize);
  return c;
}

void KNL_DataFile::ExtendChain(KNL_EmbededFile* file, uint32_t count, bool zeroFill) {
  RequireOpenForWriting();
  uint32_t s = header_.clusterSize;
  KNL_FileEntry& e = file->entry_;
  // The container is lengthened once for the new clusters beyond its end,
  // not once per cluster; the growth of the FAT needs the length first.
  uint64_t pendingEnd = 0;
  auto lengthen = [&] {
    EnsureLength(pendingEnd);
    pendingEnd = 0;
  };
  // The clusters already in the chain lie within the container, also when
  // one fails.
  KNL_RunThenFinish(
      [&] {
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t c = FindFreeCluster(allocHint_, GetFATReach());
          if (c == 0) {
            lengthen();
            uint32_t firstNew = GetFATReach() + 1;
            GrowFAT();
            c = FindFreeCluster(firstNew, GetFATReach());
            if (c == 0) Corrupt();
          }
          // The last cluster is found after any growth of the FAT, which may have
          // moved it.
          uint32_t last = e.clusterCount ? file->ClusterOf(e.clusterCount) : 0;
          SetFAT(c, KNL_FAT_END);
          if (last) {
            SetFAT(last, c);
          } else {
            e.firstCluster = c;
            file->chain_.clear();
          }
          if (file->chain_.size() == e.clusterCount) file->chain_.push_back(c);
          allocHint_ = c + 1;
          ++e.clusterCount;
          uint64_t at = ClusterPosition(c);
          // A cluster beyond the end reads as zeros once the container reaches it.
          if (zeroFill && at < length_) WriteZeros(at, std::min<uint64_t>(s, length_ - at));
          pendingEnd = std::max(pendingEnd, at + s);
        }
      },
      lengthen);
  // The chain is on the disk before the entry counts its new clusters.
  KNL_File::Flush();
  file->StoreEntry();
  filesTable_->Flush();
  KNL_File::Flush();
}

uint32_t KNL_DataFile::FreeChain(uint32_t first, uint32_t count) {
  uint32_t lowest = 0;
  uint32_t reach = GetFATReach();
  uint32_t c = first;
  // A chain never holds FAT clusters or more clusters than the FAT reaches.
  for (uint32_t steps = 0; c != KNL_FAT_END && c > header_.fatClusters && c <= reach && steps < reach; ++steps) {
    uint32_t next = GetFAT(c);
    SetFAT(c, 0);
    if (lowest == 0 || c < lowest) lowest = c;
    if (next == 0) break;
    c = next;
  }
  (void)count;
  return lowest;
}

void KNL_DataFile::CutChain(KNL_EmbededFile* file, uint32_t keep) {
  KNL_FileEntry& e = file->entry_;
  uint32_t last = file->ClusterOf(keep);
  const uint32_t count = e.clusterCount;
  // The entry stops counting the clusters on the disk before they are
  // freed, so that no entry ever names a cluster that another file may take.
  e.clusterCount = keep;
  file->StoreEntry();
  filesTable_->Flush();
  uint32_t rest = GetFAT(last);
  SetFAT(last, KNL_FAT_END);
  if (rest != KNL_FAT_END && rest != 0) {
    uint32_t lowest = FreeChain(rest, count - keep);
    if (lowest) NoteFreed(lowest);
  }
  // Every view of the file keeps the clusters that are left.
  file->KeepWalk(keep);
  for (KNL_EmbededFile* view : registry_) {
    if (view->firstID_ == file->firstID_ && view->secondID_ == file->secondID_) view->KeepWalk(keep);
  }
  KNL_File::Flush();
  CutFreeClusters();
}

void KNL_DataFile::ForgetEntry(uint32_t firstID, uint32_t secondID) {
  for (KNL_EmbededFile* file : registry_) {
    if (file->firstID_ == firstID && file->secondID_ == secondID) {
      file->DropCachedBlocks();
      file->entry_ = KNL_FileEntry();
      file->tableIndex_ = -1;
      file->ResetWalk();
      file->openCount_ = 0;
      file->length_ = 0;
      file->position_ = 0;
    }
  }
}

void KNL_DataFile::DeleteEntry(uint32_t index, const KNL_FileEntry& entry) {
  RequireOpenForWriting();
  ForgetEntry(entry.firstID, entry.secondID);
  // The entry is cleared on the disk first: until then the count of entries
  // in use still counts it, so that no later entry drops out of a lookup,
  // and its clusters are still taken, so that no other file gets them.
  filesTable_->WriteEntry(index, KNL_FileEntry());
  filesTable_->Flush();
  ReleaseCleared(index, entry);
}

void KNL_DataFile::ReleaseCleared(uint32_t index, const KNL_FileEntry& chain) {
  if (header_.entryCount > 1) --header_.entryCount;
  // Every step is taken even when one fails (a full disk): the container
  // in memory then holds the file no longer, and the first failure passes on.
  KNL_FirstFailure failure;
  uint32_t lowest = 0;
  failure.Run([&] { lowest = chain.firstCluster ? FreeChain(chain.firstCluster, chain.clusterCount) : 0; });
  if (lowest) NoteFreed(lowest);
  failure.Run([&] {
    FlushHeader();
    KNL_File::Flush();
  });
  // The last entry, free now, leaves the table.
  failure.Run([&] {
    if (index + 1 >= filesTable_->GetPhysicalCount()) filesTable_->DropLastEntry();
  });
  failure.Run([&] { CutFreeClusters(); });
  failure.Run([&] { filesTable_->Flush(); });
  failure.Run([&] { KNL_File::Flush(); });
  failure.Rethrow();
}

void KNL_DataFile::AddEmbeddedFile(KNL_EmbededFile* file) {
  RequireOpenForWriting();
  KNL_Assert(file != nullptr && file->host_ == this);
  uint32_t index = filesTable_->FindFreeIndex();
  uint32_t inside = std::min(GetClusterCount(), GetFATReach());
  uint32_t first = FindFreeCluster(allocHint_, inside);
  if (first) {
    WriteZeros(ClusterPosition(first), header_.clusterSize);
  } else {
    first = AppendNewCluster();  // zeros already
  }
  // The count of entries in use and the cluster reach the disk before the
  // entry: a count that trailed the table would hide its last entries from
  // every lookup. Taken before the entry is written, which may lengthen the
  // files table.
  const uint32_t physicalBefore = filesTable_->GetPhysicalCount();
  ++header_.entryCount;
  bool linked = false;
  try {
    SetFAT(first, KNL_FAT_END);
    linked = true;
    FlushHeader();
    KNL_File::Flush();
    file->tableIndex_ = static_cast<int32_t>(index);
    file->entry_ = KNL_FileEntry();
    file->entry_.firstCluster = first;
    file->entry_.clusterCount = 1;
    file->entry_.firstID = file->firstID_;
    file->entry_.secondID = file->secondID_;
    file->ResetWalk();
    file->StoreEntry();
    filesTable_->Flush();
    KNL_File::Flush();
  } catch (...) {
    // The container goes back to what it was: no entry, no cluster. Each
    // step on its own: what the disk cannot take stays behind there (the
    // container is kept marked open), and the failure that ended the
    // creation passes on. The entry is cleared before the count falls.
    --header_.entryCount;
    file->tableIndex_ = -1;
    file->entry_ = KNL_FileEntry();
    file->ResetWalk();
    KNL_FirstFailure undo;
    undo.Run([&] {
      if (filesTable_->GetPhysicalCount() > physicalBefore) {
        filesTable_->DropLastEntry();
      } else if (index < physicalBefore) {
        filesTable_->WriteEntry(index, KNL_FileEntry());
      }
    });
    undo.Run([&] { filesTable_->Flush(); });
    if (linked) undo.Run([&] { SetFAT(first, 0); });
    undo.Run([&] { FlushHeader(); });
    undo.Run([&] { KNL_File::Flush(); });
    undo.Run([&] { CutFreeClusters(); });
    allocHint_ = 0;
    throw;
  }
}

void KNL_DataFile::ReplaceContents(KNL_EmbededFile* target, KNL_EmbededFile* source) {
  RequireOpenForWriting();
  KNL_Assert(target && source && target->host_ == this && source->host_ == this);
  KNL_FileEntry old, moved;
  const int32_t t = filesTable_->FindEntry(target->firstID_, target->secondID_, &old);
  const int32_t s = filesTable_->FindEntry(source->firstID_, source->secondID_, &moved);
  if (t <= 0 || s <= 0 || t == s) ThrowKernelError(KNL_ERR_ASSERT);
  target->ForgetZeros();
  filesTable_->Flush();
  KNL_File::Flush();
  const auto ts = static_cast<uint32_t>(t), ss = static_cast<uint32_t>(s);
  // 1. The source's entry goes; its clusters stay taken, by no entry.
  filesTable_->WriteEntry(ss, KNL_FileEntry());
  filesTable_->FlushOrRestore({{ss, moved}});
  // 2. The one write that gives the target the source's bytes: files of one
  //    length differ in the first cluster and count only.
  KNL_FileEntry swapped = old;
  swapped.firstCluster = moved.firstCluster;
  swapped.clusterCount = moved.clusterCount;
  swapped.length = moved.length;
  // The first cluster and count: 8 bytes that never straddle two blocks.
  uint8_t bytes[KNL_FILES_TABLE_ENTRY_SIZE];
  swapped.Encode(bytes, foreign_);
  const uint32_t n = swapped.length == old.length ? 8 : KNL_FILES_TABLE_ENTRY_SIZE;
  filesTable_->WriteAt(uint64_t{ts} * KNL_FILES_TABLE_ENTRY_SIZE, bytes, n);
  filesTable_->FlushOrRestore({{ts, old}, {ss, moved}});
  ForgetEntry(source->firstID_, source->secondID_);
  // The target and every other object of its file take the new chain, so
  // that none goes on reading or writing the clusters freed below.
  for (KNL_EmbededFile* view : registry_) {
    if (view != target && (view->firstID_ != target->firstID_ || view->secondID_ != target->secondID_)) continue;
    view->DropCachedBlocks();
    view->entry_ = swapped;
    view->tableIndex_ = t;
    view->ResetWalk();
    if (view->openCount_ > 0) view->length_ = swapped.length;
  }
  // 3. No entry names the target's old clusters any more.
  ReleaseCleared(ss, old);
}

void KNL_DataFile::Compact() {
  if (!IsOpen() || IsReadOnly()) return;
  // The walks start again afterwards rather than follow every move.
  for (KNL_EmbededFile* file : registry_) file->ResetWalk();
  CutFreeClusters();
  for (uint32_t i = header_.fatClusters + 1;; ++i) {
    uint32_t count = GetClusterCount();
    if (i >= count || i > GetFATReach()) break;
    if (GetFAT(i) != 0) continue;
    MoveCluster(count, i, false, 0);
    KNL_FileWin::SetLength(KNL_CONTAINER_HEADER_AREA + uint64_t{count - 1} * header_.clusterSize);
    CutFreeClusters();
  }
  allocHint_ = 0;
  filesTable_->Flush();
  KNL_File::Flush();
}

// ---------------------------------------------------------------- embedded files

KNL_EmbededFile::KNL_EmbededFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID)
    : KNL_EmbededFile(host, firstID, secondID, true) {}

KNL_EmbededFile::KNL_EmbededFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, bool registerInHost)
    : firstID_(firstID), secondID_(secondID), host_(host), registered_(false) {
  if (host_ && registerInHost) {
    host_->Register(this);
    registered_ = true;
  }
}

KNL_EmbededFile::~KNL_EmbededFile() {
  try {
    if (host_ && host_->IsOpen()) Flush();
  } catch (...) {
  }
  if (host_ && registered_) host_->Unregister(this);
}

KNL_DataFile& KNL_EmbededFile::Host() const {
  if (!host_) ThrowKernelError(KNL_ERR_ASSERT);
  return *host_;
}

void KNL_EmbededFile::RequireOpen() const {
  if (openCount_ == 0 || !host_ || !host_->IsOpen()) ThrowKernelError(KNL_ERR_ASSERT);
}

bool KNL_EmbededFile::IsReadOnly() { return host_ && host_->IsReadOnly(); }

uint64_t KNL_EmbededFile::GetID() const { return (uint64_t{secondID_} << 32) | firstID_; }

bool KNL_EmbededFile::LoadEntry() {
  KNL_FilesTableEmb* table = Host().filesTable_;
  if (tableIndex_ > 0 && static_cast<uint32_t>(tableIndex_) < table->GetPhysicalCount()) {
    KNL_FileEntry e;
    table->ReadEntry(static_cast<uint32_t>(tableIndex_), &e);
    if (e.firstID == firstID_ && e.secondID == secondID_) {
      entry_ = e;
      return true;
    }
  }
  tableIndex_ = table->FindEntry(firstID_, secondID_, &entry_);
  return tableIndex_ >= 0;
}

void KNL_EmbededFile::StoreEntry() {
  KNL_Assert(tableIndex_ >= 0);
  Host().filesTable_->WriteEntry(static_cast<uint32_t>(tableIndex_), entry_);
}

bool KNL_EmbededFile::Exists() {
  if (tableIndex_ >= 0) return true;
  if (!host_ || !host_->IsOpen()) return false;
  KNL_FileEntry e;
  return host_->filesTable_->FindEntry(firstID_, secondID_, &e) >= 0;
}

void KNL_EmbededFile::Create() {
  if (firstID_ == 0 && secondID_ == 0) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  if (Exists()) return;
  Init();
  Host().AddEmbeddedFile(this);
}

void KNL_EmbededFile::Open() {
  if (openCount_ > 0) {
    ++openCount_;
    return;
  }
  KNL_DataFile& host = Host();
  if (!host.IsOpen()) ThrowKernelError(KNL_ERR_ASSERT);
  const bool found = LoadEntry();
  if (!found) entry_ = KNL_FileEntry();
  // A found entry whose chain starts at no cluster, on the FAT or past the container is damaged.
  if (found && !host.IsChainCluster(entry_.firstCluster)) ThrowError(KNL_ERR_DATAFILE);
  // The clusters walked before stay while they are the entry's chain.
  if (!chain_.empty() && chain_.front() != entry_.firstCluster) ResetWalk();
  KeepWalk(entry_.clusterCount);
  length_ = entry_.length;
  position_ = 0;
  if (entry_.firstCluster) openCount_ = 1;
}

void KNL_EmbededFile::Close() {
  if (openCount_ == 0) return;
  if (openCount_ == 1) {
    // The last close writes the dirty blocks while the file is still open.
    if (!deferWrites_ || writeThrough_) Flush();
    position_ = 0;
  }
  --openCount_;
}

uint64_t KNL_EmbededFile::GetLength() {
  if (openCount_ > 0) return length_;
  if (!host_ || !host_->IsOpen()) return entry_.length;
  if (!LoadEntry()) return 0;
  return entry_.length;
}

uint32_t KNL_EmbededFile::ReadRaw(void* buffer, uint64_t position, uint32_t n) {
  RequireOpen();
  if (n == 0) return 0;
  RawPieces(static_cast<uint8_t*>(buffer), position, n, false);
  return n;
}

void KNL_EmbededFile::ZeroFileRange(uint64_t from, uint64_t to) {
  while (from < to) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(to - from, sizeof kZeroCluster));
    RawPieces(const_cast<uint8_t*>(kZeroCluster), from, k, true);
    from += k;
  }
}

void KNL_EmbededFile::WriteRawCore(const void* buffer, uint64_t position, uint32_t n) {
  KNL_DataFile& host = Host();
  uint32_t s = host.GetClusterSize();
  uint64_t end = position + n;
  uint64_t chainBytes = uint64_t{entry_.clusterCount} * s;
  if (end > chainBytes) {
    uint64_t need = (end - 1) / s + 1;
    if (need > 0xFFFFFFFFu) ThrowError(KNL_ERR_DATAFILE);
    host.ExtendChain(this, static_cast<uint32_t>(need - entry_.clusterCount), false);
    // The new clusters may be reused ones: what this write does not cover is zeroed.
    if (position > chainBytes) ZeroFileRange(chainBytes, position);
    ZeroFileRange(end, need * s);
  }
  RawPieces(const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), position, n, true);
  if (end > length_) {
    length_ = end;
    entry_.length = end;
    StoreEntry();
  }
}

uint32_t KNL_EmbededFile::WriteRaw(const void* buffer, uint64_t position, uint32_t n) {
  RequireOpen();
  if (n == 0) return 0;
  RequireWritable();
  WriteRawCore(buffer, position, n);
  Host().filesTable_->Flush();
  return n;
}

void KNL_EmbededFile::WriteZerosCached(uint64_t from, uint64_t to) {
  static const uint8_t zeros[8 * KNL_CACHE_UNIT] = {};
  KNL_Cache& cache = RequireCache();
  while (from < to) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(to - from, sizeof zeros));
    cache.Write(this, from, k, zeros);
    from += k;
  }
}

void KNL_EmbededFile::SetLength(uint64_t n) {
  RequireOpen();
  RequireWritable();
  KNL_DataFile& host = Host();
  uint32_t s = host.GetClusterSize();
  uint64_t current = length_;
  if (n < current && current > uint64_t{entry_.clusterCount} * s) Flush();
  uint64_t target = n;
  bool enciphered = static_cast<bool>(GetEncryptor());
  if (enciphered && n < current) {
    // Enciphered files end on a whole unit; the bytes between the end asked
    // for and that unit's end read as zero.
    target = std::min(CeilUnit(n), current);
    WriteZerosCached(n, target);
  }
  uint64_t clusters = target == 0 ? 1 : (target - 1) / s + 1;
  if (clusters > 0xFFFFFFFFu) ThrowError(KNL_ERR_DATAFILE);
  if (target > current) {
    if (clusters > entry_.clusterCount) {
      host.ExtendChain(this, static_cast<uint32_t>(clusters - entry_.clusterCount), true);
    }
    if (enciphered) WriteZerosCached(current, target);  // enciphered like any data
    // The clusters added read as zero (reused ones were zeroed), and so do
    // the bytes past the old length in the last cluster: they were zeroed
    // when the file was cut or grown.
    NoteGrowth(current);
    length_ = target;
  } else if (target < current) {
    // Blocks beyond the end go before the chain is cut, so that none is
    // written into freed clusters.
    length_ = target;
    RequireCache().TrimPastEnd(this);
    entry_.length = length_;
    if (clusters < entry_.clusterCount) host.CutChain(this, static_cast<uint32_t>(clusters));
    // The bytes cut off in the last kept cluster are zeroed on disk, so that
    // a later growth never shows them again.
    uint64_t zeroEnd = std::min<uint64_t>(current, uint64_t{entry_.clusterCount} * s);
    if (target < zeroEnd) ZeroFileRange(target, zeroEnd);
  }
  // The container's header holds no file's length; whatever the chain's
  // growth or cut changed in it was written there and then.
  entry_.length = length_;
  StoreEntry();
}

void KNL_EmbededFile::Delete() {
  if (!host_ || !host_->IsOpen() || host_->IsReadOnly() || !Exists()) return;
  DropCachedBlocks();
  KNL_FileEntry e;
  int32_t index = host_->filesTable_->FindEntry(firstID_, secondID_, &e);
  KNL_FirstFailure failure;
  if (index > 0) failure.Run([&] { host_->DeleteEntry(static_cast<uint32_t>(index), e); });
  ResetWalk();
  tableIndex_ = -1;
  entry_ = KNL_FileEntry();
  Init();
  failure.Rethrow();
}

bool KNL_EmbededFile::ChangeID(uint32_t firstID, uint32_t secondID) {
  if (firstID == 0 && secondID == 0) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  if (!host_ || !host_->IsOpen() || !Exists()) return false;
  try {
    KNL_FilesTableEmb* table = host_->filesTable_;
    KNL_FileEntry other;
    if (table->FindEntry(firstID, secondID, &other) >= 0) return false;
    KNL_FileEntry e;
    int32_t index = table->FindEntry(firstID_, secondID_, &e);
    if (index <= 0) return false;
    KNL_FileEntry renamed = e;
    renamed.firstID = firstID;
    renamed.secondID = secondID;
    table->WriteEntry(static_cast<uint32_t>(index), renamed);
    // Not renamed, the entry keeps its name also for a later flush.
    table->FlushOrRestore({{static_cast<uint32_t>(index), e}});
    firstID_ = firstID;
    secondID_ = secondID;
    entry_.firstID = firstID;
    entry_.secondID = secondID;
    tableIndex_ = index;
  } catch (const xKNL_Exception&) {
    return false;
  }
  return true;
}

void KNL_EmbededFile::MoveToHost(KNL_DataFile* host) {
  if (host == host_) return;
  if (host_) {
    if (host_->IsOpen() && GetCachedBlockCount()) Flush();
    DropCachedBlocks();
    if (registered_) host_->Unregister(this);
  }
  Init();
  host_ = host;
  registered_ = false;
  tableIndex_ = -1;
  entry_ = KNL_FileEntry();
  ResetWalk();
  if (host_) {
    host_->Register(this);
    registered_ = true;
  }
}

void KNL_EmbededFile::SetCipher(KNL_EncryptionPtr cipher, int32_t direction) {
  if (GetCachedBlockCount()) {
    Flush();
    DropCachedBlocks();
  }
  if (direction == 0) {
    SetEncryptor(std::move(cipher));
  } else {
    SetDecryptor(std::move(cipher));
  }
}

void KNL_EmbededFile::ChangeCipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                                   KNL_EncryptionPtr newDecryptor) {
  const KNL_EncryptionPtr& current = GetDecryptor();
  bool matches = current ? (oldDecryptor && current->IsEqual(oldDecryptor)) : !oldDecryptor;
  if (!matches) throw xKNL_WrongEncryptionKey(KNL_ERR_WRONG_KEY);
  if (Exists() && GetLength() > 0) {
    Open();
    CloseGuard guard(this);
    Flush();
    DropCachedBlocks();
    uint8_t unit[KNL_CACHE_UNIT];
    uint64_t length = length_;
    for (uint64_t p = 0; p < length; p += KNL_CACHE_UNIT) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(KNL_CACHE_UNIT, length - p));
      // The chain holds the whole unit: clusters are whole units.
      ReadRaw(unit, p, KNL_CACHE_UNIT);
      if (current) current->ProcessBuffer(unit, KNL_CACHE_UNIT);
      if (k < KNL_CACHE_UNIT) std::memset(unit + k, 0, KNL_CACHE_UNIT - k);
      if (newEncryptor) newEncryptor->ProcessBuffer(unit, KNL_CACHE_UNIT);
      WriteRaw(unit, p, KNL_CACHE_UNIT);
    }
    guard.Release();
    Close();
  }
  SetEncryptor(std::move(newEncryptor));
  SetDecryptor(std::move(newDecryptor));
}
