/*
 * Spreads one logical record over a chain of kernel tables, so that adding, positioning and
 * cascading deletion at one table carry on to the root. Each table knows only the one above it and
 * reaches the rest by recursion. The link is the RecID in "TablePtr": adding fills it from the
 * upper table's result, and moving reads it to position the upper table. OnOpen or ShareTablePtr
 * must have supplied that field before records are added below the root.
 */
#include "objects/objecttable.h"

#include "kernel/base/errors.h"
#include "objects/baseobject.h"
#include "objects/database.h"

namespace {

constexpr const char* kRecIDName = "RecID";
constexpr const char* kTablePtrName = "TablePtr";

}  // namespace

ENT_ObjectTable::ENT_ObjectTable(ENT_BaseObject* owner, uint32_t id, int32_t kind, bool root)
    : KNL_IndexedTable(owner ? owner->GetDataBase() : nullptr, id, kind),
      owner_(owner),
      fileID_(id),
      fileKind_(kind),
      root_(root ? 1 : 0) {
  // Read before RegisterTable appends this table; afterwards the last entry would be this table
  // itself.
  upper_ = owner->GetTable(owner->GetLevelCount());
  SetName(owner->GetName().c_str());
  owner->RegisterTable(this);
}

ENT_ObjectTable::~ENT_ObjectTable() {
  // The fields belong to their table; clones share their files through
  // counted descriptors, so each table deletes its own.
  KNL_Array<KNL_BaseField*> fields(fields_.Count() + 1, true);
  for (KNL_BaseField* field : fields_) fields.Add(field);
  fields_.RemoveAll();
  // Deleted separately because it was attached outside the field list; "TablePtr" is in the list
  // and goes with the other fields.
  delete recIDField_;
  recIDField_ = nullptr;
}

void ENT_ObjectTable::OnOpen() {
  if (!recIDField_ && owner_->GetMainTable() == this) {
    recIDField_ = new F_ID(kRecIDName);
    recIDField_->AttachToTable(this, false, true);
  }
  if (!tablePtr_ && !root_) {
    tablePtr_ = new BF_TablePTR(kTablePtrName, upper_);
    addingSystemField_ = true;
    try {
      tablePtr_->AttachToTable(this, true, true);
    } catch (...) {
      // The flag is reset on failure too: left set, it would keep later user fields from reaching
      // the owner through AddField.
      addingSystemField_ = false;
      throw;
    }
    addingSystemField_ = false;
    systemFieldCount_ = 1;
  }
}

// Since OnOpen makes "TablePtr" only when there is none, a field taken here keeps it from making a
// second one.
void ENT_ObjectTable::ShareTablePtr(BF_TablePTR* source) {
  if (tablePtr_ || !source) return;
  tablePtr_ = new BF_TablePTR(nullptr, upper_);
  addingSystemField_ = true;
  try {
    tablePtr_->CloneFrom(source, nullptr);
    // Set after cloning, so that the field points into this chain whatever target the source had.
    tablePtr_->SetTarget(upper_);
    tablePtr_->AttachToTable(this, true, true);
  } catch (...) {
    addingSystemField_ = false;
    throw;
  }
  addingSystemField_ = false;
  systemFieldCount_ = 1;
}

uint16_t ENT_ObjectTable::AddField(KNL_BaseField* field) {
  uint16_t position = KNL_IndexedTable::AddField(field);
  if (!addingSystemField_ && field != tablePtr_) owner_->OnFieldAdded(this, field);
  return position;
}

bool ENT_ObjectTable::ReplaceField(KNL_BaseField* old, KNL_BaseField* replacement) {
  const uint32_t position = FindFieldPosition(old);
  if (!position || !replacement) return false;
  fields_.SetAt(position, replacement);
  return true;
}

// ---------------------------------------------------------------- records

uint32_t ENT_ObjectTable::AddRecord(bool check) {
  if (!upper_ || !tablePtr_) {
    uint32_t recID = KNL_IndexedTable::AddRecord(check);
    AfterMove(true);
    return recID;
  }
  // Works from the root down: if the upper part gets RecID 7, this table stores 7 in "TablePtr"
  // before its own record is added.
  const uint32_t upperID = upper_->AddRecord(check);
  try {
    tablePtr_->SetValue(upperID);
    uint32_t recID = KNL_IndexedTable::AddRecord(check);
    AfterMove(true);
    return recID;
  } catch (...) {
    // The own part failed: the parts just added above go again.
    try {
      upper_->DeleteWithUpperParts(upperID);
    } catch (const xKNL_Exception&) {
      // The first failure is the one passed on.
    }
    throw;
  }
}

// Removes this level's part only; DeleteWithUpperParts also removes those above.
bool ENT_ObjectTable::DeleteRecord(bool force, uint32_t owner) {
  bool deleted = KNL_IndexedTable::DeleteRecord(force, owner);
  if (recIDField_) recIDField_->ReadRecord(currentRecID_, nullptr);
  return deleted;
}

void ENT_ObjectTable::DeleteWithUpperParts(uint32_t recID) {
  // Must be read before the deletion: UpperRecID returns 0 for a record that is no longer live,
  // and the upper parts would stay behind.
  const uint32_t upperID = UpperRecID(recID);
  if (KNL_IndexedTable::GoToRecord(recID)) KNL_IndexedTable::DeleteRecord(true);
  if (recIDField_) recIDField_->ReadRecord(currentRecID_, nullptr);
  if (upper_ && upperID) upper_->DeleteWithUpperParts(upperID);
}

uint32_t ENT_ObjectTable::UpperRecID(uint32_t recID) {
  if (!tablePtr_ || !recID || !IsLive(recID)) return 0;
  uint32_t value = 0;
  tablePtr_->ReadRecord(recID, &value);
  return value;
}

// ---------------------------------------------------------------- navigation

void ENT_ObjectTable::MoveUpperTables() {
  if (!upper_) return;
  uint32_t upperID = (currentRecID_ && tablePtr_) ? tablePtr_->GetValue() : 0;
  upper_->GoToRecord(upperID);
}

bool ENT_ObjectTable::AfterMove(bool moved) {
  if (recIDField_) recIDField_->ReadRecord(currentRecID_, nullptr);
  // A failed move that still has a current record leaves the upper tables where they are; one that
  // ends on no record moves them to RecID 0.
  if (moved || currentRecID_ == 0) MoveUpperTables();
  return moved;
}

bool ENT_ObjectTable::FirstRecord() {
  return AfterMove(KNL_IndexedTable::FirstRecord());
}

bool ENT_ObjectTable::LastRecord() {
  return AfterMove(KNL_IndexedTable::LastRecord());
}

bool ENT_ObjectTable::NextRecord(bool tolerant) {
  return AfterMove(KNL_IndexedTable::NextRecord(tolerant));
}

bool ENT_ObjectTable::PrevRecord() {
  return AfterMove(KNL_IndexedTable::PrevRecord());
}

bool ENT_ObjectTable::GoToRecord(uint32_t recID) {
  return AfterMove(KNL_IndexedTable::GoToRecord(recID));
}

void ENT_AttachNewField(KNL_BaseField* field, KNL_Table* table, bool noCompile) {
  try {
    field->AttachToTable(table, true, noCompile);
  } catch (...) {
    // The attachment can fail before or after the field entered the list, hence the lookup; it
    // must be out before the delete, or the table would hold a dangling pointer.
    if (table && table->FindFieldPosition(field)) table->RemoveField(field);
    delete field;
    throw;
  }
}
