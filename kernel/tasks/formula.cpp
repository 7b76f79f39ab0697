/*
 * Runs a formula over one field for a set of records, either writing the values it gives or
 * showing it the stored ones. Both tasks first normalise the set through KNL_AdoptRecordSet, take
 * ownership of the formula and register themselves with it. A write goes from CollectKeyFields
 * through the optional unique check to one of two passes: a plain one when no index needs care, or
 * one that moves keys with each record. Both passes share NewValue and rely on the field's single
 * value buffer, so the order of reading, swapping and writing matters.
 */
#include "kernel/tasks/formula.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kernel/fields/blobfields.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/file.h"
#include "kernel/storage/container.h"
#include "kernel/fields/methodguard.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/regex.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "kernel/base/utils.h"

namespace {

// Lock state of a record shared by several holders: nobody may write it.
constexpr uint32_t kSharedByMany = 0x80000000u;

// A null pointer reads as 0, which callers treat like an empty reference. The copy avoids any
// alignment demand on the buffer.
uint32_t ReadU32(const void* value) {
  uint32_t v = 0;
  if (value) std::memcpy(&v, value, sizeof v);
  return v;
}

// The whole data file (and the BLOB file) as one cache-hint window while a
// pass runs; cleared when it ends, also on failure.
class HintWindow {
 public:
  explicit HintWindow(KNL_BaseField* field) {
    Add(field->GetDataFile());
    if (field->IsBLOBFamily()) Add(field->GetAuxFile());
  }
  ~HintWindow() {
    for (KNL_File* file : files_) file->SetCacheHint(0, 0);
  }
  HintWindow(const HintWindow&) = delete;
  HintWindow& operator=(const HintWindow&) = delete;

 private:
  void Add(KNL_File* file) {
    // Files that are missing or closed are left out of files_, so the destructor resets just those
    // that got a hint.
    if (!file || !file->IsOpen()) return;
    file->SetCacheHint(0, file->GetLength());
    files_.push_back(file);
  }
  std::vector<KNL_File*> files_;
};

}  // namespace

// The caller must go on with the returned set and the updated flag: a borrowed array stays
// untouched and the copy made from it has to be deleted by the caller.
KNL_Set* KNL_AdoptRecordSet(KNL_Set* records, bool* owns, uint32_t bits) {
  auto* array = dynamic_cast<KNL_ArraySet*>(records);
  if (!array) return records;
  if (*owns) {
    array->Sort();
    return array;
  }
  *owns = true;
  return new KNL_BitSet(bits, *array);
}

// ---------------------------------------------------------------- formulas

KNL_ReplaceFormula::KNL_ReplaceFormula(const void* bytes, uint16_t length) {
  if (!bytes) return;
  length_ = length;
  // At least one byte is allocated, so that a given value of length 0 keeps bytes_ non-null and
  // Apply can tell it from NULL.
  bytes_ = new uint8_t[length ? length : 1];
  if (length) std::memcpy(bytes_, bytes, length);
}

KNL_ReplaceFormula::~KNL_ReplaceFormula() { delete[] bytes_; }

bool KNL_ReplaceFormula::Apply(uint32_t, void* value, bool* isNull) {
  if (!bytes_) {
    *isNull = true;
    return true;
  }
  uint32_t n = length_;
  // Never more than the field's buffer holds.
  if (GetTask()) n = std::min(n, GetTask()->GetField()->GetValueSize());
  if (value && n) std::memcpy(value, bytes_, n);
  *isNull = false;
  return true;
}

bool KNL_FindNullBlobsFormula::Inspect(uint32_t recID, const void* value, bool) {
  if (result_ && ReadU32(value) == 0) result_->Include(recID);
  return true;
}

bool KNL_GetPointedFormula::Inspect(uint32_t, const void* value, bool) {
  // A missing value reads as RecID 0, for which no bit is set.
  if (result_) result_->Include(ReadU32(value));
  return true;
}

void KNL_SearchByFormula::Found(uint32_t recID) {
  if (result_) result_->Include(recID);
}

KNL_RegExprFormula::KNL_RegExprFormula(KNL_BitSet* result, const char* pattern, bool caseSensitive,
                                       const KNL_Language* language)
    : KNL_SearchByFormula(result),
      pattern_(pattern),
      compiled_(std::make_unique<KNL_RegExpr>(pattern, caseSensitive, language)) {}

// Defined here, where KNL_RegExpr is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
KNL_RegExprFormula::~KNL_RegExprFormula() = default;

bool KNL_RegExprFormula::Inspect(uint32_t recID, const void* value, bool isNull) {
  if (isNull || !value) return false;
  // The search needs text: a stored BLOB field must be run with blobAsText, otherwise the value
  // handed over is its column entry.
  if (!compiled_->Search(static_cast<const char*>(value))) return false;
  Found(recID);
  return true;
}

// ---------------------------------------------------------------- KNL_ApplyFormula

// The new values of a unique field, computed before anything is written:
// value-size bytes and a NULL flag per record of the write, in set order.
struct KNL_ApplyFormula::NewValues {
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> nulls;
  // The index is widened before multiplying: record 20,000,000 with 256-byte values lies at
  // 5,120,000,000, beyond 32 bits.
  const uint8_t* At(uint32_t k) const { return bytes.data() + static_cast<size_t>(k) * size; }
};

KNL_ApplyFormula::KNL_ApplyFormula(KNL_BaseField* field, KNL_Formula* formula, KNL_Set* records, bool ownsSet,
                                   const char* name)
    : KNL_Task(name ? name : "ApplyFormula"), field_(field), formula_(formula) {
  // A throwing constructor never reaches the destructor, so these guards delete the formula and an
  // owned set until both are safely in the members.
  KNL_Deleter<KNL_Formula> formulaGuard(formula_);
  KNL_Set* owned = ownsSet ? records : nullptr;
  KNL_Deleter<KNL_Set> setGuard(owned);
  KNL_Assert(field != nullptr && formula != nullptr && records != nullptr);
  if (field->GetFlags() & KNL_FIELD_CONSTANT) ThrowError(KNL_ERR_CONSTANT);
  uint32_t bits = field->GetTable() ? field->GetTable()->GetMaxRecID() : 0;
  records_ = KNL_AdoptRecordSet(records, &ownsSet, bits);
  ownsSet_ = ownsSet;
  setGuard.Release();
  formulaGuard.Release();
  formula_->SetTask(this);
}

KNL_ApplyFormula::~KNL_ApplyFormula() {
  if (ownsSet_) delete records_;
  delete formula_;
}

void KNL_ApplyFormula::CollectKeyFields() {
  // Run may be called again, and the indexes may have changed since, so the list is built afresh.
  keyFields_.RemoveAll();
  if (field_->IsIndexed()) keyFields_.Add(field_);
  KNL_Table* table = KNL_TableOf(field_->GetTable());
  if (!table) return;
  for (uint32_t i = 1; i <= table->GetFieldCount(); ++i) {
    KNL_BaseField* other = table->GetField(i);
    if (!other || other == field_ || !other->IsMethod() || !other->IsIndexed()) continue;
    KNL_MethodItem* item = other->GetMethodItem();
    if (item && item->DependsOnField(field_)) keyFields_.Add(other);
  }
}

// Counts each refusal in locked_, so it must be called once per record and pass. Without a table
// every record is writable.
bool KNL_ApplyFormula::Writable(uint32_t recID) {
  KNL_Table* table = KNL_TableOf(field_->GetTable());
  if (table && table->GetLockState(recID) == kSharedByMany) {
    ++locked_;
    return false;
  }
  return true;
}

void KNL_ApplyFormula::Run() {
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  written_ = locked_ = 0;
  suspended_ = false;
  if (field_->IsMethod()) {
    SetState(KNL_TASK_FINISHED);
    return;
  }
  CollectKeyFields();
  NewValues values;
  // Read before Suspend, which may clear the unique bits. The check also comes before it, so a
  // refused write leaves both records and indexes as they were.
  const bool unique = field_->IsUnique();
  if (unique) PrepareUnique(&values);
  KNL_Table* table = KNL_TableOf(field_->GetTable());
  const uint32_t recordCount = table ? table->GetRecordCount() : 0;
  // In a table of 1000 records, a set of 400 suspends the indexes and one of 200 does not. Only an
  // index on the field itself counts here: if just dependent method fields are indexed, their keys
  // are moved record by record whatever the share.
  const bool suspend =
      field_->IsIndexed() && records_->Count() >= KNL_SUSPEND_INDEX_SHARE * static_cast<double>(recordCount);
  // The dependent formulas move the buffers of the fields they read: those
  // come back as they were when the task ends.
  KNL_MethodBuffersGuard keep;
  for (KNL_BaseField* key : keyFields_) keep.Add(key);
  if (suspend) Suspend();
  try {
    if (suspend || keyFields_.IsEmpty()) {
      PlainPass(unique ? &values : nullptr);
    } else {
      UpkeepPass(unique ? &values : nullptr);
    }
  } catch (...) {
    if (suspend) {
      try {
        Resume();
      } catch (...) {
        // The first failure is the one that matters; the indexes are built at their next open.
      }
    }
    // Rethrows the failure of the pass, since a failure inside Resume has already been handled by
    // then.
    throw;
  }
  ReportProgress(KNL_PROGRESS_MAIN_PHASE_DONE);
  if (suspend) Resume();
  ReportCompleted();
  SetState(KNL_TASK_FINISHED);
}

void KNL_ApplyFormula::Suspend() {
  // Runs parallel to keyFields_, but counts from 0 where that array counts from 1.
  suspendedBits_.assign(keyFields_.Count(), 0);
  for (uint32_t i = 1; i <= keyFields_.Count(); ++i) {
    KNL_BaseField* key = keyFields_.GetAt(i);
    uint16_t before = key->GetFlags();
    key->ClearFlags(KNL_FIELD_INDEXED, true);
    // Clearing the index may take the unique bits with it: all come back.
    suspendedBits_[i - 1] = before & ~key->GetFlags();
  }
  // Stays set after Resume, because DidSuspendIndexes reports on the last run.
  suspended_ = true;
}

void KNL_ApplyFormula::Resume() {
  // Needs the same keyFields_ that Suspend saw, and one Suspend for each call, as the saved bits
  // are cleared at the end.
  for (uint32_t i = 1; i <= keyFields_.Count(); ++i) {
    uint16_t bits = suspendedBits_[i - 1];
    if (bits) keyFields_.GetAt(i)->SetFlags(bits, true);
  }
  suspendedBits_.clear();
}

void KNL_ApplyFormula::PrepareUnique(NewValues* values) {
  const uint32_t size = field_->GetValueSize();
  values->size = size;
  std::vector<uint32_t> recIDs;
  std::unique_ptr<KNL_SetIterator> it(records_->NewIterator());
  for (bool more = it->First(); more; more = it->Next()) {
    uint32_t recID = it->GetValue();
    KNL_Table* table = KNL_TableOf(field_->GetTable());
    // The lock test is repeated here rather than calling Writable, which would count the locked
    // records a second time.
    if (table && table->GetLockState(recID) == kSharedByMany) continue;
    field_->ReadRecord(recID, nullptr);
    bool isNull = field_->IsNull();
    formula_->Apply(recID, field_->GetValuePointer(), &isNull);
    const uint8_t* now = field_->GetValuePointer();
    // NULL values take a slot too, so that slot k stays with the k-th record written.
    values->bytes.insert(values->bytes.end(), now, now + size);
    values->nulls.push_back(isNull ? 1 : 0);
    recIDs.push_back(recID);
  }
  // Two records of the write with one value.
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < recIDs.size(); ++k) {
    // NULLs are left out of both checks, so any number of records may become NULL.
    if (!values->nulls[k]) order.push_back(k);
  }
  // Sorting the slot numbers brings equal values together, so comparing neighbours is enough: the
  // values 7, 3, 7 sort to 3, 7, 7 and the last pair is refused.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return field_->Compare(values->At(a), values->At(b)) < 0;
  });
  for (size_t k = 1; k < order.size(); ++k) {
    if (field_->Compare(values->At(order[k - 1]), values->At(order[k])) == 0) ThrowError(KNL_ERR_UNIQUE);
  }
  // A value that a record outside the write keeps.
  KNL_BitSet writing(field_->GetTable() ? field_->GetTable()->GetMaxRecID() : 0);
  for (uint32_t recID : recIDs) writing.Include(recID);
  uint8_t* own = field_->GetValuePointer();
  for (uint32_t k : order) {
    std::memcpy(own, values->At(k), size);
    // The lookup takes its value from the field's own buffer, and the flag may still be set from
    // the last record read.
    field_->SetNullFlag(false);
    std::unique_ptr<KNL_BitSet> holders(field_->FindValue(nullptr));
    if (!holders) continue;
    // Records in the write give up their present values, so they do not count as holders. If
    // record 1 goes from 5 to 6 and record 2 from 6 to 5, the search for 6 finds record 2, which
    // is subtracted, and the swap is allowed.
    holders->Subtract(writing);
    if (!holders->IsEmpty()) ThrowError(KNL_ERR_UNIQUE);
  }
}

// With prepared values the formula is not applied again, so what is written is exactly what was
// checked. `k` is the slot among the records written, not the position in the set.
void KNL_ApplyFormula::NewValue(uint32_t recID, const NewValues* values, uint32_t k) {
  bool isNull = field_->IsNull();
  if (values) {
    std::memcpy(field_->GetValuePointer(), values->At(k), values->size);
    isNull = values->nulls[k] != 0;
  } else {
    formula_->Apply(recID, field_->GetValuePointer(), &isNull);
  }
  field_->SetNullFlag(isNull);
  // The buffer was changed through a raw pointer, so the field has to be told.
  field_->SetDirty(true);
}

void KNL_ApplyFormula::PlainPass(const NewValues* values) {
  KNL_EmbededFile* data = field_->GetDataFile();
  HintWindow hints(field_);
  auto flush = [&]() {
    if (data && data->IsOpen()) data->Flush();
  };
  KNL_RunThenFinish([&] {
    KNL_ProgressPass progress(this, records_->Count());
    std::unique_ptr<KNL_SetIterator> it(records_->NewIterator());
    uint32_t k = 0;
    for (bool more = it->First(); more; more = it->Next()) {
      uint32_t recID = it->GetValue();
      if (Writable(recID)) {
        field_->ReadRecord(recID, nullptr);
        // `k` advances for written records only, matching PrepareUnique: with records 4, 5, 6 and
        // 5 locked, 4 takes slot 0 and 6 takes slot 1.
        NewValue(recID, values, k++);
        field_->WriteRecord(recID);
        ++written_;
      }
      progress.Next();
      // Tested after the record is complete, so a stop never leaves one half done.
      if (!IsRunning()) break;
    }
  }, flush);
}

void KNL_ApplyFormula::UpkeepPass(const NewValues* values) {
  KNL_EmbededFile* data = field_->GetDataFile();
  HintWindow hints(field_);
  field_->AllocOldValue();
  bool swapped = false;
  auto finish = [&]() {
    // A failure between the swap and its reversal would leave the old value in the buffer;
    // `swapped` tells whether it must be undone before the old-value buffer is freed.
    if (swapped) field_->RestoreNewValue();
    swapped = false;
    if (data && data->IsOpen()) data->Flush();
    field_->FlushIndex();
    field_->FreeOldValue();
  };
  KNL_RunThenFinish([&] {
    KNL_ProgressPass progress(this, records_->Count());
    std::unique_ptr<KNL_SetIterator> it(records_->NewIterator());
    uint32_t k = 0;
    for (bool more = it->First(); more; more = it->Next()) {
      uint32_t recID = it->GetValue();
      if (Writable(recID)) {
        field_->ReadRecord(recID, nullptr);
        field_->SaveOldValue();
        NewValue(recID, values, k++);
        // Keys are removed by the value in the buffer, also for the method fields computed from
        // it, so the old value must be there. For a change from 5 to 8, key 5 goes while 5 is back
        // in the buffer, and 8 is inserted after the swap is undone.
        field_->SwapToOldValue();
        swapped = true;
        for (uint32_t i = 1; i <= keyFields_.Count(); ++i) {
          try {
            keyFields_.GetAt(i)->IndexRemove(true, recID);
          } catch (const xKNL_Exception&) {
            // A key that is not there is not missed.
          }
        }
        field_->RestoreNewValue();
        swapped = false;
        // Must follow RestoreNewValue, or the old value would be written back.
        field_->WriteRecord(recID);
        ++written_;
        for (uint32_t i = 1; i <= keyFields_.Count(); ++i) {
          try {
            keyFields_.GetAt(i)->IndexInsert(recID, nullptr, nullptr, true);
          } catch (const xKNL_Exception&) {
            // The unique check ran before the pass; other failures leave the key out.
          }
        }
      }
      progress.Next();
      if (!IsRunning()) break;
    }
  }, finish);
}

// ---------------------------------------------------------------- KNL_UseFormula

KNL_UseFormula::KNL_UseFormula(KNL_BaseField* field, KNL_ConstFormula* formula, KNL_Set* records, bool ownsSet,
                               const char* name, bool blobAsText)
    : KNL_Task(name ? name : "UseFormula"), field_(field), formula_(formula), blobAsText_(blobAsText) {
  KNL_Deleter<KNL_ConstFormula> formulaGuard(formula_);
  KNL_Set* owned = ownsSet ? records : nullptr;
  KNL_Deleter<KNL_Set> setGuard(owned);
  KNL_Assert(field != nullptr && formula != nullptr && records != nullptr);
  uint32_t bits = field->GetTable() ? field->GetTable()->GetMaxRecID() : 0;
  records_ = KNL_AdoptRecordSet(records, &ownsSet, bits);
  ownsSet_ = ownsSet;
  setGuard.Release();
  // Fetched once and used for every record, so the field's value buffer must stay in place while
  // the task lives.
  value_ = field->GetValuePointer();
  iterator_ = records_->NewIterator();
  formulaGuard.Release();
  formula_->SetTask(this);
}

KNL_UseFormula::~KNL_UseFormula() {
  // The iterator goes before the set it walks over.
  delete iterator_;
  delete formula_;
  if (ownsSet_) delete records_;
}

// Hands over one value in one of two forms: a text built in `text`, whose storage is reused from
// record to record, or the field's raw value buffer.
void KNL_UseFormula::InspectRecord(uint32_t recID, std::vector<char>* text) {
  const bool blob = field_->IsBLOBFamily();
  if (blob && (blobAsText_ || field_->IsMethod())) {
    // The value as a NUL-terminated text; an empty value is not inspected.
    if (field_->IsMethod()) {
      field_->SetRecID(recID);
    } else {
      field_->ReadRecord(recID, nullptr);
      auto* stored = dynamic_cast<BF_BLOB*>(field_);
      uint32_t size = stored ? stored->GetDataSize() : 0;
      if (stored) {
        if (size == 0) return;
        // One byte more than the data, all zero, leaves the terminator in place: 3 bytes of data
        // give a buffer of 4.
        text->assign(size + 1, 0);
        stored->ReadData(text->data(), size, 0);
        formula_->Inspect(recID, text->data(), false);
        return;
      }
    }
    // Reached by method fields and by BLOB-family fields that are not a BF_BLOB; both give their
    // text through GetString.
    std::unique_ptr<KNL_String> value(field_->IsNull() ? nullptr : field_->GetString());
    if (!value || value->IsEmpty()) return;
    text->assign(value->Data(), value->Data() + value->Length());
    text->push_back(0);
    formula_->Inspect(recID, text->data(), false);
    return;
  }
  if (field_->IsMethod()) {
    // A method field has no stored value to read, so it is computed into the same buffer that
    // Inspect receives.
    field_->ComputeMethodValue(recID, value_);
  } else {
    field_->ReadRecord(recID, nullptr);
  }
  formula_->Inspect(recID, value_, field_->IsNull());
}

void KNL_UseFormula::Run() {
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  {
    // The inner block ends the hints and the progress pass before the main phase is reported as
    // done.
    HintWindow hints(field_);
    KNL_ProgressPass progress(this, records_->Count());
    std::vector<char> text;
    for (bool more = !records_->IsEmpty() && iterator_->First(); more; more = iterator_->Next()) {
      InspectRecord(iterator_->GetValue(), &text);
      progress.Next();
      if (!IsRunning()) break;
    }
  }
  ReportMainPhaseDone();
  ReportCompleted();
  SetState(KNL_TASK_FINISHED);
}
