// Link wrappers and the ObjectPtr field wrapper, which is both a field and a
// link.
#include "holx/baseobject.h"
#include "holx/database.h"
#include "holx/fields.h"
#include "holx/link.h"
#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/link.h"

// ================================================================ HDK_Link

HDK_Link::HDK_Link() : linkDataBase_(HDK_GetCurrentDataBase()) {
  // The database current at construction is kept in linkDataBase_, so the destructor leaves the
  // same one even if another has become current since.
  if (linkDataBase_) linkDataBase_->AddLinkWrapper(this);
}

HDK_Link::~HDK_Link() {
  if (linkDataBase_) linkDataBase_->RemoveLinkWrapper(this);
}

// Yields 0 when there is no kernel link or the table wrapper has no kernel object behind it, so a
// caller can't tell these cases from a 0 returned by the kernel.
uint32_t HDK_Link::FindLinkedRecord(HDK_BaseObject* table, uint32_t recID, HDK_BaseObject* other) {
  ENT_Link* link = GetObjectLink();
  if (!link || !table || !table->GetObject()) return 0;
  return link->FindLinkedRecord(table->GetObject(), recID);
}

KNL_ArraySet* HDK_Link::FindLinked(HDK_BaseObject* table, uint32_t recID, HDK_BaseObject* other) {
  ENT_Link* link = GetObjectLink();
  if (!link || !table || !table->GetObject()) return nullptr;
  // A kernel exception ends here as nullptr, the same answer as for a missing link or table.
  try {
    return link->FindLinked(table->GetObject(), recID);
  } catch (const xKNL_Exception&) {
    return nullptr;
  }
}

KNL_BitSet* HDK_Link::FindLinkedSet(HDK_BaseObject* table, HDK_BaseObject* other) {
  ENT_Link* link = GetObjectLink();
  if (!link || !table || !table->GetObject()) return nullptr;
  return link->FindLinkedSet(table->GetObject());
}

// ================================================================ HDK_ObjectPtr

HDK_ObjectPtr::HDK_ObjectPtr(const char* name, HDK_BaseObject* target, uint16_t control)
    : HDK_Field(name, KNL_TYPE_OBJECTPTR, KNL_FIELD_INDEXED), HDK_ULong(name, KNL_FIELD_INDEXED), control_(control) {
  if (owner_) owner_->AddLink(this);
  NoteTarget(target);
}

HDK_ObjectPtr::~HDK_ObjectPtr() {
  NotifyDestroy();
  if (owner_ && !IsCursorColumn()) owner_->RemoveLink(this);
  // A link whose target is its own owner is skipped in here, as the owner's RemoveLink covers it.
  LeaveTarget();
}

// The cast gives null both without a kernel field and for a field of another type; the Find
// methods of HDK_Link test for that.
ENT_Link* HDK_ObjectPtr::GetObjectLink() const { return dynamic_cast<F_ObjectPTR*>(field_); }

void HDK_ObjectPtr::LeaveTarget() {
  // A self-link is held by its owner through the constructor's AddLink alone. Removing it here
  // would make the owner lose the link on a mere change of target.
  if (target_ && target_ != owner_ && !IsCursorColumn()) target_->RemoveLink(this);
  target_ = nullptr;
}

void HDK_ObjectPtr::NoteTarget(HDK_BaseObject* target) {
  // Must run before target_ is overwritten, since it reads the old target to sign off there.
  // Noting the same target twice thus removes and adds it again instead of entering it twice.
  LeaveTarget();
  target_ = target;
  if (target_ && target_ != owner_ && !IsCursorColumn()) target_->AddLink(this);
}

void HDK_ObjectPtr::ChangeTarget(HDK_BaseObject* target, bool save) {
  // The kernel field, if there is one, is changed first: when that throws, target_ and its
  // registration stay as they were. Without a kernel field only the wrapper changes.
  if (field_) {
    auto* pointer = dynamic_cast<F_ObjectPTR*>(RequireWritable());
    if (!pointer) ThrowError(KNL_ERR_ASSERT_NULL);
    // A null target is allowed and clears the kernel's target; a wrapper without a kernel object
    // is refused.
    if (target && !target->GetObject()) ThrowError(KNL_ERR_DB_NOT_OPENED);
    pointer->SetTarget(target ? target->GetObject() : nullptr, save);
  }
  NoteTarget(target);
}

void HDK_ObjectPtr::ChangeDeletionControl(uint16_t control, bool save) {
  if (field_) {
    auto* pointer = dynamic_cast<F_ObjectPTR*>(RequireWritable());
    if (!pointer) ThrowError(KNL_ERR_ASSERT_NULL);
    pointer->SetDeletionControl(control, save);
  }
  control_ = control;
}

void HDK_ObjectPtr::ConvertRDBLink(HDK_Field* keyField, HDK_Field* foreignKey) {
  auto* pointer = dynamic_cast<F_ObjectPTR*>(RequireWritable());
  if (!pointer || !keyField || !foreignKey) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!keyField->GetKernelField() || !foreignKey->GetKernelField()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  pointer->ConvertRDBLink(keyField->GetKernelField(), foreignKey->GetKernelField());
}

bool HDK_ObjectPtr::CanDelete(HDK_BaseObject* table) {
  auto* pointer = dynamic_cast<F_ObjectPTR*>(Require());
  if (!pointer || !table || !table->GetObject()) ThrowError(KNL_ERR_ASSERT_NULL);
  return pointer->CanDelete(table->GetObject());
}

void HDK_ObjectPtr::SetBranchInfo(uint32_t branch, uint16_t relType, uint16_t control) {
  // Branch 1 is the owner's side, and its relation type lives in the UNIQUE flag alone: relType 1
  // sets it and GetBranchInfo reads back 1, while relType 2 clears it and reads back 0.
  if (branch != 1) return;
  if (relType == 1) {
    SetFlag(KNL_FIELD_UNIQUE);
  } else {
    ClearFlag(KNL_FIELD_UNIQUE);
  }
}

// Either output pointer may be null. For branches other than 1 the type is fixed at 1 and the
// control is control_.
void HDK_ObjectPtr::GetBranchInfo(uint32_t branch, uint16_t* relType, uint16_t* control) const {
  if (branch == 1) {
    if (relType) *relType = GetFlag(KNL_FIELD_UNIQUE) ? 1 : 0;
    if (control) *control = 0;
    return;
  }
  if (relType) *relType = 1;
  if (control) *control = control_;
}

HDK_BaseObject* HDK_ObjectPtr::GetBranchBaseObject(uint32_t branch) const { return branch == 1 ? owner_ : target_; }

bool HDK_ObjectPtr::AddLink(uint32_t a, uint32_t b) {
  auto* pointer = dynamic_cast<F_ObjectPTR*>(RequireWritable());
  return pointer && pointer->AddLink(a, b);
}

void HDK_ObjectPtr::RemoveLink(uint32_t a, uint32_t b) {
  if (auto* pointer = dynamic_cast<F_ObjectPTR*>(RequireWritable())) pointer->RemoveLink(a, b);
}

void HDK_ObjectPtr::TakeTypeProperties(KNL_BaseField* field) {
  HDK_Field::TakeTypeProperties(field);
  auto* pointer = dynamic_cast<F_ObjectPTR*>(field);
  if (!pointer) return;
  control_ = pointer->GetDeletionControl();
  // The kernel field knows its target as a kernel object, so the matching wrapper is looked up
  // through the owner's database. Without an owner, a database or a kernel target, NoteTarget gets
  // null and drops the earlier target.
  HDK_DataBase* database = owner_ ? owner_->GetDataBase() : nullptr;
  HDK_BaseObject* target = nullptr;
  if (database && pointer->GetTargetBaseObject()) target = database->FindBaseObjectWrapper(pointer->GetTargetBaseObject());
  NoteTarget(target);
}

// The target is given as the address of its kernel object, so two wrappers over one kernel object
// compare equal.
void HDK_ObjectPtr::DeclaredSettings(intptr_t* first, intptr_t* second) const {
  *first = reinterpret_cast<intptr_t>(target_ ? target_->GetObject() : nullptr);
  *second = control_;
}
