/*
 * Keeps links between base objects and the record pointers that make them up. ENT_Link registers a
 * link with its database, saves it as a system item and answers questions about its branches;
 * F_ObjectPTR is a link that is also a field, whose value is a record number in the target, or 0
 * for none. Lookups from the target search for owner records holding a number, while lookups from
 * the owner read the field of one record. Deletions in the target refuse, cascade or clear
 * according to the deletion control. Many methods move the owner's current record, so callers
 * cannot count on it staying put.
 */
#include "objects/link.h"

#include <cstdlib>
#include <memory>

#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/index/index.h"
#include "kernel/storage/file.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/objecttable.h"
#include "objects/relation.h"
#include "objects/sysitems.h"

// ================================================================ ENT_Link

ENT_Link::ENT_Link(bool temporary) : database_(ENT_DataBase::Current()), temporary_(temporary ? 1 : 0) {
  // Temporary links are never entered in a database, and the destructor and MoveTo skip them in
  // the same way.
  if (!temporary_ && database_) database_->AddLink(this);
}

ENT_Link::~ENT_Link() {
  // The database was given a bare pointer to this link, so it has to be taken out before the
  // object goes.
  if (!temporary_ && database_) database_->RemoveLink(this);
}

void ENT_Link::MoveTo(ENT_DataBase* database) {
  // Staying in the same database is left alone; otherwise the link leaves the old one before it
  // enters the new, so it is never entered in both.
  if (database == database_ || temporary_) return;
  if (database_) database_->RemoveLink(this);
  database_ = database;
  if (database_) database_->AddLink(this);
}

namespace {

// Property ids of a link's item.
constexpr int32_t kLinkName = -400;
constexpr int32_t kLinkType = -401;
constexpr int32_t kLinkTarget = -402;
// These ids are what saved links are read back by, so changing one would make values already
// stored under it unfindable.
constexpr int32_t kLinkDeletionControl = -403;

// Text that does not start with a number gives 0, which LoadFromSysItems takes as no target.
int32_t ParseInt(const KNL_String& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// Null when the database is absent, closed or read-only. The callers then skip the saving and keep
// their change in memory only.
ENT_SysItem* WritableItems(ENT_DataBase* database) {
  if (!database || !database->IsOpen() || database->IsReadOnly()) return nullptr;
  return database->GetSysItem();
}

}  // namespace

uint32_t ENT_Link::SaveToSysItems() {
  ENT_SysItem* items = WritableItems(database_);
  if (!items) return item_;
  // The item is created once and reused on later saves, so saving twice does not produce two
  // items.
  if (!item_) item_ = items->AddItem(database_->GetDataBaseItem(), ENT_KIND_LINK);
  if (!item_) return 0;
  items->SetPropertyInt(item_, kLinkType, GetLinkType());
  items->SetProperty(item_, kLinkName, GetLinkName());
  return item_;
}

// The two kinds are restored differently. A binary relation is created here and handed to the
// caller, while an object pointer already exists as a field of its owner and is only looked up by
// name and given its item.
ENT_Link* ENT_Link::FromSysItem(ENT_DataBase* database, uint32_t item) {
  ENT_SysItem* items = database ? database->GetSysItem() : nullptr;
  if (!items || !item) return nullptr;
  const int32_t type = ParseInt(items->GetProperty(item, kLinkType));
  KNL_String name = items->GetProperty(item, kLinkName);
  if (type == ENT_LINK_BINARY) {
    auto* relation = new ENT_BinRelation(name.c_str());
    // Holds the new relation while loading and opening may still throw; Release hands it over once
    // both have succeeded.
    KNL_Deleter<ENT_BinRelation> guard(relation);
    relation->SetItem(item);
    relation->LoadFromSysItems();
    relation->Open();
    guard.Release();
    return relation;
  }
  if (type != ENT_LINK_OBJECTPTR) return nullptr;
  ENT_BaseObject* owner = database->FindBaseObjectByID(ParseInt(items->GetProperty(item, ENT_PROP_BO_ID)));
  auto* pointer = owner ? dynamic_cast<F_ObjectPTR*>(owner->FindField(name.c_str())) : nullptr;
  if (!pointer) return nullptr;
  // The item must be set before loading, because LoadFromSysItems finds its properties through it
  // and does nothing without one.
  pointer->SetItem(item);
  pointer->LoadFromSysItems();
  return pointer;
}

uint32_t ENT_Link::FindLinkedRecord(ENT_BaseObject* baseObject, uint32_t recID) {
  std::unique_ptr<KNL_ArraySet> linked(FindLinked(baseObject, recID));
  // Positions in the set count from 1, so GetAt(1) is the first linked record; with none linked
  // the answer is 0.
  return linked && linked->Count() ? linked->GetAt(1) : 0;
}

bool ENT_Link::HasManySide() const {
  for (uint32_t n = 1; n <= GetBranchCount(); ++n) {
    // A type of 1 means a single record on that side and anything else means many, so a branch
    // whose type is not filled in counts as many.
    uint16_t relType = 0;
    GetBranchInfo(n, &relType, nullptr);
    if (relType != 1) return true;
  }
  return false;
}

bool ENT_Link::Joins(const ENT_BaseObject* a, const ENT_BaseObject* b) const {
  const uint32_t first = FindBranch(a);
  // For a link from a base object to itself the second search starts behind the first hit. It must
  // find a second branch; otherwise every link touching `a` would seem to join it to itself.
  return first && FindBranch(b, a == b ? first + 1 : 1);
}

// Branches count from 1, which leaves 0 free to mean not found; a `from` of 0 starts at 1.
uint32_t ENT_Link::FindBranch(const ENT_BaseObject* baseObject, uint32_t from) const {
  for (uint32_t n = from ? from : 1; n <= GetBranchCount(); ++n) {
    if (GetBranchBaseObject(n) == baseObject) return n;
  }
  return 0;
}

// ================================================================ F_ObjectPTR

F_ObjectPTR::F_ObjectPTR(const char* name, ENT_BaseObject* target, uint16_t control)
    : BF_TablePTR(name, target ? target->GetMainTable() : nullptr), ENT_Link(name == nullptr) {
  // The table pointer base has set up the descriptor, so its type is replaced here to mark the
  // field as an object pointer. A pointer created without a name is a temporary link.
  if (descriptor_) descriptor_->type = KNL_TYPE_OBJECTPTR;
  SetTargetBaseObject(target, control);
}

F_ObjectPTR::~F_ObjectPTR() {
  try {
    EndScan();
  } catch (...) {
    // A destructor passes nothing on.
  }
  ENT_BaseObject* owner = GetOwnerBaseObject();
  // A pointer to its own base object is entered there only once, so it is removed through the
  // owner alone.
  if (target_ && target_ != owner) target_->RemoveLink(this);
  if (owner) owner->RemoveLink(this);
}

// Null when the field has no owner or the owner is not a base object, hence the checks in the
// callers.
ENT_BaseObject* F_ObjectPTR::GetOwnerBaseObject() const { return dynamic_cast<ENT_BaseObject*>(owner_); }

// Sets the target in memory only: neither the stored pointers nor the system item change.
// SetTarget with a base object is the one that clears old pointers.
void F_ObjectPTR::SetTargetBaseObject(ENT_BaseObject* target, uint16_t control) {
  target_ = target;
  control_ = control;
  ownsTarget_ = 0;
  targetFirstField_ = target ? target->GetField(1) : nullptr;
  SetTarget(target ? target->GetMainTable() : nullptr);
  if (target && !temporary_ && target != GetOwnerBaseObject()) target->AddLink(this);
}

void F_ObjectPTR::SetOwner(KNL_FieldOwner* owner) {
  // The base class has to record the owner first, since GetOwnerBaseObject reads it. The link then
  // follows the owner's database and is entered with the owner unless that is also the target.
  BF_TablePTR::SetOwner(owner);
  ENT_BaseObject* baseObject = GetOwnerBaseObject();
  if (!baseObject || temporary_) return;
  MoveTo(baseObject->GetDataBase());
  if (baseObject != target_) baseObject->AddLink(this);
}

void F_ObjectPTR::CopyProperties(KNL_BaseField* source) {
  BF_TablePTR::CopyProperties(source);
  if (auto* pointer = dynamic_cast<F_ObjectPTR*>(source)) {
    target_ = pointer->target_;
    targetFirstField_ = pointer->targetFirstField_;
    control_ = pointer->control_;
  }
}

// Forgets the target without touching stored pointers or the system item, which still names it.
void F_ObjectPTR::OnBaseObjectGone(ENT_BaseObject* baseObject) {
  if (baseObject != target_) return;
  target_ = nullptr;
  targetFirstField_ = nullptr;
  SetTarget(nullptr);
}

void F_ObjectPTR::BeginScan(ENT_BaseObject* baseObject) {
  // Ends an earlier scan first, so that its index or cache hint is not left behind when a new one
  // starts.
  EndScan();
  if (!baseObject) return;
  // As FindLinked: a base object that points at itself looks up as the target.
  if (baseObject == target_) {
    // Scanning from the target means many index searches, so the index is held open throughout.
    // Scanning from the owner reads pointer values, so the cache hint covers the whole data file
    // instead.
    if (!EnsureIndexBuilt()) return;
    scanIndex_ = GetIndex();
    if (scanIndex_) scanIndex_->Open();
  } else if (baseObject == GetOwnerBaseObject()) {
    scanWindow_ = GetDataFile();
    if (scanWindow_) scanWindow_->SetCacheHint(0, scanWindow_->GetLength());
  }
}

void F_ObjectPTR::EndScan() {
  if (scanWindow_) scanWindow_->SetCacheHint(0, 0);
  scanWindow_ = nullptr;
  KNL_SecondaryIndex* index = scanIndex_;
  // The member is cleared before Close, so if Close throws, a later EndScan, such as the
  // destructor's, does not close the same index again.
  scanIndex_ = nullptr;
  if (index) index->Close();
}

ENT_BaseObject* F_ObjectPTR::GetBranchBaseObject(uint32_t n) const {
  return n == 1 ? GetOwnerBaseObject() : target_;
}

void F_ObjectPTR::GetBranchInfo(uint32_t n, uint16_t* relType, int32_t* control) const {
  const bool unique = descriptor_ && (descriptor_->flags & KNL_FIELD_UNIQUE) != 0;
  // Branch 1 is the owner and is a single side only if the field is unique; the target side is
  // always single because a field holds one pointer. An ordinary pointer thus reports 0 and 1, a
  // unique one 1 and 1.
  if (relType) *relType = n == 1 ? (unique ? 1 : 0) : 1;
  if (control) *control = n == 1 ? int32_t{ENT_DELETE_CLEARS} : int32_t{control_};
}

void F_ObjectPTR::SetBranchInfo(uint32_t n, uint16_t relType, int32_t /*control*/) {
  // Only the owner's side can change, and it does so through the unique flag.
  if (n != 1) return;
  if (relType == 1) SetFlags(KNL_FIELD_UNIQUE, true);
  else ClearFlags(KNL_FIELD_UNIQUE, true);
}

KNL_BitSet* F_ObjectPTR::FindOwnerRecords(uint32_t recID) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner || !GetTable()) return nullptr;
  std::unique_ptr<KNL_BitSet> found(FindValue(&recID));
  if (!found) return nullptr;
  // The search yields records at the field's own level; ToMainLevel turns them into the owner's
  // records, which callers pass to GoToRecord. The caller owns the set.
  return owner->ToMainLevel(*found, this);
}

bool F_ObjectPTR::CanDelete(ENT_BaseObject* baseObject) {
  // A base object that points at itself is asked as the target as well.
  if (baseObject != target_ || control_ != ENT_DELETE_REFUSES) return true;
  if (!target_ || !target_->GetMainTable()) return true;
  // An index that cannot be opened raises an error rather than letting the deletion pass
  // unchecked.
  if (!OpenIndex()) ThrowError(KNL_ERR_ASSERT_NULL);
  // Asks about the target's current record, so the caller must have moved the target to the record
  // it means to delete.
  std::unique_ptr<KNL_BitSet> holders(FindOwnerRecords(target_->GetMainTable()->GetCurrentRecID()));
  return !holders || holders->IsEmpty();
}

// Needs an owner and a set collected beforehand: each update changes the pointer values that a
// running search would depend on.
void F_ObjectPTR::ClearPointers(KNL_BitSet* records) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  for (uint32_t r : ENT_Members(*records)) {
    if (!owner->GoToRecord(r)) continue;
    SetValue(0);
    owner->UpdateRecord();
  }
}

void F_ObjectPTR::OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) {
  if (baseObject != target_) return;
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner) return;
  std::unique_ptr<KNL_BitSet> records(FindOwnerRecords(recID));
  if (!records || records->IsEmpty()) return;
  // The field's own control decides; cascaded records are deleted by the
  // outermost deletion, one after another.
  if (control_ == ENT_DELETE_CASCADES) {
    for (uint32_t r : ENT_Members(*records)) ENT_DeletionCascade::Queue(owner, r);
  } else if (control_ == ENT_DELETE_CLEARS) {
    ClearPointers(records.get());
  }
}

KNL_BitSet* F_ObjectPTR::FindPointing() {
  const uint32_t one = 1;
  // Real record numbers start at 1, so an open range from 1 finds each pointer that is set and
  // leaves out the zeros.
  std::unique_ptr<KNL_BitSet> pointing(FindRange(&one, true, nullptr, false));
  if (!pointing) return nullptr;
  return GetOwnerBaseObject()->ToMainLevel(*pointing, this);
}

bool F_ObjectPTR::CanDeleteAll(ENT_BaseObject* baseObject) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner || baseObject != target_ || control_ != ENT_DELETE_REFUSES || owner->GetRecordCount() == 0) return true;
  std::unique_ptr<KNL_BitSet> pointing(FindPointing());
  return !pointing || pointing->IsEmpty();
}

void F_ObjectPTR::OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  // When the owner is itself the base object being emptied, its records go anyway and need no
  // cascade or clearing.
  if (!owner || baseObject == owner || baseObject != target_ || owner->GetRecordCount() == 0) return;
  std::unique_ptr<KNL_BitSet> records(FindPointing());
  if (!records || records->IsEmpty()) return;
  if (control == ENT_DELETE_CASCADES) {
    // If 500 of 500 owner records point at the target, the owner is emptied in one go; with 499
    // only those are deleted. Here the control passed in decides, not `control_` as in
    // OnDeleteRecord.
    if (records->Count() == owner->GetRecordCount()) owner->DeleteAllRecords();
    else owner->DeleteRecords(records.get());
  } else if (control == ENT_DELETE_CLEARS) {
    ClearPointers(records.get());
  }
}

void F_ObjectPTR::ClearTarget() {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (owner && GetTable() && owner->GetRecordCount()) {
    // The updates keep the index in step.
    const uint32_t one = 1;
    // The stored pointers are set to 0 while the field still knows its target; only afterwards is
    // the link taken from the target and the target forgotten.
    std::unique_ptr<KNL_BitSet> pointing(FindRange(&one, true, nullptr, false));
    if (pointing) {
      std::unique_ptr<KNL_BitSet> records(owner->ToMainLevel(*pointing, this));
      ClearPointers(records.get());
    }
  }
  if (target_ && target_ != owner) target_->RemoveLink(this);
  target_ = nullptr;
  targetFirstField_ = nullptr;
  SetTarget(nullptr);
}

uint32_t F_ObjectPTR::SaveToSysItems() {
  const uint32_t item = ENT_Link::SaveToSysItems();
  ENT_SysItem* items = WritableItems(database_);
  if (!items || !item) return item;
  ENT_BaseObject* owner = GetOwnerBaseObject();
  // FromSysItem needs the owner's id to find the field again, and LoadFromSysItems reads the other
  // two. An id of 0 stands for none.
  items->SetPropertyInt(item, ENT_PROP_BO_ID, owner ? owner->GetID() : 0);
  items->SetPropertyInt(item, kLinkTarget, target_ ? target_->GetID() : 0);
  items->SetPropertyInt(item, kLinkDeletionControl, control_);
  return item;
}

void F_ObjectPTR::LoadFromSysItems() {
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  if (!items || !item_) return;
  const int32_t target = ParseInt(items->GetProperty(item_, kLinkTarget));
  const auto control = static_cast<uint16_t>(ParseInt(items->GetProperty(item_, kLinkDeletionControl)));
  // The target is looked up by id, so its base object must already be known to the database;
  // otherwise the pointer is left without a target.
  SetTargetBaseObject(target ? database_->FindBaseObjectByID(target) : nullptr, control);
}

void F_ObjectPTR::Rebuild() {
  BF_TablePTR::Rebuild();
  if (!temporary_ && !IsTemporary()) SaveToSysItems();
}

void F_ObjectPTR::SetName(const char* name, bool save) {
  BF_TablePTR::SetName(name, save);
  ENT_SysItem* items = WritableItems(database_);
  // The saved name has to follow the field, because FromSysItem finds the pointer in its owner by
  // this name.
  if (save && items && item_ && name) items->SetProperty(item_, kLinkName, name);
}

void F_ObjectPTR::DeleteSysItem() {
  BF_TablePTR::DeleteSysItem();
  ENT_SysItem* items = WritableItems(database_);
  if (items && item_) items->DeleteItemRecord(item_);
  // Without an item number the next save creates a new item instead of writing to the deleted one.
  item_ = 0;
}

void F_ObjectPTR::SetTarget(ENT_BaseObject* target, bool store) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (target != target_) {
    if (target_) {
      if (!dynamic_cast<ENT_ObjectTable*>(GetTable())) ThrowError(KNL_ERR_ASSERT_NULL);
      DropIndex(true);
      // Old values are record numbers in the former target and would point at unrelated records in
      // the new one, so they are cleared before the switch. A pointer that had no target skips
      // this.
      ClearTarget();
    }
    target_ = target;
    targetFirstField_ = target ? target->GetField(1) : nullptr;
    SetTarget(target ? target->GetMainTable() : nullptr);
    if (target && !temporary_ && target != owner) target->AddLink(this);
  }
  ENT_SysItem* items = WritableItems(database_);
  if (store && items && item_) {
    items->SetPropertyInt(item_, kLinkTarget, target ? target->GetID() : 0);
    database_->FlushSysItems();
  }
}

void F_ObjectPTR::SetDeletionControl(uint16_t control, bool store) {
  // The new control applies at once to later deletions; it is stored only on request, in a
  // writable database and for a link that has an item.
  control_ = control;
  ENT_SysItem* items = WritableItems(database_);
  if (store && items && item_) {
    items->SetPropertyInt(item_, kLinkDeletionControl, control);
    database_->FlushSysItems();
  }
}

namespace {

bool IsLiveRecordOf(ENT_BaseObject* baseObject, uint32_t recID) {
  ENT_ObjectTable* table = baseObject ? baseObject->GetMainTable() : nullptr;
  // Record 0 and numbers past the end are ruled out before IsLive is asked.
  return table && recID && recID <= table->GetMaxRecID() && table->IsLive(recID);
}

// Values that convert into each other: numbers, texts, dates and times, binaries.
int32_t TypeFamily(uint8_t type) {
  if (KNL_IsNumberType(type)) return 1;
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR:
    case KNL_TYPE_TEXT:
      return 2;
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
    case KNL_TYPE_DATETIME:
      return 3;
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
      return 4;
    default:
      // 0 means a type that cannot take part, and ConvertRDBLink refuses it. VARCHAR and TEXT both
      // give 2 and match, while STRING and DATE give 2 and 3 and do not.
      return 0;
  }
}

}  // namespace

bool F_ObjectPTR::AddLink(uint32_t a, uint32_t b) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner || !IsLiveRecordOf(owner, a) || !IsLiveRecordOf(target_, b)) return false;
  if (descriptor_ && (descriptor_->flags & KNL_FIELD_UNIQUE) != 0) {
    std::unique_ptr<KNL_BitSet> holders(FindOwnerRecords(b));
    // Record `a` may already hold the pointer, so linking the same pair again succeeds. If only
    // record 7 points at `b`, then a = 7 leaves no other holder, while a = 9 is refused.
    if (holders) holders->Exclude(a);
    if (holders && !holders->IsEmpty()) return false;
  }
  if (!owner->GoToRecord(a)) return false;
  // Overwrites whatever `a` pointed at before, as the field holds one pointer.
  SetValue(b);
  owner->UpdateRecord();
  return true;
}

void F_ObjectPTR::RemoveLink(uint32_t a, uint32_t b) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  // The owner must be on record `a` before GetValue reads it. If `a` points elsewhere by now, that
  // other link is left alone.
  if (!owner || !IsLiveRecordOf(owner, a) || !owner->GoToRecord(a) || GetValue() != b) return;
  SetValue(0);
  owner->UpdateRecord();
}

KNL_ArraySet* F_ObjectPTR::FindLinked(ENT_BaseObject* baseObject, uint32_t recID) {
  if (!recID) return nullptr;
  ENT_BaseObject* owner = GetOwnerBaseObject();
  // The target is tested first, so a base object that points at itself gets the records pointing
  // at `recID`, not the one it points to. Apart from record 0, which gives null, no match means an
  // empty set; the caller owns it.
  if (baseObject == target_) {
    std::unique_ptr<KNL_BitSet> records(FindOwnerRecords(recID));
    auto* set = new KNL_ArraySet(0);
    if (records) {
      for (uint32_t r : ENT_Members(*records)) set->Push(r);
    }
    return set;
  }
  auto* set = new KNL_ArraySet(0);
  if (baseObject == owner && owner->GoToRecord(recID) && GetValue() != 0) set->Push(GetValue());
  return set;
}

KNL_BitSet* F_ObjectPTR::FindLinkedSet(ENT_BaseObject* baseObject) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner) return nullptr;
  if (baseObject == target_) {
    KNL_BitSet* pointing = FindPointing();
    return pointing ? pointing : new KNL_BitSet(owner->GetMainTable()->GetMaxRecID());
  }
  if (baseObject != owner || !target_) return nullptr;
  // Sized by the target's records, since its members are target record numbers; several owners
  // pointing at one record set the same bit.
  auto* pointed = new KNL_BitSet(target_->GetMainTable()->GetMaxRecID());
  std::unique_ptr<KNL_BitSet> guard(pointed);
  std::unique_ptr<KNL_BitSet> pointing(FindPointing());
  if (pointing) {
    for (uint32_t r : ENT_Members(*pointing)) {
      if (!owner->GoToRecord(r)) continue;
      const uint32_t to = GetValue();
      // Pointers beyond the target's last record are left out, as the set has no bit for them.
      if (to && to <= pointed->GetBitCount()) pointed->Include(to);
    }
  }
  return guard.release();
}

// Turns matching key values into record pointers: for each live target record, the owner records
// whose foreign key equals its key receive that record's number. If key 10 occurs in target
// records 3 and 8, owners with 10 are first set to 3 and then to 8, so the last one stands.
void F_ObjectPTR::ConvertRDBLink(KNL_BaseField* keyField, KNL_BaseField* foreignKey) {
  ENT_BaseObject* owner = GetOwnerBaseObject();
  if (!owner || !target_ || !keyField || !foreignKey) ThrowError(KNL_ERR_ASSERT_NULL);
  const int32_t family = TypeFamily(keyField->GetType());
  if (!family || family != TypeFamily(foreignKey->GetType())) ThrowError(KNL_ERR_INTERNAL);
  ENT_ObjectTable* targetTable = target_->GetMainTable();
  const uint32_t last = targetTable->GetMaxRecID();
  for (uint32_t i = 1; i <= last; ++i) {
    if (!targetTable->IsLive(i) || !target_->GoToRecord(i)) continue;
    if (keyField->IsNull()) continue;
    // The copy brings the key into the foreign key's own type, so that FindValue gets a value it
    // can compare.
    foreignKey->CopyFrom(keyField);
    std::unique_ptr<KNL_BitSet> found(foreignKey->FindValue(foreignKey->GetValuePointer()));
    if (!found || found->IsEmpty()) continue;
    std::unique_ptr<KNL_BitSet> records(owner->ToMainLevel(*found, foreignKey));
    for (uint32_t r : ENT_Members(*records)) {
      if (!owner->GoToRecord(r)) continue;
      SetValue(i);
      owner->UpdateRecord();
    }
  }
  FlushFiles();
}
