// Engine start and stop, the process-wide current database and base object,
// and the database object: its file set through the object layer, the
// binding of table wrappers by name, and the nesting of Open and Close.
#include "holx/database.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "api/sql/statementcache.h"
#include "holx/cursor.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/sysitems.h"
#include "platform/platform.h"

namespace {

// Created by HDK_Init and dropped by HDK_Shutdown. It is null outside that span, so the
// constructor and destructor of the database object test it before they touch it.
KNL_Array<HDK_DataBase*>* g_databases = nullptr;
// The constructor and the methods that make table wrappers set this. The destructor clears it only
// when it still points at the object being destroyed.
HDK_DataBase* g_currentDataBase = nullptr;
HDK_BaseObject* g_currentBaseObject = nullptr;

constexpr int32_t kWrongDataBaseName = 510;
constexpr int32_t kReadOnly = 605;

// The path of the description file as the kernel names it: an ending
// description extension (in any case) cut and the extension put back.
std::string DescriptionPath(const char* path) {
  // A null path is treated as an empty one, so the result is then the bare extension.
  std::string base = path ? path : "";
  const char* extension = KNL_GetExtension(KNL_ROLE_DESCRIPTION);
  const size_t length = std::strlen(extension);
  // The size test comes first because the pointer arithmetic would otherwise start before the
  // text. With a four-character extension, a nine-character path is compared from offset 5, cut to
  // five characters and given the extension again.
  if (base.size() >= length && CompareNoCase(base.c_str() + base.size() - length, extension) == 0) {
    base.resize(base.size() - length);
  }
  return base + extension;
}

}  // namespace

// ================================================================ engine

uint32_t HDK_Init(uint32_t cacheSize) {
  // A repeated call changes nothing: it ignores cacheSize and answers with the size of the cache
  // already in place.
  if (KNL_Cache* main = KNL_Cache::GetMainCache()) return main->GetSize();
  const uint32_t size = KNL_Cache::Init(cacheSize);
  // Zero tells the caller that no cache could be made; neither the list nor the kernel has been
  // started at this point.
  if (!size) return 0;
  if (!g_databases) g_databases = new KNL_Array<HDK_DataBase*>(10, true);
  InitKernel();
  return size;
}

// The kernel stops before the cache, the reverse of the order in which HDK_Init starts them. The
// cache is shut down even when there is no list.
void HDK_Shutdown() {
  if (KNL_Array<HDK_DataBase*>* list = g_databases) {
    // The list is let go first: a database object that is destroyed finds
    // no list to leave.
    g_databases = nullptr;
    delete list;
    ShutdownKernel();
  }
  KNL_Cache::Shutdown();
}

HDK_DataBase* HDK_GetCurrentDataBase() { return g_currentDataBase; }
void HDK_SetCurrentDataBase(HDK_DataBase* database) { g_currentDataBase = database; }
// A field wrapper reads this in its constructor to find the table it belongs to, so it must be set
// before the wrapper is made.
HDK_BaseObject* HDK_GetCurrentBaseObject() { return g_currentBaseObject; }
void HDK_SetCurrentBaseObject(HDK_BaseObject* table) { g_currentBaseObject = table; }

// ================================================================ life

HDK_DataBase::HDK_DataBase() : database_(nullptr) {
  // A new database object becomes the current one at once, even before it has a file.
  g_currentDataBase = this;
  database_ = new ENT_DataBase;
  if (g_databases) g_databases->Add(this);
}

// Outside parties are told first, while tables and cursors are still there. Then the file set is
// closed, the wrappers are deleted, and the kernel object goes last because the wrappers may refer
// to it until then.
HDK_DataBase::~HDK_DataBase() {
  if (notification_) {
    *notification_ = 0;
    notification_ = nullptr;
  }
  if (callback_) callback_(this);
  userWord_ = 0;
  hdksql::DropStatements(this);
  hdksql::NoteStructureChange();
  if (g_databases) g_databases->Remove(this);
  if (openCount_ || IsOpen()) {
    // Nested opens are folded into one, so that the single Close below really closes. With a count
    // of 3 it would only step down to 2, and with 0 it would return at once.
    openCount_ = 1;
    // An exception that leaves a destructor ends the program, so a kernel error is written to the
    // debug output instead.
    try {
      Close();
    } catch (const xKNL_Exception& e) {
      KNL_String text("Closing a database failed: error ");
      text.AppendLong(e.GetCode());
      text.AppendChar('\n');
      plat::OutputDebugString(text.c_str());
    }
  }
  while (!links_.IsEmpty()) delete links_.Last();
  while (!baseObjects_.IsEmpty()) delete baseObjects_.Last();
  if (g_currentDataBase == this) g_currentDataBase = nullptr;
  delete database_;
}

void HDK_DataBase::RequireOpen() const {
  if (!IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
}

// Asks the kernel object, not openCount_. The two can differ for a moment while an open or create
// is under way.
bool HDK_DataBase::IsOpen() const { return database_ && database_->IsOpen(); }

void HDK_DataBase::TakeNameAndPath() {
  name_ = database_->GetName();
  path_ = database_->GetPath();
}

bool HDK_DataBase::SamePath(const char* path) const {
  const std::string asked = DescriptionPath(path);
  const std::string open = DescriptionPath(path_.c_str());
  // Equal text settles the common case without touching the disk. Otherwise the file system
  // decides, so a relative and an absolute spelling of one file match. With the error code
  // argument, a file that can't be examined gives false instead of an exception.
  if (asked == open) return true;
  std::error_code ec;
  return std::filesystem::equivalent(asked, open, ec);
}

// ================================================================ create, open, close

void HDK_DataBase::Create(const char* path, uint32_t segmentSize, int32_t mode, uint32_t byteOrder) {
  // Whatever the nesting, the present file set is closed completely before a new one is made. The
  // wrappers survive the Close unbound and can be registered in the new file.
  if (openCount_ || IsOpen()) {
    openCount_ = 1;
    Close();
  }
  database_->Create(path, segmentSize, mode, byteOrder);
  try {
    // From here on the new file set is open, so a failure must close it again and unbind the
    // wrappers before the error goes on.
    BindAfterCreate();
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

void HDK_DataBase::BindAfterCreate() {
  TakeNameAndPath();
  // Wrappers made for the tables of another file have no table here.
  for (uint32_t i = baseObjects_.Count(); i >= 1; --i) {
    // Walking from the last index down to 1 means that a wrapper leaving the list does not shift
    // the ones still to be visited.
    if (!baseObjects_.GetAt(i)->IsDeclared()) delete baseObjects_.GetAt(i);
  }
  // Registration runs over a copy, so a change to baseObjects_ on the way can't upset the loop.
  std::vector<HDK_BaseObject*> declared(baseObjects_.begin(), baseObjects_.end());
  for (HDK_BaseObject* table : declared) RegisterBaseObject(table);
  // Pointers declared before their target table get it now.
  for (HDK_Link* link : links_) {
    auto* wrapper = dynamic_cast<HDK_ObjectPtr*>(link);
    auto* pointer = wrapper ? dynamic_cast<F_ObjectPTR*>(wrapper->GetKernelField()) : nullptr;
    // This waits until all declared tables are registered, since a pointer may name a table
    // declared after its own. Pointers whose target wrapper has no kernel table, or that already
    // have a target, are left alone.
    if (pointer && wrapper->GetTarget() && wrapper->GetTarget()->GetObject() && !pointer->GetTargetBaseObject()) {
      pointer->SetTarget(wrapper->GetTarget()->GetObject(), true);
    }
  }
  // Stored after the pointer targets are set, so that the description holds them too.
  database_->StoreStructure();
  openCount_ = 1;
}

void HDK_DataBase::RegisterBaseObject(HDK_BaseObject* table) {
  // A name the file already has is refused, so of two declared tables with the same name the
  // second one fails here.
  if (database_->FindBaseObject(table->GetName())) throw xENT_BaseObjectError(501);
  HDK_SetCurrentDataBase(this);
  ENT_BaseObject* object = database_->MakeNewBaseObject(table->GetName());
  if (!object) ThrowError(KNL_ERR_ASSERT_NULL);
  // The wrapper gets its kernel table before its declared fields are created in it.
  table->Bind(object);
  table->CreateDeclaredFields();
}

void HDK_DataBase::Open(const char* path, const char* password, void* unused) {
  // A nested Open must name the same file. It does not use the password, which matters only when
  // the file set is really opened.
  if (IsOpen()) {
    if (!SamePath(path)) ThrowError(kWrongDataBaseName);
    // Open, Open, Close leaves a count of 1 and the database open. If rebinding fails, only this
    // call's count is taken back and the outer user keeps the database.
    ++openCount_;
    try {
      RebindBaseObjects();
    } catch (...) {
      --openCount_;
      throw;
    }
    return;
  }
  database_->Open(path, password);
  try {
    TakeNameAndPath();
    openCount_ = 1;
    RebindBaseObjects();
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

void HDK_DataBase::RebindBaseObjects() {
  // A copy is needed because the loop may delete wrappers, which changes baseObjects_.
  std::vector<HDK_BaseObject*> tables(baseObjects_.begin(), baseObjects_.end());
  for (HDK_BaseObject* table : tables) {
    if (table->IsBound()) {
      // Open already (a nested Open, a loaded dump): fields made since get
      // wrappers.
      table->BindFields();
      continue;
    }
    ENT_BaseObject* object = database_->FindBaseObject(table->GetName());
    if (!object) {
      // The program relies on a table it declared, so its absence is an error. A wrapper that was
      // only discovered in some earlier file is dropped quietly.
      if (table->IsDeclared()) throw xENT_ExpectedBONotFound(524);
      // Made for a table of another file.
      delete table;
      continue;
    }
    table->Bind(object);
    table->BindFields();
  }
  // Kernel tables are numbered from 1 with the system tables in front, so the first one looked at
  // is ENT_SYSTEM_TABLE_COUNT + 1.
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= database_->GetBaseObjectCount(); ++i) {
    ENT_BaseObject* object = database_->GetBaseObject(i);
    // Tables bound in the loop above already have a wrapper, so a repeated run adds wrappers just
    // for tables that are new since the last one.
    if (object->IsSystem() || FindBaseObjectWrapper(object)) continue;
    HDK_BaseObject* table = NewBaseObject(object->GetName().c_str());
    table->MarkDiscovered();
    table->Bind(object);
    table->BindFields();
  }
  // Pointer wrappers learn their targets once every table has a wrapper.
  for (HDK_Link* link : links_) {
    auto* wrapper = dynamic_cast<HDK_ObjectPtr*>(link);
    auto* pointer = wrapper ? dynamic_cast<F_ObjectPTR*>(wrapper->GetKernelField()) : nullptr;
    // Cursor columns are passed over, and a target that is already known is kept.
    if (pointer && !wrapper->IsCursorColumn() && !wrapper->GetTarget() && pointer->GetTargetBaseObject()) {
      wrapper->NoteTarget(FindBaseObjectWrapper(pointer->GetTargetBaseObject()));
    }
  }
}

void HDK_DataBase::Close() {
  // A Close with no matching Open does nothing. Otherwise the count falls by one, and the real
  // work starts when it reaches zero.
  if (!openCount_) return;
  if (--openCount_) return;
  // A kernel failure is held back until the wrappers are unbound, so that they keep no pointers to
  // kernel objects of the closed file set. Then the caller gets it.
  std::optional<xKNL_Exception> failure;
  while (!cursors_.IsEmpty()) delete cursors_.Last();
  try {
    database_->Close();
  } catch (const xKNL_Exception& e) {
    failure = e;
  }
  UnbindAll();
  if (failure) throw *failure;
}

void HDK_DataBase::UnbindAll() {
  while (!cursors_.IsEmpty()) delete cursors_.Last();
  hdksql::DropStatements(this);
  hdksql::NoteStructureChange();
  // Wrappers are unbound and not deleted: a later Open or Create finds them again by name.
  for (HDK_BaseObject* table : baseObjects_) table->Unbind();
}

// Called from catch blocks that rethrow. A second kernel error is swallowed here, and the count
// ends at 0 whatever it was before.
void HDK_DataBase::CloseAfterFailure() {
  while (!cursors_.IsEmpty()) delete cursors_.Last();
  try {
    database_->Close();
  } catch (const xKNL_Exception&) {
    // The first failure is the one that counts.
  }
  UnbindAll();
  openCount_ = 0;
}

// ================================================================ forwarding

uint16_t HDK_DataBase::GetSchemaVersion() { return database_ ? database_->GetSchemaVersion() : 0; }

void HDK_DataBase::SetSchemaVersion(uint16_t version) {
  RequireOpen();
  database_->SetSchemaVersion(version);
}

uint32_t HDK_DataBase::GetMode() { return database_ ? database_->GetMode() : 0; }

uint32_t HDK_DataBase::GetSegmentSize() { return database_ ? database_->GetClusterSize() : 0; }

bool HDK_DataBase::SetPassword(const char* oldPassword, const char* newPassword) {
  RequireOpen();
  return database_->SetPassword(oldPassword, newPassword);
}

// A closed database answers false, not an error.
bool HDK_DataBase::IsReadOnly() { return IsOpen() && database_->IsReadOnly(); }

uint32_t HDK_DataBase::GetBaseObjectCount() {
  const uint32_t count = database_ ? database_->GetBaseObjectCount() : 0;
  // With three user tables the kernel counts ENT_SYSTEM_TABLE_COUNT + 3 and this gives 3. The
  // comparison keeps the unsigned subtraction from wrapping round when the kernel count is
  // smaller.
  return count > ENT_SYSTEM_TABLE_COUNT ? count - ENT_SYSTEM_TABLE_COUNT : 0;
}

void HDK_DataBase::Flush() {
  RequireOpen();
  database_->Flush();
}

void HDK_DataBase::SetTimeOut(int32_t value) {
  RequireOpen();
  ENT_SysItem* items = database_->GetSysItem();
  // A read-only database, or one without the item that carries the property, is left as it is
  // without an error.
  if (!items || database_->IsReadOnly() || !database_->GetDataBaseItem()) return;
  items->SetPropertyInt(database_->GetDataBaseItem(), ENT_PROP_TIMEOUT, value);
  database_->FlushSysItems();
}

KNL_DateSettings* HDK_DataBase::GetDateTimeFormat() { return database_ ? &database_->GetDateSettings() : nullptr; }
uint8_t HDK_DataBase::GetDateFormat() { return database_ ? database_->GetDateFormat() : 0; }
char HDK_DataBase::GetDateSeparator() { return database_ ? database_->GetDateSeparator() : '/'; }
char HDK_DataBase::GetTimeSeparator() { return database_ ? database_->GetTimeSeparator() : ':'; }

void HDK_DataBase::SetDateFormat(uint8_t format) {
  if (database_) database_->SetDateFormat(format);
}

void HDK_DataBase::SetDateSeparator(char separator) {
  if (database_) database_->SetDateSeparator(separator);
}

void HDK_DataBase::SetTimeSeparator(char separator) {
  if (database_) database_->SetTimeSeparator(separator);
}

void HDK_DataBase::SetEncryption(const KNL_EncryptionKey* key) {
  KNL_EncryptionKeyPtr hold(const_cast<KNL_EncryptionKey*>(key));
  if (database_) database_->SetDataKey(key);
}

void HDK_DataBase::SetStructureEncryption(const KNL_EncryptionKey* key) {
  KNL_EncryptionKeyPtr hold(const_cast<KNL_EncryptionKey*>(key));
  if (database_) database_->SetStructureKey(key);
}

void HDK_DataBase::ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  // Both holders are made before RequireOpen, so they also cover the way out when it throws. The
  // cast is there because the holder takes a non-const pointer.
  KNL_EncryptionKeyPtr holdOld(const_cast<KNL_EncryptionKey*>(oldKey));
  KNL_EncryptionKeyPtr holdNew(const_cast<KNL_EncryptionKey*>(newKey));
  RequireOpen();
  database_->ChangeEncryption(oldKey, newKey);
}

void HDK_DataBase::ChangeStructureEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  KNL_EncryptionKeyPtr holdOld(const_cast<KNL_EncryptionKey*>(oldKey));
  KNL_EncryptionKeyPtr holdNew(const_cast<KNL_EncryptionKey*>(newKey));
  RequireOpen();
  database_->ChangeStructureKey(oldKey, newKey);
}

// ================================================================ tables

HDK_BaseObject* HDK_DataBase::NewBaseObject(const char* name) {
  // The wrapper's constructor receives a name but no database, so this one is made current first.
  HDK_SetCurrentDataBase(this);
  return new HDK_BaseObject(name);
}

HDK_BaseObject* HDK_DataBase::MakeNewBaseObject(const char* name) {
  RequireOpen();
  // A read-only database gives null here, while a closed one throws, so callers must allow for
  // both.
  if (database_->IsReadOnly()) return nullptr;
  HDK_SetCurrentDataBase(this);
  ENT_BaseObject* object = database_->MakeNewBaseObject(name);
  if (!object) return nullptr;
  // The wrapper takes its name from the kernel table, not from the argument, so the two agree.
  HDK_BaseObject* table = NewBaseObject(object->GetName().c_str());
  table->MarkDiscovered();
  table->Bind(object);
  return table;
}

void HDK_DataBase::RemoveBaseObject(HDK_BaseObject* table) {
  if (!table) return;
  RequireOpen();
  ENT_BaseObject* object = table->GetObject();
  if (!object) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (object->IsSystem()) ThrowError(kReadOnly);
  // The read-only guard keeps user tables; a query's temporary table goes.
  if (database_->IsReadOnly() && object->GetID() >= 0) return;
  // Cursors that use the table must let go of it before it is dropped.
  CloseCursorsOver(object);
  for (uint32_t n = table->GetLinkCount(); n >= 1; --n) {
    auto* pointer = dynamic_cast<HDK_ObjectPtr*>(table->GetLink(n));
    // Pointers in other tables forget this wrapper before it is deleted, or they would keep a
    // dangling target. The table's own pointers to itself are skipped.
    if (pointer && pointer->GetTarget() == table && pointer->GetOwner() != table) pointer->NoteTarget(nullptr);
  }
  // The kernel table is dropped first, then the wrapper forgets it, then the wrapper goes. After
  // this call the caller's pointer is no longer valid.
  object->Drop();
  table->Unbind();
  delete table;
}

HDK_BaseObject* HDK_DataBase::FindBaseObject(const char* name) const {
  if (!name) return nullptr;
  for (HDK_BaseObject* table : baseObjects_) {
    if (CompareNoCase(table->GetName(), name) == 0) return table;
  }
  return nullptr;
}

HDK_BaseObject* HDK_DataBase::FindBaseObjectWrapper(const ENT_BaseObject* object) const {
  // Without this test a null would match the first unbound wrapper, whose kernel table is null as
  // well.
  if (!object) return nullptr;
  for (HDK_BaseObject* table : baseObjects_) {
    if (table->GetObject() == object) return table;
  }
  return nullptr;
}

HDK_BaseObject* HDK_DataBase::WrapBaseObject(ENT_BaseObject* object) {
  if (!object) return nullptr;
  HDK_BaseObject* table = NewBaseObject(object->GetName().c_str());
  table->MarkDiscovered();
  table->Bind(object);
  table->BindFields();
  return table;
}

void HDK_DataBase::CloseCursorsOver(const ENT_BaseObject* object) {
  for (HDK_Cursor* cursor : cursors_) {
    // Only the query is closed. The cursor object stays, since its holder may still have a pointer
    // to it.
    if (cursor->UsesTable(object)) cursor->CloseQuery();
  }
}

void HDK_DataBase::CloseCursorsOverField(const KNL_BaseField* field) {
  for (HDK_Cursor* cursor : cursors_) {
    if (cursor->UsesField(field)) cursor->CloseQuery();
  }
}

// ================================================================ queries and dumps

HDK_Cursor* HDK_DataBase::SqlSelect(const char* sql, int32_t location, int32_t lockType, int32_t direction) {
  RequireOpen();
  auto* cursor = new HDK_Cursor(this, location, lockType, direction);
  try {
    const int32_t code = cursor->Select(sql);
    // An error code becomes an exception inside the try, so a cursor whose query failed is deleted
    // either way. A cursor that is returned lives at the latest until the last Close, which
    // deletes those left over.
    if (code) ThrowError(code);
  } catch (...) {
    delete cursor;
    throw;
  }
  return cursor;
}

void HDK_DataBase::Dump(const char* dumpPath, int32_t kind) {
  RequireOpen();
  if (kind != HDK_DUMP_SQL && kind != HDK_DUMP_XML) ThrowError(KNL_ERR_WRONG_PARAMETER);
  database_->Dump(dumpPath, kind);
}

void HDK_DataBase::LoadDump(const char* dumpPath, const char* newPath, int32_t kind) {
  // Dump writes both kinds, but only the XML kind can be loaded.
  if (kind != HDK_DUMP_XML) ThrowError(KNL_ERR_WRONG_PARAMETER);
  const bool wasOpen = IsOpen();
  // Loading into an open database is allowed only when newPath names that database.
  if (wasOpen && !SamePath(newPath)) ThrowError(kWrongDataBaseName);
  try {
    database_->LoadDump(dumpPath, newPath, kind);
    if (!wasOpen) {
      // The load made the database: it is open once.
      TakeNameAndPath();
      openCount_ = 1;
    }
    // Runs in both cases, so that tables the dump brought in get wrappers.
    RebindBaseObjects();
  } catch (...) {
    if (!wasOpen) {
      CloseAfterFailure();
    } else {
      // The database was open before the load and stays open with its count unchanged. Binding
      // again picks up what the load had made before it failed.
      try {
        RebindBaseObjects();
      } catch (const xKNL_Exception&) {
        // The first failure is the one that counts.
      }
    }
    throw;
  }
}
