/*
 * Turns a parsed SELECT into a list of rows made of RecIDs, one per selected table, and answers
 * navigation, locking and record operations over that list. Building goes in a fixed order:
 * tables, columns, one record set per FROM item out of the WHERE tree, the join, the locks, then
 * DISTINCT or ORDER BY. Rows carry no values: a move sets position_ and LoadCurrentRow reads the
 * records into the columns, which are clones of the tables' own fields. columns_ and sources_ run
 * in parallel by select position, tables_ and baseObjects_ by row place. Writes copy a column back
 * into its source field, with the cursor's own exclusive lock out of the way meanwhile.
 */
#include "objects/query/cursortable.h"

#include <algorithm>
#include <functional>
#include <new>

#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/field.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/database.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "kernel/tasks/formula.h"
#include "kernel/tasks/textio.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/objecttable.h"

// ================================================================ ENT_CursorTable_Base

bool ENT_CursorTable_Base::FirstRecord() {
  // Position 0 stands for "no current row". On an empty result LoadCurrentRow still runs, so that
  // the columns become null instead of keeping the values of an earlier row.
  position_ = GetRecordCount() > 0 ? 1 : 0;
  LoadCurrentRow();
  return position_ != 0;
}

// The count is also the number of the last row, so an empty result gives position 0, null columns
// and false without a case of its own.
bool ENT_CursorTable_Base::LastRecord() {
  position_ = GetRecordCount();
  LoadCurrentRow();
  return position_ != 0;
}

// At the last row the answer is false and both position and values stay: with 3 rows, a call at
// row 3 leaves row 3 current. From position 0 the first call moves to row 1.
bool ENT_CursorTable_Base::NextRecord() {
  if (position_ >= GetRecordCount()) return false;
  ++position_;
  LoadCurrentRow();
  return true;
}

// Positions 0 and 1 are both refused, so a walk backwards ends standing on row 1 and never falls
// to the blank position.
bool ENT_CursorTable_Base::PrevRecord() {
  if (position_ < 2) return false;
  --position_;
  LoadCurrentRow();
  return true;
}

bool ENT_CursorTable_Base::GoToRecord(uint32_t row) {
  if (row >= 1 && row <= GetRecordCount()) {
    position_ = row;
    LoadCurrentRow();
    return true;
  }
  position_ = 0;
  SetBlank();
  return false;
}

// Clears the dirty marks along with the values, so that the nulls set here are not taken for
// values to write by a later UpdateRecord. A column can be null when its select item has no field.
// The position is not changed.
void ENT_CursorTable_Base::SetBlank() {
  for (uint32_t c = 1; c <= GetFieldCount(); ++c) {
    if (KNL_BaseField* field = GetField(c)) {
      field->SetNull();
      field->SetDirty(false);
    }
  }
}

// ================================================================ ENT_CursorTable_Indirect

ENT_CursorTable_Indirect::ENT_CursorTable_Indirect(ENT_DataBase* database, int32_t lockType)
    : ENT_CursorTable_Base(database), lockType_(lockType), owner_(KNL_NewLockOwner()) {}

// Locks go first, while the table list that ReleaseLocks needs is still there. A failure to
// discard a column's value is swallowed column by column, because an exception may not leave a
// destructor and the remaining columns still need their turn.
ENT_CursorTable_Indirect::~ENT_CursorTable_Indirect() {
  ReleaseLocks();
  for (KNL_BaseField* column : columns_) {
    if (!column) continue;
    try {
      column->DiscardUnwrittenValue();
    } catch (...) {
      // The file cannot be written now: the next diagnosis names the chain.
    }
  }
}

// Counts from 1, while the table index kept in columns, rows and lock lists counts from 0. That is
// why callers holding such an index t ask for GetTable(t + 1). Outside the range the answer is
// null.
ENT_BaseObject* ENT_CursorTable_Indirect::GetTable(uint32_t i) const {
  return i >= 1 && i <= baseObjects_.size() ? baseObjects_[i - 1] : nullptr;
}

KNL_BaseField* ENT_CursorTable_Indirect::GetSourceField(uint32_t column) const {
  return column >= 1 && column <= sources_.size() ? sources_[column - 1] : nullptr;
}

// Gives 0 when the column has no field, belongs to no table of the rows, or its table has no
// record in this row, as after an outer join. Callers treat 0 as a null value.
uint32_t ENT_CursorTable_Indirect::RecIDOf(uint32_t column, uint32_t row) const {
  KNL_BaseField* field = columns_.GetAt(column);
  if (!field || field->GetTableIndex() < 0 || !rows_) return 0;
  return rows_->Get(row, static_cast<uint32_t>(field->GetTableIndex()));
}

// Level 0 means that the main table's RecID can be used as it is. LevelOf gives the main table the
// highest number: with 3 levels a field of level 3 answers 0, and a field of level 1 answers 1 and
// needs its RecID translated.
uint32_t ENT_CursorTable_Indirect::PartLevel(const KNL_BaseField* field, const ENT_BaseObject* baseObject) {
  if (!baseObject) return 0;
  const uint32_t level = baseObject->LevelOf(field->GetTable());
  return level == baseObject->GetLevelCount() ? 0 : level;
}

// Translates a main table RecID into the RecID of the part that stores the field. RecID 0 stays 0
// and is not looked up.
uint32_t ENT_CursorTable_Indirect::PartFor(KNL_BaseField* field, ENT_BaseObject* baseObject, uint32_t recID) const {
  const uint32_t level = recID ? PartLevel(field, baseObject) : 0;
  return level ? baseObject->RecIDAtLevel(recID, level) : recID;
}

// Unless all tables are asked for, a FROM item gets a place in the rows only when one of its
// fields is selected; the others serve just for conditions and joins. tables_ and baseObjects_
// must grow together, since GetTable(t) is taken to be the object of the t-th table.
void ENT_CursorTable_Indirect::CollectTables(ENT_Parser* query, bool all) {
  const SQL_ObjectsArray& from = query->GetFromList();
  for (uint32_t i = 1; i <= from.Count(); ++i) {
    ENT_Object* item = from.GetAt(i);
    bool selected = all;
    for (uint32_t s = 1; !selected && s <= query->GetSelectCount(); ++s) {
      selected = query->GetSelectExpr(s)->item == item && query->GetSelectExpr(s)->field;
    }
    if (!selected) continue;
    tables_.Add(item);
    baseObjects_.push_back(SQL_BaseObjectOf(item));
  }
}

// Needs tables_ filled, because the table index is looked up there. A select item without a field
// still adds a null entry to both lists, which keeps column numbers equal to select positions.
// Cloning gives the cursor its own values, so moving the table's field to another record does not
// change what the cursor shows.
void ENT_CursorTable_Indirect::MakeColumns(ENT_Parser* query) {
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    SQL_SelectExpr* expr = query->GetSelectExpr(s);
    KNL_BaseField* column = nullptr;
    if (expr->field) {
      column = KNL_BaseField::CloneField(expr->field, nullptr);
      if (!column) ThrowError(KNL_ERR_ASSERT_NULL);
      column->AttachToTable(expr->field->GetTable(), false, true);
      column->SetTableIndex(tables_.IndexOf(expr->item));
    }
    columns_.Add(column);
    sources_.push_back(expr->field);
  }
}

namespace {

// A branch with a relation type other than 1 is enough for true. BuildRows makes the cursor
// read-only then; a missing link counts as having no such side.
bool LinkHasManySide(ENT_Link* link) {
  if (!link) return false;
  for (uint32_t b = 1; b <= link->GetBranchCount(); ++b) {
    uint16_t relType = 0;
    int32_t control = 0;
    link->GetBranchInfo(b, &relType, &control);
    if (relType != 1) return true;
  }
  return false;
}

// The records of a FROM item's table that a condition of that item selects,
// as RecIDs of its main table. A leaf on a field of an upper inheritance
// level is evaluated by that level's table and carried down to the main
// table; without upper levels the main table evaluates the whole tree. No
// set: no condition could be evaluated. The walk keeps its own stack.
KNL_BitSet* FindForItem(ENT_BaseObject* baseObject, KNL_ConditionNode* root) {
  if (baseObject->GetLevelCount() <= 1) return baseObject->FindByCondition(root);
  // The flag tells whether a junction's sides were already pushed. On the first visit the node
  // goes back under its two sides, on the second both results lie on the values stack.
  std::vector<std::pair<KNL_ConditionNode*, bool>> stack{{root, false}};
  std::vector<std::unique_ptr<KNL_BitSet>> values;
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    stack.pop_back();
    // An OR that stands for an IN list counts as a leaf here and is given to the table whole, as
    // are the other nodes that are not junctions.
    const bool junction = node->GetKind() == KNL_COND_AND || (node->GetKind() == KNL_COND_OR && !node->IsInList());
    if (!junction) {
      KNL_BaseField* field = node->GetField();
      if (!field || !field->GetTable()) ThrowError(KNL_ERR_ASSERT);
      auto* table = static_cast<KNL_IndexedTable*>(KNL_TableOf(field->GetTable()));
      std::unique_ptr<KNL_BitSet> found(table->FindByCondition(node));
      // The set found by an upper level holds that level's RecIDs, which mean nothing in the main
      // table. It must be translated before it is combined with sets of other levels.
      if (found && table != baseObject->GetMainTable()) found.reset(baseObject->ToMainLevel(*found, field));
      values.push_back(std::move(found));
      continue;
    }
    if (!expanded) {
      if (!node->GetLeft() || !node->GetRight()) ThrowError(KNL_ERR_ASSERT_NULL);
      // The stack gives back the last entry first, so the left side is worked out before the right
      // one and the node itself comes last. The right result therefore lies on top when the two
      // are taken.
      stack.emplace_back(node, true);
      stack.emplace_back(node->GetRight(), false);
      stack.emplace_back(node->GetLeft(), false);
      continue;
    }
    std::unique_ptr<KNL_BitSet> right = std::move(values.back());
    values.pop_back();
    std::unique_ptr<KNL_BitSet> left = std::move(values.back());
    values.pop_back();
    std::unique_ptr<KNL_BitSet> result;
    // A side without a set leaves the result to the other side, for AND and OR alike; when neither
    // has one the result has none either, and the negation below is skipped.
    if (!left || !right) result = std::move(left ? left : right);
    else if (node->GetKind() == KNL_COND_AND) result.reset(KNL_BitSet::IntersectionOfSets(*left, *right));
    else result.reset(KNL_BitSet::UnionOfSets(*left, *right));
    if (result && node->IsNegated()) {
      // NOT is taken within the item's own records: with records 1, 2, 4 and a result of 2, the
      // negation gives 1 and 4. RecID 3, which is no record, does not appear.
      std::unique_ptr<KNL_BitSet> live(baseObject->GetAllRecords());
      live->Subtract(*result);
      result = std::move(live);
    }
    values.push_back(std::move(result));
  }
  return values.empty() ? nullptr : values.back().release();
}

// A condition over several tables, tested on each joined row: every node
// that one table answers is evaluated once into that table's set, and the
// rest of the tree becomes a post-order program of AND and OR steps, so that
// neither the preparation nor the test of a row recurses.
class RowCondition {
 public:
  // A node with an alias concerns one FROM item, so its whole subtree is evaluated here and
  // becomes a single leaf. For "a.x = 1 OR b.y = 2" the program is leaf a, leaf b, OR. The sets
  // are made once, and testing a joined row afterwards costs a few lookups and no record reads.
  RowCondition(KNL_ConditionNode* root, const SQL_ObjectsArray& from) {
    std::vector<std::pair<KNL_ConditionNode*, bool>> stack;
    if (root) stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [node, expanded] = stack.back();
      stack.pop_back();
      if (node->GetAlias()) {
        Leaf leaf{from.IndexOf(node->GetAlias()), nullptr};
        leaf.set.reset(FindForItem(SQL_BaseObjectOf(node->GetAlias()), node));
        // The step takes the leaf's index from the current size, so it has to be added before the
        // leaf itself.
        steps_.push_back({kLeaf, static_cast<uint32_t>(leaves_.size()), false});
        leaves_.push_back(std::move(leaf));
        continue;
      }
      const uint32_t kind = node->GetKind();
      if (kind != KNL_COND_AND && kind != KNL_COND_OR) {
        steps_.push_back({kTrue, 0, node->IsNegated()});  // a neutral node left by a join predicate
        continue;
      }
      if (expanded) {
        steps_.push_back({kind == KNL_COND_AND ? kAnd : kOr, 0, node->IsNegated()});
        continue;
      }
      if (!node->GetLeft() || !node->GetRight()) ThrowError(KNL_ERR_ASSERT_NULL);
      stack.emplace_back(node, true);
      // The left side's steps come first.
      stack.emplace_back(node->GetRight(), false);
      stack.emplace_back(node->GetLeft(), false);
    }
  }

  // The FROM index of each joined table (by joined position) is known.
  void Bind(const std::vector<ENT_Object*>& joined, const SQL_ObjectsArray& from) {
    // Maps a FROM index to its place in the tuples that Test will get, with -1 for an item that is
    // not joined. Must be called before Test, since LeafHolds reads places_ by FROM index.
    places_.assign(from.Count(), -1);
    for (size_t j = 0; j < joined.size(); ++j) {
      const int32_t f = from.IndexOf(joined[j]);
      if (f >= 0) places_[f] = static_cast<int32_t>(j);
    }
  }

  // Runs the steps on a small stack of truth values. For leaf a true, leaf b false, OR: the stack
  // is [true], then [true, false], then [true], which is the answer. An empty program accepts the
  // row. The stack is a member to keep its room between rows, so one object cannot test two rows
  // at the same time.
  bool Test(const uint32_t* tuple) const {
    values_.clear();
    for (const Step& step : steps_) {
      bool value = true;
      switch (step.op) {
        case kLeaf: value = LeafHolds(leaves_[step.leaf], tuple); break;
        case kAnd:
        case kOr: {
          // The right value was pushed last and comes off first. Both are popped before combining,
          // so the short circuit in the expression cannot leave one behind.
          const bool right = values_.back();
          values_.pop_back();
          const bool left = values_.back();
          values_.pop_back();
          value = step.op == kAnd ? left && right : left || right;
          break;
        }
        default: break;
      }
      values_.push_back(step.negated ? !value : value);
    }
    return values_.empty() || values_.back();
  }

 private:
  enum Op : uint8_t { kLeaf, kAnd, kOr, kTrue };
  struct Step {
    Op op;
    // Index into leaves_, meaningful for kLeaf steps; other steps carry 0.
    uint32_t leaf;
    bool negated;
  };
  struct Leaf {
    int32_t fromIndex;
    std::unique_ptr<KNL_BitSet> set;
  };

  // False for an item that is not joined, for a condition without a set, and for RecID 0, a joined
  // row without a record of that table. The bit count is compared first because a RecID beyond the
  // set's size has no bit to ask for.
  bool LeafHolds(const Leaf& leaf, const uint32_t* tuple) const {
    if (leaf.fromIndex < 0 || places_[leaf.fromIndex] < 0 || !leaf.set) return false;
    const uint32_t recID = tuple[places_[leaf.fromIndex]];
    return recID && recID <= leaf.set->GetBitCount() && leaf.set->IsIncluded(recID);
  }

  std::vector<Step> steps_;
  std::vector<Leaf> leaves_;
  std::vector<int32_t> places_;
  mutable std::vector<bool> values_;
};

}  // namespace

// Takes apart the ANDs at the top of the WHERE tree. A node that concerns one FROM item becomes a
// record set in that item's slot; a junction over several items is left for a test on joined rows.
// For "a.x = 1 AND b.y = 2 AND (a.z = 3 OR b.w = 4)", a and b each get a set, and the OR goes to
// rowTests. Other nodes without an alias restrict nothing here.
void ENT_CursorTable_Indirect::SplitCondition(KNL_ConditionNode* root, std::vector<std::unique_ptr<KNL_BitSet>>* sets,
                                              std::vector<KNL_ConditionNode*>* rowTests) {
  const SQL_ObjectsArray& from = query_->GetFromList();
  // Most conditions are a few nodes: their walk needs no room of its own.
  std::vector<KNL_ConditionNode*> stack;
  // Holds the node to visit next without touching the stack, so a chain of ANDs leaning to the
  // left pushes only its right sides. A null root, a statement without WHERE, ends the loop at
  // once.
  KNL_ConditionNode* first = root;
  while (first || !stack.empty()) {
    KNL_ConditionNode* node = first;
    if (node) {
      first = nullptr;
    } else {
      node = stack.back();
      stack.pop_back();
    }
    if (ENT_Object* item = node->GetAlias()) {
      const int32_t index = from.IndexOf(item);
      if (index < 0) ThrowError(KNL_ERR_ASSERT);
      ENT_BaseObject* baseObject = SQL_BaseObjectOf(item);
      std::unique_ptr<KNL_BitSet> found(FindForItem(baseObject, node));
      // A condition without a set selects nothing. The empty set has to be stored, because
      // BuildRows reads a slot left null as "no condition" and would take every record.
      if (!found) found = std::make_unique<KNL_BitSet>(baseObject->GetMainTable()->GetMaxRecID());
      auto& slot = (*sets)[index];
      // Conditions joined by AND on the same item narrow the slot further: {1, 2, 5} and then {2,
      // 5, 9} leave {2, 5}.
      if (slot) slot->Intersect(*found);
      else slot = std::move(found);
      continue;
    }
    if (node->GetKind() == KNL_COND_AND && !node->IsNegated()) {
      // The left side next, the right one after everything below it.
      if (node->GetRight()) stack.push_back(node->GetRight());
      first = node->GetLeft();
      continue;
    }
    // An OR (or a negated junction) whose sides concern different tables
    // holds for a joined row when either side holds for its records.
    if (node->GetKind() == KNL_COND_OR || node->GetKind() == KNL_COND_AND) rowTests->push_back(node);
  }
}

// query_ is set first since SplitCondition takes the FROM list from it, and the tables come before
// the columns that refer to them by index. Sorting is left to the callers, so locks are taken on
// rows not yet reduced by DISTINCT.
void ENT_CursorTable_Indirect::BuildRows(ENT_Parser* query, bool all) {
  query_ = query;
  CollectTables(query, all);
  MakeColumns(query);
  if (query->IsDistinct()) readOnly_ = 1;
  // The links make the cursor read-only only when more than one table has a place in the rows;
  // with one selected table a "many" side elsewhere in the join does not.
  if (tables_.Count() > 1) {
    for (SQL_LInfo* info : query->GetLinks()) {
      if (LinkHasManySide(info->link)) readOnly_ = 1;
    }
  }
  const SQL_ObjectsArray& from = query->GetFromList();
  std::vector<std::unique_ptr<KNL_BitSet>> sets(from.Count());
  std::vector<KNL_ConditionNode*> rowTests;
  SplitCondition(query->GetWhere(), &sets, &rowTests);
  for (uint32_t i = 0; i < from.Count(); ++i) {
    // An item without a condition of its own takes part with all its records.
    if (!sets[i]) sets[i].reset(SQL_BaseObjectOf(from.GetAt(i + 1))->GetAllRecords());
  }
  BuildJoin(query, std::move(sets), rowTests);
  // One lock list per table in the rows. LockRows indexes them without a check, so they must exist
  // before it runs.
  locked_.assign(tables_.Count(), {});
  LockRows();
}

// A single FROM item needs no join: its set becomes rows of one RecID, filtered by the row tests
// if there are some. Several items go through the builder, which joins them all, applies the
// tests, and returns only the places of tables_.
void ENT_CursorTable_Indirect::BuildJoin(ENT_Parser* query, std::vector<std::unique_ptr<KNL_BitSet>> sets,
                                         const std::vector<KNL_ConditionNode*>& rowTests) {
  const SQL_ObjectsArray& from = query->GetFromList();
  std::vector<std::unique_ptr<RowCondition>> tests;
  for (KNL_ConditionNode* node : rowTests) tests.push_back(std::make_unique<RowCondition>(node, from));
  if (from.Count() == 1) {
    std::unique_ptr<KNL_BitSet> set = std::move(sets[0]);
    auto* values = new KNL_ArraySet(*set);
    rows_ = std::make_unique<ENT_JoinSet_Ram>(1, values, false);
    if (!tests.empty()) {
      std::vector<ENT_Object*> joined{from.GetAt(1)};
      // Holds row numbers and not RecIDs, as Filter expects. Rows count from 1, the table place
      // inside a row from 0.
      KNL_BitSet keep(rows_->GetCount());
      for (auto& test : tests) test->Bind(joined, from);
      for (uint32_t r = 1; r <= rows_->GetCount(); ++r) {
        const uint32_t recID = rows_->Get(r, 0);
        bool pass = true;
        for (auto& test : tests) pass = pass && test->Test(&recID);
        if (pass) keep.Include(r);
      }
      rows_->Filter(keep);
    }
    // With no cursor table (no field selected) the rows have no column.
    if (tables_.Count() == 0) rows_ = std::make_unique<ENT_JoinSet_Ram>(0u, 0u, false);
    return;
  }
  ENT_JoinSet_Builder builder(database_, from, query->GetLinks(), std::move(sets));
  builder.Build();
  std::function<bool(const uint32_t*)> keep;
  if (!tests.empty()) {
    // The tests need the order in which the builder joined the items, so they are bound after
    // Build. That order can differ from the FROM list, and the tuples given to keep follow it.
    for (auto& test : tests) test->Bind(builder.GetJoined(), from);
    // Refers to the local tests, so it must not be used after this method returns. The first
    // failing test rejects the row.
    keep = [&tests](const uint32_t* tuple) {
      for (auto& test : tests) {
        if (!test->Test(tuple)) return false;
      }
      return true;
    };
  }
  rows_.reset(builder.TakeResult(tables_, query->IsFromDistinct(), keep));
}

// Collects the RecIDs table by table and locks each table's records in one call. Without lock type
// 2 or 3 nothing is taken. Refusal at one table leaves the cursor holding nothing and throws, so
// the rows are never half locked.
void ENT_CursorTable_Indirect::LockRows() {
  releaseKnown_ = false;
  if (lockType_ != ENT_LOCK_SHARED && lockType_ != ENT_LOCK_EXCLUSIVE) return;
  const uint32_t n = rows_->GetCount();
  const uint32_t width = rows_->GetWidth();
  // The rows lie one after another, each of `width` RecIDs.
  const uint32_t* tuples = n ? rows_->Row(1) : nullptr;
  for (uint32_t t = 0; t < tables_.Count(); ++t) {
    // The table's RecIDs once each, ascending: rows in RecID order as they
    // are, others through a mark per RecID.
    std::vector<uint32_t> recIDs;
    recIDs.reserve(n);
    for (uint32_t r = 0; t < width && r < n; ++r) {
      // The index is widened before multiplying, because rows times width can exceed 32 bits. With
      // width 2, the RecID of table 1 in the row with r = 3 lies at 3 * 2 + 1 = 7. RecID 0 marks a
      // missing record and is not locked.
      const uint32_t recID = tuples[static_cast<size_t>(r) * width + t];
      if (recID) recIDs.push_back(recID);
    }
    if (!std::is_sorted(recIDs.begin(), recIDs.end())) {
      // An empty list counts as sorted, so there is a largest element here. For 7, 3, 7 eight
      // marks are made and the list becomes 3, 7, in time that grows with the largest RecID
      // instead of a sort.
      std::vector<bool> marked(*std::max_element(recIDs.begin(), recIDs.end()) + 1u, false);
      for (uint32_t recID : recIDs) marked[recID] = true;
      recIDs.clear();
      for (uint32_t recID = 1; recID < marked.size(); ++recID) {
        if (marked[recID]) recIDs.push_back(recID);
      }
    }
    // std::unique drops only neighbours that are equal, hence the ascending order made above. A
    // record that a join repeats in many rows is locked once.
    recIDs.erase(std::unique(recIDs.begin(), recIDs.end()), recIDs.end());
    // The whole table's records in one pass; a refusal gives back what
    // this table took, then the earlier tables' locks go.
    ENT_ObjectTable* table = GetTable(t + 1)->GetMainTable();
    if (!table->LockRecords(recIDs, static_cast<uint32_t>(lockType_), owner_)) {
      ReleaseLocks();
      throw xKNL_CannotSetLock(KNL_ERR_CANNOT_LOCK);
    }
    // Noted only after the table granted the locks, so that ReleaseLocks in the refusal above does
    // not give back locks that were never taken.
    locked_[t].AppendAll(std::move(recIDs));
  }
}

// Goes through the tables in the reverse of the order in which LockRows took them. The lists are
// emptied but keep their places, so a second call finds nothing to do and later locks can still be
// noted.
void ENT_CursorTable_Indirect::ReleaseLocks() noexcept {
  for (uint32_t t = static_cast<uint32_t>(locked_.size()); t > 0; --t) {
    ENT_HeldLocks& held = locked_[t - 1];
    ENT_BaseObject* baseObject = held.HeldCount() ? GetTable(t) : nullptr;
    ENT_ObjectTable* table = baseObject ? baseObject->GetMainTable() : nullptr;
    try {
      // A lock or two (as a rule the last row of a walk left standing) one
      // by one, more in one pass.
      if (table && held.HeldCount() <= 2) held.ForEachHeld([&](uint32_t recID) { table->UnlockRecord(recID, owner_); }, true);
      else if (table) table->UnlockRecords(held.Held(true), owner_);
    } catch (const std::bad_alloc&) {
      // Without room for the list, one by one.
      locked_[t - 1].ForEachHeld([&](uint32_t recID) { table->UnlockRecord(recID, owner_); }, true);
    }
    locked_[t - 1].Clear();
  }
}

bool ENT_CursorTable_Indirect::HoldsLock(uint32_t table, uint32_t recID) {
  return table < locked_.size() && locked_[table].Holds(recID);
}

// Changes the cursor's own list alone. The caller unlocks the record in the table itself;
// otherwise ReleaseLocks would no longer know of the lock.
void ENT_CursorTable_Indirect::ForgetLock(uint32_t table, uint32_t recID) {
  if (table < locked_.size()) locked_[table].Release(recID);
}

void ENT_CursorTable_Indirect::NoteLock(uint32_t table, uint32_t recID) {
  if (table >= locked_.size()) locked_.resize(tables_.Count());
  locked_[table].Note(recID);
}

// The items must have gone through ResolveSortItem: tableIndex is used here unchecked, and a
// negative one would turn into a huge column number.
std::vector<ENT_JoinSortKey> ENT_CursorTable_Indirect::KeysOf(const ENT_SortOrder& order) {
  std::vector<ENT_JoinSortKey> keys;
  for (ENT_SortItem* item : order) {
    ENT_JoinSortKey key;
    key.column = static_cast<uint32_t>(item->tableIndex);
    key.baseObject = GetTable(key.column + 1);
    key.field = item->field;
    key.ascending = item->ascending != 0;
    keys.push_back(key);
  }
  return keys;
}

// Returns 0 without sorting when there are no rows or no keys. groupStarts and runStarts are not
// written then, so callers must set their pointers to null beforehand.
uint32_t ENT_CursorTable_Indirect::SortRows(const ENT_SortOrder& order, KNL_BitSet** groupStarts, uint32_t groupKeys,
                                            KNL_BitSet** runStarts) {
  if (!rows_ || order.IsEmpty()) return 0;
  return rows_->Sort(KeysOf(order), groupStarts, groupKeys, runStarts);
}

// Finds the table whose RecIDs a key sorts by. A key given by position takes the field and table
// of that column, and one without a table is an error. A key given by field takes the first table
// that has the field at some inheritance level, so in a self-join without a position the first
// alias in the rows is used.
void ENT_CursorTable_Indirect::ResolveSortItem(ENT_SortItem* item) {
  // A selected column sorts by its own table (the alias it was named by).
  if (item->position >= 1 && item->position <= columns_.Count()) {
    KNL_BaseField* column = columns_.GetAt(item->position);
    if (column && column->GetTableIndex() >= 0) {
      item->field = sources_[item->position - 1];
      item->tableIndex = column->GetTableIndex();
      return;
    }
    ThrowError(SQL_ERR_ORDER_BY_TABLE);
  }
  for (uint32_t t = 1; item->field && t <= tables_.Count(); ++t) {
    ENT_BaseObject* baseObject = GetTable(t);
    if (baseObject->LevelOf(item->field->GetTable()) != 0) {
      item->tableIndex = static_cast<int32_t>(t - 1);
      return;
    }
  }
  ThrowError(SQL_ERR_ORDER_BY_TABLE);
}

namespace {

// A column that a sort map can rank.
bool Sortable(KNL_BaseField* field) {
  if (!field || (field->GetFlags() & KNL_FIELD_WORDS)) return false;
  switch (field->GetType()) {
    case KNL_TYPE_TEXT:
    case KNL_TYPE_PICTURE:
    case KNL_TYPE_BLOB:
      return false;
    default:
      return true;
  }
}

// Copies of the query's ORDER BY keys (the query keeps its own).
void CopyOrder(const ENT_SortOrder& from, ENT_SortOrder* to) {
  // The table index is not passed on, so each copied item has to go through ResolveSortItem before
  // KeysOf may read it.
  for (ENT_SortItem* item : from) to->AddItem(item->position, item->ascending != 0, item->field);
}

// Position 0 means that the key is named by its field, which must then be present. With 3 columns,
// ORDER BY 4 is refused here, before it is used to index the columns.
void CheckPositions(const ENT_SortOrder& order, uint32_t columns) {
  for (ENT_SortItem* item : order) {
    if (item->position > columns || (item->position == 0 && !item->field)) ThrowError(SQL_ERR_FIELD_NOT_FOUND);
  }
}

}  // namespace

// Finds equal rows by sorting: the ORDER BY keys come first, then the remaining selected columns
// that can be ranked, so equal rows become neighbours. Sorted rows (A,1), (A,1), (B,2) give run
// starts 1 and 3, and filtering by them leaves two rows, still in the order asked for. Columns
// that Sortable refuses take no part in the comparison.
void ENT_CursorTable_Indirect::ApplyDistinct(ENT_Parser* query) {
  ENT_SortOrder order;
  CheckPositions(query->GetOrderBy(), columns_.Count());
  CopyOrder(query->GetOrderBy(), &order);
  for (ENT_SortItem* item : order) ResolveSortItem(item);
  // Tells whether a column is a key already, by position or by the same field of the same table.
  // Adding it again would cost work without separating more rows.
  auto used = [&](uint32_t c) {
    for (ENT_SortItem* item : order) {
      if (item->position == c) return true;
      if (item->position == 0 && item->field == sources_[c - 1] &&
          item->tableIndex == columns_.GetAt(c)->GetTableIndex()) {
        return true;
      }
    }
    return false;
  };
  // Two passes put indexed columns before the others. Which rows count as equal does not depend on
  // this order; it decides only how rows with the same ORDER BY values follow one another.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t c = 1; c <= columns_.Count(); ++c) {
      KNL_BaseField* column = columns_.GetAt(c);
      if (!column || column->GetTableIndex() < 0 || !Sortable(sources_[c - 1]) || used(c)) continue;
      if ((pass == 0) != sources_[c - 1]->IsIndexed()) continue;
      ResolveSortItem(order.AddItem(static_cast<uint16_t>(c), true, sources_[c - 1]));
    }
  }
  KNL_BitSet* starts = nullptr;
  rows_->Sort(KeysOf(order), nullptr, 0, &starts);
  // Takes over the set made by Sort, so it is freed also when Filter throws.
  std::unique_ptr<KNL_BitSet> guard(starts);
  if (starts) rows_->Filter(*starts);
  readAhead_ = true;
}

void ENT_CursorTable_Indirect::ApplyOrderBy(ENT_Parser* query) {
  if (query->GetOrderBy().IsEmpty()) return;
  CheckPositions(query->GetOrderBy(), columns_.Count());
  ENT_SortOrder order;
  CopyOrder(query->GetOrderBy(), &order);
  for (ENT_SortItem* item : order) ResolveSortItem(item);
  // Has to come before Sort, because it may replace the sort map that the sort uses.
  PrepareOrderedRead(order.GetAt(1));
  rows_->Sort(KeysOf(order), nullptr, 0, nullptr);
  readAhead_ = true;
}

// Makes the sort map keep the text values when a later walk can take them from it. That needs one
// table, an ascending first key that is a selected string column of the main table, whole texts as
// index keys, and rows that cover all records. When one of these is missing it does nothing and
// the sort works as usual.
void ENT_CursorTable_Indirect::PrepareOrderedRead(const ENT_SortItem* first) {
  if (!first || !first->ascending || !rows_ || tables_.Count() != 1) return;
  if (first->position < 1 || first->position > columns_.Count() || !columns_.GetAt(first->position)) return;
  auto* text = dynamic_cast<BF_STRING*>(first->field);
  ENT_BaseObject* baseObject = GetTable(1);
  if (!text || !baseObject || text->GetTable() != baseObject->GetMainTable() || !text->KeysAreWholeTexts()) return;
  // As rows of one table, a count equal to the table's record count means that no record was
  // filtered out.
  if (rows_->GetCount() == 0 || rows_->GetCount() != baseObject->GetRecordCount()) return;
  KNL_SM* map = text->GetSortMapFile();
  if (!map || map->KeepsValues()) return;
  try {
    // A map in place takes the values from the index again; a stale one
    // goes, and the sort builds it anew with them.
    baseObject->GetMainTable()->KeepSortValues(text);
  } catch (const xKNL_Exception&) {
    // The sort finds what is left and builds the map when it must.
  }
}

// ApplyDistinct already uses the ORDER BY keys as its leading keys, so a second sort afterwards is
// not needed.
void ENT_CursorTable_Indirect::Build(ENT_Parser* query) {
  BuildRows(query, false);
  if (query->IsDistinct()) ApplyDistinct(query);
  else ApplyOrderBy(query);
}

// Gives every FROM item a place in the rows, selected or not, and leaves both DISTINCT and ORDER
// BY unapplied.
void ENT_CursorTable_Indirect::BuildForAggregate(ENT_Parser* query) { BuildRows(query, true); }

// ---------------------------------------------------------------- rows

const std::vector<ENT_CursorTable_Indirect::ColumnRead>& ENT_CursorTable_Indirect::Reads() {
  // Works out once, per column, which table and level it reads from and what its load needs, so a
  // move does not look this up again. The plan is filled in a local list and stored at the end: an
  // exception halfway leaves readsKnown_ false and the next call starts over.
  if (readsKnown_) return reads_;
  std::vector<ColumnRead> reads(columns_.Count());
  for (uint32_t c = 1; c <= columns_.Count(); ++c) {
    ColumnRead& read = reads[c - 1];
    KNL_BaseField* field = columns_.GetAt(c);
    read.field = field;
    if (!field) continue;
    read.discards = field->IsBLOBFamily();
    if (field->GetTableIndex() < 0) continue;
    read.table = static_cast<uint32_t>(field->GetTableIndex());
    read.baseObject = GetTable(read.table + 1);
    read.level = PartLevel(field, read.baseObject);
    // A RecID column reads its row's RecID, a method column computes.
    read.prefetches = !field->IsMethod() && field->GetType() != KNL_TYPE_ID;
  }
  if (tables_.Count() == 1 && GetTable(1)) lockFile_ = GetTable(1)->GetMainTable()->GetDataBaseFile();
  reads_ = std::move(reads);
  readsKnown_ = true;
  return reads_;
}

void ENT_CursorTable_Indirect::Load(const ColumnRead& read, const uint32_t* tuple) {
  KNL_BaseField* field = read.field;
  if (!field) return;
  // A BLOB value given to the column lives in a chain of the column's own;
  // the records took copies of it, or it was never written: it goes.
  if (read.discards) field->DiscardUnwrittenValue();
  // A missing row or a table place beyond the row's width counts as RecID 0, and the column then
  // becomes null and not dirty, as for a table that an outer join left without a record.
  const uint32_t recID = tuple && read.table < rows_->GetWidth() ? tuple[read.table] : 0;
  if (!recID) {
    field->SetNull();
    field->SetDirty(false);
    return;
  }
  field->ReadRecord(read.RecordOf(recID), nullptr);
}

// Reads one column from any row without moving position_. The column then shows that row's value,
// so a caller that still needs the current row must load it again, as ReadRow does. Column numbers
// outside the plan are ignored.
void ENT_CursorTable_Indirect::LoadColumn(uint32_t column, uint32_t row) {
  const std::vector<ColumnRead>& reads = Reads();
  if (column == 0 || column > reads.size()) return;
  Load(reads[column - 1], rows_ ? rows_->Row(row) : nullptr);
}

// Brings the columns in line with position_ and has to follow each change of it. Values set in the
// columns but not written yet are replaced. After a sort it also asks for the row kPrefetchRows
// further on, since records in sorted order are scattered over the file.
void ENT_CursorTable_Indirect::LoadCurrentRow() {
  const std::vector<ColumnRead>& reads = Reads();
  if (!position_) {
    for (const ColumnRead& read : reads) {
      if (!read.field) continue;
      read.field->SetNull();
      read.field->SetDirty(false);
    }
    return;
  }
  const uint32_t* tuple = rows_ ? rows_->Row(position_) : nullptr;
  for (const ColumnRead& read : reads) Load(read, tuple);
  if (readAhead_) PrefetchRow(position_ + kPrefetchRows);
}

void ENT_CursorTable_Indirect::PrefetchRow(uint32_t row) {
  const uint32_t* tuple = rows_ ? rows_->Row(row) : nullptr;
  if (!tuple) return;
  // The plan of the reads also finds the lock file.
  const std::vector<ColumnRead>& reads = Reads();
  // A forward walk over one table gives each row's lock back as it leaves
  // the row.
  if ((lockType_ == ENT_LOCK_SHARED || lockType_ == ENT_LOCK_EXCLUSIVE) && tables_.Count() == 1 && tuple[0]) {
    if (lockFile_) lockFile_->PrefetchLock(tuple[0]);
    if (!locked_.empty()) locked_[0].Prefetch(tuple[0]);
  }
  // Values that come from memory (a sort map that keeps them in the walk's
  // order, a RecID, a computed value) are not asked for ahead.
  const uint32_t width = rows_->GetWidth();
  for (const ColumnRead& read : reads) {
    if (!read.prefetches || read.table >= width) continue;
    const uint32_t recID = tuple[read.table];
    if (recID) read.field->PrefetchRecord(read.RecordOf(recID));
  }
}

bool ENT_CursorTable_Indirect::IsColumnNull(uint32_t column) {
  KNL_BaseField* field = columns_.GetAt(column);
  return !field || !RecIDOf(column, position_) || field->IsNull();
}

// Uses the cursor's own columns to read another row as text, then loads the current row again.
// Values set but not yet written are lost by this. BLOB columns and tables without a record keep
// the default entry made by assign.
void ENT_CursorTable_Indirect::ReadRow(std::vector<ENT_RowValue>* values, uint32_t row) {
  values->assign(columns_.Count(), {});
  for (uint32_t c = 1; c <= columns_.Count(); ++c) {
    KNL_BaseField* field = columns_.GetAt(c);
    if (!field || field->IsBLOBFamily()) continue;
    const uint32_t recID = RecIDOf(c, row);
    if (!recID) continue;
    LoadColumn(c, row);
    ENT_RowValue& value = (*values)[c - 1];
    value.isNull = field->IsNull();
    if (!value.isNull) {
      std::unique_ptr<KNL_String> text(field->GetString());
      value.isNull = !text;
      if (text) value.text = *text;
    }
  }
  if (position_) LoadCurrentRow();
}

// Leaves position_ and the loaded values alone; after a removal the same position can mean another
// row.
void ENT_CursorTable_Indirect::RemoveRow(uint32_t row) {
  if (rows_) rows_->RemoveRow(row);
}

// Moves the tables themselves to the records of a row. It stops at the first record that cannot be
// reached, with the earlier tables already moved. A table without a record in the row stays where
// it was.
bool ENT_CursorTable_Indirect::PositionTables(uint32_t row) {
  for (uint32_t t = 1; t <= tables_.Count(); ++t) {
    const uint32_t recID = rows_->Get(row, t - 1);
    if (recID && !GetTable(t)->GoToRecord(recID)) return false;
  }
  return true;
}

// A record under this cursor's own exclusive lock counts as writable without asking the table. A
// shared lock of its own does not decide the matter, and the table is asked.
bool ENT_CursorTable_Indirect::Writable(uint32_t table, uint32_t recID) {
  ENT_ObjectTable* main = GetTable(table + 1)->GetMainTable();
  if (HoldsLock(table, recID) && lockType_ == ENT_LOCK_EXCLUSIVE) return true;
  return main->IsRecordWritable(recID);
}

namespace {

// Lifts the cursor's exclusive lock on a record for a write of its own, and
// puts it back afterwards.
class LiftedLock {
 public:
  // The cursor's list of locks is not touched while the lock is lifted, so it is right again once
  // the destructor has put the lock back. That happens on early returns and exceptions too, as the
  // object goes out of scope.
  LiftedLock(ENT_ObjectTable* table, uint32_t recID, uint32_t owner, bool held)
      : table_(table), recID_(recID), owner_(owner), held_(held) {
    if (held_) table_->UnlockRecord(recID_, owner_);
  }
  ~LiftedLock() {
    if (held_ && !gone_ && table_->IsLive(recID_)) table_->LockRecord(recID_, KNL_LOCK_EXCLUSIVE, owner_);
  }
  // The record went: there is nothing to lock again.
  void Gone() { gone_ = true; }

 private:
  ENT_ObjectTable* table_;
  uint32_t recID_;
  uint32_t owner_;
  bool held_;
  bool gone_ = false;
};

// The column's value for every record, given to the field as UpdateRecord
// gives it: the bytes of a value's memory form alone would lose the used
// length of a binary value, and the NULL and the chain of a BLOB value.
class ColumnValueFormula : public KNL_Formula {
 public:
  explicit ColumnValueFormula(KNL_BaseField* column) : column_(column) {}

  // Ignores the record it is called for: each one receives the same column value. CopyFrom carries
  // the value into the task's field, and the null state is reported from there.
  bool Apply(uint32_t, void*, bool* isNull) override {
    KNL_BaseField* field = GetTask()->GetField();
    field->CopyFrom(column_);
    *isNull = field->IsNull();
    return true;
  }

 private:
  KNL_BaseField* column_;
};

}  // namespace

bool ENT_CursorTable_Indirect::AddRecord() {
  failure_ = 0;
  // Table by table: each record takes the columns of its own table (a
  // self-join adds one record per alias).
  std::vector<uint32_t> tuple(tables_.Count());
  for (uint32_t t = 1; t <= tables_.Count(); ++t) {
    ENT_BaseObject* baseObject = GetTable(t);
    // Blanks the table's fields first, so that fields not selected enter the new record blank
    // instead of with the values of the record the table last stood on.
    baseObject->SetBlank();
    for (uint32_t c = 1; c <= columns_.Count(); ++c) {
      KNL_BaseField* column = columns_.GetAt(c);
      if (!column || column->GetTableIndex() != static_cast<int32_t>(t - 1) || column->IsMethod()) continue;
      sources_[c - 1]->CopyFrom(column);
      column->SetDirty(false);
    }
    tuple[t - 1] = baseObject->AddRecord();
    if (!tuple[t - 1]) {
      Refuse(SQL_ERR_READ_ONLY);
      return false;
    }
  }
  // The new row goes to the end, whatever ORDER BY says and without testing the WHERE condition,
  // and becomes the current one.
  if (rows_->GetWidth() == tuple.size()) rows_->AppendTuple(tuple.data());
  position_ = rows_->GetCount();
  LoadCurrentRow();
  return true;
}

// Works in two passes: the first asks of each record in the row whether it is writable and may be
// deleted, the second deletes. A refusal in the first pass leaves the records and the rows as they
// were.
bool ENT_CursorTable_Indirect::DeleteRecord() {
  failure_ = 0;
  if (!position_ || !rows_) return false;
  const uint32_t width = tables_.Count();
  std::vector<uint32_t> tuple(width);
  // The RecIDs are copied because the row itself may be removed before the last of them is needed.
  for (uint32_t t = 0; t < width; ++t) tuple[t] = rows_->Get(position_, t);
  // Every record may go, or none goes.
  for (uint32_t t = 0; t < width; ++t) {
    if (!tuple[t]) continue;
    ENT_BaseObject* baseObject = GetTable(t + 1);
    if (!Writable(t, tuple[t])) {
      Refuse(KNL_ERR_CANNOT_LOCK);
      return false;
    }
    LiftedLock lifted(baseObject->GetMainTable(), tuple[t], owner_,
                      lockType_ == ENT_LOCK_EXCLUSIVE && HoldsLock(t, tuple[t]));
    if (!baseObject->GoToRecord(tuple[t]) || !baseObject->MayDeleteCurrent()) {
      Refuse(SQL_ERR_READ_ONLY);
      return false;
    }
  }
  for (uint32_t t = 0; t < width; ++t) {
    if (!tuple[t]) continue;
    ENT_BaseObject* baseObject = GetTable(t + 1);
    ENT_ObjectTable* main = baseObject->GetMainTable();
    if (!main->IsLive(tuple[t])) continue;  // a link took it with an earlier one
    const bool held = HoldsLock(t, tuple[t]);
    // The lock is given back and struck from the list before the record goes, so that ReleaseLocks
    // does not later unlock a RecID that no longer belongs to this row.
    if (held) main->UnlockRecord(tuple[t], owner_);
    ForgetLock(t, tuple[t]);
    if (baseObject->GoToRecord(tuple[t])) baseObject->DeleteRecord();
  }
  // Rows whose records are gone leave the rows.
  if (width == 1 && !GetTable(1)->GetMainTable()->IsLive(tuple[0])) {
    rows_->RemoveRow(position_);
  }
  // A deleted record can stand in several joined rows, and links can delete further records. If a
  // customer joined to three orders goes, the three rows go with it. RecID 0 counts as live, so a
  // row that never had a record of some table is not dropped for that.
  if (width > 1 || (width == 1 && GetTable(1)->GetLinkCount() > 0)) {
    KNL_BitSet keep(rows_->GetCount());
    for (uint32_t r = 1; r <= rows_->GetCount(); ++r) {
      bool live = true;
      for (uint32_t t = 0; t < width && live; ++t) {
        const uint32_t recID = rows_->Get(r, t);
        live = !recID || GetTable(t + 1)->GetMainTable()->IsLive(recID);
      }
      if (live) keep.Include(r);
    }
    if (keep.Count() != rows_->GetCount()) rows_->Filter(keep);
  }
  // The row after the deleted one moves up and becomes current: deleting row 2 of 5 leaves
  // position 2, deleting row 5 of 5 gives 4. With no rows left the position is 0 and the columns
  // turn null.
  position_ = std::min(position_, rows_->GetCount());
  LoadCurrentRow();
  return true;
}

bool ENT_CursorTable_Indirect::DeleteAllRecords() {
  failure_ = 0;
  if (tables_.Count() != 1) {
    Refuse(SQL_ERR_READ_ONLY);
    return false;
  }
  ENT_BaseObject* baseObject = GetTable(1);
  ENT_ObjectTable* main = baseObject->GetMainTable();
  KNL_BitSet records(main->GetMaxRecID());
  for (uint32_t r = 1; r <= rows_->GetCount(); ++r) records.Include(rows_->Get(r, 0));
  // Every record is checked before the first lock is given up, so a refusal changes nothing. The
  // set also brings a RecID found in several rows down to one check.
  for (uint32_t recID : ENT_Members(records)) {
    if (!Writable(0, recID)) {
      Refuse(KNL_ERR_CANNOT_LOCK);
      return false;
    }
  }
  ReleaseLocks();
  baseObject->DeleteRecords(&records);
  rows_->Clear();
  position_ = 0;
  LoadCurrentRow();
  return true;
}

// Writes the dirty columns of the current row. Missing records and foreign locks are looked for
// over all tables first, so that such a refusal comes before the first record is written.
bool ENT_CursorTable_Indirect::UpdateRecord() {
  failure_ = 0;
  if (!position_) return false;
  const uint32_t width = tables_.Count();
  // A value given for a table that the row has no record of cannot be kept.
  for (uint32_t c = 1; c <= columns_.Count(); ++c) {
    KNL_BaseField* column = columns_.GetAt(c);
    if (column && column->IsDirty() && !column->IsMethod() && column->GetTableIndex() >= 0 &&
        !rows_->Get(position_, static_cast<uint32_t>(column->GetTableIndex()))) {
      Refuse(SQL_ERR_READ_ONLY);
      return false;
    }
  }
  for (uint32_t t = 0; t < width; ++t) {
    const uint32_t recID = rows_->Get(position_, t);
    if (recID && !Writable(t, recID)) {
      Refuse(KNL_ERR_CANNOT_LOCK);
      return false;
    }
  }
  // Table by table: a self-join writes each alias's columns into its own record.
  for (uint32_t t = 0; t < width; ++t) {
    const uint32_t recID = rows_->Get(position_, t);
    if (!recID) continue;
    bool dirty = false;
    for (uint32_t c = 1; c <= columns_.Count() && !dirty; ++c) {
      KNL_BaseField* column = columns_.GetAt(c);
      dirty = column && column->IsDirty() && !column->IsMethod() &&
              column->GetTableIndex() == static_cast<int32_t>(t);
    }
    // A table without a changed column is not written at all, so its record needs no lifted lock
    // and no move.
    if (!dirty) continue;
    ENT_BaseObject* baseObject = GetTable(t + 1);
    LiftedLock lifted(baseObject->GetMainTable(), recID, owner_,
                      lockType_ == ENT_LOCK_EXCLUSIVE && HoldsLock(t, recID));
    if (!baseObject->GoToRecord(recID)) {
      Refuse(KNL_ERR_RECORD_NOT_FOUND);
      return false;
    }
    for (uint32_t c = 1; c <= columns_.Count(); ++c) {
      KNL_BaseField* column = columns_.GetAt(c);
      if (!column || !column->IsDirty() || column->IsMethod() || column->GetTableIndex() != static_cast<int32_t>(t)) {
        continue;
      }
      // GoToRecord has loaded the record into the table's fields, so copying just the dirty
      // columns keeps the stored values of the others.
      sources_[c - 1]->CopyFrom(column);
      column->SetDirty(false);
    }
    baseObject->UpdateRecord();
  }
  // Reads the row back, so the columns show what was stored and method columns are computed from
  // the new values.
  LoadCurrentRow();
  return true;
}

// Writes the value of a unique column into one record, and gives an engine exception back as an
// error code. NULL is not compared with other records, so several records may hold it.
bool ENT_CursorTable_Indirect::WriteUniqueColumn(uint32_t c, uint32_t t, uint32_t recID, int32_t* error) {
  KNL_BaseField* source = sources_[c - 1];
  ENT_BaseObject* baseObject = GetTable(t + 1);
  try {
    LiftedLock lifted(baseObject->GetMainTable(), recID, owner_,
                      lockType_ == ENT_LOCK_EXCLUSIVE && HoldsLock(t, recID));
    if (!baseObject->GoToRecord(recID)) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
    source->CopyFrom(columns_.GetAt(c));
    // Another record with the value refuses it, as the bulk write does
    // (not every unique field has an index that would refuse it).
    if (!source->IsNull()) {
      std::unique_ptr<KNL_BitSet> holders(source->FindValue(nullptr));
      // FindValue answers RecIDs of the table that stores the field, so an inherited field needs
      // the RecID of its part. The record itself is taken out of the holders: {12} for record 12
      // becomes empty and the write goes on, {12, 40} leaves 40 and is refused.
      const uint32_t part = PartFor(source, baseObject, recID);
      if (holders) holders->Exclude(part);
      if (holders && !holders->IsEmpty()) ThrowError(KNL_ERR_UNIQUE);
    }
    baseObject->UpdateRecord();
  } catch (const xKNL_Exception& e) {
    source->DiscardUnwrittenValue();
    *error = e.GetCode();
    return false;
  }
  return true;
}

// Gives the current row's dirty values to the records of all rows, one column after the other.
// Several rows with a dirty unique column are refused before anything is written, since the same
// value would go to each of them.
bool ENT_CursorTable_Indirect::UpdateAllRecords(int32_t* error) {
  *error = 0;
  if (!position_) return false;
  const uint32_t n = rows_->GetCount();
  for (uint32_t c = 1; c <= columns_.Count(); ++c) {
    KNL_BaseField* column = columns_.GetAt(c);
    if (column && column->IsDirty() && n > 1 && sources_[c - 1]->IsUnique()) {
      *error = KNL_ERR_UNIQUE;
      return false;
    }
  }
  for (uint32_t c = 1; c <= columns_.Count(); ++c) {
    KNL_BaseField* column = columns_.GetAt(c);
    if (!column || !column->IsDirty() || column->GetTableIndex() < 0) continue;
    KNL_BaseField* source = sources_[c - 1];
    column->SetDirty(false);
    // Computed and unstored fields have nothing to write; the dirty mark is already cleared, so
    // the column does not come up again.
    if (!source->IsStored() || source->IsMethod()) continue;
    const uint32_t t = static_cast<uint32_t>(column->GetTableIndex());
    ENT_BaseObject* baseObject = GetTable(t + 1);
    // Sized by and filled with RecIDs of the table that stores the field, which for an inherited
    // field is not the main table. A record standing in several rows is written once. The set is
    // deleted here on the paths that never reach the task.
    auto* records = new KNL_BitSet(source->GetTableMaxRecID());
    std::vector<uint32_t> lifted;
    for (uint32_t r = 1; r <= n; ++r) {
      const uint32_t recID = rows_->Get(r, t);
      if (!recID) continue;
      if (!Writable(t, recID)) {
        delete records;
        *error = KNL_ERR_CANNOT_LOCK;
        return false;
      }
      records->Include(PartFor(source, baseObject, recID));
    }
    if (source->IsUnique()) {
      // One row (more were refused above): its record is written as
      // UpdateRecord writes it, for the bulk write keeps a unique value in
      // its memory form alone, which has no room for a binary value's length.
      delete records;
      const uint32_t recID = rows_->Get(position_, t);
      if (recID && !WriteUniqueColumn(c, t, recID, error)) return false;
      continue;
    }
    auto* formula = new ColumnValueFormula(column);
    // The cursor's own exclusive locks stand aside for its write.
    ENT_ObjectTable* main = baseObject->GetMainTable();
    // A copy of the list, because the same records must be locked again afterwards.
    const std::vector<uint32_t> held =
        lockType_ == ENT_LOCK_EXCLUSIVE ? locked_[t].Held() : std::vector<uint32_t>();
    for (uint32_t recID : held) main->UnlockRecord(recID, owner_);
    struct Relock {
      ENT_ObjectTable* main;
      const std::vector<uint32_t>& recIDs;
      uint32_t owner;
      bool on;
      // Runs at the end of this column's turn, also when an error returns early. Records that are
      // no longer live are passed over.
      ~Relock() {
        for (uint32_t recID : recIDs) {
          if (on && main->IsLive(recID)) main->LockRecord(recID, KNL_LOCK_EXCLUSIVE, owner);
        }
      }
    } relock{main, held, owner_, lockType_ == ENT_LOCK_EXCLUSIVE};
    try {
      KNL_ApplyFormula task(source, formula, records, true, "Replacing...");
      task.Run();
      // Run does not throw for records that others hold locked; their count is turned into an
      // error here.
      if (task.GetLockedCount() > 0) *error = KNL_ERR_CANNOT_LOCK;
    } catch (const xKNL_Exception& e) {
      *error = e.GetCode();
    }
    if (*error) return false;
  }
  LoadCurrentRow();
  return true;
}

// When the last row goes, the position becomes 0, and GoToRecord(0) then blanks the columns. Its
// false is ignored, as the row was removed all the same.
bool ENT_CursorTable_Indirect::DropRecord() {
  if (!position_) return false;
  rows_->RemoveRow(position_);
  position_ = std::min(position_, rows_->GetCount());
  GoToRecord(position_);
  return true;
}

// Locks all records of the row or none: on a refusal the locks taken in this call are given back
// in reverse order. Locks the cursor held before are not among them, so they survive the refusal.
bool ENT_CursorTable_Indirect::LockRow(uint32_t row) {
  if (row == 0 || row > GetRecordCount()) return false;
  std::vector<std::pair<uint32_t, uint32_t>> taken;
  for (uint32_t t = 0; t < tables_.Count(); ++t) {
    const uint32_t recID = rows_->Get(row, t);
    if (!recID) continue;
    ENT_ObjectTable* main = GetTable(t + 1)->GetMainTable();
    const bool had = HoldsLock(t, recID);
    if (!main->LockRecord(recID, KNL_LOCK_EXCLUSIVE, owner_)) {
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        GetTable(it->first + 1)->GetMainTable()->UnlockRecord(it->second, owner_);
        ForgetLock(it->first, it->second);
      }
      return false;
    }
    if (!had) {
      NoteLock(t, recID);
      taken.emplace_back(t, recID);
    }
  }
  // From here on the cursor counts as an exclusive one. Writable and the lifted locks look at
  // lockType_, and without the change the cursor's own new locks would stand in the way of its
  // writes.
  if (lockType_ != ENT_LOCK_EXCLUSIVE) lockType_ = ENT_LOCK_EXCLUSIVE;
  return true;
}

// Refuses a joined row, whose records can stand in other rows as well. No current row, no table in
// the rows, or a table named by an alias count as success with nothing given back.
bool ENT_CursorTable_Indirect::ReleaseRecord() {
  if (tables_.Count() > 1) return false;
  if (!position_ || tables_.Count() == 0) return true;
  // Asked once for the rows' life: a walk gives back a lock on every move.
  if (!releaseKnown_) {
    releaseKnown_ = true;
    releaseObject_ = SQL_IsAlias(tables_.GetAt(1)) ? nullptr : GetTable(1);
  }
  if (!releaseObject_) return true;
  const uint32_t recID = rows_->Get(position_, 0);
  // Release answers whether the cursor held the lock, so UnlockRecord is called only for a lock of
  // its own, and a second call on the same row does nothing.
  if (!locked_.empty() && locked_[0].Release(recID)) releaseObject_->GetMainTable()->UnlockRecord(recID, owner_);
  return true;
}

bool ENT_CursorTable_Indirect::ImportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                                           const char* name) {
  failure_ = 0;
  if (tables_.Count() != 1) {
    // The importer that would take over the file is never made on this path, so an owned file has
    // to be deleted here.
    if (ownsFile) delete file;
    Refuse(SQL_ERR_READ_ONLY);
    return false;
  }
  KNL_ArraySet added(1000);
  {
    // Writes through the tables' own fields and not the cursor's columns. The inner block ends the
    // importer before the rows are extended.
    KNL_TextImporter importer(file, ownsFile, fieldDelimiter, lineDelimiter, name);
    for (uint32_t c = 1; c <= columns_.Count(); ++c) importer.AddField(sources_[c - 1]);
    importer.SetAddedRecords(&added);
    importer.Run();
  }
  // Each imported record gets a row at the end, in the order of import, without testing the WHERE
  // condition. The position and the loaded values stay.
  for (uint32_t i = 1; i <= added.Count(); ++i) {
    const uint32_t recID = added.GetAt(i);
    rows_->AppendTuple(&recID);
  }
  return true;
}

// Rows of one table are exported from their records directly, as a list of RecIDs in row order,
// and the cursor does not move. Joined rows have no single record to read, so the exporter walks
// the cursor itself.
bool ENT_CursorTable_Indirect::ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                                           const char* name) {
  if (tables_.Count() == 1) {
    auto* records = new KNL_ArraySet(rows_->GetCount());
    for (uint32_t r = 1; r <= rows_->GetCount(); ++r) records->Push(rows_->Get(r, 0));
    KNL_TextExporter exporter(records, true, file, ownsFile, fieldDelimiter, lineDelimiter, name);
    for (uint32_t c = 1; c <= columns_.Count(); ++c) exporter.AddField(sources_[c - 1]);
    exporter.Run();
    return true;
  }
  // The walk of the exporter changes the current row, so it is put back afterwards. A position of
  // 0 is restored as the blank position.
  const uint32_t position = position_;
  KNL_TextExporter exporter(this, file, ownsFile, fieldDelimiter, lineDelimiter, name);
  exporter.Run();
  GoToRecord(position);
  return true;
}
