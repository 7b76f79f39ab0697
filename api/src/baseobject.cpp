// Table wrappers: records and structure forwarded to the bound object-layer
// table, the list of field wrappers, and the declared fields of tables made
// by construction.
#include <algorithm>
#include <memory>

#include "holx/baseobject.h"

#include "api/sql/statementcache.h"
#include "holx/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/objecttable.h"
#include "objects/sysitems.h"

namespace {

// Limits name_ both in the constructor and in SetName, so a declared name and a changed one are
// held to the same length.
constexpr uint32_t kMaxTableName = 255;
// Thrown when a caller tries to change the records or the structure of a system table.
constexpr int32_t kReadOnly = 605;

// While it lives, the tables of every level of the base object leave the
// values of the fields they move to unread until a field is asked for its
// value: a program that reads one field of each record it goes to reads one
// column.
class DeferredMove {
 public:
  // The object is used here and again in the destructor, so it must be non-null and outlive the
  // guard. MoveDeferred tests for null before it makes one.
  explicit DeferredMove(ENT_BaseObject* object) : object_(object) { Set(true); }
  // A copy would switch deferral off in its own destructor while the first guard's move was still
  // running.
  DeferredMove(const DeferredMove&) = delete;
  DeferredMove& operator=(const DeferredMove&) = delete;
  // Runs on an exception too, so a failed move does not leave the tables deferring. It switches
  // deferral off without restoring an earlier state, so two guards on one object must not be
  // nested.
  ~DeferredMove() { Set(false); }

 private:
  void Set(bool on) {
    // Levels count from 1: an object with three levels has its tables 1, 2 and 3 switched.
    for (uint32_t level = 1; level <= object_->GetLevelCount(); ++level) object_->GetTable(level)->SetDeferredLoads(on);
  }
  ENT_BaseObject* object_;
};

// A move of the bound table (false when unbound) that leaves the values unread.
template <class Move>
bool MoveDeferred(ENT_BaseObject* object, Move move) {
  if (!object) return false;
  DeferredMove deferred(object);
  // The move finishes before the guard is destroyed, so it runs with deferral on from start to
  // end.
  return move(object);
}

// The fields' values that moves left unread are read before an operation
// that works on records or structure.
ENT_BaseObject* Settled(ENT_BaseObject* object) {
  // The call takes no object, so it is not limited to the table passed in. The pointer comes back
  // unchanged to let callers chain the operation, and they test it for null first.
  KNL_CompletePendingLoads();
  return object;
}

}  // namespace

// A null name becomes an empty one. The wrapper joins whichever database is current, so one must
// be current before a table is constructed.
HDK_BaseObject::HDK_BaseObject(const char* name)
    : name_(name ? name : "", kMaxTableName), database_(HDK_GetCurrentDataBase()) {
  // Thrown before the wrapper is registered anywhere. The destructor does not run for a
  // constructor that throws, so nothing may need undoing at this point.
  if (!database_) ThrowError(KNL_ERR_ASSERT_NULL);
  database_->AddBaseObject(this);
  hdksql::NoteStructureChange();
  // HDK_MakeField is given no table, so this wrapper has to be the current one before its RecID
  // field is made.
  HDK_SetCurrentBaseObject(this);
  // Made before any other field, RecID takes position 1 of fields_. GetField by index,
  // GetFieldIndex, OwnField, BindFields and CreateDeclaredFields all count on that.
  recID_ = dynamic_cast<HDK_ULong*>(HDK_MakeField("RecID", KNL_TYPE_ULONG));
}

HDK_BaseObject::~HDK_BaseObject() {
  // The word behind notification_ turns to zero first, which tells its holder that the wrapper is
  // going.
  if (notification_) {
    *notification_ = 0;
    notification_ = nullptr;
  }
  // The callback runs while the fields, the links and the registration with the database are still
  // in place.
  if (callback_) callback_(this);
  userWord_ = 0;
  // Otherwise the current table would be a dangling pointer, and the next field made could attach
  // to it.
  if (HDK_GetCurrentBaseObject() == this) HDK_SetCurrentBaseObject(nullptr);
  // Cursor columns name this wrapper as their owner: those cursors close.
  if (object_) database_->CloseCursorsOver(object_);
  while (!fields_.IsEmpty()) delete fields_.Last();
  // The loop above ends because a deleted field takes itself out of fields_. RecID goes with the
  // others, so this pointer must not be kept.
  recID_ = nullptr;
  // Pointer wrappers of other tables that aim here keep no target.
  while (!links_.IsEmpty()) {
    auto* pointer = dynamic_cast<HDK_ObjectPtr*>(links_.Last());
    // Taken out before the pointer is told, so the list gets shorter on every round, whatever
    // NoteTarget does.
    links_.RemoveAt(links_.Count());
    // A pointer that has been aimed at another table since it was added keeps its present target.
    if (pointer && pointer->GetTarget() == this) pointer->NoteTarget(nullptr);
  }
  database_->RemoveBaseObjectWrapper(this);
  hdksql::NoteStructureChange();
}

// A bound wrapper asks its object. An unbound one has only its name to go by, compared without
// case, so "SYSITEM" counts as a system table.
bool HDK_BaseObject::IsSystemTable() const {
  if (object_) return object_->IsSystem();
  return CompareNoCase(name_.c_str(), "sysItem") == 0 || CompareNoCase(name_.c_str(), "sysItemDescription") == 0;
}

// The strict guard, used for structure: an unbound table is an error here, while Writable lets it
// through as null. Pending values are read before any test, so the caller starts from settled
// fields.
ENT_BaseObject* HDK_BaseObject::RequireChangeable() const {
  KNL_CompletePendingLoads();
  if (!object_) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (object_->IsSystem()) ThrowError(kReadOnly);
  return object_;
}

// The guard for record changes. Null means unbound, and the callers then do nothing or answer 0 or
// false; a system table throws.
ENT_BaseObject* HDK_BaseObject::Writable() const {
  KNL_CompletePendingLoads();
  if (object_ && object_->IsSystem()) ThrowError(kReadOnly);
  return object_;
}

KNL_BaseField* HDK_BaseObject::OwnField(HDK_Field* field) const {
  // A null field and a field of another table both give position 0.
  const uint32_t position = field ? fields_.Find(field) : 0;
  // Position 0 is not ours and position 1 is RecID, which may be neither removed nor retyped. The
  // position is tested first, so a null field is not dereferenced by the second test.
  if (position <= 1 || field->IsCursorColumn()) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!field->GetKernelField()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  return field->GetKernelField();
}

// ================================================================ names and fields

const char* HDK_BaseObject::GetName() const { return object_ ? object_->GetName().c_str() : name_.c_str(); }

void HDK_BaseObject::SetName(const char* name) {
  if (!name || !*name) ThrowError(KNL_ERR_WRONG_PARAMETER);
  // Another wrapper of the database with the name, bound or declared.
  HDK_BaseObject* other = database_->FindBaseObject(name);
  // Finding this wrapper itself is no clash, so setting the name it already has goes through.
  if (other && other != this) ThrowError(KNL_ERR_TABLE);
  // The bound object is renamed first: if it refuses by throwing, name_ still holds the old name.
  if (object_) RequireChangeable()->SetName(name);
  name_ = KNL_String(name, kMaxTableName);
  hdksql::NoteStructureChange();
}

// Counts fields of the bound object, so an unbound table answers 0 even when fields_ holds
// declared fields.
uint16_t HDK_BaseObject::GetFieldCount(int32_t kind) { return object_ ? object_->GetFieldCount(kind) : 0; }

// Callers count from 1 without RecID, so index 3 is list position 4. Index 0 would reach RecID and
// gives null instead.
HDK_Field* HDK_BaseObject::GetField(uint32_t index) { return index ? fields_.GetAt(index + 1) : nullptr; }

HDK_Field* HDK_BaseObject::GetField(const char* name) {
  if (!name) return nullptr;
  // The whole list is searched, so RecID can be found by name although no index leads to it.
  for (HDK_Field* field : fields_) {
    if (CompareNoCase(field->GetName(), name) == 0) return field;
  }
  return nullptr;
}

uint32_t HDK_BaseObject::GetFieldIndex(const HDK_Field* field) const {
  const uint32_t position = fields_.Find(const_cast<HDK_Field*>(field));
  // The reverse of GetField by index: position 4 gives 3. RecID and a field that is not in the
  // list both give 0.
  return position > 1 ? position - 1 : 0;
}

// ================================================================ records

uint32_t HDK_BaseObject::GetRecordCount() { return object_ ? object_->GetRecordCount() : 0; }

uint32_t HDK_BaseObject::GetMaxRecID() {
  return object_ && object_->GetMainTable() ? object_->GetMainTable()->GetMaxRecID() : 0;
}

void HDK_BaseObject::SetBlank() {
  // Pending values are read first, so no load is left to arrive after the fields have been
  // blanked.
  if (object_) Settled(object_)->SetBlank();
}

// Answers 0 for an unbound table; a system table throws instead.
uint32_t HDK_BaseObject::AddRecord() {
  ENT_BaseObject* object = Writable();
  return object ? object->AddRecord() : 0;
}

void HDK_BaseObject::UpdateRecord() {
  if (ENT_BaseObject* object = Writable()) object->UpdateRecord();
}

bool HDK_BaseObject::DeleteRecord() {
  ENT_BaseObject* object = Writable();
  return object && object->DeleteRecord();
}

void HDK_BaseObject::DeleteAllRecords() {
  if (ENT_BaseObject* object = Writable()) object->DeleteAllRecords();
}

void HDK_BaseObject::DeleteRecords(KNL_BitSet* records) {
  ENT_BaseObject* object = Writable();
  // The system table test has already run, so a null set is ignored only on a table that may be
  // changed.
  if (object && records) object->DeleteRecords(records);
}

bool HDK_BaseObject::FirstRecord() {
  // Moves do not pass through Writable, because reading a system table is allowed.
  return MoveDeferred(object_, [](ENT_BaseObject* object) { return object->FirstRecord(); });
}

bool HDK_BaseObject::LastRecord() {
  return MoveDeferred(object_, [](ENT_BaseObject* object) { return object->LastRecord(); });
}

bool HDK_BaseObject::NextRecord() {
  return MoveDeferred(object_, [](ENT_BaseObject* object) { return object->NextRecord(); });
}

bool HDK_BaseObject::PrevRecord() {
  return MoveDeferred(object_, [](ENT_BaseObject* object) { return object->PrevRecord(); });
}

uint32_t HDK_BaseObject::GetCurrentRecID() { return object_ ? object_->GetCurrentRecID() : 0; }

bool HDK_BaseObject::GoToRecord(uint32_t recID) {
  return MoveDeferred(object_, [recID](ENT_BaseObject* object) { return object->GoToRecord(recID); });
}

bool HDK_BaseObject::RecordExists(uint32_t recID) {
  // RecID 0 names no record and is refused before the main table is asked. The current record does
  // not move.
  return recID && object_ && object_->GetMainTable() && object_->GetMainTable()->IsLive(recID);
}

bool HDK_BaseObject::LockRecord(uint32_t recID, uint32_t mode, uint32_t owner) {
  // The lock is taken on the main table alone. Testing for it first means that an unbound wrapper
  // answers false without forcing pending reads.
  return object_ && object_->GetMainTable() && Settled(object_)->GetMainTable()->LockRecord(recID, mode, owner);
}

void HDK_BaseObject::UnlockRecord(uint32_t recID, uint32_t owner) {
  if (object_ && object_->GetMainTable()) Settled(object_)->GetMainTable()->UnlockRecord(recID, owner);
}

KNL_BitSet* HDK_BaseObject::GetAllRecords() { return object_ ? object_->GetAllRecords() : nullptr; }

// Sized by the highest RecID at this moment, so a set made before records are added may be too
// small for them. The caller owns the new set.
KNL_BitSet* HDK_BaseObject::MakeNewBitSet() { return object_ ? new KNL_BitSet(GetMaxRecID()) : nullptr; }

// Each inner vector becomes one search group. Null means that the table is unbound or that no
// groups were given.
KNL_BitSet* HDK_BaseObject::Find(const std::vector<HDK_SearchGroup>& groups, uint8_t option) {
  if (!object_ || groups.empty()) return nullptr;
  ENT_SearchSet search(object_);
  for (size_t g = 0; g < groups.size(); ++g) {
    // A new search set already has its first group, which serves groups[0]. Three input groups
    // therefore make only two new ones.
    ENT_SearchSetGroup* group = search.GetGroup(1);
    if (g > 0) {
      group = new ENT_SearchSetGroup;
      search.AddGroup(group);
    }
    for (const HDK_SearchCondition& condition : groups[g]) {
      // A field wrapper has a kernel field only while it is bound, so a condition on an unbound
      // field is an error rather than being skipped.
      if (!condition.field || !condition.field->GetKernelField()) ThrowError(KNL_ERR_ASSERT_NULL);
      group->AddCondition(condition.field->GetKernelField(), condition.text);
    }
  }
  (void)option;
  // The search set lives on the stack, so it serves this call alone.
  return Settled(object_)->FindBySearchSet(&search);
}

KNL_ArraySet* HDK_BaseObject::Sort(const KNL_Set* records, const std::vector<HDK_SortItem>& keys) {
  if (!object_ || !records || keys.empty()) return nullptr;
  std::vector<ENT_SortKey> order;
  for (const HDK_SortItem& item : keys) {
    if (!item.field || !item.field->GetKernelField()) ThrowError(KNL_ERR_ASSERT_NULL);
    // The keys keep the caller's order, and each carries its own direction.
    order.push_back({item.field->GetKernelField(), item.ascending});
  }
  uint32_t applied = 0;
  return Settled(object_)->SortRecords(records, order.data(), static_cast<uint32_t>(order.size()), &applied, nullptr, 0,
                              nullptr);
}

KNL_ArraySet* HDK_BaseObject::Sort(const KNL_Set* records, HDK_Field* field, bool ascending) {
  return Sort(records, std::vector<HDK_SortItem>{{field, ascending}});
}

void HDK_BaseObject::Flush() {
  if (object_) Settled(object_)->Flush();
}

// ================================================================ structure

HDK_Field* HDK_BaseObject::CreateField(const char* name, uint8_t type, intptr_t first, intptr_t second,
                                       const char* method) {
  // The guard comes first, so an unbound or system table is refused before the settings are looked
  // at.
  ENT_BaseObject* object = RequireChangeable();
  // The meaning of first depends on the type: a wrapper's address for an object pointer, a length
  // or segment size for strings and BLOBs. Only the address needs exchanging, since the object
  // layer knows nothing of wrappers.
  if (type == KNL_TYPE_OBJECTPTR && first) {
    // The target is handed on as the table it is bound to.
    auto* target = reinterpret_cast<HDK_BaseObject*>(first);
    if (!target->GetObject()) ThrowError(KNL_ERR_DB_NOT_OPENED);
    first = reinterpret_cast<intptr_t>(target->GetObject());
  }
  HDK_SetCurrentBaseObject(this);
  KNL_BaseField* field = object->CreateField(name, type, first, second, method);
  if (!field) ThrowError(KNL_ERR_ASSERT_NULL);
  return MakeFieldWrapper(field);
}

void HDK_BaseObject::RemoveField(HDK_Field* field) {
  ENT_BaseObject* object = RequireChangeable();
  // Throws for a field that is not ours before any cursor has been closed.
  KNL_BaseField* kernel = OwnField(field);
  // Cursors that read the field are closed while the kernel field still exists, because their
  // columns refer to it.
  database_->CloseCursorsOverField(kernel);
  object->RemoveField(kernel);
  // The kernel field is gone by now, so the wrapper has to let go of it before its own destructor
  // runs.
  field->Unbind();
  delete field;
}

HDK_Field* HDK_BaseObject::ChangeFieldType(HDK_Field* field, uint8_t type, uint32_t length) {
  ENT_BaseObject* object = RequireChangeable();
  KNL_BaseField* kernel = OwnField(field);
  // Remembered now, because deleting the old wrapper takes it out of the list and its position is
  // lost.
  const uint32_t position = fields_.Find(field);
  database_->CloseCursorsOverField(kernel);
  KNL_BaseField* fresh = object->ChangeFieldType(kernel, type, length);
  if (!fresh) ThrowError(KNL_ERR_ASSERT_NULL);
  // The old kernel field is gone: the old wrapper goes too, and the new one
  // takes its place in the list.
  field->Unbind();
  delete field;
  HDK_Field* wrapper = MakeFieldWrapper(fresh);
  fields_.Remove(wrapper);
  // InsertAt takes the number of entries that stand before the new one. An old position of 4 gives
  // 3, which makes the wrapper fourth again.
  fields_.InsertAt(wrapper, position - 1);
  hdksql::NoteStructureChange();
  return wrapper;
}

// The class and the type code in a row must belong together, because the wrapper is made from the
// code and handed out as the class. These types need no settings, so both are 0.
#define HDK_TYPED_CREATOR(Method, Class, type)                          \
  Class* HDK_BaseObject::Method(const char* name, const char* method) { \
    return Typed<Class>(CreateField(name, type, 0, 0, method));         \
  }

HDK_TYPED_CREATOR(CreateBooleanField, HDK_Boolean, KNL_TYPE_BOOLEAN)
HDK_TYPED_CREATOR(CreateByteField, HDK_Byte, KNL_TYPE_BYTE)
HDK_TYPED_CREATOR(CreateShortField, HDK_Short, KNL_TYPE_SHORT)
HDK_TYPED_CREATOR(CreateUShortField, HDK_UShort, KNL_TYPE_USHORT)
HDK_TYPED_CREATOR(CreateMediumField, HDK_Medium, KNL_TYPE_MEDIUM)
HDK_TYPED_CREATOR(CreateUMediumField, HDK_UMedium, KNL_TYPE_UMEDIUM)
HDK_TYPED_CREATOR(CreateLongField, HDK_Long, KNL_TYPE_LONG)
HDK_TYPED_CREATOR(CreateULongField, HDK_ULong, KNL_TYPE_ULONG)
HDK_TYPED_CREATOR(CreateLLongField, HDK_LLong, KNL_TYPE_LLONG)
HDK_TYPED_CREATOR(CreateULLongField, HDK_ULLong, KNL_TYPE_ULLONG)
HDK_TYPED_CREATOR(CreateFloatField, HDK_Float, KNL_TYPE_FLOAT)
HDK_TYPED_CREATOR(CreateDoubleField, HDK_Double, KNL_TYPE_DOUBLE)
HDK_TYPED_CREATOR(CreateDateField, HDK_Date, KNL_TYPE_DATE)
HDK_TYPED_CREATOR(CreateTimeField, HDK_Time, KNL_TYPE_TIME)
HDK_TYPED_CREATOR(CreateDateTimeField, HDK_DateTime, KNL_TYPE_DATETIME)

#undef HDK_TYPED_CREATOR

HDK_String* HDK_BaseObject::CreateStringField(const char* name, uint16_t length, const char* language,
                                              const char* method) {
  // The two settings travel as integers: the length in first, the language pointer in second.
  return Typed<HDK_String>(CreateField(name, KNL_TYPE_STRING, length, reinterpret_cast<intptr_t>(language), method));
}

HDK_VarChar* HDK_BaseObject::CreateVarCharField(const char* name, uint16_t length, const char* language,
                                                const char* method) {
  return Typed<HDK_VarChar>(
      CreateField(name, KNL_TYPE_VARCHAR, length, reinterpret_cast<intptr_t>(language), method));
}

HDK_FixedBinary* HDK_BaseObject::CreateFixedBinaryField(const char* name, uint16_t length, const char* method) {
  return Typed<HDK_FixedBinary>(CreateField(name, KNL_TYPE_FIXEDBINARY, length, 0, method));
}

HDK_VarBinary* HDK_BaseObject::CreateVarBinaryField(const char* name, uint16_t length, const char* method) {
  return Typed<HDK_VarBinary>(CreateField(name, KNL_TYPE_VARBINARY, length, 0, method));
}

HDK_BLOB* HDK_BaseObject::CreateBLOBField(const char* name, uint32_t segmentSize) {
  // The segment size takes the place that a string's length has, and a BLOB is given neither a
  // language nor a method.
  return Typed<HDK_BLOB>(CreateField(name, KNL_TYPE_BLOB, segmentSize, 0, nullptr));
}

HDK_Text* HDK_BaseObject::CreateTextField(const char* name, uint32_t segmentSize, const char* language,
                                          const char* method) {
  return Typed<HDK_Text>(CreateField(name, KNL_TYPE_TEXT, segmentSize, reinterpret_cast<intptr_t>(language), method));
}

HDK_Picture* HDK_BaseObject::CreatePictureField(const char* name, uint32_t segmentSize) {
  return Typed<HDK_Picture>(CreateField(name, KNL_TYPE_PICTURE, segmentSize, 0, nullptr));
}

HDK_ObjectPtr* HDK_BaseObject::CreateObjectPtrField(const char* name, HDK_BaseObject* target, uint16_t control) {
  // The wrapper's address is passed, and CreateField exchanges it for the bound object. A null
  // target arrives as 0 and skips that exchange.
  return Typed<HDK_ObjectPtr>(CreateField(name, KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(target), control, nullptr));
}

HDK_Field* HDK_BaseObject::MakeFieldObject(const char* name, uint8_t type) { return HDK_MakeField(name, type); }

// ================================================================ links

void HDK_BaseObject::AddLink(HDK_Link* link) {
  // A link already in the list is not added twice, so one RemoveLink is enough to take it out.
  if (link && !links_.Find(link)) links_.Add(link);
}

void HDK_BaseObject::RemoveLink(HDK_Link* link) { links_.Remove(link); }

// ================================================================ binding

void HDK_BaseObject::Bind(ENT_BaseObject* object) {
  hdksql::NoteStructureChange();
  object_ = object;
  // Only RecID is bound here; the other wrappers wait for BindFields or CreateDeclaredFields. An
  // object without a main table leaves RecID as it was.
  if (recID_ && object && object->GetMainTable()) recID_->Bind(object->GetMainTable()->GetRecIDField());
}

void HDK_BaseObject::Unbind() {
  hdksql::NoteStructureChange();
  object_ = nullptr;
  // The wrappers stay in the list, RecID among them, so the table can be bound again later.
  for (HDK_Field* field : fields_) field->Unbind();
}

HDK_Field* HDK_BaseObject::WrapKernelField(KNL_BaseField* field, bool cursorColumn) {
  if (!field) return nullptr;
  // The new wrapper joins whichever table is current, so the callers set that first: this table
  // for its own fields, none for cursor columns.
  HDK_Field* wrapper = MakeFieldObject(field->GetName().c_str(), field->GetType());
  if (!wrapper) ThrowError(KNL_ERR_ASSERT_NULL);
  // Sets the wrapper apart from a declared one, which BindFields must not drop when the stored
  // field is missing.
  wrapper->MarkDiscovered();
  if (cursorColumn) wrapper->MarkCursorColumn(this);
  wrapper->Bind(field);
  wrapper->TakeTypeProperties(field);
  return wrapper;
}

HDK_Field* HDK_BaseObject::MakeFieldWrapper(KNL_BaseField* field) {
  if (!field) return nullptr;
  HDK_SetCurrentBaseObject(this);
  HDK_Field* wrapper = WrapKernelField(field, false);
  if (object_) {
    // The wrapper stands at the field's place, after RecID.
    uint32_t place = 0;
    for (uint32_t i = 1; i <= object_->GetFieldCount(ENT_FIELDS_ALL); ++i) {
      // Field numbers of the object leave out RecID, so field 3 belongs at list position 4. No
      // match leaves place at 0 and the wrapper where it is.
      if (object_->GetField(i) == field) place = i;
    }
    if (place && fields_.Find(wrapper) != place + 1) {
      fields_.Remove(wrapper);
      // An offset of 3 puts field 3 fourth. The limit matters while wrappers of earlier fields are
      // still missing: the wrapper then goes to the end of the shorter list.
      fields_.InsertAt(wrapper, std::min(place, fields_.Count()));
      hdksql::NoteStructureChange();
    }
  }
  return wrapper;
}

HDK_Field* HDK_BaseObject::MakeCursorFieldWrapper(KNL_BaseField* field) {
  HDK_BaseObject* current = HDK_GetCurrentBaseObject();
  // With no current table the column's wrapper stays out of this table's field list, where it
  // would pass for a field of the table.
  HDK_SetCurrentBaseObject(nullptr);
  HDK_SetCurrentDataBase(database_);
  HDK_Field* wrapper = nullptr;
  try {
    wrapper = WrapKernelField(field, true);
  } catch (...) {
    // The caller's current table is put back on failure as well as on success.
    HDK_SetCurrentBaseObject(current);
    throw;
  }
  HDK_SetCurrentBaseObject(current);
  return wrapper;
}

void HDK_BaseObject::BindFields() {
  if (!object_ || !object_->GetMainTable()) return;
  hdksql::NoteStructureChange();
  // Runs backwards because the loop may delete the wrapper it stands on, which shifts the later
  // ones. It stops at 2 to spare RecID, which Bind has already handled.
  for (uint32_t i = fields_.Count(); i >= 2; --i) {
    HDK_Field* wrapper = fields_.GetAt(i);
    KNL_BaseField* field = object_->FindField(wrapper->GetName());
    // A wrapper whose name leads to the RecID field counts as unmatched, since position 1 already
    // stands for that field.
    if (field && field == object_->GetMainTable()->GetRecIDField()) field = nullptr;
    if (field) {
      wrapper->Bind(field);
      // A declared wrapper keeps the properties it was declared with; a discovered one takes them
      // from the stored field again.
      if (!wrapper->IsDeclared()) wrapper->TakeTypeProperties(field);
    } else if (wrapper->IsDeclared()) {
      ThrowError(525);
    } else {
      // Made for a stored field that this file does not have.
      delete wrapper;
    }
  }
  // Stored fields that no wrapper took get one now. Going upwards means that the wrappers of
  // earlier fields exist when a later one is placed.
  for (uint32_t i = 1; i <= object_->GetFieldCount(ENT_FIELDS_ALL); ++i) {
    KNL_BaseField* field = object_->GetField(i);
    bool wrapped = false;
    for (HDK_Field* wrapper : fields_) wrapped = wrapped || wrapper->GetKernelField() == field;
    if (!wrapped) MakeFieldWrapper(field);
  }
}

void HDK_BaseObject::CreateDeclaredFields() {
  ENT_BaseObject* object = RequireChangeable();
  if (!object->GetMainTable()) ThrowError(KNL_ERR_ASSERT_NULL);
  hdksql::NoteStructureChange();
  // RecID comes with the main table, so creation starts at position 2 and follows the order of
  // declaration.
  for (uint32_t i = 2; i <= fields_.Count(); ++i) {
    HDK_Field* wrapper = fields_.GetAt(i);
    intptr_t first = 0;
    intptr_t second = 0;
    // Fills the same pair of settings that CreateField takes for the type.
    wrapper->DeclaredSettings(&first, &second);
    KNL_BaseField* field = object->CreateField(wrapper->GetName(), wrapper->GetType(), first, second,
                                               wrapper->GetMethod());
    if (!field) ThrowError(KNL_ERR_ASSERT_NULL);
    // These two flags are left out of the later SetFlags call; the method itself is passed to
    // CreateField.
    const uint16_t flags = wrapper->GetFlags() & static_cast<uint16_t>(~(KNL_FIELD_STORED | KNL_FIELD_METHOD));
    wrapper->Bind(field);
    // Called only when a wanted flag is missing. Wanted 6 on a field with 2 leaves 4, so 6 is set;
    // on a field with 7 nothing is left and the call is skipped.
    if (flags & ~field->GetFlags()) field->SetFlags(flags, true);
  }
}
