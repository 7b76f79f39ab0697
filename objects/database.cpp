#include "objects/database.h"
#include "objects/formula.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/blobfields.h"
#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/dump/dump.h"
#include "objects/link.h"
#include "objects/query/cursor.h"
#include "objects/query/parser.h"
#include "objects/relation.h"
#include "objects/sysitems.h"
#include "platform/platform.h"

namespace {

ENT_DataBase* g_current = nullptr;

int32_t ParseInt(const KNL_String& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

uint32_t ParseUInt(const KNL_String& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

// The links kept in the schema and the old stream: neither system links nor
// temporary.
bool IsStoredLink(const ENT_Link* link) { return !link->IsSystemLink() && !link->IsTemporaryLink(); }

KNL_BaseField* MakeObjectPtr(const char* name) { return new F_ObjectPTR(name, nullptr, ENT_DELETE_CLEARS); }

// The format version being read, for a scope (restored also on failure).
class OpeningFormat {
 public:
  explicit OpeningFormat(uint16_t version) : saved_(KNL_GetOpeningFormatVersion()) {
    KNL_SetOpeningFormatVersion(version);
  }
  OpeningFormat(const OpeningFormat&) = delete;
  OpeningFormat& operator=(const OpeningFormat&) = delete;
  ~OpeningFormat() { KNL_SetOpeningFormatVersion(saved_); }

 private:
  uint16_t saved_;
};

// The database's open-indexes switch, off for a scope.
class IndexesOff {
 public:
  IndexesOff(KNL_DataBase* database, bool on) : database_(on ? database : nullptr) {
    if (!database_) return;
    saved_ = database_->OpensIndexes();
    database_->SetOpenIndexes(false);
  }
  IndexesOff(const IndexesOff&) = delete;
  IndexesOff& operator=(const IndexesOff&) = delete;
  ~IndexesOff() {
    if (database_) database_->SetOpenIndexes(saved_);
  }

 private:
  KNL_DataBase* database_;
  bool saved_ = true;
};


}  // namespace

ENT_DataBase* ENT_DataBase::Current() { return g_current; }

ENT_DataBase::ENT_DataBase() {
  KNL_RegisterFieldMaker(KNL_TYPE_OBJECTPTR, MakeObjectPtr);
  ENT_RegisterFormulaCompiler();
  g_current = this;
}

ENT_DataBase::~ENT_DataBase() {
  try {
    Close();
  } catch (...) {
    // A destructor passes nothing on.
  }
  try {
    Clear();
  } catch (...) {
  }
  delete spareCursor_;
  spareCursor_ = nullptr;
  delete spareParser_;
  spareParser_ = nullptr;
  if (g_current == this) g_current = nullptr;
}

// ================================================================ lists

void ENT_DataBase::RegisterBaseObject(ENT_BaseObject* baseObject) {
  if (baseObject->GetID() >= 0) baseObjects_.Add(baseObject);
  else temporaries_.Add(baseObject);
}

void ENT_DataBase::UnregisterBaseObject(ENT_BaseObject* baseObject) {
  if (!baseObjects_.Remove(baseObject)) temporaries_.Remove(baseObject);
}

void ENT_DataBase::AddLink(ENT_Link* link) {
  if (link && !links_.Find(link)) links_.Add(link);
}

void ENT_DataBase::RemoveLink(ENT_Link* link) { links_.Remove(link); }

ENT_BaseObject* ENT_DataBase::FindBaseObject(const char* name) const {
  if (!name) return nullptr;
  for (ENT_BaseObject* baseObject : baseObjects_) {
    if (CompareNoCase(name, baseObject->GetName().c_str()) == 0) return baseObject;
  }
  return nullptr;
}

ENT_BaseObject* ENT_DataBase::FindTemporaryBaseObject(const char* name) const {
  if (!name) return nullptr;
  for (ENT_BaseObject* baseObject : temporaries_) {
    if (CompareNoCase(name, baseObject->GetName().c_str()) == 0) return baseObject;
  }
  return nullptr;
}

ENT_BaseObject* ENT_DataBase::FindBaseObjectByID(int32_t id) const {
  for (ENT_BaseObject* baseObject : baseObjects_) {
    if (baseObject->GetID() == id) return baseObject;
  }
  return nullptr;
}

int32_t ENT_DataBase::NewSystemID() const {
  for (int32_t id = -1;; --id) {
    bool used = false;
    for (ENT_BaseObject* baseObject : temporaries_) used = used || baseObject->GetID() == id;
    if (!used) return id;
  }
}

void ENT_DataBase::FlushSysItems() {
  if (sysItem_ && !IsReadOnly()) sysItem_->Flush();
}

int32_t ENT_DataBase::NewBaseObjectID() {
  ++baseObjectLastID_;
  if (sysItem_ && dataBaseItem_ && !IsReadOnly()) {
    sysItem_->SetPropertyInt(dataBaseItem_, ENT_PROP_BASE_OBJECT_LAST_ID, baseObjectLastID_);
  }
  FlushSysItems();
  return baseObjectLastID_;
}

uint32_t ENT_DataBase::NewFieldID() {
  ++fieldLastID_;
  if (sysItem_ && dataBaseItem_ && !IsReadOnly()) {
    sysItem_->SetPropertyInt(dataBaseItem_, ENT_PROP_FIELD_LAST_ID, static_cast<int32_t>(fieldLastID_));
  }
  return fieldLastID_;
}

void ENT_DataBase::RepairLastID() {
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    baseObjectLastID_ = std::max(baseObjectLastID_, baseObjects_.GetAt(i)->GetID());
  }
  if (sysItem_ && dataBaseItem_ && !IsReadOnly()) {
    sysItem_->SetPropertyInt(dataBaseItem_, ENT_PROP_BASE_OBJECT_LAST_ID, baseObjectLastID_);
  }
  FlushSysItems();
}

ENT_BaseObject* ENT_DataBase::CreateBaseObject(const char* name, ENT_BaseObject* parent, int32_t inheritanceType,
                                               bool temporary) {
  // The ID is only taken once the name is known to be free.
  const int32_t id = temporary ? NewSystemID() : baseObjectLastID_ + 1;
  KNL_String finalName;
  if (name && *name) {
    finalName = name;
  } else {
    finalName = "Object ";
    finalName.AppendLong(id);
  }
  if (FindBaseObject(finalName.c_str()) || FindTemporaryBaseObject(finalName.c_str())) ThrowError(KNL_ERR_TABLE);
  ENT_BaseObject::CheckChildType(parent, inheritanceType);
  if (!temporary) NewBaseObjectID();
  auto* baseObject = new ENT_BaseObject(this, finalName.c_str(), id, parent, inheritanceType);
  KNL_Deleter<ENT_BaseObject> guard(baseObject);
  baseObject->InheritKeys();
  if (parent) parent->AddChild(baseObject);
  baseObject->CreateMainTable();
  guard.Release();
  return baseObject;
}

ENT_BaseObject* ENT_DataBase::MakeNewBaseObject(const char* name, ENT_BaseObject* parent, int32_t inheritanceType) {
  if (IsReadOnly() || !IsOpen()) return nullptr;
  ENT_BaseObject* baseObject = CreateBaseObject(name, parent, inheritanceType, false);
  try {
    baseObject->SaveToSysItems();
    baseObject->OpenTables();
    FlushSysItems();
  } catch (...) {
    // All or nothing: a base object whose description or tables cannot be
    // written goes again with its item, so that no table without its
    // fields is left for the next open to find.
    try {
      baseObject->Drop();  // deletes the object
    } catch (...) {
      delete baseObject;  // Drop refused before it changed anything
    }
    throw;
  }
  return baseObject;
}

// ================================================================ structure

void ENT_DataBase::CreateSystemTables(bool fill) {
  g_current = this;
  // Opened, the tables are read in the layout of the database's format; a
  // format whose structure is a stream has none, and they are made new.
  const uint16_t format = GetFormatVersion();
  const bool stored = !fill && format > KNL_LAST_STREAM_FORMAT;
  if (!fill && !stored && IsReadOnly()) {
    // A read-only database of a stream format that never had system tables
    // cannot be given any: it opens on its stream alone.
    KNL_FileStream probe(GetDescriptionFile(), static_cast<uint32_t>(ENT_SYS_ITEM_ID), KNL_TABLE_KIND_DESCRIPTION);
    if (!probe.Exists()) return;
  }
  OpeningFormat layout(stored ? format : (fill ? KNL_GetOpeningFormatVersion() : KNL_FORMAT_400));
  // A stored item table is read under the structure key only once the key
  // is known to be its own: under another key its indexes would read as
  // noise and be built anew from noise.
  const bool checkKey = stored && GetStructureEncryptor();
  {
    IndexesOff indexes(this, checkKey);
    sysItem_ = ENT_SysItem::Create(this);
  }
  SetPropertyStore(sysItem_, 0);
  if (checkKey) {
    CheckStructureKey();
    if (OpensIndexes()) {
      sysItem_->GetDescription()->GetMainTable()->OpenIndexes();
      sysItem_->GetMainTable()->OpenIndexes();
    }
  }
  if (fill) sysItem_->GetDescription()->Fill();
}

void ENT_DataBase::CheckStructureKey() {
  KNL_EncryptionPtr encryptor = GetStructureEncryptor();
  if (!encryptor) return;
  // Under another key (or on a plain item table) the pointer columns read as
  // noise, in which no database item is found.
  const uint32_t item = sysItem_->ScanForItem(0, ENT_KIND_DATABASE);
  if (!item) ThrowError(KNL_ERR_WRONG_STRUCTURE_KEY);
  // Files written before the example was kept have none: their key stands
  // on the database item alone.
  const uint32_t example = sysItem_->ScanForItem(item, ENT_PROP_STRUCTURE_EXAMPLE);
  if (!example) return;
  encryptor->MakeExample();
  if (sysItem_->GetItemValue(example).Compare(encryptor->GetExample()) != 0) {
    ThrowError(KNL_ERR_WRONG_STRUCTURE_KEY);
  }
}

void ENT_DataBase::SaveStructure() {
  if (!sysItem_) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!dataBaseItem_) dataBaseItem_ = sysItem_->AddItem(0, ENT_KIND_DATABASE);
  SetPropertyStore(sysItem_, dataBaseItem_);
  const uint32_t item = dataBaseItem_;
  sysItem_->SetPropertyInt(item, ENT_PROP_DATE_FORMAT, GetDateFormat());
  const char dateSeparator[2] = {GetDateSeparator(), '\0'};
  const char timeSeparator[2] = {GetTimeSeparator(), '\0'};
  sysItem_->SetProperty(item, ENT_PROP_DATE_SEPARATOR, dateSeparator);
  sysItem_->SetProperty(item, ENT_PROP_TIME_SEPARATOR, timeSeparator);
  KNL_EncryptionPtr encryptor = GetDataEncryptor();
  sysItem_->SetPropertyInt(item, ENT_PROP_ENCRYPTED, encryptor ? 1 : 0);
  if (encryptor) {
    encryptor->MakeExample();
    sysItem_->SetProperty(item, ENT_PROP_KEY_EXAMPLE, encryptor->GetExample());
  }
  KNL_EncryptionPtr structureEncryptor = GetStructureEncryptor();
  sysItem_->SetPropertyInt(item, ENT_PROP_STRUCTURE_ENCRYPTED, structureEncryptor ? 1 : 0);
  if (structureEncryptor) {
    structureEncryptor->MakeExample();
    sysItem_->SetProperty(item, ENT_PROP_STRUCTURE_EXAMPLE, structureEncryptor->GetExample());
  }
  sysItem_->SetPropertyInt(item, ENT_PROP_BASE_OBJECT_LAST_ID, baseObjectLastID_);
  sysItem_->SetPropertyInt(item, ENT_PROP_FIELD_LAST_ID, static_cast<int32_t>(fieldLastID_));
  sysItem_->SetPropertyInt(item, ENT_PROP_TIMEOUT, timeOut_);
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    ENT_BaseObject* baseObject = baseObjects_.GetAt(i);
    if (!baseObject->IsSystem()) baseObject->SaveToSysItems();
  }
  for (ENT_Link* link : links_) {
    if (IsStoredLink(link)) link->SaveToSysItems();
  }
  Flush();
}

void ENT_DataBase::WriteStructure(KNL_File* stream) {
  KNL_Assert(stream != nullptr);
  uint32_t tops = 0;
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    const ENT_BaseObject* baseObject = baseObjects_.GetAt(i);
    if (!baseObject->IsSystem() && !baseObject->GetParent()) ++tops;
  }
  ENT_StreamWrite32(stream, tops);
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    ENT_BaseObject* baseObject = baseObjects_.GetAt(i);
    if (!baseObject->IsSystem() && !baseObject->GetParent()) baseObject->WriteStructure(stream);
  }
  uint32_t stored = 0;
  for (ENT_Link* link : links_) stored += IsStoredLink(link) ? 1 : 0;
  ENT_StreamWrite32(stream, stored);
  for (ENT_Link* link : links_) {
    if (!IsStoredLink(link)) continue;
    if (auto* relation = dynamic_cast<ENT_BinRelation*>(link)) {
      relation->WriteStream(stream);
      continue;
    }
    auto* pointer = dynamic_cast<F_ObjectPTR*>(link);
    if (!pointer) ThrowError(KNL_ERR_ASSERT_NULL);
    const uint8_t type = ENT_LINK_OBJECTPTR;
    stream->Write(&type, 1);
    stream->WriteString(pointer->GetLinkName());
    ENT_BaseObject* owner = pointer->GetOwnerBaseObject();
    stream->WriteString(owner ? owner->GetName().c_str() : "");
    ENT_BaseObject* target = pointer->GetTargetBaseObject();
    stream->WriteString(target ? target->GetName().c_str() : "");
    ENT_StreamWrite16(stream, pointer->GetDeletionControl());
    ENT_StreamWrite16(stream, 0);
  }
}

void ENT_DataBase::ReadStructure(KNL_File* stream) {
  KNL_Assert(stream != nullptr);
  g_current = this;
  const uint32_t tops = ENT_StreamReadCount(stream, ENT_STREAM_LEAST_RECORD);
  for (uint32_t i = 0; i < tops; ++i) ENT_BaseObject::Read(this, stream);
  // A link record is at least its type and an empty name.
  const uint32_t links = ENT_StreamReadCount(stream, 5);
  for (uint32_t i = 0; i < links; ++i) {
    uint8_t type = 0xFF;
    if (stream->Read(&type, 1) != 1) ThrowError(KNL_ERR_READ_DOMAIN);
    if (type != ENT_LINK_OBJECTPTR && type != ENT_LINK_BINARY) ThrowError(KNL_ERR_READ_DOMAIN);
    KNL_String name, ownerName, targetName;
    stream->ReadString(&name);
    if (type == ENT_LINK_BINARY) {
      auto* relation = new ENT_BinRelation(name.c_str());
      KNL_Deleter<ENT_BinRelation> guard(relation);
      relation->ReadStream(stream);
      if (IsOpen() && GetIndexFile(false)) relation->Open();
      guard.Release();
      continue;
    }
    stream->ReadString(&ownerName);
    ENT_BaseObject* owner = FindBaseObject(ownerName.c_str());
    auto* pointer = owner ? dynamic_cast<F_ObjectPTR*>(owner->FindField(name.c_str())) : nullptr;
    if (!pointer) ThrowError(KNL_ERR_ASSERT_NULL);
    stream->ReadString(&targetName);
    const uint16_t control = ENT_StreamRead16(stream);
    ENT_StreamRead16(stream);  // owns-target: the engine makes no such pointer
    ENT_BaseObject* target = targetName.IsEmpty() ? nullptr : FindBaseObject(targetName.c_str());
    if (!targetName.IsEmpty() && !target) ThrowError(KNL_ERR_ASSERT_NULL);
    pointer->SetTargetBaseObject(target, control);
  }
}

void ENT_DataBase::LoadStructure() {
  g_current = this;
  if (!sysItem_) ThrowError(KNL_ERR_ASSERT_NULL);
  ENT_SysItem::LoadingScope loading(sysItem_);
  dataBaseItem_ = sysItem_->FindItem(0, ENT_KIND_DATABASE);
  SetPropertyStore(sysItem_, dataBaseItem_);
  const uint32_t item = dataBaseItem_;
  KNL_DateSettings& dates = GetDateSettings();
  if (item) {
    KNL_String format = sysItem_->GetProperty(item, ENT_PROP_DATE_FORMAT);
    if (!format.IsEmpty()) dates.order = static_cast<uint8_t>(ParseInt(format));
    KNL_String dateSeparator = sysItem_->GetProperty(item, ENT_PROP_DATE_SEPARATOR);
    if (!dateSeparator.IsEmpty()) dates.dateSeparator = dateSeparator.c_str()[0];
    KNL_String timeSeparator = sysItem_->GetProperty(item, ENT_PROP_TIME_SEPARATOR);
    if (!timeSeparator.IsEmpty()) dates.timeSeparator = timeSeparator.c_str()[0];
  }
  KNL_EncryptionPtr encryptor = GetDataEncryptor();
  const bool storedEncrypted = item && ParseInt(sysItem_->GetProperty(item, ENT_PROP_ENCRYPTED)) != 0;
  // An encrypted database opened without its key would read its data as
  // plain: it is refused like a wrong key.
  if (!encryptor && storedEncrypted) ThrowError(KNL_ERR_WRONG_KEY);
  if (encryptor) {
    if (!storedEncrypted) ThrowError(KNL_ERR_WRONG_KEY);
    if (sysItem_->FindItem(item, ENT_PROP_KEY_EXAMPLE)) {
      encryptor->MakeExample();
      KNL_String example = sysItem_->GetProperty(item, ENT_PROP_KEY_EXAMPLE);
      if (example.Compare(encryptor->GetExample()) != 0) ThrowError(KNL_ERR_WRONG_KEY);
    }
  }
  baseObjectLastID_ = ParseInt(sysItem_->GetProperty(item, ENT_PROP_BASE_OBJECT_LAST_ID));
  fieldLastID_ = ParseUInt(sysItem_->GetProperty(item, ENT_PROP_FIELD_LAST_ID));
  KNL_String timeOut = sysItem_->GetProperty(item, ENT_PROP_TIMEOUT);
  timeOut_ = timeOut.IsEmpty() ? -1 : static_cast<int32_t>(ParseUInt(timeOut));
  LoadBaseObjects();
  std::unique_ptr<KNL_BitSet> links(sysItem_->FindItems(dataBaseItem_, ENT_KIND_LINK));
  for (uint32_t link : ENT_Members(*links)) ENT_Link::FromSysItem(this, link);
  // No ID may be handed out twice: a stored last ID below a loaded one is
  // mended.
  int32_t largest = 0;
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    largest = std::max(largest, baseObjects_.GetAt(i)->GetID());
  }
  if (baseObjectLastID_ == 0 || baseObjectLastID_ < largest) RepairLastID();
}

void ENT_DataBase::LoadBaseObjects() {
  std::unique_ptr<KNL_BitSet> found(sysItem_->FindItems(dataBaseItem_, ENT_KIND_BASE_OBJECT));
  std::vector<uint32_t> pending;
  for (uint32_t item : ENT_Members(*found)) pending.push_back(item);
  // Parents first, whatever the order of their items.
  while (!pending.empty()) {
    std::vector<uint32_t> waiting;
    for (uint32_t item : pending) {
      KNL_String parent = sysItem_->GetProperty(item, ENT_PROP_BO_PARENT);
      if (!parent.IsEmpty() && !FindBaseObject(parent.c_str())) {
        waiting.push_back(item);
        continue;
      }
      ENT_BaseObject::Load(this, sysItem_, item);
    }
    // A parent that never appears.
    if (waiting.size() == pending.size()) ThrowError(KNL_ERR_ASSERT_NULL);
    pending.swap(waiting);
  }
}

// ================================================================ older formats

void ENT_DataBase::OpenStructureAs(uint16_t version, bool withoutIndexes) {
  OpeningFormat format(version);
  IndexesOff indexes(this, withoutIndexes);
  OpenStructure();
}

void ENT_DataBase::StoreConverted() {
  // Files of these formats keep VarChar values in the long layout: marked
  // 400 without their storage converted, they would read as noise.
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) baseObjects_.GetAt(i)->ConvertStorage();
  ENT_SysItemDescription* catalogue = sysItem_->GetDescription();
  if (catalogue->GetRecordCount() == 0) catalogue->Fill();
  StoreStructure();
  SetFormatVersion();
}

// Formats 1 and 18 pass through their own step and those of the formats
// after them; the stream is read once, by the first of them (the file keeps
// its format until the last step marks it 400).
bool ENT_DataBase::OpenVersion1(bool readOnly) {
  // Converted only as a whole, which a read-only database cannot be.
  if (readOnly) return false;
  // The keys of String indexes of this format are of an older form: the
  // indexes are not opened while the structure is read, dropped, and built
  // again from the values when opened.
  OpenStructureAs(1, true);
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    ENT_ObjectTable* table = baseObjects_.GetAt(i)->GetMainTable();
    if (!table) continue;
    for (uint32_t f = 1; f <= table->GetOwnFieldCount(); ++f) {
      KNL_BaseField* field = table->GetOwnField(f);
      if (field && field->GetType() == KNL_TYPE_STRING) field->DropIndex(true);
    }
    table->OpenIndexes();
  }
  return true;
}

bool ENT_DataBase::OpenVersion18(bool readOnly) {
  if (readOnly) return false;
  if (GetFormatVersion() == 18) OpenStructureAs(18, false);
  // The values of the BLOB family move out of the BLOB files of the oldest
  // layout before anything marks the files 400.
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    ENT_ObjectTable* table = baseObjects_.GetAt(i)->GetMainTable();
    if (!table) continue;
    for (uint32_t f = 1; f <= table->GetOwnFieldCount(); ++f) {
      if (auto* blob = dynamic_cast<BF_BLOB*>(table->GetOwnField(f))) blob->ConvertOldBLOBFile();
    }
  }
  return true;
}

bool ENT_DataBase::OpenVersion289(bool readOnly) {
  if (GetFormatVersion() == 289) OpenStructureAs(289, false);
  if (!readOnly) StoreConverted();
  return true;
}

bool ENT_DataBase::OpenVersion292(bool readOnly) {
  OpenStructureAs(292, false);
  if (!readOnly) StoreConverted();
  return true;
}

bool ENT_DataBase::OpenVersion384(bool readOnly) {
  OpenStructureAs(384, false);
  if (!readOnly) StoreConverted();
  return true;
}

bool ENT_DataBase::OpenVersion390(bool readOnly) {
  OpenStructureAs(390, true);
  if (!readOnly) StoreConverted();
  return true;
}

bool ENT_DataBase::OpenVersion393(bool readOnly, bool refresh) {
  if (readOnly) return false;
  if (refresh) {
    ENT_SysItemDescription* catalogue = sysItem_->GetDescription();
    catalogue->ConvertStorage();
    sysItem_->ConvertStorage();
    catalogue->RebuildIndexes();
    catalogue->Update();
    OpenStructureAs(393, true);
  }
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) baseObjects_.GetAt(i)->ConvertStorage();
  SetFormatVersion();
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    ENT_BaseObject* baseObject = baseObjects_.GetAt(i);
    if (baseObject->GetMainTable()) baseObject->GetMainTable()->OpenIndexes();
  }
  return true;
}

void ENT_DataBase::ReleaseAllTableFiles() { Clear(); }

void ENT_DataBase::Clear() {
  if (clearing_) return;
  clearing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{clearing_};
  // Cursors hold clones of fields and temporary base objects: they go first.
  DeleteCursors();
  SetPropertyStore(nullptr, 0);
  // Children were made after their parents: the list from the end deletes
  // them first. The pointer fields of the system tables go with them.
  while (!temporaries_.IsEmpty()) temporaries_.RemoveAt(temporaries_.Count());
  while (!baseObjects_.IsEmpty()) delete baseObjects_.GetAt(baseObjects_.Count());
  // The list owns the relations; a pointer field still listed belongs to
  // the table of a temporary base object, which deletes it.
  while (!links_.IsEmpty()) {
    ENT_Link* link = links_.GetAt(links_.Count());
    if (dynamic_cast<F_ObjectPTR*>(link)) links_.RemoveAt(links_.Count());
    else delete link;
  }
  sysItem_ = nullptr;
  dataBaseItem_ = 0;
  baseObjectLastID_ = 0;
  fieldLastID_ = 0;
  timeOut_ = -1;
  ReleaseCiphers();
  KNL_DataBase::ReleaseAllTableFiles();
}

void ENT_DataBase::ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  if (!IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (IsReadOnly()) ThrowKernelError(plat::kErrAccessDenied);
  auto usable = [](const KNL_EncryptionKey* key) { return key && key->GetLength() ? key : nullptr; };
  const bool encrypted = IsEncrypted();
  oldKey = encrypted ? usable(oldKey) : nullptr;
  newKey = usable(newKey);
  KNL_EncryptionPtr oldDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, oldKey, KNL_Encryption::kDecrypt);
  if (encrypted && (!oldDecryptor || !GetDataDecryptor() || !GetDataDecryptor()->IsEqual(oldDecryptor))) {
    ThrowError(KNL_ERR_WRONG_KEY);
  }
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kEncrypt);
  KNL_EncryptionPtr decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kDecrypt);
  // The relations' pair indexes are read under the old keys and written
  // again under the new ones.
  ENT_KeptPairs pairs(links_);
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) {
    baseObjects_.GetAt(i)->ChangeKeys(oldDecryptor, encryptor, decryptor);
  }
  SetDataKey(newKey);
  pairs.Refill();
  if (sysItem_ && dataBaseItem_) {
    sysItem_->SetPropertyInt(dataBaseItem_, ENT_PROP_ENCRYPTED, encryptor ? 1 : 0);
    if (encryptor) sysItem_->SetProperty(dataBaseItem_, ENT_PROP_KEY_EXAMPLE, encryptor->GetExample());
    for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= baseObjects_.Count(); ++i) baseObjects_.GetAt(i)->SaveToSysItems();
  }
  FlushSysItems();
}

// ================================================================ maintenance

void ENT_DataBase::RebuildIndexes() {
  for (ENT_BaseObject* baseObject : baseObjects_) baseObject->RebuildIndexes();
}

void ENT_DataBase::DefragmentIndexes() {
  for (ENT_BaseObject* baseObject : baseObjects_) baseObject->DefragmentIndexes();
}

void ENT_DataBase::Defragment() {
  DefragmentIndexes();
  KNL_DataBase::Defragment();
}

bool ENT_DataBase::Diagnose(KNL_String* report, bool verbose) {
  bool sound = true;
  for (ENT_BaseObject* baseObject : baseObjects_) {
    if (!baseObject->Diagnose(report, verbose)) sound = false;
  }
  return sound;
}

// ================================================================ dumps

void ENT_DataBase::Dump(const char* path, int32_t kind) {
  if (kind != ENT_DUMP_SQL && kind != ENT_DUMP_XML) return;
  if (!IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  std::unique_ptr<ENT_Dump> writer = ENT_Dump::Create(path, kind);
  writer->DumpDatabase(this, 1);
  writer->Finish();
}

ENT_DumpLoadReport ENT_DataBase::LoadDump(const char* path, const char* location, int32_t kind) {
  std::unique_ptr<ENT_DumpParser> reader = ENT_DumpParser::Create(path, location, kind);
  if (!reader) return {};
  return reader->Parse(this);
}
