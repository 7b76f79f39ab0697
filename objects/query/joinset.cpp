#include "objects/query/joinset.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "objects/baseobject.h"
#include "objects/link.h"
#include "objects/query/columnvalues.h"
#include "objects/query/parser.h"
#include "objects/relation.h"

namespace {

// Tuples gathered before a write, and read ahead in one read.
constexpr size_t kChunkValues = 16384;

std::atomic<uint32_t> g_joinFileCounter{0};

}  // namespace

// ================================================================ ENT_JoinSet_Disk

ENT_JoinSet_Disk::ENT_JoinSet_Disk(KNL_DataBase* database, uint32_t width) : database_(database), width_(width) {}

ENT_JoinSet_Disk::~ENT_JoinSet_Disk() {
  if (!file_) return;
  try {
    if (file_->IsOpen()) file_->Close();
    file_->Delete();
  } catch (...) {
    // A destructor passes nothing on; the container drops temporary files
    // when it is next opened.
  }
}

void ENT_JoinSet_Disk::Make(uint32_t firstID, uint32_t secondID) {
  KNL_DataFile* host = database_ ? database_->GetIndexFile(true) : nullptr;
  if (!host) ThrowError(KNL_ERR_ASSERT_NULL);
  firstID_ = firstID;
  secondID_ = secondID;
  file_ = std::make_unique<KNL_FileStream>(host, firstID, secondID);
  file_->Create();
  file_->Open();
  file_->SetLength(0);
  length_ = 0;
}

void ENT_JoinSet_Disk::CreateFile() {
  uint32_t id = ++g_joinFileCounter;
  if (id == 0) id = ++g_joinFileCounter;
  Make(id, ENT_JOIN_FILE_KIND);
}

void ENT_JoinSet_Disk::OpenAfter(const ENT_JoinSet_Disk& previous) {
  Make(previous.firstID_, previous.secondID_ + 65536u);
}

uint32_t ENT_JoinSet_Disk::GetCount() {
  const uint64_t bytes = length_ + static_cast<uint64_t>(appends_.size()) * 4;
  return width_ ? static_cast<uint32_t>(bytes / (4ull * width_)) : 0;
}

void ENT_JoinSet_Disk::FlushAppends() {
  if (appends_.empty()) return;
  const uint64_t bytes = static_cast<uint64_t>(appends_.size()) * 4;
  file_->WriteAt(length_, appends_.data(), static_cast<uint32_t>(bytes));
  length_ += bytes;
  appends_.clear();
}

void ENT_JoinSet_Disk::GoToRow(uint32_t n) {
  FlushAppends();
  reads_.clear();
  readAt_ = 0;
  readFrom_ = n ? static_cast<uint64_t>(n - 1) * width_ * 4 : 0;
}

bool ENT_JoinSet_Disk::ReadTuple(uint32_t* tuple) {
  if (readAt_ + width_ > reads_.size()) {
    FlushAppends();
    // Whole tuples only: the rest of a piece is read again with the next.
    const uint64_t left = length_ > readFrom_ ? length_ - readFrom_ : 0;
    const uint64_t chunkTuples = std::max<uint64_t>(1, kChunkValues / width_);
    const uint64_t tuples = std::min<uint64_t>(left / (4ull * width_), chunkTuples);
    if (tuples == 0) return false;
    reads_.resize(tuples * width_);
    file_->ReadAt(readFrom_, reads_.data(), static_cast<uint32_t>(tuples * width_ * 4));
    readFrom_ += tuples * width_ * 4;
    readAt_ = 0;
  }
  std::memcpy(tuple, reads_.data() + readAt_, width_ * 4);
  readAt_ += width_;
  return true;
}

void ENT_JoinSet_Disk::AppendTuple(const uint32_t* tuple) {
  appends_.insert(appends_.end(), tuple, tuple + width_);
  if (appends_.size() >= kChunkValues) FlushAppends();
}

void ENT_JoinSet_Disk::CommitLength() {
  FlushAppends();
  file_->SetLength(length_);
}

void ENT_JoinSet_Disk::Clear() {
  appends_.clear();
  reads_.clear();
  readAt_ = 0;
  readFrom_ = 0;
  length_ = 0;
  if (file_) file_->SetLength(0);
}

// ================================================================ ENT_JoinSet_Ram

ENT_JoinSet_Ram::ENT_JoinSet_Ram(uint32_t width, uint32_t capacity, bool multiTable)
    : width_(width), multiTable_(multiTable ? 1 : 0), values_(std::make_unique<KNL_ArraySet>(capacity)) {}

ENT_JoinSet_Ram::ENT_JoinSet_Ram(uint32_t width, KNL_ArraySet* values, bool multiTable)
    : width_(width), multiTable_(multiTable ? 1 : 0), values_(values ? values : new KNL_ArraySet(0)) {}

bool ENT_JoinSet_Ram::ReadTuple(uint32_t* tuple) {
  if (read_ >= GetCount()) return false;
  std::memcpy(tuple, values_->GetData() + static_cast<size_t>(read_) * width_, width_ * 4);
  ++read_;
  return true;
}

void ENT_JoinSet_Ram::AppendTuple(const uint32_t* tuple) {
  if (static_cast<uint64_t>(values_->Count()) + width_ > std::numeric_limits<uint32_t>::max()) {
    ThrowError(KNL_ERR_NO_RAM);
  }
  values_->Append(tuple, width_);
}

void ENT_JoinSet_Ram::Clear() {
  values_ = std::make_unique<KNL_ArraySet>(0);
  read_ = 0;
}

void ENT_JoinSet_Ram::RemoveRow(uint32_t row) {
  if (row == 0 || row > GetCount()) return;
  values_->RemoveAt((row - 1) * width_ + 1, width_);
}

namespace {

// An array of n u32 whose entries are all written before they are read (no
// zeros written first).
std::unique_ptr<uint32_t[]> Uninitialised(size_t n) { return std::unique_ptr<uint32_t[]>(new uint32_t[n ? n : 1]); }

// The ranks of one sort key's field by the RecIDs of its base object's main
// table: its sort map read whole; the RecID field ranks by the RecID itself.
// A map that was just written from the field's index also gives the RecIDs
// in the order it was written (key order; equal keys as the index holds
// them), which a sort may take instead of ordering the rows itself.
struct KeyRanks {
  std::unique_ptr<uint32_t[]> ranks;
  size_t count = 0;
  bool byRecID = false;
  std::shared_ptr<const uint32_t[]> keyOrder;
  size_t keyOrderCount = 0;

  // The rank a row sorts by: RecID 0 (no record) and a RecID the map does
  // not reach rank 0, below every real rank (which starts at 1).
  uint32_t Of(uint32_t recID) const {
    if (byRecID) return recID;
    return recID && recID < count ? std::max<uint32_t>(ranks[recID], 1) : 0;
  }
};

// False when the field has no map.
bool LoadRanks(const ENT_JoinSortKey& key, KeyRanks* out) {
  if (!key.baseObject || !key.field) return false;
  // Words, Text, Picture and BLOB values have no order of their own.
  if (key.field->IsBLOBFamily() || (key.field->GetFlags() & KNL_FIELD_WORDS)) return false;
  ENT_ObjectTable* main = key.baseObject->GetMainTable();
  if (main && key.field == main->GetRecIDField()) {
    out->byRecID = true;
    return true;
  }
  std::unique_ptr<KNL_SM> carried;
  KNL_File* map = key.baseObject->SortMapFor(key.field, &carried);
  if (!map) return false;
  const bool wasOpen = map->IsOpen();
  if (!wasOpen) map->Open();
  const uint64_t entries = map->GetLength() / 4;
  if (entries > std::numeric_limits<uint32_t>::max()) ThrowError(KNL_ERR_NO_RAM);
  out->ranks = Uninitialised(entries);
  out->count = entries;
  if (entries) map->ReadAt(0, out->ranks.get(), static_cast<uint32_t>(entries * 4));
  if (map->IsByteSwapped()) {
    for (size_t i = 0; i < entries; ++i) out->ranks[i] = __builtin_bswap32(out->ranks[i]);
  }
  if (!wasOpen) map->Close();
  // Entry 0 is the map's tie flag, no rank.
  if (entries) out->ranks[0] = 0;
  if (!carried) {
    if (auto* sortMap = dynamic_cast<KNL_SM*>(map)) out->keyOrder = sortMap->GetKeyOrder(&out->keyOrderCount);
  }
  return true;
}

// Rows of one RecID each, strictly ascending (the records of one table),
// ordered by the map's key order: taken only when that order holds exactly
// the rows and runs by ascending rank with equal ranks by ascending RecID,
// which is the order a stable sort of the rows by rank gives. Descending,
// the rows without a rank stay first and the runs of equal rank come from
// the highest down, each by ascending RecID, as the sort gives them too.
// `out` receives the RecIDs; false (and `out` undefined) when the order
// cannot be taken.
bool SortByKeyOrder(const uint32_t* rows, uint32_t n, const KeyRanks& key, bool ascending, uint32_t* out) {
  if (!key.keyOrder || key.keyOrderCount != n || n == 0 || rows[0] == 0) return false;
  for (uint32_t i = 1; i < n; ++i) {
    if (rows[i - 1] >= rows[i]) return false;
  }
  const uint32_t first = rows[0];
  const uint32_t last = rows[n - 1];
  // Rows without gaps are a range; others are marked.
  const bool range = last - first == n - 1;
  std::vector<uint64_t> marks;
  if (!range) {
    marks.assign(static_cast<size_t>(last >> 6) + 1, 0);
    for (uint32_t i = 0; i < n; ++i) marks[rows[i] >> 6] |= uint64_t{1} << (rows[i] & 63);
  }
  const uint32_t* order = key.keyOrder.get();
  uint32_t lastRank = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t recID = order[i];
    if (recID < first || recID > last) return false;
    if (!range && !(marks[recID >> 6] >> (recID & 63) & 1)) return false;
    const uint32_t rank = key.Of(recID);
    // Strictly after the one before: no RecID twice, so every row once.
    if (i > 0 && (rank < lastRank || (rank == lastRank && recID <= order[i - 1]))) return false;
    lastRank = rank;
  }
  if (ascending) {
    std::memcpy(out, order, static_cast<size_t>(n) * sizeof(uint32_t));
    return true;
  }
  uint32_t unranked = 0;
  while (unranked < n && key.Of(order[unranked]) == 0) ++unranked;
  std::memcpy(out, order, static_cast<size_t>(unranked) * sizeof(uint32_t));
  uint32_t at = unranked;
  for (uint32_t end = n; end > unranked;) {
    uint32_t begin = end - 1;
    const uint32_t rank = key.Of(order[begin]);
    while (begin > unranked && key.Of(order[begin - 1]) == rank) --begin;
    std::memcpy(out + at, order + begin, static_cast<size_t>(end - begin) * sizeof(uint32_t));
    at += end - begin;
    end = begin;
  }
  return true;
}

}  // namespace

uint32_t ENT_JoinSet_Ram::Sort(const std::vector<ENT_JoinSortKey>& keys, KNL_BitSet** groupStarts, uint32_t groupKeys,
                               KNL_BitSet** runStarts) {
  const uint32_t n = GetCount();
  if (n == 0 || keys.empty()) return 0;
  std::vector<KeyRanks> loaded;
  for (size_t k = 0; k < keys.size(); ++k) {
    KeyRanks ranks;
    if (!LoadRanks(keys[k], &ranks)) {
      if (k == 0) ThrowError(640);
      break;
    }
    loaded.push_back(std::move(ranks));
  }
  const size_t applied = loaded.size();
  const uint32_t* values = values_->GetData();
  auto recIDAt = [&](uint32_t row, uint32_t column) {
    return column < width_ ? values[static_cast<size_t>(row) * width_ + column] : 0u;
  };
  // The new order: for one key over rows of one RecID, the RecIDs
  // themselves (`byRecID`); otherwise the 0-based numbers of the old rows.
  std::unique_ptr<uint32_t[]> order = Uninitialised(n);
  bool byRecID = false;
  if (applied == 1) {
    const KeyRanks& key = loaded[0];
    const uint32_t c = keys[0].column;
    const bool ascending = keys[0].ascending;
    if (width_ == 1 && SortByKeyOrder(values, n, key, ascending, order.get())) {
      byRecID = true;
    } else {
      // (rank in the key's direction, row) pairs sorted as numbers; no
      // record (rank 0) first in either direction.
      uint32_t highest = 0;
      for (uint32_t r = 0; r < n; ++r) highest = std::max(highest, key.Of(recIDAt(r, c)));
      byRecID = width_ == 1;
      auto entry = [&](uint32_t r) { return byRecID ? values[r] : r; };
      if (highest <= 4ull * n + 1024) {
        // Ranks lie in a range not much wider than the rows: each row goes
        // to its rank's place in row order, the order the pairs below give.
        std::vector<uint32_t> starts(static_cast<size_t>(highest) + 2, 0);
        auto place = [&](uint32_t rank) -> uint32_t {
          return rank == 0 ? 0 : ascending ? rank : highest - rank + 1;
        };
        for (uint32_t r = 0; r < n; ++r) ++starts[place(key.Of(recIDAt(r, c))) + 1];
        for (size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
        for (uint32_t r = 0; r < n; ++r) order[starts[place(key.Of(recIDAt(r, c)))]++] = entry(r);
      } else {
        std::vector<uint64_t> pairs(n);
        for (uint32_t r = 0; r < n; ++r) {
          const uint32_t rank = key.Of(recIDAt(r, c));
          const uint64_t sortKey = rank == 0 ? 0 : ascending ? rank : 0xFFFFFFFFull - rank + 1;
          pairs[r] = sortKey << 32 | r;
        }
        std::sort(pairs.begin(), pairs.end());
        for (uint32_t i = 0; i < n; ++i) order[i] = entry(static_cast<uint32_t>(pairs[i]));
      }
    }
  }
  // Several keys: the rank of every row under every key, and a sort of the
  // row numbers by them (equal rows in row order).
  std::vector<std::vector<uint32_t>> rowRanks;
  if (applied > 1) {
    for (size_t k = 0; k < applied; ++k) {
      std::vector<uint32_t> column(n);
      for (uint32_t r = 0; r < n; ++r) column[r] = loaded[k].Of(recIDAt(r, keys[k].column));
      rowRanks.push_back(std::move(column));
    }
    for (uint32_t r = 0; r < n; ++r) order[r] = r;
    auto less = [&](uint32_t a, uint32_t b) {
      for (size_t k = 0; k < applied; ++k) {
        const uint32_t x = rowRanks[k][a];
        const uint32_t y = rowRanks[k][b];
        if (x == y) continue;
        if (x == 0 || y == 0) return x == 0;  // no record first, in either direction
        return keys[k].ascending ? x < y : x > y;
      }
      return a < b;
    };
    std::sort(order.get(), order.get() + n, less);
  }
  // The rank under key k of the row that stands at i in the new order.
  auto rankAt = [&](uint32_t i, size_t k) {
    if (applied > 1) return rowRanks[k][order[i]];
    return loaded[0].Of(byRecID ? order[i] : recIDAt(order[i], keys[0].column));
  };
  auto starts = [&](size_t depth) {
    auto* set = new KNL_BitSet(n);
    for (uint32_t i = 0; i < n; ++i) {
      bool start = i == 0;
      for (size_t k = 0; k < depth && k < applied && !start; ++k) start = rankAt(i - 1, k) != rankAt(i, k);
      if (start) set->Include(i + 1);
    }
    return set;
  };
  std::unique_ptr<KNL_BitSet> groups(groupStarts ? starts(std::min<size_t>(groupKeys, applied)) : nullptr);
  std::unique_ptr<KNL_BitSet> runs(runStarts ? starts(applied) : nullptr);
  // The values in the new row order, written over the old ones.
  if (byRecID) {
    values_->SetCount(0);
    values_->Append(order.get(), n);
  } else {
    const size_t total = static_cast<size_t>(n) * width_;
    std::unique_ptr<uint32_t[]> old = Uninitialised(total);
    std::memcpy(old.get(), values, total * sizeof(uint32_t));
    values_->SetCount(0);
    uint32_t* data = values_->GetData();
    for (uint32_t i = 0; i < n; ++i) {
      std::memcpy(data + static_cast<size_t>(i) * width_, old.get() + static_cast<size_t>(order[i]) * width_,
                  width_ * sizeof(uint32_t));
    }
    values_->SetCount(static_cast<uint32_t>(total));
  }
  if (groupStarts) *groupStarts = groups.release();
  if (runStarts) *runStarts = runs.release();
  keyDepth_ = static_cast<uint16_t>(applied);
  return static_cast<uint32_t>(applied);
}

void ENT_JoinSet_Ram::Filter(const KNL_BitSet& rows) {
  const uint32_t n = GetCount();
  if (rows.IsEmpty()) {
    Clear();
    return;
  }
  // The rows kept move up in place, in order.
  uint32_t* data = values_->GetData();
  uint32_t kept = 0;
  for (uint32_t r = 1; r <= n; ++r) {
    if (r > rows.GetBitCount() || !rows.IsIncluded(r)) continue;
    if (kept != r - 1) {
      std::memcpy(data + static_cast<size_t>(kept) * width_, data + static_cast<size_t>(r - 1) * width_,
                  width_ * sizeof(uint32_t));
    }
    ++kept;
  }
  if (kept != n) values_->SetCount(kept * width_);
}

// ================================================================ ENT_JoinSet_Builder

ENT_JoinSet_Builder::ENT_JoinSet_Builder(KNL_DataBase* database, const SQL_ObjectsArray& from, SQL_LinkArray& links,
                                         std::vector<std::unique_ptr<KNL_BitSet>> sets)
    : database_(database), from_(from), links_(links), sets_(std::move(sets)) {}

ENT_JoinSet_Builder::~ENT_JoinSet_Builder() = default;

int32_t ENT_JoinSet_Builder::JoinedIndex(const ENT_Object* item) const {
  for (size_t i = 0; i < joined_.size(); ++i) {
    if (joined_[i] == item) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t ENT_JoinSet_Builder::FromIndex(const ENT_Object* item) const { return from_.IndexOf(item); }

std::unique_ptr<ENT_JoinSet_Disk> ENT_JoinSet_Builder::NextSet(uint32_t width) {
  auto next = std::make_unique<ENT_JoinSet_Disk>(database_, width);
  if (auto* previous = dynamic_cast<ENT_JoinSet_Disk*>(current_.get())) next->OpenAfter(*previous);
  else next->CreateFile();
  return next;
}

void ENT_JoinSet_Builder::Replace(std::unique_ptr<ENT_I_JoinSet> next) {
  next->CommitLength();
  current_ = std::move(next);
}

void ENT_JoinSet_Builder::Linked(SQL_LInfo* info, bool fromA, uint32_t recID, std::vector<uint32_t>* out) {
  out->clear();
  if (!recID) return;
  ENT_Object* fromItem = fromA ? info->a : info->b;
  ENT_BaseObject* from = SQL_BaseObjectOf(fromItem);
  ENT_BaseObject* to = SQL_BaseObjectOf(fromA ? info->b : info->a);
  std::unique_ptr<KNL_ArraySet> found;
  if (auto* pointer = dynamic_cast<F_ObjectPTR*>(info->link)) {
    // A pointer of a table at itself: the side named with the pointer
    // holds it (the first side of a declared link).
    ENT_BaseObject* owner = pointer->GetOwnerBaseObject();
    KNL_BaseField* fromField = fromA ? info->fieldA : info->fieldB;
    const bool fromOwner =
        from == owner && (to != owner || (fromField ? fromField == pointer || fromField->GetOrigin() == pointer : fromA));
    if (fromOwner) {
      // The pointer's value for the record, read without moving the table.
      const uint32_t part = from->RecIDAtLevel(recID, from->LevelOf(pointer->GetTable()));
      uint32_t target = 0;
      if (part && part <= pointer->GetTableMaxRecID()) pointer->ReadRecord(part, &target);
      if (target) out->push_back(target);
      return;
    }
    std::unique_ptr<KNL_BitSet> owners(pointer->FindOwnerRecords(recID));
    if (owners) *out = ENT_Members(*owners);
    return;
  }
  if (auto* relation = dynamic_cast<ENT_BinRelation*>(info->link)) {
    const bool second = from == to && !fromA;
    found.reset(relation->FindLinked(from, recID, second));
  } else if (from == to && info->fieldA && info->fieldB && dynamic_cast<ENT_RdbRelationMult*>(info->link) &&
             static_cast<ENT_RdbRelationMult*>(info->link)->GetPairCount() == 1) {
    // A value join of a table with itself: from the side's own field to the
    // other side's.
    KNL_BaseField* mine = fromA ? info->fieldA : info->fieldB;
    KNL_BaseField* theirs = fromA ? info->fieldB : info->fieldA;
    if (!from->GoToRecord(recID) || mine->IsNull()) return;
    theirs->CopyFrom(mine);
    std::unique_ptr<KNL_BitSet> equal(theirs->FindValue(theirs->GetValuePointer()));
    if (equal) {
      std::unique_ptr<KNL_BitSet> records(to->ToMainLevel(*equal, theirs));
      *out = ENT_Members(*records);
    }
    return;
  } else if (info->link) {
    found.reset(info->link->FindLinked(from, recID));
  }
  if (!found) return;
  out->assign(found->GetData(), found->GetData() + found->Count());
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

namespace {

// The members of a bit set, ascending.
std::vector<uint32_t> MembersOf(const KNL_BitSet& set) {
  std::vector<uint32_t> members(set.Count());
  members.resize(set.CopyMembers(members.data()));
  return members;
}

bool Member(const KNL_BitSet* set, uint32_t recID) {
  return set && recID && recID <= set->GetBitCount() && set->IsIncluded(recID);
}

// The link kind keeps every record of its first (A) or second (B) side.
bool KeepsA(int32_t kind) { return kind == SQL_JOIN_LEFT || kind == SQL_JOIN_FULL; }
bool KeepsB(int32_t kind) { return kind == SQL_JOIN_RIGHT || kind == SQL_JOIN_FULL; }

// The records of the other set that point at each record of the driver set
// through an ObjectPtr of the other table, found by one walk of the
// pointer's column instead of one index search per driver record: for each
// driver record (ascending) the pointing records (ascending), as the index
// searches would give them. Empty when the link is no such pointer (the
// searches decide then).
struct PointingRecords {
  std::vector<uint32_t> start;    // per driver RecID, its first entry in `records`; one more at the end
  std::vector<uint32_t> records;  // the pointing records, grouped by the RecID they point at
  bool found = false;
};

PointingRecords FindPointing(SQL_LInfo* info, bool driverIsA, const KNL_BitSet& driverSet,
                             const KNL_BitSet& otherSet) {
  PointingRecords out;
  auto* pointer = dynamic_cast<F_ObjectPTR*>(info->link);
  if (!pointer || !pointer->GetTable()) return out;
  ENT_BaseObject* driver = SQL_BaseObjectOf(driverIsA ? info->a : info->b);
  ENT_BaseObject* other = SQL_BaseObjectOf(driverIsA ? info->b : info->a);
  ENT_BaseObject* owner = pointer->GetOwnerBaseObject();
  // The pointer belongs to the other table's own level; a table that points
  // at itself is left to the searches.
  if (!owner || other != owner || driver == owner || owner->LevelOf(pointer->GetTable()) != owner->GetLevelCount()) {
    return out;
  }
  std::unique_ptr<ENT_ColumnValues> column = ENT_ColumnValues::For(pointer);
  if (!column || column->GetSize() != sizeof(uint32_t)) return out;
  const uint32_t bound = driverSet.GetBitCount();
  std::vector<uint32_t> members = MembersOf(otherSet);
  std::vector<uint32_t> targets(members.size(), 0);
  out.start.assign(static_cast<size_t>(bound) + 2, 0);
  for (size_t i = 0; i < members.size(); ++i) {
    const uint8_t* value = column->Get(members[i]);
    uint32_t target = 0;
    if (value) std::memcpy(&target, value, sizeof target);
    if (target == 0 || target > bound || !driverSet.IsIncluded(target)) continue;
    targets[i] = target;
    ++out.start[target + 1];
  }
  for (size_t r = 1; r < out.start.size(); ++r) out.start[r] += out.start[r - 1];
  out.records.resize(out.start.back());
  std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
  for (size_t i = 0; i < members.size(); ++i) {
    if (targets[i]) out.records[fill[targets[i]]++] = members[i];
  }
  out.found = true;
  return out;
}

}  // namespace

void ENT_JoinSet_Builder::Start(SQL_LInfo* info) {
  const int32_t ia = FromIndex(info->a);
  const int32_t ib = FromIndex(info->b);
  if (ia < 0 || ib < 0) ThrowError(KNL_ERR_ASSERT);
  KNL_BitSet* sa = sets_[ia].get();
  KNL_BitSet* sb = sets_[ib].get();
  // The smaller set drives (A on a tie).
  const bool driverIsA = sa->Count() <= sb->Count();
  KNL_BitSet* driverSet = driverIsA ? sa : sb;
  KNL_BitSet* otherSet = driverIsA ? sb : sa;
  const bool keepDriver = driverIsA ? KeepsA(info->kind) : KeepsB(info->kind);
  const bool keepOther = driverIsA ? KeepsB(info->kind) : KeepsA(info->kind);
  joined_ = {driverIsA ? info->a : info->b, driverIsA ? info->b : info->a};
  std::unique_ptr<ENT_I_JoinSet> next;
  if (oneStep_) next = std::make_unique<ENT_JoinSet_Ram>(2, 0u, true);
  else next = NextSet(2);
  std::unique_ptr<KNL_BitSet> reached(keepOther ? new KNL_BitSet(otherSet->GetBitCount()) : nullptr);
  std::vector<uint32_t> linked;
  const PointingRecords pointing = FindPointing(info, driverIsA, *driverSet, *otherSet);
  for (uint32_t r : MembersOf(*driverSet)) {
    if (pointing.found) linked.assign(pointing.records.begin() + pointing.start[r], pointing.records.begin() + pointing.start[r + 1]);
    else Linked(info, driverIsA, r, &linked);
    bool matched = false;
    for (uint32_t c : linked) {
      if (!Member(otherSet, c)) continue;
      next->AppendPair(r, c);
      matched = true;
      if (reached) reached->Include(c);
    }
    if (!matched && keepDriver) next->AppendPair(r, 0);
  }
  if (reached) {
    for (uint32_t c : ENT_Members(*otherSet)) {
      if (!reached->IsIncluded(c)) next->AppendPair(0, c);
    }
  }
  Replace(std::move(next));
}

void ENT_JoinSet_Builder::Extend(SQL_LInfo* info, bool joinedIsA) {
  ENT_Object* joinedItem = joinedIsA ? info->a : info->b;
  ENT_Object* newItem = joinedIsA ? info->b : info->a;
  const int32_t j = JoinedIndex(joinedItem);
  const int32_t in = FromIndex(newItem);
  if (j < 0 || in < 0) ThrowError(KNL_ERR_ASSERT);
  KNL_BitSet* newSet = sets_[in].get();
  const bool keepJoined = joinedIsA ? KeepsA(info->kind) : KeepsB(info->kind);
  const bool keepNew = joinedIsA ? KeepsB(info->kind) : KeepsA(info->kind);
  const uint32_t width = static_cast<uint32_t>(joined_.size());
  std::unique_ptr<ENT_JoinSet_Disk> next = NextSet(width + 1);
  std::unique_ptr<KNL_BitSet> reached(keepNew ? new KNL_BitSet(newSet->GetBitCount()) : nullptr);
  std::vector<uint32_t> tuple(width + 1);
  std::vector<uint32_t> linked;
  uint32_t linkedFor = 0;
  current_->GoToRow(1);
  while (current_->ReadTuple(tuple.data())) {
    const uint32_t r = tuple[j];
    if (r != linkedFor || r == 0) {
      Linked(info, joinedIsA, r, &linked);
      linkedFor = r;
    }
    bool matched = false;
    for (uint32_t c : linked) {
      if (!Member(newSet, c)) continue;
      tuple[width] = c;
      next->AppendTuple(tuple.data());
      matched = true;
      if (reached) reached->Include(c);
    }
    if (!matched && keepJoined) {
      tuple[width] = 0;
      next->AppendTuple(tuple.data());
    }
  }
  if (reached) {
    std::fill(tuple.begin(), tuple.end(), 0);
    for (uint32_t c : ENT_Members(*newSet)) {
      if (reached->IsIncluded(c)) continue;
      tuple[width] = c;
      next->AppendTuple(tuple.data());
    }
  }
  joined_.push_back(newItem);
  Replace(std::move(next));
}

void ENT_JoinSet_Builder::Filter(SQL_LInfo* info) {
  const int32_t ja = JoinedIndex(info->a);
  const int32_t jb = JoinedIndex(info->b);
  if (ja < 0 || jb < 0) ThrowError(KNL_ERR_ASSERT);
  const uint32_t width = static_cast<uint32_t>(joined_.size());
  std::unique_ptr<ENT_JoinSet_Disk> next = NextSet(width);
  std::vector<uint32_t> tuple(width);
  std::vector<uint32_t> linked;
  uint32_t linkedFor = 0;
  bool fetched = false;
  current_->GoToRow(1);
  while (current_->ReadTuple(tuple.data())) {
    const uint32_t r = tuple[ja];
    if (!fetched || r != linkedFor) {
      Linked(info, true, r, &linked);
      linkedFor = r;
      fetched = true;
    }
    if (std::binary_search(linked.begin(), linked.end(), tuple[jb])) next->AppendTuple(tuple.data());
  }
  Replace(std::move(next));
}

void ENT_JoinSet_Builder::Build() {
  struct Release {
    std::vector<std::unique_ptr<KNL_BitSet>>& sets;
    ~Release() { sets.clear(); }
  } release{sets_};
  const uint32_t items = from_.Count();
  const uint32_t linkCount = links_.Count();
  if (items < 2 || linkCount == 0) ThrowError(SQL_ERR_MISSING_LINK);
  bool allInner = true;
  for (SQL_LInfo* info : links_) {
    info->processed = 0;
    allInner = allInner && info->kind == SQL_JOIN_INNER;
  }
  if (allInner) {
    for (const auto& set : sets_) {
      if (!set || set->IsEmpty()) {
        empty_ = std::make_unique<ENT_JoinSet_Ram>(items, 0u, true);
        for (uint32_t i = 1; i <= items; ++i) joined_.push_back(from_.GetAt(i));
        return;
      }
    }
  }
  SQL_LInfo* first = links_.GetAt(1);
  oneStep_ = linkCount == 1;
  Start(first);
  first->processed = 1;
  auto everyItemJoined = [&] { return joined_.size() == items; };
  for (;;) {
    bool pending = false;
    bool applied = false;
    for (SQL_LInfo* info : links_) {
      if (info->processed) continue;
      if (!allInner && everyItemJoined()) break;
      const bool hasA = JoinedIndex(info->a) >= 0;
      const bool hasB = JoinedIndex(info->b) >= 0;
      if (hasA && hasB) Filter(info);
      else if (hasA) Extend(info, true);
      else if (hasB) Extend(info, false);
      else {
        pending = true;
        continue;
      }
      info->processed = 1;
      applied = true;
    }
    if (!allInner && everyItemJoined()) break;
    if (!pending) break;
    // Links that never touch the joined tables: the items fall apart.
    if (!applied) ThrowError(SQL_ERR_MISSING_LINK);
  }
  if (!everyItemJoined()) ThrowError(SQL_ERR_MISSING_LINK);
}

ENT_JoinSet_Ram* ENT_JoinSet_Builder::TakeResult(const SQL_ObjectsArray& cursorTables, bool fromDistinct,
                                                 const std::function<bool(const uint32_t*)>& keep) {
  const uint32_t width = cursorTables.Count();
  std::vector<int32_t> places(width);
  for (uint32_t c = 0; c < width; ++c) {
    places[c] = JoinedIndex(cursorTables.GetAt(c + 1));
    if (places[c] < 0) ThrowError(KNL_ERR_ASSERT);
  }
  if (empty_ || !current_) return new ENT_JoinSet_Ram(width, 0u, true);
  const uint64_t rows = current_->GetCount();
  if (rows * width > std::numeric_limits<uint32_t>::max()) ThrowError(KNL_ERR_NO_RAM);
  auto result = std::make_unique<ENT_JoinSet_Ram>(width, static_cast<uint32_t>(rows * width), joined_.size() > 1);
  std::vector<uint32_t> tuple(joined_.size());
  std::vector<uint32_t> projected(width);
  std::vector<uint32_t> last(width);
  bool any = false;
  current_->GoToRow(1);
  while (current_->ReadTuple(tuple.data())) {
    if (keep && !keep(tuple.data())) continue;
    for (uint32_t c = 0; c < width; ++c) projected[c] = tuple[places[c]];
    if (fromDistinct && any && projected == last) continue;
    result->AppendTuple(projected.data());
    last = projected;
    any = true;
  }
  current_.reset();
  return result.release();
}
