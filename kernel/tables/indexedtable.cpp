// KNL_IndexedTable: records with index upkeep, unique checks, condition
// evaluation and sort maps.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/fields/condition.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/index/index.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/stringfields.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/tables/table.h"

namespace {

// Frees every stored field's old value (putting the new value back where the
// old one was swapped in).
void FreeOldValues(const KNL_FieldList& fields) {
  for (KNL_BaseField* field : fields) {
    if (!field->IsMethod()) field->FreeOldValue();
  }
}

// Switches an index's read-ahead off when the scope ends.
class ReadAhead {
 public:
  ReadAhead(KNL_File* file, bool on) : file_(on ? file : nullptr) {
    if (file_) file_->SetCacheHint(0, file_->GetLength());
  }
  ~ReadAhead() { Off(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  void Off() {
    if (file_) file_->SetCacheHint(0, 0);
    file_ = nullptr;
  }

 private:
  KNL_File* file_;
};

}  // namespace

// ---------------------------------------------------------------- files

bool KNL_IndexedTable::OpenFiles() {
  bool result = KNL_Table::OpenFiles();
  if (database_->OpensIndexes()) OpenIndexes();
  return result;
}

void KNL_IndexedTable::Create() {
  KNL_Table::Create();
  try {
    for (KNL_BaseField* field : fields_) {
      if (!field->IsIndexed()) continue;
      try {
        field->CreateEmptyIndex();
      } catch (const xKNL_Exception& e) {
        if (e.GetCode() != KNL_ERR_INDEX_CORRUPTED) throw;
        field->DropIndex(true);
      }
    }
  } catch (...) {
    // The table's files go again with the indexes made so far, each even
    // when another cannot; the failure that ended the creation passes on.
    KNL_FirstFailure undo;
    for (KNL_BaseField* field : fields_) undo.Run([&] { field->DropIndex(true); });
    undo.Run([&] { KNL_Table::DropFiles(); });
    throw;
  }
}

void KNL_IndexedTable::DropFiles() {
  RemoveIndexFiles();
  KNL_Table::DropFiles();
}

void KNL_IndexedTable::RemoveIndexFiles() {
  for (KNL_BaseField* field : fields_) field->DropIndex(true);
}

void KNL_IndexedTable::DiscardIndex(KNL_BaseField* field) {
  try {
    field->DropIndex(true);
  } catch (const xKNL_Exception&) {
    // The file could not go now: it goes, and the index is built anew, at
    // its next use, so that no search reads keys out of step with the data.
    if (KNL_SecondaryIndex* index = field->GetIndex()) index->MarkStale();
  }
}

void KNL_IndexedTable::OpenIndexes() {
  for (KNL_BaseField* field : fields_) {
    // Under the owner's key the files of a field with a key of its own read
    // as noise: checked now, its index would be built from that noise. The
    // field checks it when it is given its key.
    if (field->AwaitsOwnKey()) {
      if (!field->GetIndex() && field->IsIndexed()) field->OpenIndex();
      continue;
    }
    field->VerifyIndex();
  }
}

bool KNL_IndexedTable::DropIndexes() {
  bool uniqueLeft = false;
  for (KNL_BaseField* field : fields_) {
    KNL_SecondaryIndex* index = field->GetIndex();
    if (!index && field->IsIndexed()) index = field->OpenIndex();
    if (!index) continue;
    if (index->IsUnique()) {
      uniqueLeft = true;
      continue;
    }
    field->DropIndex(true);
    field->GetDescriptor()->index = nullptr;
    delete index;
  }
  return uniqueLeft;
}

// ---------------------------------------------------------------- records

uint32_t KNL_IndexedTable::AddRecord(bool check) {
  KNL_CompletePendingLoads();
  RequireLoaded();
  const KNL_TableHeader before = *header_;
  const uint32_t recID = KNL_Table::AddRecord(check);
  uint32_t done = 0;
  try {
    for (KNL_BaseField* field : fields_) {
      if (field->GetIndex()) {
        try {
          field->IndexInsert(recID, nullptr, nullptr, true);
        } catch (const xKNL_SXCorrupted&) {
          // A damaged index is no reason to refuse the record: it goes, and
          // its next use builds it from the records.
          DiscardIndex(field);
        }
      }
      ++done;
    }
  } catch (...) {
    // The record goes again, with the keys it got; no index is dropped.
    for (uint32_t i = 1; i <= done; ++i) {
      KNL_BaseField* field = fields_.GetAt(i);
      if (!field->GetIndex()) continue;
      try {
        field->IndexRemove(true, recID);
      } catch (const xKNL_Exception&) {
        DiscardIndex(field);
      }
    }
    UndoAdd(recID, before, fields_.Count());
    throw;
  }
  return recID;
}

bool KNL_IndexedTable::UpdateRecord(bool check, uint32_t owner) {
  KNL_CompletePendingLoads();
  if (!loaded_ || !IsLive(currentRecID_)) return false;
  if (check && !IsRecordWritable(currentRecID_, owner)) return false;
  const uint32_t recID = currentRecID_;
  const uint32_t n = fields_.Count();
  std::vector<KNL_BaseField*> keys;
  std::vector<bool> marked(n + 1, false);

  // 1. Which values changed, which keys move, which old values are needed.
  try {
    for (uint32_t i = 1; i <= n; ++i) {
      KNL_BaseField* field = fields_.GetAt(i);
      if (field->IsMethod()) {
        KNL_MethodItem* item = field->GetMethodItem();
        const bool recompute = item && item->IsDirty();
        field->SetDirty(recompute);
        if (!recompute || !field->IsIndexed()) continue;
        if (!field->GetIndex()) field->OpenIndex();
        keys.push_back(field);
        for (uint32_t j = 1; j <= n; ++j) {
          KNL_BaseField* read = fields_.GetAt(j);
          if (read->IsStored() && !read->IsMethod() && item->DependsOnField(read)) marked[j] = true;
        }
        continue;
      }
      if (!field->IsStored() || !field->IsDirty()) continue;
      field->LoadOldValue();
      if (!field->IsChanged()) {
        field->FreeOldValue();
        field->SetDirty(false);
        continue;
      }
      if (field->IsIndexed()) {
        CheckUniqueOnUpdate(field);
        if (!field->GetIndex()) field->OpenIndex();
        keys.push_back(field);
      }
      if (field->IsIndexed() || field->IsBLOBFamily()) marked[i] = true;
    }
  } catch (...) {
    FreeOldValues(fields_);
    DiscardUnwrittenValues();
    throw;
  }

  try {
    // 2-4. The old keys go, computed from the old values.
    for (uint32_t i = 1; i <= n; ++i) {
      if (marked[i]) fields_.GetAt(i)->SwapToOldValue();
    }
    for (KNL_BaseField* field : keys) {
      try {
        field->IndexRemove(true, recID);
      } catch (const xKNL_Exception&) {
        DiscardIndex(field);
      }
    }
    for (uint32_t i = 1; i <= n; ++i) {
      if (marked[i]) fields_.GetAt(i)->RestoreNewValue();
    }
    // 5. The new values.
    for (KNL_BaseField* field : fields_) {
      if (field->IsDirty()) field->WriteRecord(recID);
    }
    // 6.
    FreeOldValues(fields_);
    // 7. The new keys.
    for (KNL_BaseField* field : keys) {
      try {
        field->IndexInsert(recID, nullptr, nullptr, true);
      } catch (const xKNL_Exception&) {
        DiscardIndex(field);
      }
    }
  } catch (...) {
    FreeOldValues(fields_);
    DiscardUnwrittenValues();
    // The keys moved part of the way: those indexes are built anew.
    for (KNL_BaseField* field : keys) DiscardIndex(field);
    throw;
  }
  return true;
}

bool KNL_IndexedTable::DeleteRecord(bool force, uint32_t owner) {
  KNL_CompletePendingLoads();
  if (!loaded_ || !IsLive(currentRecID_)) return false;
  if (!force && !IsRecordWritable(currentRecID_, owner)) return false;
  const uint32_t recID = currentRecID_;
  // The keys to remove are the stored values, whatever the buffers hold now.
  bool changed = false;
  for (KNL_BaseField* field : fields_) changed = changed || field->IsDirty();
  if (changed) LoadCurrentRecord();
  for (KNL_BaseField* field : fields_) {
    if (!field->GetIndex()) continue;
    try {
      field->IndexRemove(true, recID);
    } catch (const xKNL_Exception&) {
      DiscardIndex(field);
    }
  }
  try {
    return KNL_Table::DeleteRecord(true, owner);
  } catch (...) {
    // The keys are gone but the record may not be: the indexes are built anew.
    for (KNL_BaseField* field : fields_) {
      if (field->GetIndex()) DiscardIndex(field);
    }
    throw;
  }
}

void KNL_IndexedTable::CheckUniqueOnAdd(KNL_BaseField* field) {
  KNL_CompletePendingLoads();
  if (!field || !field->GetDescriptor() || !field->IsUnique()) return;
  if (field->IsMethod()) field->ComputeMethodValue(0, nullptr);
  if (field->GetValueCount(nullptr)) ThrowError(KNL_ERR_UNIQUE);
}

void KNL_IndexedTable::CheckUniqueOnUpdate(KNL_BaseField* field) {
  KNL_CompletePendingLoads();
  if (!field || !field->GetDescriptor() || !field->IsUnique()) return;
  if (field->IsMethod()) field->ComputeMethodValue(currentRecID_, nullptr);
  if (field->GetValueCount(nullptr)) ThrowError(KNL_ERR_UNIQUE);
}

// ---------------------------------------------------------------- conditions

KNL_BitSet* KNL_IndexedTable::FindByCondition(KNL_ConditionNode* node) {
  if (!node) return nullptr;
  switch (node->GetKind()) {
    case KNL_COND_NEUTRAL:
      return nullptr;
    case KNL_COND_AND:
      return EvaluateJunction(node);
    case KNL_COND_OR:
      return node->GetValueList() ? EvaluateInList(node) : EvaluateJunction(node);
    case KNL_COND_IN_SELECT:
      return EvaluateInSelect(node);
    default:
      return EvaluateLeaf(node);
  }
}

KNL_BitSet* KNL_IndexedTable::Complement(KNL_BitSet* set) {
  KNL_Deleter<KNL_BitSet> guard(set);
  KNL_BitSet* live = GetLiveRecords();
  if (set) live->Subtract(*set);
  return live;
}

namespace {

bool IsLowerBound(const KNL_ConditionNode* node) {
  return node->GetKind() == KNL_COND_GREATER || node->GetKind() == KNL_COND_GREATER_EQUAL;
}

bool IsUpperBound(const KNL_ConditionNode* node) {
  return node->GetKind() == KNL_COND_LESS || node->GetKind() == KNL_COND_LESS_EQUAL;
}

bool IsPlainLeaf(const KNL_ConditionNode* node) {
  return !node->IsNegated() && node->GetField() && !node->GetLeft() && !node->GetRight();
}

// Types whose text bounds read as plain bounds (the text and binary types
// give some pairs of bounds a meaning of their own).
bool HasPlainBounds(uint8_t type) {
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_TEXT:
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
    case KNL_TYPE_VARCHAR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool KNL_IndexedTable::FindBetween(KNL_ConditionNode* node, KNL_BitSet** result) {
  // An AND of a lower and an upper bound of one field (BETWEEN) is one range
  // search instead of two half-open ones, for the types whose bounds are
  // plain values.
  const KNL_ConditionNode* low = node->GetLeft();
  const KNL_ConditionNode* high = node->GetRight();
  if (!IsPlainLeaf(low) || !IsPlainLeaf(high) || low->GetField() != high->GetField()) return false;
  if (!HasPlainBounds(low->GetField()->GetType())) return false;
  if (IsUpperBound(low) && IsLowerBound(high)) std::swap(low, high);
  if (!IsLowerBound(low) || !IsUpperBound(high)) return false;
  *result = low->GetField()->FindRangeByText(low->GetValue().c_str(), low->GetKind() == KNL_COND_GREATER_EQUAL,
                                             high->GetValue().c_str(), high->GetKind() == KNL_COND_LESS_EQUAL);
  return true;
}

KNL_BitSet* KNL_IndexedTable::EvaluateJunction(KNL_ConditionNode* node) {
  if (!node->GetLeft() || !node->GetRight()) ThrowError(KNL_ERR_ASSERT_NULL);
  KNL_BitSet* between = nullptr;
  if (node->GetKind() == KNL_COND_AND && FindBetween(node, &between)) {
    return node->IsNegated() && between ? Complement(between) : between;
  }
  KNL_BitSet* left = FindByCondition(node->GetLeft());
  KNL_Deleter<KNL_BitSet> leftGuard(left);
  KNL_BitSet* right = FindByCondition(node->GetRight());
  KNL_Deleter<KNL_BitSet> rightGuard(right);
  KNL_BitSet* result = nullptr;
  if (!left || !right) {
    result = left ? left : right;
    leftGuard.Release();
    rightGuard.Release();
  } else if (node->GetKind() == KNL_COND_AND) {
    result = KNL_BitSet::IntersectionOfSets(*left, *right);
  } else {
    result = KNL_BitSet::UnionOfSets(*left, *right);
  }
  if (result && node->IsNegated()) result = Complement(result);
  return result;
}

namespace {

// The "=" leaf through which list values and the rows of a nested query are
// searched one by one.
class EqualLeaf {
 public:
  explicit EqualLeaf(KNL_ConditionNode* node) : leaf_(KNL_COND_EQUAL) {
    leaf_.SetAlias(node->GetAlias());
    leaf_.SetField(node->GetField());
  }
  // The records whose value equals the text, united into `result`.
  void UniteInto(KNL_BitSet*& result, const char* text) {
    leaf_.SetValue(text);
    KNL_BitSet* set = leaf_.GetField()->FindByCondition(&leaf_);
    if (!set) return;
    KNL_BitSet* both = KNL_BitSet::UnionOfSets(*result, *set);
    delete set;
    delete result;
    result = both;
  }

 private:
  KNL_ConditionNode leaf_;
};

}  // namespace

KNL_BitSet* KNL_IndexedTable::EvaluateInList(KNL_ConditionNode* node) {
  if (!node->GetField()) ThrowError(KNL_ERR_ASSERT);
  EqualLeaf leaf(node);
  KNL_BitSet* result = MakeRecordSet();
  KNL_Deleter<KNL_BitSet> guard(result);
  for (KNL_String* value : *node->GetValueList()) {
    if (value) leaf.UniteInto(result, value->c_str());
  }
  guard.Release();
  return node->IsNegated() ? Complement(result) : result;
}

KNL_BitSet* KNL_IndexedTable::EvaluateInSelect(KNL_ConditionNode* node) {
  if (!node->GetField()) ThrowError(KNL_ERR_ASSERT);
  KNL_NestedCursor* cursor = node->GetNestedCursor();
  if (!cursor) ThrowError(KNL_ERR_ASSERT_NULL);
  cursor->Run();
  EqualLeaf leaf(node);
  KNL_BitSet* result = MakeRecordSet();
  KNL_Deleter<KNL_BitSet> guard(result);
  // A value many rows share is searched once; a NULL equals nothing.
  std::unordered_set<std::string> seen;
  for (bool row = cursor->FirstRow(); row; row = cursor->NextRow()) {
    KNL_String text;
    if (!cursor->GetFirstColumnText(&text)) continue;
    if (!seen.emplace(text.c_str(), text.Length()).second) continue;
    leaf.UniteInto(result, text.c_str());
  }
  guard.Release();
  return node->IsNegated() ? Complement(result) : result;
}

KNL_BitSet* KNL_IndexedTable::EvaluateLeaf(KNL_ConditionNode* node) {
  KNL_BaseField* field = node->GetField();
  if (!field) ThrowError(KNL_ERR_ASSERT);
  KNL_BitSet* set = field->FindByCondition(node);
  if (!node->IsNegated()) return set;
  // Inverted within the live records: a deleted RecID never qualifies.
  return Complement(set);
}

// ---------------------------------------------------------------- sort maps

namespace {

// A String of the byte order whose keys are its whole texts keeps its values
// in key order beside its map, for the reader that follows it: the map is
// made ready to take them from the index's pages. False for another field.
bool ReadyKeptValues(KNL_BaseField* field, KNL_SecondaryIndex* index, KNL_SM* map) {
  auto* text = dynamic_cast<BF_STRING*>(field);
  if (!text || !text->KeysAreWholeTexts()) return false;
  map->KeepValues(static_cast<uint64_t>(index->GetLogicalPageCount()) * index->GetPageSize());
  return true;
}

}  // namespace

bool KNL_IndexedTable::KeepSortValues(KNL_BaseField* field) {
  if (!field || !database_ || GetMaxRecID() == 0) return false;
  KNL_SM* map = field->GetSortMap(false);
  if (!map || map->KeepsValues()) return map != nullptr;
  KNL_SecondaryIndex* index = field->GetIndex() ? field->GetIndex() : field->OpenIndex();
  if (!index || !ReadyKeptValues(field, index, map)) return false;
  try {
    index->KeepSortValues(map);
  } catch (...) {
    map->DropValues();
    throw;
  }
  return map->KeepsValues();
}

KNL_SM* KNL_IndexedTable::BuildSortMap(KNL_BaseField* field) {
  if (!field || !database_ || GetMaxRecID() == 0) return nullptr;
  KNL_SecondaryIndex* index = field->GetIndex() ? field->GetIndex() : field->OpenIndex();
  if (!index) return nullptr;
  index->Open();
  CloseGuard indexGuard(index);
  ReadAhead readAhead(index, index->GetFragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
  auto* map = new KNL_SM(database_->GetIndexFile(false), GetMaxRecID() + 1, field, database_->GetIndexFile(true));
  try {
    // Every entry is given below: the map holds them in memory and writes
    // them in one piece instead of zeros first.
    map->CreateHeld();
    map->Open();
    // Values are kept only while the map holds its entries in memory: it
    // writes no file meanwhile, so that the index's pages stay in place.
    if (map->GetHeldEntries()) ReadyKeptValues(field, index, map);
    uint32_t firstRank = 1;
    if (field->IsNullable()) {
      // NULL values come first, before every value of the index.
      firstRank = 2;
      KNL_BitSet* nulls = field->FindNulls();
      KNL_Deleter<KNL_BitSet> nullGuard(nulls);
      if (nulls) {
        uint32_t* held = map->GetHeldEntries();
        KNL_SetIterator* walk = nulls->NewIterator();
        KNL_Deleter<KNL_SetIterator> walkGuard(walk);
        for (uint32_t r = walk->FirstValue(); r && r <= GetMaxRecID(); r = walk->NextValue()) {
          if (held) {
            held[r] = 1;
          } else {
            WriteULong(map, r, 1);
          }
        }
      }
    }
    index->WriteSortMap(map, firstRank);
    // An index without keys wrote no ranks: the held entries go now.
    if (map->WriteHeld()) {
      map->Flush();
      if (map->GetHost()) map->GetHost()->Flush();
    }
  } catch (...) {
    try {
      while (map->IsOpen()) map->Close();
      map->Delete();
    } catch (...) {
      // The failure below is the one that matters.
    }
    delete map;
    readAhead.Off();
    DiscardIndex(field);
    throw;
  }
  return map;
}
