#include "kernel/index/sorter.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/index/keyfield.h"
#include "kernel/index/index.h"
#include "kernel/base/task.h"
#include "kernel/base/utils.h"

KNL_FieldSorter::KNL_FieldSorter(KNL_KeyField* field, uint32_t recordCount, KNL_Task* task)
    : KNL_FieldSorter(field, recordCount, task, false) {}

KNL_FieldSorter::KNL_FieldSorter(KNL_KeyField* field, uint32_t recordCount, KNL_Task* task, bool textEntries)
    : field_(field), task_(task), recordCount_(recordCount), textEntries_(textEntries) {
  KNL_Assert(field_ != nullptr);
  valueSize_ = field_->GetMaxDataLength();
  stride_ = valueSize_ + 4;
  budget_ = std::min<uint64_t>(PhysicalMemorySize() / 10, KNL_SORTER_MAX_BUDGET);
}

KNL_FieldSorter::~KNL_FieldSorter() = default;

bool KNL_FieldSorter::Stopped() const {
  if (!task_) return false;
  uint32_t state = task_->GetState();
  return state == KNL_TASK_FINISHED || state == KNL_TASK_STOP_REQUESTED;
}

uint64_t KNL_FieldSorter::BudgetFor(uint32_t records, uint64_t entryCost) {
  uint64_t budget = std::min<uint64_t>(PhysicalMemorySize() / 10, KNL_SORTER_MAX_BUDGET);
  return std::min<uint64_t>(budget, static_cast<uint64_t>(records) * entryCost);
}

void KNL_FieldSorter::Start() {
  // An entry costs its bytes and its pointer; the table needs no more.
  const uint64_t cost = valueSize_ + 8ull;
  budget_ = std::min(budget_, BudgetFor(recordCount_, cost));
  capacity_ = static_cast<uint32_t>(budget_ / cost + 1);
  buffer_.assign(static_cast<size_t>(capacity_) * stride_, 0);
  pointers_.clear();
  pointers_.reserve(capacity_);
  write_ = buffer_.data();
  entries_ = 0;
}

void KNL_FieldSorter::Add(uint32_t recID) {
  pointers_.push_back(write_);
  std::memcpy(write_ + valueSize_, &recID, 4);
  write_ += stride_;
  ++entries_;
  if (static_cast<size_t>(buffer_.data() + buffer_.size() - write_) < stride_) Flush();
}

int32_t KNL_FieldSorter::CompareEntries(const uint8_t* a, const uint8_t* b) const {
  int32_t order = field_->Compare(a, b);
  if (order != 0) return order;
  uint32_t x = RecIDOf(a);
  uint32_t y = RecIDOf(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool KNL_FieldSorter::SortByCounting() {
  // Byte values in RecID order: a stable count of the 256 values gives the
  // order of value then RecID, with the entries moved into it so that the
  // inserts read them in turn.
  if (valueSize_ != 1 || field_->GetType() != KNL_TYPE_BYTE || !InRecIDOrder()) return false;
  uint32_t starts[257] = {};
  for (const uint8_t* entry : pointers_) ++starts[entry[0] + 1u];
  for (uint32_t v = 1; v <= 256; ++v) starts[v] += starts[v - 1];
  std::vector<uint8_t> sorted(pointers_.size() * stride_);
  for (const uint8_t* entry : pointers_) std::memcpy(sorted.data() + starts[entry[0]]++ * stride_, entry, stride_);
  std::memcpy(buffer_.data(), sorted.data(), sorted.size());
  for (size_t i = 0; i < pointers_.size(); ++i) pointers_[i] = buffer_.data() + i * stride_;
  return true;
}

bool KNL_FieldSorter::InRecIDOrder() const {
  for (size_t i = 1; i < pointers_.size(); ++i) {
    if (RecIDOf(pointers_[i - 1]) >= RecIDOf(pointers_[i])) return false;
  }
  return true;
}

bool KNL_FieldSorter::SortByGroups() {
  // Entries in RecID order whose values repeat: the entries of each value
  // (the same bytes) are gathered, and only one entry of each value is
  // compared. Values that compare equal share a place, where their entries
  // stay in RecID order, as the order of value then RecID wants.
  const size_t n = pointers_.size();
  if (n < 64 || !InRecIDOrder()) return false;
  const size_t most = n / 8;
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(std::min<size_t>(most, 4096) * 2);
  std::vector<const uint8_t*> firsts;  // an entry of each value
  std::vector<uint32_t> groupOf(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* entry = pointers_[i];
    std::string_view bytes(reinterpret_cast<const char*>(entry), ValueBytesOf(entry));
    auto [it, added] = ids.try_emplace(bytes, static_cast<uint32_t>(firsts.size()));
    if (added) {
      // Mostly distinct values: a sort of the entries does better. Seen
      // early when nearly every entry so far brought a value of its own.
      if (firsts.size() == most || (i >= 1024 && firsts.size() > i / 8 * 7 + 64)) return false;
      firsts.push_back(entry);
    }
    groupOf[i] = it->second;
  }
  std::vector<uint32_t> order(firsts.size());
  for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [this, &firsts](uint32_t a, uint32_t b) { return field_->Compare(firsts[a], firsts[b]) < 0; });
  std::vector<uint32_t> placeOf(firsts.size());
  uint32_t place = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && field_->Compare(firsts[order[k - 1]], firsts[order[k]]) != 0) ++place;
    placeOf[order[k]] = place;
  }
  std::vector<uint32_t> starts(place + 2u, 0);
  for (size_t i = 0; i < n; ++i) ++starts[placeOf[groupOf[i]] + 1u];
  for (size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
  std::vector<uint8_t*> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[starts[placeOf[groupOf[i]]]++] = pointers_[i];
  pointers_.swap(sorted);
  return true;
}

void KNL_FieldSorter::SortEntries() {
  if (pointers_.size() < 2 || Stopped()) return;
  if (SortByCounting() || SortByGroups()) return;
  // A stop asked for meanwhile is seen when the sort is done: the entries
  // are then in order and are not inserted.
  std::sort(pointers_.begin(), pointers_.end(),
            [this](const uint8_t* a, const uint8_t* b) { return CompareEntries(a, b) < 0; });
}

KNL_SecondaryIndex* KNL_FieldSorter::TargetIndex() {
  if (index_) return index_;
  if (!field_->GetIndex() && field_->IsIndexed()) field_->OpenIndex();
  return field_->GetIndex();
}

uint32_t KNL_FieldSorter::RunAt(size_t i, uint32_t limit) const {
  const uint8_t* first = pointers_[i];
  const uint32_t bytes = ValueBytesOf(first);
  size_t end = i + 1;
  const size_t last = std::min(pointers_.size(), i + limit);
  while (end < last && ValueBytesOf(pointers_[end]) == bytes && std::memcmp(pointers_[end], first, bytes) == 0) ++end;
  return static_cast<uint32_t>(end - i);
}

void KNL_FieldSorter::InsertEntries() {
  KNL_SecondaryIndex* index = TargetIndex();
  KNL_Assert(index != nullptr);
  const double step = recordCount_ * 0.01;
  double mark = 2 * step + inserted_;
  // Entries of one value go to the index together where its pages take
  // them so; a run ends at each progress mark, so the progress is reported,
  // and a stop asked for at a report is seen, at the same entries as when
  // every key is inserted alone.
  const bool runs = index->GetPage() && index->GetPage()->TakesAscendingRuns();
  std::vector<uint32_t> recIDs;
  uint8_t* saved = field_->GetValuePointer();
  try {
    for (size_t i = 0; i < pointers_.size();) {
      uint8_t* entry = pointers_[i];
      field_->SetValuePointer(entry);
      uint32_t done = 0;
      if (runs) {
        // Up to the entry whose insertion passes the mark.
        uint32_t limit = 0xFFFFFFFFu;
        if (task_ && mark >= inserted_) limit = static_cast<uint32_t>(static_cast<uint64_t>(mark) + 1 - inserted_);
        const uint32_t run = RunAt(i, limit);
        if (run > 1) {
          recIDs.resize(run);
          for (uint32_t k = 0; k < run; ++k) recIDs[k] = RecIDOf(pointers_[i + k]);
          done = index->AppendKeys(recIDs.data(), run);
        }
      }
      if (!done) {
        index->InsertKey(RecIDOf(entry));
        done = 1;
      }
      i += done;
      inserted_ += done;
      if (task_ && inserted_ > mark) {
        mark += 2 * step;
        uint16_t percent = task_->GetProgress();
        if (percent < 100) task_->SetProgress(++percent);
        task_->ReportProgress(percent);
      }
      if (Stopped()) break;
    }
  } catch (...) {
    field_->SetValuePointer(saved);
    throw;
  }
  field_->SetValuePointer(saved);
}

void KNL_FieldSorter::Flush() {
  SortEntries();
  if (Stopped()) return;
  InsertEntries();
  if (Stopped()) return;
  entries_ = 0;
  write_ = buffer_.data();
  pointers_.clear();
}

// ================================================================ KNL_FieldSorterStr

void KNL_FieldSorterStr::Start() {
  // Room for every record's longest key, when that is below the budget (two
  // thirds of the budget hold the entries, one third their pointers).
  budget_ = std::min(budget_, BudgetFor(recordCount_, (valueSize_ + 5ull) * 3 / 2));
  uint64_t bytes = std::max<uint64_t>(budget_ / 3 * 2, valueSize_ + 5ull);
  buffer_.assign(static_cast<size_t>(bytes), 0);
  pointers_.clear();
  write_ = buffer_.data();
  entries_ = 0;
}

void KNL_FieldSorterStr::Add(uint32_t recID) {
  uint32_t length = write_[0] + 1u;
  std::memcpy(write_ + length, &recID, 4);
  write_ += length + 4;
  ++entries_;
  // A longest key needs its length byte, 255 bytes and the RecID.
  if (static_cast<size_t>(buffer_.data() + buffer_.size() - write_) < valueSize_ + 5u) Flush();
}

void KNL_FieldSorterStr::Flush() {
  pointers_.clear();
  pointers_.reserve(entries_);
  for (uint8_t* entry = buffer_.data(); entry < write_; entry += entry[0] + 5u) pointers_.push_back(entry);
  SortEntries();
  if (Stopped()) return;
  InsertEntries();
  if (Stopped()) return;
  entries_ = 0;
  write_ = buffer_.data();
  pointers_.clear();
  pointers_.shrink_to_fit();
}
