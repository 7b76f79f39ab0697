// Searching a column and keeping its index and sort map in step: value and
// range searches through the index (a field searched once keeps an index),
// record-by-record comparison for the types that can have none, NULL
// searches, index upkeep on record changes and the sort map.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fieldowner.h"
#include "kernel/fields/methodguard.h"
#include "kernel/fields/methoditem.h"
#include "kernel/index/index.h"
#include "kernel/index/indexpage.h"
#include "kernel/index/indexer.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sorter.h"
#include "kernel/index/sortmap.h"
#include "kernel/fields/recordtable.h"

namespace {

// Clones share one index, and the index reads its keys from the field it was
// made for. A clone points that field at its own value (and NULL flag) while
// it inserts, removes or checks its key.
class CloneKey {
 public:
  CloneKey(KNL_SecondaryIndex* index, KNL_BaseField* field) {
    key_ = index && index->GetPage() ? index->GetPage()->GetField() : nullptr;
    if (key_ == field) key_ = nullptr;
    if (!key_) return;
    savedValue_ = key_->GetValuePointer();
    savedNull_ = key_->GetNullFlag();
    key_->SetValuePointer(field->GetValuePointer());
    key_->SetNullFlag(field->GetNullFlag());
  }
  CloneKey(const CloneKey&) = delete;
  CloneKey& operator=(const CloneKey&) = delete;
  ~CloneKey() {
    if (!key_) return;
    key_->SetValuePointer(savedValue_);
    key_->SetNullFlag(savedNull_);
  }

 private:
  KNL_KeyField* key_ = nullptr;
  uint8_t* savedValue_ = nullptr;
  bool savedNull_ = true;
};

}  // namespace


namespace {

bool IsBinaryType(uint8_t type) { return type == KNL_TYPE_FIXEDBINARY || type == KNL_TYPE_VARBINARY; }

// Keeps a field's value, NULL and dirty flags and RecID while its records are
// read one after another, and puts them back.
class FieldStateKeeper {
 public:
  explicit FieldStateKeeper(KNL_BaseField* field)
      : field_(field),
        value_(field->GetValuePointer()),
        copy_(value_ ? value_ : nullptr, value_ ? value_ + field->GetValueSize() : nullptr),
        null_(field->GetNullFlag()),
        dirty_(field->IsDirty()),
        recID_(field->GetRecID()) {}
  FieldStateKeeper(const FieldStateKeeper&) = delete;
  FieldStateKeeper& operator=(const FieldStateKeeper&) = delete;
  ~FieldStateKeeper() {
    field_->SetValuePointer(value_);
    if (value_ && !copy_.empty()) std::memcpy(value_, copy_.data(), copy_.size());
    field_->SetNullFlag(null_);
    field_->SetDirty(dirty_);
    field_->SetRecID(recID_);
  }

 private:
  KNL_BaseField* field_;
  uint8_t* value_;
  std::vector<uint8_t> copy_;
  bool null_;
  bool dirty_;
  uint32_t recID_;
};

}  // namespace

// ================================================================ searches

KNL_SecondaryIndex* KNL_BaseField::IndexForSearch() {
  // The setting is stored with the schema; a read-only database builds the
  // index in its temporary container and stores nothing.
  if (!IsIndexed()) SetFlags(KNL_FIELD_INDEXED, true);
  if (!GetIndex()) OpenIndex();
  return GetIndex();
}

KNL_BitSet* KNL_BaseField::FindRangeByText(const char* low, bool lowInclusive, const char* high,
                                           bool highInclusive) {
  MissingOperation();
}

KNL_String* KNL_BaseField::ParseLiteral(const char*& cursor) { MissingOperation(); }

KNL_BitSet* KNL_BaseField::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_SecondaryIndex* index = IndexForSearch();
  if (index) return index->FindRangeAsBitSet(lowInclusive, low, high, highInclusive, PhysicalCount());
  if (IsBinaryType(GetType())) return ScanRange(low, lowInclusive, high, highInclusive, nullptr);
  return new KNL_BitSet(PhysicalCount());
}

KNL_BitSet* KNL_BaseField::FindValue(const void* value) {
  if (!value) value = value_;
  return FindRange(value, true, value, true);
}

KNL_ArraySet* KNL_BaseField::FindRangeSorted(const void* low, bool lowInclusive, const void* high,
                                             bool highInclusive) {
  KNL_SecondaryIndex* index = IndexForSearch();
  if (index) return index->FindRangeAsArraySet(lowInclusive, low, high, highInclusive);
  if (IsBinaryType(GetType())) {
    KNL_ArraySet* sorted = nullptr;
    delete ScanRange(low, lowInclusive, high, highInclusive, &sorted);
    return sorted;
  }
  return new KNL_ArraySet(0);
}

KNL_ArraySet* KNL_BaseField::FindValueSorted(const void* value) {
  if (!value) value = value_;
  return FindRangeSorted(value, true, value, true);
}

KNL_BitSet* KNL_BaseField::ScanRange(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                                     KNL_ArraySet** sorted) {
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  auto* result = new KNL_BitSet(live->GetBitCount());
  KNL_Deleter<KNL_BitSet> resultGuard(result);
  // The matches with their values, for the sorted form.
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> matches;
  {
    FieldStateKeeper keeper(this);
    KNL_BitSetIterator walk(*live);
    for (bool more = walk.First(); more; more = walk.Next()) {
      uint32_t recID = walk.GetValue();
      ReadRecord(recID, nullptr);
      if (IsNull()) continue;
      if (low) {
        int32_t order = CompareWithCurrent(low);
        if (order < 0 || (order == 0 && !lowInclusive)) continue;
      }
      if (high) {
        int32_t order = CompareWithCurrent(high);
        if (order > 0 || (order == 0 && !highInclusive)) continue;
      }
      result->Include(recID);
      if (sorted) matches.emplace_back(std::vector<uint8_t>(value_, value_ + GetValueSize()), recID);
    }
  }
  if (sorted) {
    std::stable_sort(matches.begin(), matches.end(), [this](const auto& a, const auto& b) {
      return Compare(a.first.data(), b.first.data()) < 0;
    });
    auto* array = new KNL_ArraySet(static_cast<uint32_t>(matches.size()));
    for (const auto& m : matches) array->Push(m.second);
    *sorted = array;
  }
  resultGuard.Release();
  return result;
}

KNL_BitSet* KNL_BaseField::FindNulls() {
  const uint32_t bits = PhysicalCount();
  KNL_EmbededFile* nulls = GetNullFile();
  if (!nulls) return new KNL_BitSet(bits);
  nulls->Open();
  CloseGuard guard(nulls->IsOpen() ? nulls : nullptr);
  return KNL_ReadFileBits(nulls, bits);
}

KNL_BitSet* KNL_BaseField::FindNotNull() {
  KNL_BitSet* set = FindNulls();
  KNL_Deleter<KNL_BitSet> guard(set);
  set->Invert();
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  set->Intersect(*live);
  guard.Release();
  return set;
}

bool KNL_BaseField::GetValueCount(uint32_t* out) {
  if (out) *out = 0;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  if (IsNull()) return false;
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  CloneKey key(index, this);
  return index ? index->GetValueCount(out) : false;
}

KNL_BitSet* KNL_BaseField::FindByKind(uint32_t kind, const char* text, intptr_t option) {
  if (!text) text = "";
  switch (kind) {
    case 5: return FindRangeByText(text, true, text, true);
    case 6: return FindRangeByText(nullptr, false, text, false);
    case 8: return FindRangeByText(nullptr, false, text, true);
    case 7: return FindRangeByText(text, false, nullptr, false);
    case 9: return FindRangeByText(text, true, nullptr, false);
    case 10: {
      // NULL values are among the records that differ.
      KNL_BitSet* equal = FindRangeByText(text, true, text, true);
      KNL_Deleter<KNL_BitSet> guard(equal);
      const uint32_t records = table_ ? table_->GetRecordCount() : 0;
      if (equal && equal->Count() < records) {
        equal->Invert();
        KNL_BitSet* live = LiveRecords();
        KNL_Deleter<KNL_BitSet> liveGuard(live);
        equal->Intersect(*live);
        guard.Release();
        return equal;
      }
      return new KNL_BitSet(PhysicalCount());
    }
    case 11: return FindLike(text, option);
    case 12: return FindRegEx(text, option);
    case 13: return FindNulls();
    case 14: return FindNotNull();
    case 15: {
      uint8_t type = GetType();
      if (type != KNL_TYPE_STRING && type != KNL_TYPE_TEXT && type != KNL_TYPE_VARCHAR) return nullptr;
      return FindRangeByText(text, true, text, false);
    }
    default: return nullptr;
  }
}

KNL_BitSet* KNL_BaseField::FindLike(const char* pattern, intptr_t option) { return nullptr; }

KNL_BitSet* KNL_BaseField::FindRegEx(const char* pattern, intptr_t option) { return nullptr; }

void KNL_BaseField::SetQueryText(KNL_String* text) {
  if (text == queryText_) return;
  delete queryText_;
  queryText_ = text;
}

// ================================================================ index upkeep

KNL_SecondaryIndex* KNL_BaseField::OpenIndex() {
  if (!descriptor_ || !IsIndexed() || !table_) return nullptr;
  if (!descriptor_->index) descriptor_->index = CreateIndex(IsUnique());
  // A sort map that is still valid serves again.
  if (!descriptor_->sortMap && descriptor_->index) GetSortMap(false);
  return descriptor_->index;
}

KNL_SecondaryIndex* KNL_BaseField::CreateIndex(bool unique) {
  KNL_DataBase* database = GetDataBase();
  KNL_DataFile* host = nullptr;
  if (database && database->IsOpen()) {
    host = database->GetIndexFile(true);
  } else if (table_ && table_->GetRecordFile()) {
    host = table_->GetRecordFile()->GetHost();
  }
  if (!host) return nullptr;
  KNL_SecondaryIndex* index = KNL_MakeIndex(host, this, unique);
  if (index && owner_ && !IsStoredPlain()) {
    KNL_EncryptionPtr encryptor = owner_->GetDataEncryptor();
    KNL_EncryptionPtr decryptor = owner_->GetDataDecryptor();
    if (encryptor) index->SetCipher(encryptor, KNL_Encryption::kEncrypt);
    if (decryptor) index->SetCipher(decryptor, KNL_Encryption::kDecrypt);
  }
  return index;
}

void KNL_BaseField::VerifyIndex() {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index && IsIndexed()) index = OpenIndex();
  if (!index) return;
  if (!index->Exists()) {
    try {
      index->Build();
    } catch (const xKNL_Exception&) {
      // Built the next time the index is used.
    }
    return;
  }
  try {
    index->Open();
    index->Close();
    GetSortMap(false);
  } catch (const xKNL_Exception&) {
    // A broken index is built anew.
    try {
      index->Remove();
      index->Build();
    } catch (const xKNL_Exception&) {
      // Built the next time the index is used.
    }
  }
}

void KNL_BaseField::CreateEmptyIndex() {
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  if (index) index->Create();
}

void KNL_BaseField::DropIndex(bool withSortMap) {
  if (!descriptor_ || !table_) return;
  if (IsIndexed() && !descriptor_->index) OpenIndex();
  if (KNL_SecondaryIndex* index = descriptor_->index) {
    if (index->Exists()) {
      while (index->IsOpen()) index->Close();
      index->Delete();
    }
  }
  if (!withSortMap) return;
  if (!descriptor_->sortMap) {
    // A map object only to remove a file that may have stayed behind.
    KNL_DataBase* database = GetDataBase();
    KNL_DataFile* host = database && database->IsOpen() ? database->GetIndexFile(false) : nullptr;
    if (!host) return;
    descriptor_->sortMap = new KNL_SM(host, 0, this, database->GetIndexFile(true));
  }
  DropSortMap();
}

void KNL_BaseField::DropSortMap() {
  if (!descriptor_ || !descriptor_->sortMap) return;
  KNL_SM* map = descriptor_->sortMap;
  descriptor_->sortMap = nullptr;
  try {
    while (map->IsOpen()) map->Close();
    if (map->Exists()) map->Delete();
  } catch (...) {
    delete map;
    throw;
  }
  delete map;
}

void KNL_BaseField::RebuildIndex() {
  if (!IsIndexed()) return;
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  if (index) index->Rebuild();
}

bool KNL_BaseField::EnsureIndexBuilt() {
  if (IsIndexed() && !GetIndex()) OpenIndex();
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return false;
  if (!index->Exists()) index->Build();
  return true;
}

void KNL_BaseField::FlushIndex() {
  if (KNL_SecondaryIndex* index = GetIndex()) index->Flush();
}

void KNL_BaseField::Defragment() {
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  if (index && index->Exists()) index->DefragmentIfNeeded();
}

void KNL_BaseField::IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (dropSortMap) DropSortMap();
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && IsNull()) {
    // A NULL record counts but has no key. An index built by the open counts
    // the record already.
    const uint32_t builds = index->GetBuildCount();
    index->Open();
    CloseGuard guard(index);
    if (builds == index->GetBuildCount()) index->ChangeKeyCount(1);
    return;
  }
  if (sorter) {
    uint8_t* saved = value_;
    if (value) value_ = static_cast<uint8_t*>(const_cast<void*>(value));
    try {
      GetRawValue(sorter->GetWritePosition());
    } catch (...) {
      value_ = saved;
      throw;
    }
    value_ = saved;
    sorter->Add(recID);
    return;
  }
  CloneKey key(index, this);
  index->InsertKey(recID);
}

void KNL_BaseField::ClearSortMapEntry(uint32_t recID) {
  KNL_SM* map = GetSortMapFile();
  if (!map) return;
  map->DropValues();
  if (recID == 0) recID = recID_;
  map->Open();
  CloseGuard guard(map->IsOpen() ? map : nullptr);
  if (map->IsOpen() && recID < map->GetEntryCount()) WriteULong(map, recID, 0);
}

void KNL_BaseField::IndexRemove(bool updateSortMap, uint32_t recID) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (updateSortMap) ClearSortMapEntry(recID);
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && IsNull()) {
    index->ChangeKeyCount(-1);
    return;
  }
  CloneKey key(index, this);
  index->RemoveKey(recID);
}

namespace {

// The index build of a method field: its formula moves the buffers of the
// fields it reads, which come back as they were (pending edits included).
class KNL_MethodIndexerTask : public KNL_IndexerTask {
 public:
  KNL_MethodIndexerTask(const char* name, KNL_SecondaryIndex* index, KNL_BaseField* field)
      : KNL_IndexerTask(name, index), field_(field) {}
  void Run() override {
    KNL_MethodBuffersGuard keep(field_);
    KNL_IndexerTask::Run();
  }

 private:
  KNL_BaseField* field_;
};

}  // namespace

KNL_Task* KNL_BaseField::NewIndexBuild(const char* name, KNL_SecondaryIndex* index) {
  if (IsMethod()) return new KNL_MethodIndexerTask(name, index, this);
  return new KNL_IndexerTask(name, index);
}

KNL_FieldSorter* KNL_BaseField::CreateSorter(uint32_t recordCount, KNL_Task* task) {
  auto* sorter = new KNL_FieldSorter(this, recordCount, task);
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  sorter->Start();
  guard.Release();
  return sorter;
}

// ================================================================ the sort map

KNL_SM* KNL_BaseField::GetSortMap(bool build) {
  KNL_EmbededFile* records = table_ ? table_->GetRecordFile() : nullptr;
  if (!descriptor_ || !records || !records->IsOpen()) return nullptr;
  if (!IsIndexed()) SetFlags(KNL_FIELD_INDEXED, true);
  const uint32_t entries = table_->GetMaxRecID() + 1;
  if (!descriptor_->sortMap) {
    KNL_DataBase* database = GetDataBase();
    KNL_DataFile* host = nullptr;
    KNL_DataFile* writeHost = nullptr;
    if (database && database->IsOpen()) {
      host = database->GetIndexFile(false);
      writeHost = database->GetIndexFile(true);
    } else {
      host = records->GetHost();
    }
    if (!host) return nullptr;
    descriptor_->sortMap = new KNL_SM(host, entries, this, writeHost);
  }
  KNL_SM* map = descriptor_->sortMap;
  if (map->Exists()) {
    if (!map->IsOpen()) map->Open();
    if (map->IsOpen() && map->GetLength() == static_cast<uint64_t>(entries) * 4) return map;
  }
  // Stale or missing: it goes, and is built anew when asked.
  DropSortMap();
  if (!build) return nullptr;
  // The indexed table builds the map from the index; a plain one gives none.
  if (!table_) return nullptr;
  KNL_SM* built = table_->BuildSortMap(this);
  if (descriptor_->sortMap && descriptor_->sortMap != built) {
    // An object made meanwhile for the same file: only the object goes.
    KNL_SM* other = descriptor_->sortMap;
    while (other->IsOpen()) other->Close();
    delete other;
  }
  descriptor_->sortMap = built;
  return built;
}
