#include "kernel/tables/table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/sets.h"

namespace {

std::atomic<uint32_t> g_lastLockOwner{0};

// Bytes of the live bits read at a time while looking for a hole.
constexpr uint32_t kHoleScanPiece = 4096;

constexpr uint32_t kLockStateMask = 0xC0000000u;

}  // namespace

uint32_t KNL_NewLockOwner() {
  uint32_t last = g_lastLockOwner.load();
  uint32_t next;
  do {
    next = last >= KNL_LOCK_OWNER_MASK ? 1 : last + 1;
  } while (!g_lastLockOwner.compare_exchange_weak(last, next));
  return next;
}

// ================================================================ KNL_Table

KNL_Table::KNL_Table(KNL_DataBase* database, uint32_t id, int32_t kind) {
  if (!database) ThrowError(KNL_ERR_ASSERT_NULL);
  database_ = database;
  dbFile_ = database->GetTableFile(id, kind);
  recordFile_ = dbFile_;
  header_ = &dbFile_->GetHeader();
}

KNL_Table::~KNL_Table() {
  // The fields close their own files when their descriptors go; the table
  // only lets go of the record file, unless the database deleted it already.
  const bool alive = dbFile_ && database_ && database_->HoldsTableFile(dbFile_);
  if (alive && loaded_) {
    try {
      loaded_ = false;
      dbFile_->Close();
      if (!dbFile_->IsOpen()) dbFile_->DropLockFile();
    } catch (...) {
      // A destructor passes nothing on.
    }
  }
  fields_.RemoveAll();
  if (alive) database_->ReleaseTableFile(dbFile_);
}

void KNL_Table::RequireLoaded() const {
  if (!loaded_ || !dbFile_) throw xKNL_Exception(KNL_ERR_TABLE);
}

// ---------------------------------------------------------------- opening and files

bool KNL_Table::Open() {
  if (opened_) return true;
  OnOpen();
  bool result = OpenFiles();
  opened_ = 1;
  return result;
}

void KNL_Table::OnOpen() {}

bool KNL_Table::OpenFiles() {
  if (!dbFile_->Exists()) Create();
  Load();
  return true;
}

void KNL_Table::Create() {
  KNL_CompletePendingLoads();
  // Files that this creation makes go again when it fails part way.
  std::vector<KNL_EmbededFile*> made;
  auto track = [&made](KNL_EmbededFile* file, bool existed) {
    if (file && !existed && file->Exists()) made.push_back(file);
  };
  try {
    for (uint32_t i = 1; i <= fields_.Count(); ++i) {
      KNL_BaseField* field = fields_.GetAt(i);
      field->CreateFiles(static_cast<uint16_t>(i));
      KNL_EmbededFile* files[] = {field->GetDataFile(), field->GetAuxFile(), field->GetNullFile()};
      bool existed[3];
      for (int k = 0; k < 3; ++k) existed[k] = files[k] && files[k]->Exists();
      try {
        field->CreateFileEntries();
      } catch (...) {
        for (int k = 0; k < 3; ++k) track(files[k], existed[k]);
        throw;
      }
      for (int k = 0; k < 3; ++k) track(files[k], existed[k]);
    }
    const bool recordsExisted = dbFile_->Exists();
    try {
      dbFile_->Create();
      dbFile_->Open();
      CloseGuard guard(dbFile_);
      // A record file made again over an old one starts empty too.
      if (dbFile_->GetLength() > KNL_RECORD_FILE_BITS) dbFile_->SetLength(KNL_RECORD_FILE_BITS);
      *header_ = KNL_TableHeader();
      dbFile_->WriteHeader();
      dbFile_->Flush();
    } catch (...) {
      track(dbFile_, recordsExisted);
      throw;
    }
  } catch (...) {
    UndoCreate(made);
    throw;
  }
  currentRecID_ = 0;
}

void KNL_Table::UndoCreate(const std::vector<KNL_EmbededFile*>& made) {
  for (KNL_EmbededFile* file : made) {
    try {
      while (file->IsOpen()) file->Close();
    } catch (...) {
    }
    try {
      file->DropCachedBlocks();
      file->Delete();
    } catch (...) {
      // Left behind; the failure that ended the creation is the one reported.
    }
  }
}

void KNL_Table::DropFiles() {
  KNL_CompletePendingLoads();
  // Every file goes even when another fails to; the first failure passes on.
  KNL_FirstFailure failure;
  for (KNL_BaseField* field : fields_) failure.Run([&] { field->DeleteFiles(); });
  failure.Run([&] { dbFile_->DropLockFile(); });
  failure.Run([&] {
    while (dbFile_->IsOpen()) dbFile_->Close();
  });
  failure.Run([&] { dbFile_->Delete(); });
  *header_ = KNL_TableHeader();
  loaded_ = false;
  currentRecID_ = 0;
  failure.Rethrow();
}

void KNL_Table::Load() {
  KNL_CompletePendingLoads();
  if (loaded_) Close();
  const bool firstUser = !dbFile_->IsOpen();
  dbFile_->Open();
  if (!dbFile_->IsOpen()) ThrowError(KNL_ERR_FILE_NOT_FOUND);
  try {
    dbFile_->ReadHeader();
    // No lock outlives the session that took it.
    if (firstUser && !dbFile_->IsReadOnly()) dbFile_->DropLockFile();
  } catch (...) {
    dbFile_->Close();
    throw;
  }
  loaded_ = true;
  currentRecID_ = 0;
  for (KNL_BaseField* field : fields_) {
    try {
      field->OpenFiles();
      if (field->GetMethodText()) field->CompileMethod();
    } catch (const xKNL_Exception&) {
      // A field whose files are missing or broken is left out of the load.
    }
  }
  // After an end without Close the fields may hold values of records that
  // never reached the disk; they are taken back once per open.
  KNL_DataFile* host = dbFile_->GetHost();
  if (!dbFile_->IsReadOnly() && host && host->TakeUncleanEnd(dbFile_->GetID())) {
    std::unique_ptr<KNL_BitSet> live(GetLiveRecords());
    for (KNL_BaseField* field : fields_) field->RepairAfterUncleanEnd(*live, GetMaxRecID());
  }
}

void KNL_Table::Close() {
  KNL_CompletePendingLoads();
  if (!loaded_) return;
  loaded_ = false;
  currentRecID_ = 0;
  // Every file is closed; the first failure passes on afterwards.
  std::exception_ptr first;
  for (KNL_BaseField* field : fields_) {
    try {
      field->CloseFiles();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  try {
    dbFile_->Close();
    if (!dbFile_->IsOpen()) dbFile_->DropLockFile();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

void KNL_Table::Reload() {
  Close();
  Load();
}

void KNL_Table::Flush() {
  if (dbFile_ && dbFile_->IsOpen()) dbFile_->Flush();
  for (KNL_BaseField* field : fields_) field->FlushFiles();
  if (database_) database_->FlushFiles();
}

// ---------------------------------------------------------------- the current record

bool KNL_Table::MayDefer(DeferSlot& slot, KNL_BaseField* field, uint32_t recID) {
  if (slot.field == field && (recID <= slot.limit || slot.limit == 0)) return recID <= slot.limit;
  slot.field = field;
  slot.limit = field->GetDeferLimit();
  return recID <= slot.limit;
}

void KNL_Table::LoadCurrentRecord(bool tolerant) {
  const bool defer = deferLoads_ && currentRecID_ != 0;
  if (defer && (deferStamp_ != KNL_FieldChangeCount() || deferPlan_.size() != fields_.Count())) {
    // Learnt again, field by field, as the moves ask.
    deferPlan_.assign(fields_.Count(), DeferSlot());
    deferStamp_ = KNL_FieldChangeCount();
  }
  DeferSlot* slot = deferPlan_.data();
  for (KNL_BaseField* field : fields_) {
    // (A field whose load can wait is a stored one, not a method field.)
    if (defer && MayDefer(*slot++, field, currentRecID_)) {
      field->DeferLoad(currentRecID_, tolerant);
      continue;
    }
    if (currentRecID_ == 0 || field->IsMethod()) {
      // The buffer keeps the value of the record left: it is read first.
      field->CompleteLoad();
      field->SetRecID(currentRecID_);
      continue;
    }
    field->DropPendingLoad();
    if (!tolerant) {
      field->ReadRecord(currentRecID_, nullptr);
      continue;
    }
    try {
      field->ReadRecord(currentRecID_, nullptr);
    } catch (const xKNL_Exception&) {
      field->SetRecID(currentRecID_);
      field->SetNull();
      field->SetDirty(false);
    }
  }
}

void KNL_Table::MoveTo(uint32_t recID, bool tolerant) {
  currentRecID_ = recID;
  if (recID) dbFile_->SetCursor(recID);
  LoadCurrentRecord(tolerant);
}

// ---------------------------------------------------------------- records

uint32_t KNL_Table::AddRecord(bool check) {
  KNL_CompletePendingLoads();
  RequireLoaded();
  if (check) {
    try {
      CheckAllUniqueOnAdd();
    } catch (...) {
      DiscardUnwrittenValues();
      throw;
    }
  }
  const KNL_TableHeader before = *header_;
  uint32_t recID = 0;
  if (before.recordCount == before.maxRecID) {
    if (before.maxRecID == UINT32_MAX) throw xKNL_Exception(KNL_ERR_TABLE);
    recID = before.maxRecID + 1;
  } else {
    recID = FindFirstHole();
  }
  if (recID > header_->maxRecID) header_->maxRecID = recID;
  currentRecID_ = recID;
  uint32_t written = 0;
  try {
    for (KNL_BaseField* field : fields_) {
      field->WriteRecord(recID);
      ++written;
    }
    header_->recordCount += 1;
    dbFile_->WriteHeader();
    dbFile_->Set(recID, true);
    if (dbFile_->GetLockFile()) dbFile_->WriteLock(recID, KNL_LOCK_FREE);
  } catch (...) {
    UndoAdd(recID, before, written);
    DiscardUnwrittenValues();
    throw;
  }
  return recID;
}

void KNL_Table::DiscardUnwrittenValues() noexcept {
  for (KNL_BaseField* field : fields_) {
    try {
      field->DiscardUnwrittenValue();
    } catch (...) {
      // The next field still frees its own.
    }
  }
}

uint32_t KNL_Table::FindFirstHole() {
  const uint32_t maxRecID = GetMaxRecID();
  const uint32_t bytes = (maxRecID + 7) / 8;
  const uint64_t stored = dbFile_->GetLength() > KNL_RECORD_FILE_BITS ? dbFile_->GetLength() - KNL_RECORD_FILE_BITS : 0;
  uint8_t piece[kHoleScanPiece];
  for (uint32_t at = 0; at < bytes; at += kHoleScanPiece) {
    uint32_t n = std::min(kHoleScanPiece, bytes - at);
    std::memset(piece, 0, n);
    if (at < stored) dbFile_->ReadAt(KNL_RECORD_FILE_BITS + at, piece, static_cast<uint32_t>(std::min<uint64_t>(n, stored - at)));
    for (uint32_t i = 0; i < n; ++i) {
      if (piece[i] == 0xFF) continue;
      uint32_t recID = (at + i) * 8 + __builtin_ctz(static_cast<uint32_t>(~piece[i]) & 0xFFu) + 1;
      if (recID <= maxRecID) return recID;
    }
  }
  // The header promised a hole that the bits do not show.
  throw xKNL_Exception(KNL_ERR_TABLE_CORRUPTED);
}

void KNL_Table::UndoAdd(uint32_t recID, const KNL_TableHeader& before, uint32_t written) {
  // Only the fields that wrote the new record free what they stored for it.
  for (uint32_t i = 1; i <= written && i <= fields_.Count(); ++i) {
    try {
      fields_.GetAt(i)->DeleteRecord(recID);
    } catch (...) {
      // Taking the record back goes on.
    }
  }
  try {
    if (dbFile_->IsSet(recID)) dbFile_->Set(recID, false);
    if (recID > before.maxRecID) ShrinkTo(before.maxRecID);
    *header_ = before;
    dbFile_->WriteHeader();
  } catch (...) {
    *header_ = before;
  }
  currentRecID_ = 0;
}

void KNL_Table::ShrinkTo(uint32_t maxRecID) {
  for (KNL_BaseField* field : fields_) field->SetPhysicalCount(maxRecID);
  dbFile_->Resize(maxRecID);
  header_->maxRecID = maxRecID;
  dbFile_->TruncateLocks(maxRecID);
}

bool KNL_Table::UpdateRecord(bool check, uint32_t owner) {
  KNL_CompletePendingLoads();
  if (!loaded_ || !IsLive(currentRecID_)) return false;
  if (check && !IsRecordWritable(currentRecID_, owner)) return false;
  try {
    for (KNL_BaseField* field : fields_) {
      if (field->IsDirty()) field->WriteRecord(currentRecID_);
    }
  } catch (...) {
    DiscardUnwrittenValues();
    throw;
  }
  return true;
}

bool KNL_Table::DeleteRecord(bool force, uint32_t owner) {
  KNL_CompletePendingLoads();
  if (!loaded_ || !IsLive(currentRecID_)) return false;
  if (!force && !IsRecordWritable(currentRecID_, owner)) return false;
  const uint32_t recID = currentRecID_;
  // The record leaves the record file on the disk before its values leave
  // their files, so that an end at any point never finds a live record
  // whose values are gone.
  dbFile_->Set(recID, false);
  header_->recordCount -= 1;
  dbFile_->WriteHeader();
  dbFile_->Flush();
  for (KNL_BaseField* field : fields_) field->DeleteRecord(recID);
  uint32_t next = 0;
  if (header_->recordCount == 0) {
    ShrinkTo(0);
  } else if (recID == header_->maxRecID) {
    dbFile_->SetCursor(recID);
    ShrinkTo(dbFile_->Prev());
    next = header_->maxRecID;
  } else {
    dbFile_->SetCursor(recID);
    next = dbFile_->Next();
  }
  dbFile_->WriteHeader();
  MoveTo(next);
  return true;
}

void KNL_Table::Clear() {
  KNL_CompletePendingLoads();
  if (dbFile_->IsReadOnly()) return;
  Close();
  DropFiles();
  Create();
  Load();
  delete GetLiveRecords();
}

// ---------------------------------------------------------------- navigation

bool KNL_Table::FirstRecord() {
  if (!loaded_ || GetRecordCount() == 0) {
    MoveTo(0);
    return false;
  }
  uint32_t recID = dbFile_->First();
  MoveTo(recID);
  return recID != 0;
}

bool KNL_Table::LastRecord() {
  if (!loaded_ || GetRecordCount() == 0) {
    MoveTo(0);
    return false;
  }
  uint32_t recID = dbFile_->Last();
  MoveTo(recID);
  return recID != 0;
}

bool KNL_Table::NextRecord(bool tolerant) {
  if (!loaded_ || currentRecID_ == 0) return false;
  dbFile_->SetCursor(currentRecID_);
  uint32_t recID = dbFile_->Next();
  if (recID == 0 || recID > GetMaxRecID()) return false;
  MoveTo(recID, tolerant);
  return true;
}

bool KNL_Table::PrevRecord() {
  if (!loaded_ || currentRecID_ == 0) return false;
  dbFile_->SetCursor(currentRecID_);
  uint32_t recID = dbFile_->Prev();
  if (recID == 0) return false;
  MoveTo(recID);
  return true;
}

bool KNL_Table::GoToRecord(uint32_t recID) {
  if (recID == 0) {
    if (loaded_) MoveTo(0);
    currentRecID_ = 0;
    return false;
  }
  if (!loaded_ || !IsLive(recID)) return false;
  MoveTo(recID);
  return true;
}

// ---------------------------------------------------------------- fields

uint16_t KNL_Table::AddField(KNL_BaseField* field) {
  if (!field) ThrowError(KNL_ERR_ASSERT_NULL);
  const KNL_FieldDescriptor* descriptor = field->GetDescriptor();
  const uint32_t order = descriptor ? descriptor->orderNumber : 0;
  if (order == 0) return static_cast<uint16_t>(fields_.Add(field));
  // After the last field, from the end, whose order number is lower.
  uint32_t slot = 0;
  for (uint32_t i = fields_.Count(); i >= 1; --i) {
    const KNL_FieldDescriptor* other = fields_.GetAt(i)->GetDescriptor();
    if ((other ? other->orderNumber : 0) < order) {
      slot = i;
      break;
    }
  }
  fields_.InsertAt(field, slot);
  return static_cast<uint16_t>(slot + 1);
}

void KNL_Table::RemoveField(KNL_BaseField* field) {
  KNL_CompletePendingLoads();
  fields_.Remove(field);
}

void KNL_Table::ForEachField(void (KNL_Table::*operation)(KNL_BaseField*), uint32_t first) {
  for (uint32_t i = std::max<uint32_t>(first, 1); i <= fields_.Count(); ++i) (this->*operation)(fields_.GetAt(i));
}

void KNL_Table::CheckAllUniqueOnAdd() { ForEachField(&KNL_Table::CheckUniqueOnAdd, 1); }

void KNL_Table::CheckUniqueOnAdd(KNL_BaseField* field) {}

void KNL_Table::CheckUniqueOnUpdate(KNL_BaseField* field) {}

void KNL_Table::SetBlank() {
  KNL_CompletePendingLoads();
  for (KNL_BaseField* field : fields_) field->SetNull();
}

// ---------------------------------------------------------------- record sets

void KNL_Table::ClearQueryTexts(uint32_t from) {
  for (uint32_t i = std::max<uint32_t>(from, 1); i <= fields_.Count(); ++i) fields_.GetAt(i)->SetQueryText(nullptr);
}

KNL_BitSet* KNL_Table::FindByExample() {
  KNL_BitSet* result = nullptr;
  KNL_Deleter<KNL_BitSet> guard(result);
  for (uint32_t i = 1; i <= fields_.Count(); ++i) {
    KNL_BaseField* field = fields_.GetAt(i);
    if (!field->GetQueryText()) continue;
    KNL_BitSet* set = nullptr;
    try {
      set = field->FindByQueryText();
    } catch (...) {
      ClearQueryTexts(i + 1);
      throw;
    }
    if (!set) continue;
    if (!result) {
      result = set;
    } else {
      KNL_BitSet* both = KNL_BitSet::IntersectionOfSets(*result, *set);
      delete set;
      delete result;
      result = both;
    }
    if (result->IsEmpty()) {
      // No record can match any more: the texts left are dropped unused.
      ClearQueryTexts(i + 1);
      break;
    }
  }
  guard.Release();
  return result;
}

// ---------------------------------------------------------------- record locks

uint32_t KNL_Table::GetLockEntry(uint32_t recID) {
  if (!dbFile_ || recID == 0 || recID > GetMaxRecID()) return 0;
  try {
    return dbFile_->ReadLock(recID);
  } catch (const xKNL_Exception&) {
    return 0;
  }
}

namespace {

// The entry after a lock request of the owner (mode shared or exclusive);
// false when the request is refused.
bool Locked(uint32_t entry, uint32_t mode, uint32_t owner, uint32_t* next) {
  const uint32_t state = entry & kLockStateMask;
  const uint32_t value = entry & KNL_LOCK_OWNER_MASK;
  *next = entry;
  if (state == KNL_LOCK_EXCLUSIVE_STATE) return value == owner;
  if (mode == KNL_LOCK_SHARED) {
    switch (state) {
      case KNL_LOCK_SHARED_ONE:
        if (value != owner) *next = KNL_LOCK_SHARED_MANY + 2;
        return true;
      case KNL_LOCK_SHARED_MANY:
        if (value >= KNL_LOCK_OWNER_MASK) return false;
        *next = entry + 1;
        return true;
      default:
        *next = KNL_LOCK_SHARED_ONE + owner;
        return true;
    }
  }
  switch (state) {
    case KNL_LOCK_SHARED_ONE:
      if (value != owner) return false;
      *next = KNL_LOCK_EXCLUSIVE_STATE + owner;
      return true;
    case KNL_LOCK_SHARED_MANY:
      return false;
    default:
      *next = KNL_LOCK_EXCLUSIVE_STATE + owner;
      return true;
  }
}

// The entry after an unlock by the owner; false when refused.
bool Unlocked(uint32_t entry, uint32_t owner, uint32_t* next) {
  const uint32_t value = entry & KNL_LOCK_OWNER_MASK;
  *next = entry;
  switch (entry & kLockStateMask) {
    case KNL_LOCK_EXCLUSIVE_STATE:
    case KNL_LOCK_SHARED_ONE:
      if (value != owner) return false;
      *next = KNL_LOCK_FREE;
      return true;
    case KNL_LOCK_SHARED_MANY:
      *next = value > 1 ? entry - 1 : KNL_LOCK_FREE;
      return true;
    default:
      *next = KNL_LOCK_FREE;
      return true;
  }
}

// The walk's entry of the RecID changed by `rule(entry, &next)`; false,
// with the entry left, when the rule refuses.
template <typename Rule>
bool ChangeEntry(KNL_LockWalk& walk, uint32_t recID, Rule&& rule) {
  const uint32_t entry = walk.Get(recID);
  uint32_t next;
  if (!rule(entry, &next)) return false;
  if (next != entry) walk.Set(recID, next);
  return true;
}

// One lock request on the walk's entry; false when refused.
bool LockEntry(KNL_LockWalk& walk, uint32_t recID, uint32_t mode, uint32_t owner) {
  return ChangeEntry(walk, recID, [&](uint32_t entry, uint32_t* next) { return Locked(entry, mode, owner, next); });
}

// One unlock on the walk's entry; false when refused.
bool UnlockEntry(KNL_LockWalk& walk, uint32_t recID, uint32_t owner) {
  return ChangeEntry(walk, recID, [&](uint32_t entry, uint32_t* next) { return Unlocked(entry, owner, next); });
}

// The entry of the RecID changed by `rule(entry, &next)` on its own: in the
// block the last walk reached when it still holds the entry (a cursor's
// moves give back one lock after the other there), else by a walk.
template <typename Rule>
bool ChangeOneEntry(KNL_DataBaseFile* file, uint32_t recID, Rule&& rule) {
  const KNL_DataBaseFile::LockPlace place = file->RememberedLockPlace(recID);
  if (!place.bytes) {
    KNL_LockWalk walk(file);
    const bool done = ChangeEntry(walk, recID, rule);
    walk.Finish();
    return done;
  }
  const uint32_t entry = file->IsLockTaken(recID) ? GetLE32(place.bytes) : KNL_LOCK_FREE;
  uint32_t next;
  if (!rule(entry, &next)) return false;
  if (next != entry) file->WriteLockAt(place, recID, next);
  return true;
}

}  // namespace

bool KNL_Table::LockRecord(uint32_t recID, uint32_t mode, uint32_t owner) {
  if (mode == KNL_LOCK_NONE) return true;
  if (!dbFile_ || recID == 0 || recID > GetMaxRecID()) return false;
  if (owner == 0 || owner > KNL_LOCK_OWNER_MASK) return false;
  try {
    dbFile_->OpenLockFile();
    return ChangeOneEntry(dbFile_, recID,
                          [&](uint32_t entry, uint32_t* next) { return Locked(entry, mode, owner, next); });
  } catch (const xKNL_Exception&) {
    return false;
  }
}

bool KNL_Table::UnlockRecord(uint32_t recID, uint32_t owner) {
  if (!dbFile_ || recID == 0 || recID > GetMaxRecID() || !dbFile_->GetLockFile()) return false;
  // A free entry stays free.
  if (!dbFile_->IsLockTaken(recID)) return true;
  try {
    return ChangeOneEntry(dbFile_, recID, [&](uint32_t entry, uint32_t* next) { return Unlocked(entry, owner, next); });
  } catch (const xKNL_Exception&) {
    return false;
  }
}

bool KNL_Table::LockRecords(const std::vector<uint32_t>& recIDs, uint32_t mode, uint32_t owner) {
  if (mode == KNL_LOCK_NONE) return true;
  if (!dbFile_ || owner == 0 || owner > KNL_LOCK_OWNER_MASK) return false;
  if (recIDs.empty()) return true;
  size_t taken = 0;
  try {
    dbFile_->OpenLockFile();
    KNL_LockWalk walk(dbFile_);
    const uint32_t maxRecID = GetMaxRecID();
    for (; taken < recIDs.size(); ++taken) {
      const uint32_t recID = recIDs[taken];
      if (recID == 0 || recID > maxRecID || !LockEntry(walk, recID, mode, owner)) break;
    }
    walk.Finish();
  } catch (const xKNL_Exception&) {
    // The request that failed took nothing.
  }
  if (taken == recIDs.size()) return true;
  // The locks this call took go back, the last first.
  try {
    KNL_LockWalk walk(dbFile_);
    while (taken > 0) UnlockEntry(walk, recIDs[--taken], owner);
    walk.Finish();
  } catch (const xKNL_Exception&) {
    // Each lock that cannot be given back stays, as a failed UnlockRecord leaves it.
  }
  return false;
}

void KNL_Table::UnlockRecords(const std::vector<uint32_t>& recIDs, uint32_t owner) {
  if (!dbFile_ || !dbFile_->GetLockFile()) return;
  const uint32_t maxRecID = GetMaxRecID();
  size_t next = 0;
  // A failure leaves that one lock and goes on with the next.
  while (next < recIDs.size()) {
    try {
      KNL_LockWalk walk(dbFile_);
      while (next < recIDs.size()) {
        const uint32_t recID = recIDs[next++];
        if (recID != 0 && recID <= maxRecID) UnlockEntry(walk, recID, owner);
      }
      walk.Finish();
    } catch (const xKNL_Exception&) {
    }
  }
}

uint32_t KNL_Table::GetLockState(uint32_t recID) {
  if (!dbFile_ || !dbFile_->GetLockFile()) return 0;
  const uint32_t entry = GetLockEntry(recID);
  if (entry & KNL_LOCK_EXCLUSIVE_STATE) return KNL_LOCK_EXCLUSIVE_STATE;
  return entry & KNL_LOCK_SHARED_MANY;
}

bool KNL_Table::IsRecordWritable(uint32_t recID, uint32_t owner) {
  if (!dbFile_) return false;
  try {
    if (dbFile_->IsReadOnly()) return false;
    if (!dbFile_->GetLockFile()) return true;
    const uint32_t entry = dbFile_->ReadLock(recID);
    if (entry == KNL_LOCK_FREE) return true;
    // Any shared lock blocks writing; an exclusive one all but its owner.
    if (entry & KNL_LOCK_SHARED_MANY) return false;
    if ((entry & kLockStateMask) != KNL_LOCK_EXCLUSIVE_STATE) return true;
    return owner != KNL_NO_LOCK_OWNER && (entry & KNL_LOCK_OWNER_MASK) == owner;
  } catch (const xKNL_Exception&) {
    return false;
  }
}
