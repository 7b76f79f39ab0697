/*
 * Implements base objects: named sets of records that can inherit from one another. A base object
 * holds one table per inheritance level, root first; the upper ones are copies of its ancestors'
 * tables and the last is its own main table, and a record's parts are joined by each table's
 * pointer to the level above. Load and Read build an object in a fixed order: construct, take
 * keys, copy the parent's levels, create the main table, attach fields, open. Changes to a field
 * are made in the object that defines it and repeated in the copies below. Deletions ask the links
 * first, then let them act, then remove the record's parts.
 */
#include "objects/baseobject.h"

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <exception>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/field.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/storage/blob.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/database.h"
#include "kernel/storage/sets.h"
#include "objects/database.h"
#include "objects/deleterecords.h"
#include "objects/link.h"
#include "objects/objecttable.h"
#include "objects/relation.h"
#include "objects/sysitems.h"

namespace {

constexpr const char* kDeletionTaskName = "Deletion of BaseObject records";

// Reads decimal digits; a text without a leading number gives 0.
int32_t ParseInt(const KNL_String& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

const char kStars[] = "************************************************************************\n";

}  // namespace

// Gives the members in ascending order as a list of its own, so a caller can change the set while
// walking the result. The value 0 is left out, since 0 stands for "no record" throughout.
std::vector<uint32_t> ENT_Members(const KNL_Set& set) {
  std::vector<uint32_t> members;
  members.reserve(set.Count());
  std::unique_ptr<KNL_SetIterator> it(set.NewIterator());
  for (bool more = it->First(); more; more = it->Next()) {
    if (it->GetValue()) members.push_back(it->GetValue());
  }
  std::sort(members.begin(), members.end());
  return members;
}

uint32_t ENT_FirstMember(const KNL_Set& set) {
  std::unique_ptr<KNL_SetIterator> it(set.NewIterator());
  // A bit set is walked in RecID order.
  if (dynamic_cast<const KNL_BitSet*>(&set)) return it->FirstValue();
  // Other sets have no known order, so the whole set is searched for the smallest value that is
  // not 0. The result stays 0 when there is none.
  uint32_t first = 0;
  for (bool more = it->First(); more; more = it->Next()) {
    if (it->GetValue() && (!first || it->GetValue() < first)) first = it->GetValue();
  }
  return first;
}

// ================================================================ construction

ENT_BaseObject::ENT_BaseObject(ENT_DataBase* database, const char* name, int32_t id, ENT_BaseObject* parent,
                               int32_t inheritanceType, bool system)
    : name_(name ? name : ""),
      id_(id),
      system_(system ? 1 : 0),
      parent_(parent),
      inheritanceType_(inheritanceType),
      database_(database) {
  // A child of type 1 or 2 fixes the type of its parent's children; CheckChildType compares later
  // children with it. The check must come before construction, because from here on the parent
  // already lists the new object.
  if (parent) {
    if (inheritanceType == 1 || inheritanceType == 2) parent->childrenType_ = inheritanceType;
    parent->children_.Add(this);
  }
  if (database) database->RegisterBaseObject(this);
}

ENT_BaseObject::~ENT_BaseObject() {
  // Links of other base objects that point here let go of this one.
  KNL_Array<ENT_Link*> links(links_.Count() + 1, false);
  // The links are told from a copy of the list, because a link that lets go may take itself out of
  // `links_` and upset a walk over it.
  for (ENT_Link* link : links_) links.Add(link);
  for (ENT_Link* link : links) link->OnBaseObjectGone(this);
  // The own level first: the tables above it are the targets of its
  // "TablePtr" fields.
  while (!tables_.IsEmpty()) delete tables_.RemoveAt(tables_.Count());
  // The main table was one of the tables just deleted.
  mainTable_ = nullptr;
  fields_.RemoveAll();
  // Children can outlive their parent; without this their own destructors would reach into a
  // deleted object.
  for (ENT_BaseObject* child : children_) child->parent_ = nullptr;
  if (parent_) {
    parent_->children_.Remove(this);
    // With the last child gone the type is open again, so the next child may be of type 1 or 2.
    if (parent_->children_.IsEmpty()) parent_->childrenType_ = 0;
  }
  if (database_) database_->UnregisterBaseObject(this);
  encryptor_.Release();
  decryptor_.Release();
}

// Children of type 1 and type 2 cannot be mixed under one parent: with a type 1 child present, a
// new child of type 2 throws, while one of another type passes. Without a parent there is nothing
// to check.
void ENT_BaseObject::CheckChildType(const ENT_BaseObject* parent, int32_t inheritanceType) {
  if (!parent) return;
  const int32_t siblings = parent->childrenType_;
  if ((siblings == 1 || siblings == 2) && (inheritanceType == 1 || inheritanceType == 2) &&
      siblings != inheritanceType) {
    throw xENT_WrongChildType(ENT_ERR_WRONG_CHILD_TYPE);
  }
}

KNL_DataBase* ENT_BaseObject::GetOwnerDataBase() { return database_; }

void ENT_BaseObject::RegisterTable(ENT_ObjectTable* table) { tables_.Add(table); }

// Chooses the file kind and makes the last level. The system mark is tested before the sign of the
// id, so a system object with a negative id still gets the description kind. The table counts as
// root when no levels exist yet, so the parent's AddChild must have run before; otherwise a
// child's main table would be made as a root.
void ENT_BaseObject::CreateMainTable() {
  int32_t kind = KNL_TABLE_KIND_DATA;
  if (system_) kind = KNL_TABLE_KIND_DESCRIPTION;
  else if (id_ < 0) kind = KNL_TABLE_KIND_TEMPORARY;
  auto* table = new ENT_ObjectTable(this, static_cast<uint32_t>(id_), kind, tables_.IsEmpty());
  mainTable_ = table;
  table->OnOpen();
}

// Gives the child a copy of each of this object's levels, in the same order and with the same file
// ID and kind, so level n means the same table in parent and child. Fields are cloned rather than
// shared, because each table keeps its own field objects; the clones have their descriptor in
// common, which is how the methods below recognize a field across copies.
void ENT_BaseObject::AddChild(ENT_BaseObject* child) {
  for (uint32_t level = 1; level <= tables_.Count(); ++level) {
    ENT_ObjectTable* source = tables_.GetAt(level);
    auto* copy = new ENT_ObjectTable(child, source->GetTableFileID(), source->GetTableFileKind(), source->IsRoot());
    copy->ShareTablePtr(source->GetTablePtrField());
    copy->OnOpen();
    for (uint32_t i = 1; i <= source->GetOwnFieldCount(); ++i) {
      if (!KNL_BaseField::CloneField(source->GetOwnField(i), copy)) ThrowError(KNL_ERR_ASSERT_NULL);
    }
  }
}

// Levels count from 1 at the root to the number of tables at the main level. 0 means that the
// table does not belong to this base object.
uint32_t ENT_BaseObject::LevelOf(const KNL_RecordTable* table) const {
  for (uint32_t level = 1; level <= tables_.Count(); ++level) {
    if (tables_.GetAt(level) == table) return level;
  }
  return 0;
}

// `fields_` is a flat list of the tables' fields, root level first. It holds plain pointers, so it
// must be rebuilt after a table gains, loses or replaces a field, and `methodFieldCount_` with it,
// since the count of stored fields is derived from both.
void ENT_BaseObject::RebuildFieldList() {
  fields_.RemoveAll();
  methodFieldCount_ = 0;
  for (ENT_ObjectTable* table : tables_) {
    for (uint32_t i = 1; i <= table->GetOwnFieldCount(); ++i) {
      KNL_BaseField* field = table->GetOwnField(i);
      fields_.Add(field);
      if (field->IsMethod()) ++methodFieldCount_;
    }
  }
}

// Brings the object up to date after a table took a field: owner, flat list, then the copies in
// the children. A field of the main table that already has an owner keeps it.
void ENT_BaseObject::OnFieldAdded(ENT_ObjectTable* table, KNL_BaseField* field) {
  const uint32_t level = LevelOf(table);
  if (table == mainTable_ && field->GetOwner() == nullptr) field->SetOwner(this);
  RebuildFieldList();
  CloneIntoChildren(level, field);
}

// Passes a new field to the direct children. The field counts show whether a copy lacks it: with 4
// own fields here, a copy with 3 gets the clone and a copy with 4 is left alone, so the field is
// not added twice.
void ENT_BaseObject::CloneIntoChildren(uint32_t level, KNL_BaseField* field) {
  for (ENT_BaseObject* child : children_) {
    ENT_ObjectTable* copy = child->GetTable(level);
    // A child whose copy of the level is still being made takes the field
    // from there.
    if (!copy || copy->GetOwnFieldCount() >= tables_.GetAt(level)->GetOwnFieldCount()) continue;
    if (!KNL_BaseField::CloneField(field, copy)) ThrowError(KNL_ERR_ASSERT_NULL);
  }
}

// ================================================================ fields

uint16_t ENT_BaseObject::GetFieldCount(int32_t kind) {
  // An unknown kind counts all fields.
  switch (kind) {
    case ENT_FIELDS_METHOD: return methodFieldCount_;
    case ENT_FIELDS_STORED: return static_cast<uint16_t>(fields_.Count() - methodFieldCount_);
    default: return static_cast<uint16_t>(fields_.Count());
  }
}

// The caller owns the returned array; the fields in it still belong to their tables. A kind other
// than "all" and "method" selects the stored fields.
KNL_Array<KNL_BaseField*>* ENT_BaseObject::GetFields(int32_t kind) {
  auto* out = new KNL_Array<KNL_BaseField*>(std::max<uint32_t>(fields_.Count(), 10), false);
  for (KNL_BaseField* field : fields_) {
    const bool method = field->IsMethod();
    if (kind == ENT_FIELDS_ALL || (kind == ENT_FIELDS_METHOD) == method) out->Add(field);
  }
  return out;
}

// Compares names without regard to case. The main table's RecID field is tried first; after it,
// the upper levels come before the main level, so inherited fields are found before own ones.
KNL_BaseField* ENT_BaseObject::FindField(const char* name) {
  if (!name) return nullptr;
  if (mainTable_ && mainTable_->GetRecIDField() &&
      CompareNoCase(name, mainTable_->GetRecIDField()->GetName().c_str()) == 0) {
    return mainTable_->GetRecIDField();
  }
  for (KNL_BaseField* field : fields_) {
    if (CompareNoCase(name, field->GetName().c_str()) == 0) return field;
  }
  return nullptr;
}

// Tells whether a name is taken here or in a descendant. Inherited fields are covered by
// FindField, and descendants are asked because they would see a new field of this object beside
// their own. `except` is compared by descriptor, so a clone of the excepted field does not count
// as a clash.
bool ENT_BaseObject::FieldNameInUse(const char* name, const KNL_BaseField* except) {
  KNL_BaseField* found = FindField(name);
  if (found && (!except || found->GetDescriptor() != except->GetDescriptor())) return true;
  for (ENT_BaseObject* child : children_) {
    if (child->FieldNameInUse(name, except)) return true;
  }
  return false;
}

// Adds a field to the main level. The meaning of `first` and `second` depends on the type: maximum
// length and language name for text, target base object and a number for an object pointer,
// segment size and (for KNL_TYPE_TEXT) language name for blobs. Names and numbers are checked
// before the field is made. An unknown type returns null.
KNL_BaseField* ENT_BaseObject::CreateField(const char* name, uint8_t type, intptr_t first, intptr_t second,
                                           const char* method) {
  if (!name || !*name) ThrowError(KNL_ERR_WRONG_PARAMETER);
  if (!mainTable_) ThrowError(KNL_ERR_ASSERT_NULL);
  if (FieldNameInUse(name)) ThrowError(KNL_ERR_NAME_NOT_UNIQUE);
  // The new field's index would be named by the number of a relation's pair
  // file of this table (a relation stored without numbers of its own).
  if (ENT_BinRelation::PairFileUses(database_, mainTable_, mainTable_->GetFieldCount() + 1)) {
    ThrowError(KNL_ERR_CANNOT_CREATE_FIELD);
  }
  KNL_BaseField* field = KNL_BaseField::CreateFieldByType(name, type);
  if (!field) return nullptr;
  // Until the release below, an exception deletes the half-made field.
  KNL_Deleter<KNL_BaseField> guard(field);
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR:
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
      if (auto* text = dynamic_cast<BF_STRING*>(field)) {
        if (first > 0) text->SetMaxLength(static_cast<uint16_t>(first), false);
        // The binary types share the length setting with the text types but take no language.
        if (second && type != KNL_TYPE_FIXEDBINARY && type != KNL_TYPE_VARBINARY) {
          text->SetLanguageByName(reinterpret_cast<const char*>(second), false);
        }
      }
      break;
    case KNL_TYPE_OBJECTPTR:
      if (auto* pointer = dynamic_cast<F_ObjectPTR*>(field)) {
        pointer->SetTargetBaseObject(reinterpret_cast<ENT_BaseObject*>(first), static_cast<uint16_t>(second));
      }
      break;
    case KNL_TYPE_TEXT:
    case KNL_TYPE_PICTURE:
    case KNL_TYPE_BLOB:
      if (auto* blob = dynamic_cast<BF_BLOB*>(field)) {
        if (second && type == KNL_TYPE_TEXT) {
          if (auto* text = dynamic_cast<BF_TEXT*>(field)) text->SetLanguageByName(reinterpret_cast<const char*>(second), false);
        }
        if (first > 0) blob->SetSegmentSize(static_cast<uint32_t>(first), false);
      }
      break;
    default: break;
  }
  field->SetOwner(this);
  if (method) field->SetMethod(method, false, true);
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  // Temporary objects (negative id), objects without an item and read-only databases keep the new
  // field in memory alone.
  if (id_ >= 0 && item_ && items && !database_->IsReadOnly()) {
    uint32_t fieldItem = items->AddItem(item_, ENT_KIND_FIELD);
    field->SetSystemItem(fieldItem);
    // The creation number keeps the fields in table order when they are
    // loaded again, whatever RecIDs their items were given.
    items->SetPropertyInt(fieldItem, ENT_PROP_FIELD_ID, static_cast<int32_t>(database_->NewFieldID()));
  }
  guard.Release();
  // Attached after its item and creation number are set, so the field is complete when the table,
  // the field list and the children's copies receive it.
  ENT_AttachNewField(field, mainTable_, false);
  field->Rebuild();
  if (database_) database_->FlushSysItems();
  return field;
}

// Renames the object in memory and in its item. A name that differs from the present one in case
// alone changes nothing. The new name must be free among permanent and temporary base objects
// alike.
void ENT_BaseObject::SetName(const char* name) {
  if (!name || !*name) ThrowError(KNL_ERR_WRONG_PARAMETER);
  if (CompareNoCase(name, name_.c_str()) == 0) return;
  if (database_ && (database_->FindBaseObject(name) || database_->FindTemporaryBaseObject(name))) {
    ThrowError(KNL_ERR_TABLE);
  }
  name_ = name;
  for (ENT_ObjectTable* table : tables_) table->SetName(name);
  for (ENT_BaseObject* child : children_) {
    // Each child's copies of this object's levels carry this name too.
    for (uint32_t level = 1; level <= tables_.Count(); ++level) child->GetTable(level)->SetName(child->name_.c_str());
  }
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  // Temporary objects and read-only databases stop here, with the name changed in memory.
  if (!items || database_->IsReadOnly() || id_ < 0) return;
  if (item_) items->SetProperty(item_, ENT_PROP_BO_NAME, name);
  // A child's item refers to its parent by name, and Load looks the parent up by it. An item left
  // with the old name could not be loaded again.
  for (ENT_BaseObject* child : children_) {
    if (child->item_) items->SetProperty(child->item_, ENT_PROP_BO_PARENT, name);
  }
  database_->FlushSysItems();
}

namespace {

// Every field of the base object and its descendants that shares the
// descriptor takes the name.
void RenameClones(ENT_BaseObject* baseObject, KNL_FieldDescriptor* descriptor, const char* name) {
  for (uint32_t i = 1; i <= baseObject->GetFieldCount(ENT_FIELDS_ALL); ++i) {
    KNL_BaseField* field = baseObject->GetField(i);
    if (field->GetDescriptor() == descriptor) field->SetName(name, false);
  }
  for (uint32_t c = 1; c <= baseObject->GetChildCount(); ++c) RenameClones(baseObject->GetChild(c), descriptor, name);
}

}  // namespace

void ENT_BaseObject::RenameField(KNL_BaseField* field, const char* name) {
  if (!field || !fields_.Find(field)) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!name || !*name) ThrowError(KNL_ERR_WRONG_PARAMETER);
  // The base object whose level holds the field decides: its descendants
  // all see the field.
  auto* definer = dynamic_cast<ENT_BaseObject*>(field->GetOwner());
  if (!definer) definer = this;
  // Checked from the definer downwards before the first clone is renamed, so a refusal leaves the
  // old name in place everywhere.
  if (definer->FieldNameInUse(name, field)) ThrowError(KNL_ERR_NAME_NOT_UNIQUE);
  RenameClones(definer, field->GetDescriptor(), name);
  // The field's item (shared by every clone) gets the new name.
  field->SetName(name, true);
}

// Removes the field from this object's table at the level and from the same level of every
// descendant, deepest first. The level number can be handed on unchanged because a child's levels
// begin with copies of its parent's.
void ENT_BaseObject::RemoveFromLevel(uint32_t level, const KNL_FieldDescriptor* descriptor) {
  for (ENT_BaseObject* child : children_) child->RemoveFromLevel(level, descriptor);
  ENT_ObjectTable* table = tables_.GetAt(level);
  if (!table) return;
  for (uint32_t i = table->GetFieldCount(); i >= 1; --i) {
    KNL_BaseField* field = table->GetField(i);
    if (field->GetDescriptor() != descriptor) continue;
    // The field leaves the table and the rebuilt list before it is deleted, so neither keeps a
    // pointer to freed memory.
    table->RemoveField(field);
    RebuildFieldList();
    delete field;
    break;
  }
}

// Compiles the formulas again here and in the descendants after a stored field was removed or
// changed type. One formula that fails does not keep the others from being compiled.
void ENT_BaseObject::RecompileMethods() {
  for (KNL_BaseField* field : fields_) {
    if (!field->IsMethod()) continue;
    try {
      field->CompileMethod();
    } catch (const xKNL_Exception&) {
      // The placeholder reads as NULL until the formula compiles.
    }
  }
  for (ENT_BaseObject* child : children_) child->RecompileMethods();
}

// Compares descriptors, not pointers, so a clone of an own field counts as held too.
bool ENT_BaseObject::HoldsOwnField(const KNL_BaseField* field) const {
  for (uint32_t i = 1; mainTable_ && i <= mainTable_->GetFieldCount(); ++i) {
    if (mainTable_->GetField(i)->GetDescriptor() == field->GetDescriptor()) return true;
  }
  return false;
}

// Deletes a field with its index, files and item, then closes the gap in the field numbers. The
// refusals come first, while nothing has changed. On return the passed pointer is dead.
void ENT_BaseObject::RemoveField(KNL_BaseField* field) {
  if (!field || !fields_.Find(field)) ThrowError(KNL_ERR_ASSERT_NULL);
  // Only the base object whose own level holds the field removes it, so that
  // every copy of the level loses it together; a descendant cannot.
  if (!HoldsOwnField(field)) ThrowError(KNL_ERR_INTERNAL);
  // A cursor's column still reads the field's files.
  if (database_ && database_->CursorUsesField(field)) ThrowError(KNL_ERR_ASSERT);
  ENT_BaseObject* definer = this;
  ENT_ObjectTable* table = mainTable_;
  KNL_BaseField* original = nullptr;
  uint32_t position = 0;
  for (uint32_t i = 1; i <= table->GetFieldCount(); ++i) {
    if (table->GetField(i)->GetDescriptor() == field->GetDescriptor()) {
      original = table->GetField(i);
      position = i;
    }
  }
  if (!original) ThrowError(KNL_ERR_ASSERT_NULL);
  // Read now, because the field object is gone by the time the methods are recompiled.
  const bool stored = (original->GetFlags() & KNL_FIELD_STORED) != 0;
  // Index, files and item are dropped while the field still sits in its table under its old
  // number; RemoveFromLevel then deletes the field object and its clones.
  original->DropIndex(true);
  original->DeleteFiles();
  original->DeleteSysItem();
  definer->RemoveFromLevel(definer->GetLevelCount(), original->GetDescriptor());
  // The later fields move down one number each, the first of them into the
  // number freed by the removal, so no two fields ever share files. A field
  // that cannot move stops the renumbering (the next would take its files)
  // and the failure is reported once the removal is recorded.
  std::exception_ptr failure;
  // After removing field 3 of 5, the former fields 4 and 5 stand at positions 3 and 4 and are
  // given the numbers 3 and 4 in that order.
  for (uint32_t i = position; i <= table->GetFieldCount(); ++i) {
    try {
      table->GetField(i)->SetFieldNumber(static_cast<uint16_t>(i));
    } catch (const xKNL_Exception&) {
      failure = std::current_exception();
      break;
    }
  }
  if (database_) database_->FlushSysItems();
  // Formulas may refer to the removed field. Method fields are not recompiled when a method field
  // was removed.
  if (stored) definer->RecompileMethods();
  if (failure) std::rethrow_exception(failure);
}

// Puts a clone of the replacement where a descendant holds a clone of the old field. This object's
// own table is not touched: the caller has done that. `old` must still be alive, because the
// clones are recognized by its descriptor.
void ENT_BaseObject::ReplaceInLevel(uint32_t level, const KNL_FieldDescriptor* old, KNL_BaseField* replacement) {
  for (ENT_BaseObject* child : children_) {
    ENT_ObjectTable* copy = child->GetTable(level);
    KNL_BaseField* clone = nullptr;
    for (uint32_t i = 1; copy && i <= copy->GetFieldCount(); ++i) {
      if (copy->GetField(i)->GetDescriptor() == old) clone = copy->GetField(i);
    }
    if (clone) {
      // Cloned without a table and then put into the old clone's place, so the field keeps its
      // position; a normal attach would add it at the end.
      KNL_BaseField* fresh = KNL_BaseField::CloneField(replacement, nullptr);
      if (!fresh) ThrowError(KNL_ERR_ASSERT_NULL);
      copy->ReplaceField(clone, fresh);
      fresh->AttachToTable(copy, false, true);
      delete clone;
      child->RebuildFieldList();
    }
    child->ReplaceInLevel(level, old, replacement);
  }
}

// Replaces an own field by a new one of another type, converts its contents and returns the new
// field. The old object is deleted, so the passed pointer must not be used afterwards. Blob and
// object pointer fields are refused. A length of 0 means 20 for text types and segments of 10240
// for blobs.
KNL_BaseField* ENT_BaseObject::ChangeFieldType(KNL_BaseField* field, uint8_t type, uint32_t length) {
  if (!field || !fields_.Find(field)) return nullptr;
  const uint8_t oldType = field->GetType();
  if (oldType == KNL_TYPE_BLOB || oldType == KNL_TYPE_OBJECTPTR) ThrowError(KNL_ERR_INTERNAL);
  if (!mainTable_) return nullptr;
  // A field inherited from an upper level changes type only in the base
  // object that defines it; the change then reaches every descendant.
  if (!HoldsOwnField(field)) ThrowError(KNL_ERR_INTERNAL);
  // A cursor's column still reads the field's files.
  if (database_ && database_->CursorUsesField(field)) ThrowError(KNL_ERR_ASSERT);
  ENT_BaseObject* definer = this;
  ENT_ObjectTable* table = mainTable_;
  KNL_BaseField* old = nullptr;
  for (uint32_t i = 1; i <= table->GetFieldCount(); ++i) {
    if (table->GetField(i)->GetDescriptor() == field->GetDescriptor()) old = table->GetField(i);
  }
  if (!old) return nullptr;
  KNL_BaseField* fresh = KNL_BaseField::CreateFieldByType(old->GetName().c_str(), type);
  if (!fresh) ThrowError(KNL_ERR_ASSERT_NULL);
  KNL_Deleter<KNL_BaseField> guard(fresh);
  if (auto* text = dynamic_cast<BF_STRING*>(fresh)) {
    text->SetMaxLength(static_cast<uint16_t>(length ? length : 20), false);
  } else if (auto* blob = dynamic_cast<BF_BLOB*>(fresh)) {
    blob->SetSegmentSize(length ? length : 10240, false);
  }
  fresh->SetOwner(old->GetOwner());
  // Conversion needs the new field attached to its table, while the old one still holds its place
  // there; ReplaceField swaps them once the contents are converted.
  fresh->AttachToTable(table, false, true);
  KNL_FieldDescriptor* before = old->GetDescriptor();
  KNL_FieldDescriptor* after = fresh->GetDescriptor();
  const bool stored = (old->GetFlags() & KNL_FIELD_STORED) != 0;
  // A method field has no contents of its own to convert, so its formula is carried over instead.
  if (old->IsMethod()) {
    const KNL_String* formula = old->GetMethodText();
    fresh->SetMethod(formula ? formula->c_str() : "", false, false);
  } else {
    fresh->ConvertFrom(old, true);
  }
  // The new field takes the old one's item, NULL file and flags; its files
  // carry the old identity since the conversion.
  after->systemItem = before->systemItem;
  // Item and NULL file move rather than being shared: clearing them in the old descriptor leaves
  // one holder, so deleting the old field cannot take them along.
  before->systemItem = 0;
  if (!after->nullFile) {
    after->nullFile = before->nullFile;
    before->nullFile = nullptr;
  }
  // Just these flags are carried over; whether a field is stored or a method follows from the new
  // field itself.
  const uint16_t kept = before->flags & (KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE | KNL_FIELD_NULLABLE | KNL_FIELD_WORDS |
                                         KNL_FIELD_COMPRESSED);
  table->ReplaceField(old, fresh);
  // From ReplaceField on the table holds the new field, so the guard must not delete it.
  guard.Release();
  try {
    fresh->SetFlags(kept, false);
  } catch (const xKNL_Exception&) {
    // Flags the new type does not take are left off.
  }
  // The order matters: the descendants' clones are found through the old descriptor and the list
  // is rebuilt without the old field, and after that the old field can be deleted.
  definer->ReplaceInLevel(definer->GetLevelCount(), before, fresh);
  definer->RebuildFieldList();
  delete old;
  if (fresh->IsIndexed()) fresh->VerifyIndex();
  fresh->SaveProperties();
  if (database_) database_->FlushSysItems();
  if (stored) definer->RecompileMethods();
  return fresh;
}

// Drops the index of each method field whose formula depends on the given field. Method fields
// without an index are passed over. Descendants are not visited, so this covers the fields this
// object lists.
void ENT_BaseObject::RecalcMethodFields(KNL_BaseField* field) {
  for (KNL_BaseField* method : fields_) {
    if ((method->GetFlags() & (KNL_FIELD_METHOD | KNL_FIELD_INDEXED)) != (KNL_FIELD_METHOD | KNL_FIELD_INDEXED)) continue;
    KNL_MethodItem* item = method->GetMethodItem();
    if (item && item->DependsOnField(field)) method->DropIndex(true);
  }
}

// ================================================================ loading and saving

ENT_BaseObject* ENT_BaseObject::Load(ENT_DataBase* database, ENT_SysItem* items, uint32_t item) {
  // Builds a base object from its item. The parent is looked up by name and must have been loaded
  // before; a missing one throws.
  KNL_String name = items->GetProperty(item, ENT_PROP_BO_NAME);
  KNL_String parentName = items->GetProperty(item, ENT_PROP_BO_PARENT);
  const int32_t inheritance = ParseInt(items->GetProperty(item, ENT_PROP_BO_INHERITANCE));
  const int32_t abstract = ParseInt(items->GetProperty(item, ENT_PROP_BO_ABSTRACT));
  const int32_t id = ParseInt(items->GetProperty(item, ENT_PROP_BO_ID));
  ENT_BaseObject* parent = nullptr;
  if (!parentName.IsEmpty()) {
    parent = database->FindBaseObject(parentName.c_str());
    if (!parent) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  CheckChildType(parent, inheritance);
  auto* baseObject = new ENT_BaseObject(database, name.c_str(), id, parent, inheritance);
  // If a later step throws, the destructor takes the object out of its parent and the database
  // again.
  KNL_Deleter<ENT_BaseObject> guard(baseObject);
  baseObject->InheritKeys();
  if (parent) parent->AddChild(baseObject);
  baseObject->CreateMainTable();
  baseObject->abstract_ = abstract ? 1 : 0;
  // Set before the fields are loaded, because LoadFields finds the field items and the key example
  // through it.
  baseObject->item_ = item;
  baseObject->LoadFields(items);
  guard.Release();
  return baseObject;
}

// Makes the fields of the main level from their items and opens the tables, with the indexes held
// back when the object's own key has yet to be given.
void ENT_BaseObject::LoadFields(ENT_SysItem* items) {
  std::unique_ptr<KNL_BitSet> found(items->FindItems(item_, ENT_KIND_FIELD));
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (creation number, item)
  if (found) {
    for (uint32_t item : ENT_Members(*found)) {
      order.emplace_back(static_cast<uint32_t>(ParseInt(items->GetProperty(item, ENT_PROP_FIELD_ID))), item);
    }
  }
  // Position decides which files a field uses, so the order must match the one in which the fields
  // were created. Items 5 and 7 with creation numbers 3 and 2 load as 7, 5. Equal numbers keep the
  // order of their items.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : order) {
    KNL_BaseField* field = KNL_BaseField::CreateFieldFromSysItem(items, entry.second);
    // A field that cannot be made would shift the positions, and with them
    // the files, of every field after it.
    if (!field) ThrowError(KNL_ERR_ASSERT_NULL);
    field->SetOwner(this);
    ENT_AttachNewField(field, mainTable_, false);
  }
  // Files under a key of the base object's own read as noise until the key
  // is given: their indexes are not checked (nor built from that noise) now,
  // but when the key comes (SetEncryption). A key of its own has its example
  // in the item; the database's key, taken over meanwhile, is not that key.
  const bool ownKey = database_ && item_ && items->FindItem(item_, ENT_PROP_BO_KEY_EXAMPLE) != 0;
  // Normal opening applies without encryption, and when the key taken over from the database is
  // the right one, which shows in the item holding no example of its own.
  if (!database_ || !IsEncrypted() || (encryptor_ && !ownKey)) {
    OpenTables();
    return;
  }
  awaitsKey_ = 1;
  // InheritKeys has filled in the database's key, which does not fit these files. It is taken away
  // from the object and from the fields attached so far.
  if (encryptor_) {
    SetKey(nullptr, 0);
    SetKey(nullptr, 1);
  }
  // The switch belongs to the database, not to this object, so its earlier value is put back on
  // both ways out; otherwise other objects would be opened without their indexes.
  const bool opens = database_->OpensIndexes();
  database_->SetOpenIndexes(false);
  try {
    OpenTables();
  } catch (...) {
    database_->SetOpenIndexes(opens);
    throw;
  }
  database_->SetOpenIndexes(opens);
}

// Writes the object's description to its item, creating the item at the first save, and returns
// the item. 0 means nothing was saved: the object is temporary, or there is no place for items.
uint32_t ENT_BaseObject::SaveToSysItems() {
  if (id_ < 0 || !database_ || !database_->GetSysItem()) return 0;
  ENT_SysItem* items = database_->GetSysItem();
  if (!item_) item_ = items->AddItem(database_->GetDataBaseItem(), ENT_KIND_BASE_OBJECT);
  if (!item_) return 0;
  items->SetProperty(item_, ENT_PROP_BO_NAME, name_.c_str());
  items->SetPropertyInt(item_, ENT_PROP_BO_ID, id_);
  items->SetPropertyInt(item_, ENT_PROP_BO_ENCRYPTED, encryptor_ ? 1 : 0);
  // An example is kept just for a key that differs from the database's. LoadFields and
  // SetEncryption take its presence as the sign of an own key, so a stale example must be removed.
  if (encryptor_ && !encryptor_->IsEqual(database_->GetDataEncryptor())) {
    encryptor_->MakeExample();
    items->SetProperty(item_, ENT_PROP_BO_KEY_EXAMPLE, encryptor_->GetExample());
  } else if (items->FindItem(item_, ENT_PROP_BO_KEY_EXAMPLE)) {
    // A key of its own no more (none, or now the database's).
    items->DeleteProperty(item_, ENT_PROP_BO_KEY_EXAMPLE);
  }
  items->SetProperty(item_, ENT_PROP_BO_PARENT, parent_ ? parent_->name_.c_str() : "");
  items->SetPropertyInt(item_, ENT_PROP_BO_INHERITANCE, inheritanceType_);
  items->SetPropertyInt(item_, ENT_PROP_BO_ABSTRACT, abstract_);
  if (mainTable_) {
    for (uint32_t i = 1; i <= mainTable_->GetOwnFieldCount(); ++i) mainTable_->GetOwnField(i)->SaveProperties();
  }
  return item_;
}

// Writes in the byte order the stream asks for; the reading functions below use the same flag, so
// both sides must agree on it.
void ENT_StreamWrite16(KNL_File* stream, uint16_t value) {
  uint8_t bytes[2];
  Put16(bytes, value, stream->IsByteSwapped());
  stream->Write(bytes, 2);
}

void ENT_StreamWrite32(KNL_File* stream, uint32_t value) {
  uint8_t bytes[4];
  Put32(bytes, value, stream->IsByteSwapped());
  stream->Write(bytes, 4);
}

uint16_t ENT_StreamRead16(KNL_File* stream) {
  uint8_t bytes[2] = {};
  // A short read throws instead of returning a number made partly of zeros.
  if (stream->Read(bytes, 2) != 2) ThrowError(KNL_ERR_READ_DOMAIN);
  return Get16(bytes, stream->IsByteSwapped());
}

uint32_t ENT_StreamRead32(KNL_File* stream) {
  uint8_t bytes[4] = {};
  if (stream->Read(bytes, 4) != 4) ThrowError(KNL_ERR_READ_DOMAIN);
  return Get32(bytes, stream->IsByteSwapped());
}

// Reads a count and refuses it when the rest of the stream cannot hold that many entries, before a
// caller loops over it. With 100 bytes left and at least 8 per entry, 12 passes (96) and 13 throws
// (104). The product is taken in 64 bits so that a huge count cannot wrap round.
uint32_t ENT_StreamReadCount(KNL_File* stream, uint32_t leastBytesEach) {
  const uint32_t count = ENT_StreamRead32(stream);
  // The position is capped at the length, so the unsigned subtraction cannot go below 0.
  const uint64_t left = stream->GetLength() - std::min<uint64_t>(stream->GetPosition(), stream->GetLength());
  if (static_cast<uint64_t>(count) * std::max<uint32_t>(leastBytesEach, 1) > left) ThrowError(KNL_ERR_READ_DOMAIN);
  return count;
}

namespace {

// Children nested deeper than this in the old stream are refused (321):
// the records are read by nested calls.
constexpr uint32_t kStreamMaxNesting = 256;
// Counted per thread, so streams read at the same time do not add to each other's depth.
thread_local uint32_t g_streamNesting = 0;

}  // namespace

// Writes the object, its own fields and, by recursion, its children. The order and widths are a
// format shared with Read and ReadStructure: name, id, parent name, two 16-bit values, field count
// and fields, child count and children. A change here needs the same change there.
void ENT_BaseObject::WriteStructure(KNL_File* stream) {
  KNL_Assert(stream != nullptr);
  stream->WriteString(name_.c_str());
  ENT_StreamWrite32(stream, static_cast<uint32_t>(id_));
  stream->WriteString(parent_ ? parent_->name_.c_str() : "");
  ENT_StreamWrite16(stream, static_cast<uint16_t>(inheritanceType_));
  ENT_StreamWrite16(stream, abstract_);
  const uint32_t count = mainTable_ ? mainTable_->GetOwnFieldCount() : 0;
  ENT_StreamWrite32(stream, count);
  for (uint32_t i = 1; i <= count; ++i) mainTable_->GetOwnField(i)->WriteDescription(stream);
  ENT_StreamWrite32(stream, children_.Count());
  for (ENT_BaseObject* child : children_) child->WriteStructure(stream);
}

// Reads one record in the order written by WriteStructure. Nested children name their parent,
// which is found because its constructor has registered it by then. A name already in the database
// is refused before an object is made.
ENT_BaseObject* ENT_BaseObject::Read(ENT_DataBase* database, KNL_File* stream) {
  KNL_String name;
  stream->ReadString(&name);
  const int32_t id = static_cast<int32_t>(ENT_StreamRead32(stream));
  KNL_String parentName;
  stream->ReadString(&parentName);
  const int32_t inheritance = ENT_StreamRead16(stream);
  const uint16_t abstract = ENT_StreamRead16(stream);
  ENT_BaseObject* parent = nullptr;
  if (!parentName.IsEmpty()) {
    parent = database->FindBaseObject(parentName.c_str());
    if (!parent) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  if (database->FindBaseObject(name.c_str())) ThrowError(KNL_ERR_TABLE);
  CheckChildType(parent, inheritance);
  auto* baseObject = new ENT_BaseObject(database, name.c_str(), id, parent, inheritance);
  KNL_Deleter<ENT_BaseObject> guard(baseObject);
  baseObject->InheritKeys();
  if (parent) parent->AddChild(baseObject);
  baseObject->CreateMainTable();
  baseObject->abstract_ = abstract ? 1 : 0;
  baseObject->ReadStructure(stream);
  guard.Release();
  return baseObject;
}

void ENT_BaseObject::ReadStructure(KNL_File* stream) {
  const uint32_t count = ENT_StreamReadCount(stream, 1);
  for (uint32_t i = 0; i < count; ++i) {
    KNL_BaseField* field = KNL_BaseField::CreateFieldFromStream(stream);
    field->SetOwner(this);
    ENT_AttachNewField(field, mainTable_, false);
  }
  // The fields must be in place before the children are read: AddChild copies the levels as they
  // are at that moment.
  OpenTables();
  const uint32_t children = ENT_StreamReadCount(stream, ENT_STREAM_LEAST_RECORD);
  // A record without children is accepted at the deepest level; one with children would go a step
  // further and is refused.
  if (children && g_streamNesting >= kStreamMaxNesting) ThrowError(KNL_ERR_READ_DOMAIN);
  ++g_streamNesting;
  // Counts back on an exception too, so a failed stream does not use up depth for the next one on
  // this thread.
  struct Leave {
    ~Leave() { --g_streamNesting; }
  } leave;
  for (uint32_t i = 0; i < children; ++i) Read(database_, stream);
}

void ENT_BaseObject::ConvertStorage() {
  if (!mainTable_) return;
  for (uint32_t i = 1; i <= mainTable_->GetOwnFieldCount(); ++i) {
    KNL_BaseField* field = mainTable_->GetOwnField(i);
    if (auto* varChar = dynamic_cast<BF_VarChar*>(field)) {
      // Without records the variable-length file is left as it is.
      if (GetRecordCount()) varChar->UpgradeFile();
    } else if (auto* blob = dynamic_cast<BF_BLOB*>(field)) {
      KNL_BLOBFile* file = blob->GetBLOBFile();
      if (file && file->Exists()) file->RepairFreeList();
    }
  }
}

void ENT_BaseObject::OpenTables() {
  for (ENT_ObjectTable* table : tables_) table->Open();
}

// ================================================================ keys

bool ENT_BaseObject::IsEncrypted() {
  // Says whether the object's data is encrypted, not whether its key is known: when the members
  // are empty, the mark saved in the item decides. That is how an object still waiting for its key
  // counts as encrypted.
  if (encryptor_) return true;
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  if (!items || !item_) return false;
  return ParseInt(items->GetProperty(item_, ENT_PROP_BO_ENCRYPTED)) != 0;
}

// Sets the encryptor for 0 and the decryptor otherwise, and hands it to the files of the main
// level's fields. Upper levels are left alone. An empty cipher takes the key away.
void ENT_BaseObject::SetKey(KNL_EncryptionPtr cipher, int32_t which) {
  if (which == 0) encryptor_ = cipher;
  else decryptor_ = cipher;
  if (!mainTable_) return;
  for (uint32_t i = 1; i <= mainTable_->GetFieldCount(); ++i) mainTable_->GetField(i)->SetKeyOnFiles(cipher, which != 0);
}

namespace {

// A key of no bytes counts as none.
const KNL_EncryptionKey* Usable(const KNL_EncryptionKey* key) { return key && key->GetLength() ? key : nullptr; }

}  // namespace

void ENT_BaseObject::SaveOwnFieldProperties() {
  if (!mainTable_ || id_ < 0 || !database_ || database_->IsReadOnly()) return;
  for (uint32_t i = 1; i <= mainTable_->GetOwnFieldCount(); ++i) mainTable_->GetOwnField(i)->SaveProperties();
}

// Gives an encrypted object the key its files are already written under; nothing is written again.
// The key is compared with the stored example before it is set, so a wrong one leaves the object
// as it was.
void ENT_BaseObject::SetEncryption(const KNL_EncryptionKey* key) {
  if (!database_ || !database_->IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (!IsEncrypted()) ThrowError(KNL_ERR_WRONG_KEY);
  key = Usable(key);
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kEncrypt);
  // A base object with a key of its own holds that key's example; one that
  // uses the database's key is checked against the database's example.
  ENT_SysItem* items = database_->GetSysItem();
  const uint32_t dbItem = database_->GetDataBaseItem();
  const bool ownExample = items && item_ && items->FindItem(item_, ENT_PROP_BO_KEY_EXAMPLE);
  const bool dbExample = !ownExample && items && dbItem && items->FindItem(dbItem, ENT_PROP_KEY_EXAMPLE);
  if (ownExample || dbExample) {
    KNL_String example = ownExample ? items->GetProperty(item_, ENT_PROP_BO_KEY_EXAMPLE)
                                    : items->GetProperty(dbItem, ENT_PROP_KEY_EXAMPLE);
    // Where an example exists, an empty key cannot match it.
    if (!encryptor) ThrowError(KNL_ERR_WRONG_KEY);
    encryptor->MakeExample();
    if (example.Compare(encryptor->GetExample()) != 0) ThrowError(KNL_ERR_WRONG_KEY);
  }
  SetKey(encryptor, 0);
  SetKey(MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kDecrypt), 1);
  awaitsKey_ = 0;
  // The relations' pair indexes of this base object are read under the key.
  for (ENT_Link* link : links_) {
    if (auto* relation = dynamic_cast<ENT_BinRelation*>(link)) relation->TakeKeys();
  }
  // LoadFields left these indexes unopened while the key was missing.
  if (mainTable_ && mainTable_->IsLoaded()) mainTable_->OpenIndexes();
  const uint32_t current = GetCurrentRecID();
  // Going to the same record again loads its values under the new key.
  if (current) GoToRecord(current);
}

void ENT_BaseObject::ChangeKeys(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                                KNL_EncryptionPtr newDecryptor) {
  // The change applies to objects that use exactly the old key. With a decryptor set, a missing or
  // different old one returns; without one, a given old one returns. If both are missing the work
  // goes on, which encrypts plain data for the first time.
  if (decryptor_ ? !oldDecryptor || !decryptor_->IsEqual(oldDecryptor) : static_cast<bool>(oldDecryptor)) return;
  if (mainTable_) {
    for (uint32_t i = 1; i <= mainTable_->GetFieldCount(); ++i) {
      mainTable_->GetField(i)->ReEncrypt(oldDecryptor, newEncryptor, newDecryptor);
    }
  }
  encryptor_ = newEncryptor;
  decryptor_ = newDecryptor;
  SaveOwnFieldProperties();
}

// Writes the main level's data again under a new key. An empty new key removes the encryption, and
// for an object that is not encrypted the old key is ignored.
void ENT_BaseObject::ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  const bool encrypted = IsEncrypted();
  oldKey = encrypted ? Usable(oldKey) : nullptr;
  newKey = Usable(newKey);
  KNL_EncryptionPtr oldDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, oldKey, KNL_Encryption::kDecrypt);
  // Besides matching, the old key must already be set on this object: a decryptor still missing
  // after loading also throws. Nothing has been changed at this point.
  if (encrypted && (!oldDecryptor || !decryptor_ || !decryptor_->IsEqual(oldDecryptor))) ThrowError(KNL_ERR_WRONG_KEY);
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kEncrypt);
  KNL_EncryptionPtr decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kDecrypt);
  // The relations' pair indexes are read under the old key and written again
  // under the new one.
  ENT_KeptPairs pairs(links_);
  // Must stand between the two steps on `pairs`: those were read under the old key above and are
  // written back by Refill after the new key is set.
  if (mainTable_) {
    for (uint32_t i = 1; i <= mainTable_->GetFieldCount(); ++i) {
      mainTable_->GetField(i)->ReEncrypt(oldDecryptor, encryptor, decryptor);
    }
  }
  encryptor_ = encryptor;
  decryptor_ = decryptor;
  awaitsKey_ = 0;
  pairs.Refill();
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  if (!items || !item_ || database_->IsReadOnly()) return;
  items->SetPropertyInt(item_, ENT_PROP_BO_ENCRYPTED, encryptor ? 1 : 0);
  if (encryptor && !encryptor->IsEqual(database_->GetDataEncryptor())) {
    items->SetProperty(item_, ENT_PROP_BO_KEY_EXAMPLE, encryptor->GetExample());
  } else {
    items->DeleteProperty(item_, ENT_PROP_BO_KEY_EXAMPLE);
  }
  SaveOwnFieldProperties();
  database_->FlushSysItems();
}

// Takes the database's keys unless the object already has one. Unlike SetKey this sets the members
// alone and reaches no files, so Load and Read call it before the tables and fields exist.
void ENT_BaseObject::InheritKeys() {
  if (encryptor_ || !database_) return;
  encryptor_ = database_->GetDataEncryptor();
  decryptor_ = database_->GetDataDecryptor();
}

// ================================================================ maintenance

void ENT_BaseObject::RebuildIndexes() {
  for (KNL_BaseField* field : fields_) field->RebuildIndex();
}

void ENT_BaseObject::DefragmentIndexes() {
  for (KNL_BaseField* field : fields_) field->Defragment();
}

bool ENT_BaseObject::Diagnose(KNL_String* report, bool verbose) {
  if (verbose && report) {
    report->AppendCString(kStars);
    report->AppendCString("* BaseObject: \"");
    report->AppendCString(name_.c_str());
    report->AppendCString("\"\n");
    report->AppendCString(kStars);
  }
  // The fields' texts are collected apart because the verdict, known after the last field, is
  // printed above them. Checking goes on after the first problem so that the report covers all
  // fields.
  KNL_String collected;
  bool sound = true;
  for (KNL_BaseField* field : fields_) {
    if (!field->Diagnose(&collected, verbose)) sound = false;
  }
  if (verbose && report) {
    report->AppendCString(sound ? "All right.\n\n" : "Problems found.\n\n");
    report->AppendCString(collected.c_str());
    report->AppendCString("\n\n");
  }
  return sound;
}

// ================================================================ records

bool ENT_BaseObject::RefusesChanges() const { return id_ >= 0 && database_ && database_->IsReadOnly(); }

bool ENT_BaseObject::FirstRecord() { return mainTable_ && mainTable_->FirstRecord(); }
bool ENT_BaseObject::LastRecord() { return mainTable_ && mainTable_->LastRecord(); }
bool ENT_BaseObject::NextRecord() { return mainTable_ && mainTable_->NextRecord(); }
bool ENT_BaseObject::PrevRecord() { return mainTable_ && mainTable_->PrevRecord(); }
bool ENT_BaseObject::GoToRecord(uint32_t recID) { return mainTable_ && mainTable_->GoToRecord(recID); }
uint32_t ENT_BaseObject::GetCurrentRecID() const { return mainTable_ ? mainTable_->GetCurrentRecID() : 0; }
uint32_t ENT_BaseObject::GetRecordCount() const { return mainTable_ ? mainTable_->GetRecordCount() : 0; }

// The caller owns the set; without a main table it is a new empty one, not null.
KNL_BitSet* ENT_BaseObject::GetAllRecords() const {
  return mainTable_ ? mainTable_->GetLiveRecords() : new KNL_BitSet(0);
}

void ENT_BaseObject::SetBlank() {
  for (ENT_ObjectTable* table : tables_) table->SetBlank();
}

void ENT_BaseObject::Flush() {
  if (RefusesChanges()) return;
  for (ENT_ObjectTable* table : tables_) table->Flush();
}

// 0 means that no record was added because the database is read-only.
uint32_t ENT_BaseObject::AddRecord() {
  if (RefusesChanges()) return 0;
  if (!mainTable_) ThrowError(KNL_ERR_ASSERT_NULL);
  return mainTable_->AddRecord(false);
}

void ENT_BaseObject::UpdateRecord() {
  if (RefusesChanges() || !mainTable_) return;
  for (ENT_ObjectTable* table : tables_) table->UpdateRecord(true);
}

// Follows a main-level record up to its part at `level`. With three tables and level 1, table 3
// gives the part in table 2, and table 2 gives the part in table 1. The main level returns `recID`
// itself, and a missing part ends the walk with 0.
uint32_t ENT_BaseObject::RecIDAtLevel(uint32_t recID, uint32_t level) {
  for (uint32_t l = tables_.Count(); l > level && recID; --l) recID = tables_.GetAt(l)->UpperRecID(recID);
  return recID;
}

// The way back from RecIDAtLevel, for whole sets: finds the records at `toLevel` whose parts at
// `level` are in the set. If the set is {4} and record 9 one level down points up at 4, the result
// there is {9}. The caller owns the result, which is a copy even when there is no level to cross.
KNL_BitSet* ENT_BaseObject::CarryDown(const KNL_BitSet& set, uint32_t level, uint32_t toLevel) {
  std::unique_ptr<KNL_BitSet> current(new KNL_BitSet(set.GetBitCount()));
  current->Unite(set);
  for (uint32_t l = level + 1; l <= toLevel; ++l) {
    ENT_ObjectTable* table = tables_.GetAt(l);
    std::unique_ptr<KNL_BitSet> live(table->GetLiveRecords());
    std::unique_ptr<KNL_BitSet> next(table->MakeRecordSet());
    for (uint32_t r : ENT_Members(*live)) {
      const uint32_t upper = table->UpperRecID(r);
      // An upper RecID can lie beyond the end of the set, so the range is tested before the bit is
      // read.
      if (upper && upper <= current->GetBitCount() && current->IsIncluded(upper)) next->Include(r);
    }
    current = std::move(next);
  }
  return current.release();
}

// A missing field, or one of a table outside this object, means that the set already holds
// main-level records.
KNL_BitSet* ENT_BaseObject::ToMainLevel(const KNL_BitSet& set, const KNL_BaseField* field) {
  uint32_t level = field ? LevelOf(field->GetTable()) : 0;
  if (level == 0) level = tables_.Count();
  return CarryDown(set, level, tables_.Count());
}

namespace {

// The main-table record of the child whose part one level up is the
// parent's record; 0 when the child holds none. The child's main table
// stands on it.
uint32_t FindChildRecord(ENT_BaseObject* child, uint32_t recID) {
  ENT_ObjectTable* table = child->GetMainTable();
  if (!table || !table->GetTablePtrField() || !recID) return 0;
  std::unique_ptr<KNL_BitSet> found(table->GetTablePtrField()->FindValue(&recID));
  // If several child records point at the same part, the one with the smallest RecID is taken.
  const uint32_t first = found ? ENT_FirstMember(*found) : 0;
  if (!first || !table->GoToRecord(first)) return 0;
  return first;
}

// The control of the base object's branch in the link.
int32_t BranchControl(ENT_Link* link, ENT_BaseObject* baseObject) {
  uint16_t relType = 0;
  int32_t control = 0;
  link->GetBranchInfo(link->FindBranch(baseObject), &relType, &control);
  return control;
}

// The base objects whose records lose a part when this one deletes at its
// own level: itself, and with inheritance type 1 every ancestor (level order
// from the main level up).
std::vector<ENT_BaseObject*> DeletedLevels(ENT_BaseObject* baseObject) {
  std::vector<ENT_BaseObject*> levels{baseObject};
  if (baseObject->GetInheritanceType() == 1) {
    for (ENT_BaseObject* p = baseObject->GetParent(); p; p = p->GetParent()) levels.push_back(p);
  }
  return levels;
}

}  // namespace

// Runs parallel to DeletedLevels: with three levels and type 1, entry 0 is the main record, entry
// 1 its part at level 2 and entry 2 its part at level 1. Entries are 0 where a part is missing.
std::vector<uint32_t> ENT_BaseObject::DeletedParts(uint32_t recID) {
  std::vector<uint32_t> parts;
  const size_t levels = DeletedLevels(this).size();
  for (size_t i = 0; i < levels; ++i) parts.push_back(RecIDAtLevel(recID, tables_.Count() - static_cast<uint32_t>(i)));
  return parts;
}

// Checks the current record's part at each level this deletion touches: it must exist and be
// writable, and the links of that level must agree. Nothing is deleted, but the ancestors' current
// records move.
bool ENT_BaseObject::MayDeleteOwnPart() {
  const uint32_t recID = mainTable_ ? mainTable_->GetCurrentRecID() : 0;
  if (!recID) return false;
  std::vector<ENT_BaseObject*> levels = DeletedLevels(this);
  std::vector<uint32_t> parts = DeletedParts(recID);
  for (size_t i = 0; i < levels.size(); ++i) {
    ENT_ObjectTable* table = tables_.GetAt(tables_.Count() - static_cast<uint32_t>(i));
    if (!parts[i] || !table->IsRecordWritable(parts[i])) return false;
    ENT_BaseObject* level = levels[i];
    // CanDelete is given no record number, so the ancestor itself must stand on the part before
    // its links are asked.
    if (level != this && !level->GoToRecord(parts[i])) return false;
    for (ENT_Link* link : level->links_) {
      if (!link->CanDelete(level)) return false;
    }
  }
  return true;
}

// Asks the question DeleteRecord needs answered, without deleting. With type 1 children the child
// holding the record answers for it as a whole; with type 2 each child that holds a part must
// agree, and then this object's own part is checked.
bool ENT_BaseObject::MayDeleteCurrent() {
  const uint32_t recID = GetCurrentRecID();
  if (!recID) return false;
  if (childrenType_ == 1) {
    for (ENT_BaseObject* child : children_) {
      if (FindChildRecord(child, recID)) return child->MayDeleteCurrent();
    }
  } else if (childrenType_ == 2) {
    for (ENT_BaseObject* child : children_) {
      if (FindChildRecord(child, recID) && !child->MayDeleteCurrent()) return false;
    }
  }
  return mainTable_->GoToRecord(recID) && MayDeleteOwnPart();
}

// Deletes the current record at this object's own level, and with inheritance type 1 the upper
// parts too. Children are not looked at: DeleteRecord has dealt with them. Levels and parts are
// worked out first, because the way up can no longer be followed once the record is gone.
bool ENT_BaseObject::DeleteCurrentRecord() {
  if (!mainTable_) return false;
  const uint32_t recID = mainTable_->GetCurrentRecID();
  if (!recID) return false;
  std::vector<ENT_BaseObject*> levels = DeletedLevels(this);
  std::vector<uint32_t> parts = DeletedParts(recID);
  // 1. Every part must be writable and every link of its level must allow it.
  if (!MayDeleteOwnPart()) return false;
  // Records that the links take with them are deleted after this one, by
  // the outermost deletion.
  ENT_DeletionCascade cascade;
  for (size_t i = 0; i < levels.size(); ++i) ENT_DeletionCascade::Visit(levels[i], parts[i]);
  // 2. The links apply their deletion controls.
  for (size_t i = 0; i < levels.size(); ++i) {
    ENT_BaseObject* level = levels[i];
    KNL_Array<ENT_Link*> links(level->links_.Count() + 1, false);
    for (ENT_Link* link : level->links_) links.Add(link);
    for (ENT_Link* link : links) {
      // A link acting earlier in this loop may have removed this one; the walk uses a copy, so the
      // live list is asked again.
      if (level->links_.Find(link)) link->OnDeleteRecord(level, parts[i], BranchControl(link, level));
    }
  }
  // 3. Back to the record, unless a link took it with it.
  if (mainTable_->GetCurrentRecID() == recID || mainTable_->GoToRecord(recID)) {
    // 4. Its parts go.
    if (inheritanceType_ == 1) mainTable_->DeleteWithUpperParts(recID);
    else mainTable_->DeleteRecord(true);
    // 5. The upper tables follow the record now current.
    mainTable_->MoveUpperTables();
  }
  // Runs even if a link already removed the record itself, since other records may still be
  // waiting.
  cascade.Drain();
  return true;
}

// Deletes the current record as a whole. The record may continue in child objects, so the deletion
// starts at the lowest one that holds it and returns false when something refuses.
bool ENT_BaseObject::DeleteRecord() {
  if (RefusesChanges() || !mainTable_) return false;
  const uint32_t recID = mainTable_->GetCurrentRecID();
  if (!recID) return false;
  if (childrenType_ == 1) {
    for (ENT_BaseObject* child : children_) {
      // With type 1 the child's deletion also removes the upper parts, this object's among them,
      // so nothing is left to do here.
      if (FindChildRecord(child, recID)) return child->DeleteRecord();
    }
    if (abstract_) throw xENT_CorruptedChain(ENT_ERR_CORRUPTED_CHAIN);
  } else if (childrenType_ == 2) {
    // Every part must be deletable before any goes.
    std::vector<ENT_BaseObject*> holders;
    for (ENT_BaseObject* child : children_) {
      if (FindChildRecord(child, recID)) holders.push_back(child);
    }
    if (!MayDeleteCurrent()) return false;
    for (ENT_BaseObject* child : holders) {
      // Looked up again because deleting an earlier child's part may have taken this one along;
      // the lookup also puts the child on the record.
      if (FindChildRecord(child, recID)) child->DeleteRecord();
    }
    if (!mainTable_->GoToRecord(recID)) return false;
  }
  return DeleteCurrentRecord();
}

// Removes the base object with its records, files, links and item, and finally frees it. After a
// completed drop the caller's pointer is dead; on a read-only database the call returns with the
// object still there.
void ENT_BaseObject::Drop() {
  if (RefusesChanges()) return;
  // Every refusal before anything is changed.
  if (!children_.IsEmpty()) ThrowError(KNL_ERR_ASSERT);
  if (database_ && database_->CursorUsesBaseObject(this)) ThrowError(KNL_ERR_ASSERT);
  for (ENT_Link* link : links_) {
    auto* relation = dynamic_cast<ENT_Relation*>(link);
    if (relation && !relation->IsEmpty()) ThrowError(ENT_ERR_RELATION_NOT_EMPTY);
    if (!relation && !dynamic_cast<F_ObjectPTR*>(link)) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  // Pointers at this base object become 0 in any case: their control does
  // not keep the records.
  if (GetRecordCount()) DeleteAll(false);
  if (mainTable_) {
    // The table is closed before its files are removed.
    mainTable_->Close();
    mainTable_->DropFiles();
  }
  // Runs from the end, so a relation that leaves the list while being dropped does not shift the
  // entries still to come.
  for (uint32_t n = links_.Count(); n >= 1; --n) {
    ENT_Link* link = links_.GetAt(n);
    if (auto* relation = dynamic_cast<ENT_Relation*>(link)) {
      relation->Drop();
      continue;
    }
    auto* pointer = dynamic_cast<F_ObjectPTR*>(link);
    // A pointer field of this base object goes with its table, its link
    // item with it; one of another base object keeps no target.
    if (pointer->GetOwnerBaseObject() == this) {
      pointer->DeleteSysItem();
      continue;
    }
    pointer->ClearTarget();
    if (pointer->GetItem() && !database_->IsReadOnly()) pointer->SaveToSysItems();
  }
  if (parent_) {
    parent_->children_.Remove(this);
    if (parent_->children_.IsEmpty()) parent_->childrenType_ = 0;
    // The destructor would otherwise take the object out of its parent a second time.
    parent_ = nullptr;
  }
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  if (id_ >= 0 && items && item_) {
    items->DeleteItemRecord(item_);
    item_ = 0;
    database_->FlushSysItems();
  }
  delete this;
}

bool ENT_BaseObject::ClearsAtOnce() const {
  // Clearing the main table leaves the upper parts; that is what a child of
  // type 2 asks for, but a record of type 1 lives at every level, and a
  // child's record would lose its part here.
  if (inheritanceType_ == 1) return false;
  for (ENT_BaseObject* child : children_) {
    if (child->GetRecordCount() != 0) return false;
  }
  return true;
}

void ENT_BaseObject::DeleteAllRecords() { DeleteAll(true); }

// Asks the links about the whole set of records at once. With inheritance type 1 the ancestors'
// links are asked too, because their parts would go as well.
bool ENT_BaseObject::MayDeleteAll() {
  for (ENT_BaseObject* level : DeletedLevels(this)) {
    for (ENT_Link* link : level->links_) {
      if (!link->CanDeleteAll(level)) return false;
    }
  }
  return true;
}

// Deletes all records, by clearing the main table where that is possible and record by record
// otherwise. `checkControl` asks the links for permission first; Drop passes false because it has
// made its own checks.
void ENT_BaseObject::DeleteAll(bool checkControl) {
  if (RefusesChanges() || !mainTable_ || deletingAll_) return;
  if (checkControl && !MayDeleteAll()) return;
  // A link that deletes the records of another base object may come back
  // here (a cycle of links): this base object is being cleared already.
  deletingAll_ = true;
  struct Reset {
    uint8_t& flag;
    ~Reset() { flag = 0; }
  } reset{deletingAll_};
  if (!ClearsAtOnce()) {
    std::unique_ptr<KNL_BitSet> all(GetAllRecords());
    DeleteEach(*all);
    return;
  }
  KNL_Array<ENT_Link*> links(links_.Count() + 1, false);
  // The links act before the table is cleared, while the records they refer to still exist.
  for (ENT_Link* link : links_) links.Add(link);
  for (ENT_Link* link : links) {
    if (links_.Find(link)) link->OnDeleteAllRecords(this, BranchControl(link, this));
  }
  mainTable_->Clear();
  // The former current record no longer exists, so the table is moved to no record before the
  // flush.
  mainTable_->GoToRecord(0);
  for (ENT_ObjectTable* table : tables_) table->Flush();
}

// The task gets a copy of its own, so deleting records cannot change the caller's set under it.
void ENT_BaseObject::DeleteEach(const KNL_BitSet& records) {
  KNL_BitSet* copy = new KNL_BitSet(records.GetBitCount());
  copy->Unite(records);
  ENT_DeleteRecords task(this, copy, true, kDeletionTaskName);
  task.Run();
}

void ENT_BaseObject::DeleteRecords(const KNL_Set* records, KNL_ProgressSink* sink) {
  if (RefusesChanges() || !mainTable_ || !records) return;
  KNL_BitSet* bits = new KNL_BitSet(mainTable_->GetMaxRecID());
  ENT_DeleteRecords task(this, bits, true, kDeletionTaskName);
  for (uint32_t recID : ENT_Members(*records)) {
    // Numbers beyond the last RecID are dropped here and cannot reach the task.
    if (recID <= bits->GetBitCount()) bits->Include(recID);
  }
  // The table is cleared at once only for a set of exactly the live records:
  // a set of as many members but other ones (or ones beyond the last RecID)
  // is deleted record by record.
  if (bits->Count() == records->Count() && bits->Count() == GetRecordCount() && ClearsAtOnce()) {
    // Equal counts alone prove nothing: {1, 2, 4} and live records {1, 2, 3} both have three
    // members, but the intersection has two, so the set is deleted record by record.
    std::unique_ptr<KNL_BitSet> live(GetAllRecords());
    live->Intersect(*bits);
    if (live->Count() == bits->Count()) {
      DeleteAllRecords();
      return;
    }
  }
  task.SetProgressSink(sink, false);
  task.Run();
}

KNL_BitSet* ENT_BaseObject::FindByCondition(KNL_ConditionNode* node) {
  return mainTable_ ? mainTable_->FindByCondition(node) : nullptr;
}

// Conditions within a group narrow the result and groups are united. Null means that no group had
// a condition that applies to this object; an empty set means that conditions applied and nothing
// matched. The caller owns the result, which holds main-level records.
KNL_BitSet* ENT_BaseObject::FindBySearchSet(ENT_SearchSet* searchSet) {
  if (!searchSet || !mainTable_) return nullptr;
  // A group that ends early leaves texts unused: none reaches the next group
  // or outlives the search, also on failure.
  struct Clear {
    ENT_BaseObject* baseObject;
    ~Clear() { baseObject->ClearQueryTexts(); }
  } clear{this};
  std::unique_ptr<KNL_BitSet> result;
  for (uint32_t g = 1; g <= searchSet->GetGroupCount(); ++g) {
    ClearQueryTexts();
    ENT_SearchSet::Group* group = searchSet->GetGroup(g);
    for (uint32_t c = 1; c <= group->GetConditionCount(); ++c) group->GetCondition(c)->visited = 0;
    std::unique_ptr<KNL_BitSet> found(EvaluateGroup(group));
    if (!found) continue;
    if (!result) result = std::move(found);
    else result.reset(KNL_BitSet::UnionOfSets(*result, *found));
  }
  return result.release();
}

void ENT_BaseObject::ClearQueryTexts() {
  for (ENT_ObjectTable* table : tables_) {
    for (uint32_t i = 1; i <= table->GetFieldCount(); ++i) table->GetField(i)->SetQueryText(nullptr);
  }
}

// Puts the group's texts on their fields, then goes from the root level to the main level,
// searching each table that has a text. The matches so far are carried down to the next searched
// level and intersected with its own. If level 1 gives {4}, record 9 below points at 4 and record
// 10 does not, then own matches {9, 10} leave {9}.
KNL_BitSet* ENT_BaseObject::EvaluateGroup(ENT_SearchSetGroup* group) {
  bool any = false;
  for (uint32_t c = 1; c <= group->GetConditionCount(); ++c) {
    ENT_SearchSet::Condition* condition = group->GetCondition(c);
    // Conditions without a field, or on a field of another base object, are passed over and stay
    // unvisited.
    if (!condition->field || !LevelOf(condition->field->GetTable())) continue;
    condition->field->SetQueryText(new KNL_String(condition->text));
    condition->visited = 1;
    any = true;
  }
  if (!any) return nullptr;
  std::unique_ptr<KNL_BitSet> carried;  // a set of the records of table `level`
  uint32_t level = 0;
  for (uint32_t l = 1; l <= tables_.Count(); ++l) {
    ENT_ObjectTable* table = tables_.GetAt(l);
    bool asked = false;
    for (uint32_t i = 1; i <= table->GetFieldCount(); ++i) {
      if (table->GetField(i)->GetQueryText()) asked = true;
    }
    if (!asked) continue;
    std::unique_ptr<KNL_BitSet> own(table->FindByExample());
    if (!own) continue;
    if (carried) {
      // The new set is built from the old one before reset frees it, so the order inside this
      // statement is sound.
      carried.reset(CarryDown(*carried, level, l));
      carried.reset(KNL_BitSet::IntersectionOfSets(*carried, *own));
    } else {
      carried = std::move(own);
    }
    level = l;
    // Nothing can match further down, and the empty set returned is already one of the main level.
    if (carried->IsEmpty()) return mainTable_->MakeRecordSet();
  }
  if (!carried) return nullptr;
  // The last searched level may lie above the main one, while the result must name main-level
  // records.
  if (level < tables_.Count()) carried.reset(CarryDown(*carried, level, tables_.Count()));
  return carried.release();
}

void ENT_BaseObject::AddLink(ENT_Link* link) {
  // A null link and one already listed are ignored, so a link appears once at the most.
  if (link && !links_.Find(link)) links_.Add(link);
}

void ENT_BaseObject::RemoveLink(ENT_Link* link) { links_.Remove(link); }

ENT_Link* ENT_BaseObject::FindLink(const char* name) const {
  if (!name) return nullptr;
  for (ENT_Link* link : links_) {
    if (CompareNoCase(link->GetLinkName(), name) == 0) return link;
  }
  return nullptr;
}

// An object joined by two links appears twice in the result. Branches that lead back to this
// object are left out.
std::vector<ENT_BaseObject*> ENT_BaseObject::GetLinkedBaseObjects() const {
  std::vector<ENT_BaseObject*> linked;
  for (ENT_Link* link : links_) {
    for (uint32_t n = 1; n <= link->GetBranchCount(); ++n) {
      ENT_BaseObject* other = link->GetBranchBaseObject(n);
      if (other && other != this) linked.push_back(other);
    }
  }
  return linked;
}

uint32_t ENT_BaseObject::CountLinksWith(const ENT_BaseObject* other) const {
  uint32_t count = 0;
  for (ENT_Link* link : links_) {
    if (link->Joins(this, other)) ++count;
  }
  return count;
}

// `n` counts from 1 in the order of `links_`, the same links that CountLinksWith counts; a number
// beyond that count gives null.
ENT_Link* ENT_BaseObject::GetLinkWith(const ENT_BaseObject* other, uint32_t n) const {
  for (ENT_Link* link : links_) {
    if (link->Joins(this, other) && --n == 0) return link;
  }
  return nullptr;
}

// ================================================================ sorting

std::unique_ptr<KNL_SM> ENT_BaseObject::NewRankMap(uint32_t maxRecID) {
  // Entries are addressed by RecID, so there is one more than the highest RecID; entry 0 belongs
  // to no record.
  auto map = std::make_unique<KNL_SM>(database_->GetIndexFile(false), maxRecID + 1, nullptr,
                                      database_->GetIndexFile(true));
  map->Create();
  map->Open();
  return map;
}

// Gives a file that holds a rank for each main-level record, ready for sorting. A field of the
// main level lends its own map; otherwise a new map is built and placed in `carried`, which the
// caller must keep as long as the returned pointer is used. Null means that the field cannot be
// sorted by: it is not of this object, is indexed by words or has no map.
KNL_File* ENT_BaseObject::SortMapFor(KNL_BaseField* field, std::unique_ptr<KNL_SM>* carried) {
  const uint32_t level = field ? LevelOf(field->GetTable()) : 0;
  if (!level || !mainTable_ || (field->GetFlags() & KNL_FIELD_WORDS)) return nullptr;
  ENT_ObjectTable* table = tables_.GetAt(level);
  // RecID has no sort map of its own: every RecID is its own rank.
  std::unique_ptr<KNL_SM> byRecID;
  if (field == table->GetRecIDField()) {
    byRecID = NewRankMap(table->GetMaxRecID());
    for (uint32_t recID = 1; recID <= table->GetMaxRecID(); ++recID) WriteULong(byRecID.get(), recID, recID);
  }
  KNL_SM* own = byRecID ? byRecID.get() : field->GetSortMap(true);
  if (!own) return nullptr;
  if (level == tables_.Count()) {
    if (!byRecID) return own;
    *carried = std::move(byRecID);
    return carried->get();
  }
  // Each main-table record takes the rank of its part at the field's level.
  std::unique_ptr<KNL_SM> map = NewRankMap(mainTable_->GetMaxRecID());
  const uint32_t entries = own->GetEntryCount();
  std::unique_ptr<KNL_BitSet> live(mainTable_->GetLiveRecords());
  for (uint32_t recID : ENT_Members(*live)) {
    const uint32_t part = RecIDAtLevel(recID, level);
    // If main record 12 has part 5 and the field's map ranks 5 as 3, entry 12 becomes 3. A missing
    // part, or one beyond the map's end, gets rank 0.
    WriteULong(map.get(), recID, part && part < entries ? ReadULong(own, part) : 0);
  }
  *carried = std::move(map);
  return carried->get();
}

// Sorts by the first key, then refines just the ties with the following keys. The caller owns the
// returned set; null means there is nothing to sort or the first key cannot be used. `keyCount`
// receives the number of keys applied, and `groupStarts` is filled when that number reaches
// `tieThreshold`; otherwise it is left as it was.
KNL_ArraySet* ENT_BaseObject::SortRecords(const KNL_Set* records, const ENT_SortKey* keys, uint32_t count,
                                          uint32_t* keyCount, KNL_BitSet** groupStarts, uint32_t tieThreshold,
                                          KNL_BitSet** lastGroupStarts) {
  if (!records || records->IsEmpty() || !keys || count == 0 || !mainTable_) return nullptr;
  if (keys[0].field && (keys[0].field->GetFlags() & KNL_FIELD_WORDS)) return nullptr;
  std::unique_ptr<KNL_BitSet> bits;
  const KNL_BitSet* members = dynamic_cast<const KNL_BitSet*>(records);
  if (!members) {
    bits = std::make_unique<KNL_BitSet>(mainTable_->GetMaxRecID());
    // Another kind of set is copied into bits first; RecIDs beyond the table's last one are
    // dropped.
    for (uint32_t recID : ENT_Members(*records)) {
      if (recID <= bits->GetBitCount()) bits->Include(recID);
    }
    members = bits.get();
  }
  KNL_MapSet mapSet(members->Count());
  mapSet.FillFromBitSet(*members);
  {
    // The block ends the life of a carried map as soon as its ranks are loaded.
    std::unique_ptr<KNL_SM> carried;
    KNL_File* map = SortMapFor(keys[0].field, &carried);
    if (!map) return nullptr;
    mapSet.LoadKeys(map);
  }
  mapSet.SetOrder(keys[0].ascending);
  mapSet.Sort();
  uint32_t applied = 1;
  if (tieThreshold == 1 && groupStarts) *groupStarts = mapSet.GetGroupStarts();
  // Stops when the order is settled: if two of three keys leave no ties, the third is not read and
  // `applied` stays 2.
  for (uint32_t k = 1; k < count && mapSet.HasTies(); ++k) {
    std::unique_ptr<KNL_SM> carried;
    KNL_File* map = SortMapFor(keys[k].field, &carried);
    // An unusable later key ends the sorting with the order reached so far; it does not make the
    // call fail.
    if (!map) break;
    mapSet.RefineBy(map, keys[k].ascending);
    ++applied;
    // Below the threshold nothing was handed out yet.
    if (applied == tieThreshold && groupStarts) *groupStarts = mapSet.GetGroupStarts();
  }
  if (keyCount) *keyCount = applied;
  KNL_ArraySet* result = mapSet.GetArraySet();
  // These are the groups left after the last key applied. A slot the caller has already filled is
  // kept.
  if (lastGroupStarts && !*lastGroupStarts) *lastGroupStarts = mapSet.GetGroupStarts();
  return result;
}
