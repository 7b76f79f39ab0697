// Join sets: the rows of a cursor over several tables, each a tuple of one
// RecID per table (0 where an outer join found no record).
//
// ENT_JoinSet_Builder joins the per-table record sets of a query along its
// links, one link at a time; every intermediate result is an
// ENT_JoinSet_Disk, a temporary file of the database's index container that
// is read and written through the page cache, so that a join larger than
// memory can be built. The final tuples are delivered in memory as an
// ENT_JoinSet_Ram, projected onto the cursor's tables; the Ram set sorts and
// filters its rows for ORDER BY, DISTINCT, grouping and aggregates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/base/utils.h"
#include "kernel/storage/sets.h"

class ENT_BaseObject;
class ENT_Object;
class KNL_BaseField;
class KNL_BitSet;
class KNL_DataBase;
class KNL_EmbededFile;
class SQL_LinkArray;
class SQL_ObjectsArray;
struct SQL_LInfo;

// The second identifier of a first temporary join file; each later step's
// file adds 65536 to it.
constexpr uint32_t ENT_JOIN_FILE_KIND = 131067;

// A sort key over join rows: the table's column within the tuple, the base
// object whose sort map ranks it, the field and the direction.
struct ENT_JoinSortKey {
  uint32_t column = 0;  // 0-based
  ENT_BaseObject* baseObject = nullptr;
  KNL_BaseField* field = nullptr;
  bool ascending = true;
};

// A set of tuples of fixed width.
class ENT_I_JoinSet {
 public:
  ENT_I_JoinSet() = default;
  ENT_I_JoinSet(const ENT_I_JoinSet&) = delete;
  ENT_I_JoinSet& operator=(const ENT_I_JoinSet&) = delete;
  virtual ~ENT_I_JoinSet() = default;

  virtual uint32_t GetCount() = 0;
  virtual uint32_t GetWidth() const = 0;
  // Reading and writing start at row n (1-based).
  virtual void GoToRow(uint32_t n) = 0;
  // Reads the tuple at the read position into `tuple` (width entries) and
  // advances; false past the last row.
  virtual bool ReadTuple(uint32_t* tuple) = 0;
  // Appends a tuple (width entries) after the last row.
  virtual void AppendTuple(const uint32_t* tuple) = 0;
  // Appends a tuple of width 2.
  void AppendPair(uint32_t a, uint32_t b) {
    const uint32_t pair[2] = {a, b};
    AppendTuple(pair);
  }
  // Everything appended is in the set.
  virtual void CommitLength() = 0;
  virtual void Clear() = 0;
};

// Tuples in a temporary file of the index container: each tuple is `width`
// u32 RecIDs in the machine's order, no header; row r starts at byte
// (r - 1) x width x 4. Appends are gathered in a buffer and written in large
// pieces; reads go ahead in large pieces too.
class ENT_JoinSet_Disk : public ENT_I_JoinSet {
 public:
  ENT_JoinSet_Disk(KNL_DataBase* database, uint32_t width);
  // Removes the file from the cache and its container.
  ~ENT_JoinSet_Disk() override;

  // A new file (first identifier from a process-wide counter, second
  // ENT_JOIN_FILE_KIND), created and opened.
  void CreateFile();
  // A new file named after the previous set's, its second identifier raised
  // by 65536.
  void OpenAfter(const ENT_JoinSet_Disk& previous);

  uint32_t GetCount() override;
  uint32_t GetWidth() const override { return width_; }
  void GoToRow(uint32_t n) override;
  bool ReadTuple(uint32_t* tuple) override;
  void AppendTuple(const uint32_t* tuple) override;
  void CommitLength() override;
  void Clear() override;

 private:
  void Make(uint32_t firstID, uint32_t secondID);
  void FlushAppends();

  KNL_DataBase* database_;
  uint32_t width_;
  std::unique_ptr<KNL_EmbededFile> file_;
  uint32_t firstID_ = 0;
  uint32_t secondID_ = 0;
  uint64_t length_ = 0;  // bytes committed or flushed
  std::vector<uint32_t> appends_;
  std::vector<uint32_t> reads_;
  size_t readAt_ = 0;        // next entry of reads_
  uint64_t readFrom_ = 0;    // file position after reads_
};

// Tuples in memory: count x width RecIDs, row-major.
class ENT_JoinSet_Ram : public ENT_I_JoinSet {
 public:
  // An empty set.
  ENT_JoinSet_Ram(uint32_t width, uint32_t capacity, bool multiTable);
  // A set over the values (taken).
  ENT_JoinSet_Ram(uint32_t width, KNL_ArraySet* values, bool multiTable);

  uint32_t GetCount() override { return GetRowCount(); }
  uint32_t GetWidth() const override { return width_; }
  void GoToRow(uint32_t n) override { read_ = n ? n - 1 : 0; }
  bool ReadTuple(uint32_t* tuple) override;
  void AppendTuple(const uint32_t* tuple) override;
  void CommitLength() override {}
  void Clear() override;

  bool IsMultiTable() const { return multiTable_ != 0; }
  // GetCount without a virtual call.
  uint32_t GetRowCount() const { return width_ == 1 ? values_->Count() : width_ ? values_->Count() / width_ : 0; }
  // The RecID of row r (1-based) in column c (0-based); 0 outside.
  uint32_t Get(uint32_t row, uint32_t column) const {
    const uint32_t* tuple = Row(row);
    return tuple && column < width_ ? tuple[column] : 0;
  }
  // The width RecIDs of row r (1-based); null outside.
  const uint32_t* Row(uint32_t row) const {
    return row == 0 || row > GetRowCount() ? nullptr : values_->GetData() + static_cast<size_t>(row - 1) * width_;
  }
  // Removes row r.
  void RemoveRow(uint32_t row);
  // The values: for width 1 the RecIDs in row order.
  KNL_ArraySet* GetRecordSet() { return values_.get(); }
  void SetRecordSet(KNL_ArraySet* values) { values_.reset(values); }

  // Orders the rows by the keys through their fields' sort maps (RecIDs
  // rank as themselves; a RecID 0 sorts before every real row). The first
  // key must have a map (640 otherwise); a later key without one ends the
  // refinement. Equal rows keep their order. `groupStarts` (when asked)
  // receives the rows at which the values of the first `groupKeys` keys
  // change, `runStarts` those at which the values of all keys applied
  // change (sets of row numbers, the caller's). Answers the number of keys
  // applied.
  uint32_t Sort(const std::vector<ENT_JoinSortKey>& keys, KNL_BitSet** groupStarts, uint32_t groupKeys,
                KNL_BitSet** runStarts);
  // Keeps only the rows whose numbers are in the set, in order (an empty
  // set clears).
  void Filter(const KNL_BitSet& rows);

 private:
  uint32_t width_;
  uint8_t multiTable_;
  uint16_t keyDepth_ = 0;
  std::unique_ptr<KNL_ArraySet> values_;
  uint32_t read_ = 0;  // 0-based row
};

// Joins the per-table record sets of a query along its links.
class ENT_JoinSet_Builder {
 public:
  // Takes the per-table sets (one per FROM item, in FROM order).
  ENT_JoinSet_Builder(KNL_DataBase* database, const SQL_ObjectsArray& from, SQL_LinkArray& links,
                      std::vector<std::unique_ptr<KNL_BitSet>> sets);
  ~ENT_JoinSet_Builder();

  // Joins; the per-table sets are released afterwards. 615 when the links
  // leave some FROM item unjoined; 311 when the rows would not fit a set.
  void Build();
  // The FROM items in the order of the tuples' values.
  const std::vector<ENT_Object*>& GetJoined() const { return joined_; }
  // The result projected onto the cursor's tables (FROM items), with equal
  // neighbouring tuples dropped when `fromDistinct`, and only the tuples
  // that `keep` (when given) accepts; the caller owns it.
  ENT_JoinSet_Ram* TakeResult(const SQL_ObjectsArray& cursorTables, bool fromDistinct,
                              const std::function<bool(const uint32_t*)>& keep = {});

 private:
  // The linked records of a FROM item's record along the link, as sorted
  // RecIDs of the other item's table.
  void Linked(SQL_LInfo* info, bool fromA, uint32_t recID, std::vector<uint32_t>* out);
  void Start(SQL_LInfo* info);
  void Extend(SQL_LInfo* info, bool joinedIsA);
  void Filter(SQL_LInfo* info);
  // The 0-based place of a FROM item among the joined tables (-1 when absent).
  int32_t JoinedIndex(const ENT_Object* item) const;
  int32_t FromIndex(const ENT_Object* item) const;
  std::unique_ptr<ENT_JoinSet_Disk> NextSet(uint32_t width);
  void Replace(std::unique_ptr<ENT_I_JoinSet> next);

  KNL_DataBase* database_;
  const SQL_ObjectsArray& from_;
  SQL_LinkArray& links_;
  std::vector<std::unique_ptr<KNL_BitSet>> sets_;
  std::vector<ENT_Object*> joined_;
  // The current set: a temporary file between steps; the pairs of a join of
  // one step only, which are the result already, in memory.
  std::unique_ptr<ENT_I_JoinSet> current_;
  bool oneStep_ = false;
  std::unique_ptr<ENT_JoinSet_Ram> empty_;
};
