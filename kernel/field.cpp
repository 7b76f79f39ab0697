/*
 * Implements the behaviour fields have in common: the value in memory with its null and dirty
 * marks, the descriptor that holds the files, and the upkeep of index and sort map. The descriptor
 * is counted by reference, and its last user closes and deletes what it holds. A field must be
 * attached to a table before OpenIndex can create its index. IndexInsert and IndexRemove then
 * treat NULL records alike: they change the index's key count but touch no key.
 */
#include "kernel/field.h"

#include <cstring>

#include "kernel/container.h"
#include "kernel/errors.h"
#include "kernel/index.h"
#include "kernel/sortmap.h"
#include "kernel/sorter.h"
#include "kernel/table.h"

namespace {

// Closes every nesting of the file; failures are swallowed (used on release).
void CloseQuietly(KNL_File* file) {
  if (!file) return;
  // Also needed because the destructor comes through here, where an escaping exception would end
  // the program. A failure ends the loop, even if the file is still open.
  try {
    while (file->IsOpen()) file->Close();
  } catch (...) {
    // Releasing a descriptor passes nothing on.
  }
}

}  // namespace

KNL_BaseField::KNL_BaseField(const char* name, uint8_t type, uint16_t flags) {
  // Without a name there is no descriptor, which is why later methods test for one.
  if (!name) return;
  descriptor_ = new KNL_FieldDescriptor();
  descriptor_->type = type;
  // Unique implies indexed, so OpenIndex works for a field declared with the unique flag alone.
  if (flags & KNL_FIELD_UNIQUE) flags |= KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE_MARK;
  descriptor_->flags = flags;
  name_ = name;
}

KNL_BaseField::~KNL_BaseField() { ReleaseDescriptor(); }

void KNL_BaseField::ReleaseDescriptor() {
  KNL_FieldDescriptor* descriptor = descriptor_;
  // Cleared first, so a second call finds nothing to release.
  descriptor_ = nullptr;
  if (!descriptor || --descriptor->refCount > 0) return;
  // Everything is closed before anything is deleted, and the index and sort map are deleted ahead
  // of the data files.
  CloseQuietly(descriptor->dataFile);
  CloseQuietly(descriptor->auxFile);
  CloseQuietly(descriptor->nullFile);
  CloseQuietly(descriptor->index);
  CloseQuietly(descriptor->sortMap);
  delete descriptor->index;
  delete descriptor->sortMap;
  delete descriptor->dataFile;
  delete descriptor->auxFile;
  delete descriptor->nullFile;
  delete descriptor;
}

void KNL_BaseField::AttachToTable(KNL_Table* table, bool registerIt, bool noCompile) {
  if (!table) return;
  // Must be set before OpenIndex, which returns null for a field without a table.
  table_ = table;
  if (registerIt) {
    // Position 0 means the table does not have the field yet, so attaching again does not add it
    // twice.
    if (!table->FindFieldPosition(this)) table->AddField(this);
    OpenIndex();
  }
  recID_ = table->GetCurrentRecID();
}

uint16_t KNL_BaseField::GetFieldNumber() const {
  return table_ ? static_cast<uint16_t>(table_->FindFieldPosition(this)) : 0;
}

bool KNL_BaseField::IsBLOBFamily() const {
  uint8_t type = GetType();
  return type == KNL_TYPE_TEXT || type == KNL_TYPE_PICTURE || type == KNL_TYPE_BLOB;
}

// ---------------------------------------------------------------- values

void KNL_BaseField::SetNull() {
  // The bytes are cleared too, so GetRawValue copies out zeros and not the former value.
  if (value_) std::memset(value_, 0, GetValueSize());
  null_ = true;
  dirty_ = true;
}

// A field that is not nullable reports false even after SetNull, which then amounts to a zero
// value.
bool KNL_BaseField::IsNull() { return IsNullable() ? null_ : false; }

void KNL_BaseField::SetRawValue(const void* bytes) {
  // `bytes` must hold GetValueSize() bytes. With a null pointer the old value stays, yet the field
  // still becomes non-null and dirty.
  if (value_ && bytes) std::memcpy(value_, bytes, GetValueSize());
  null_ = false;
  dirty_ = true;
}

// The size is returned even when `out` is null, so a caller can ask for it first.
uint32_t KNL_BaseField::GetRawValue(void* out) {
  uint32_t size = GetValueSize();
  if (value_ && out) std::memcpy(out, value_, size);
  return size;
}

// The base version has no value to compute: it notes the record, marks the field NULL and leaves
// `out` untouched.
void KNL_BaseField::ComputeMethodValue(uint32_t recID, void* out) {
  recID_ = recID;
  null_ = true;
}

uint32_t KNL_BaseField::GetDataLength(const void* value) { return GetValueSize(); }

uint32_t KNL_BaseField::GetMaxDataLength() { return GetValueSize(); }

uint16_t KNL_BaseField::GetFlags() { return descriptor_ ? descriptor_->flags : 0; }

uint8_t KNL_BaseField::GetKeyByte(const void* value) {
  const KNL_KeyByteInfo& info = GetKeyByteInfo();
  return info.keyByte && value ? info.keyByte(value) : 0;
}

void KNL_BaseField::ToNative(void* bytes, uint32_t length) {}

KNL_EncryptionPtr KNL_BaseField::GetDataFileCipher(int32_t direction) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data) return KNL_EncryptionPtr();
  // A direction other than kDecrypt selects the encryptor.
  return direction == KNL_Encryption::kDecrypt ? data->GetDecryptor() : data->GetEncryptor();
}

// ---------------------------------------------------------------- index upkeep

KNL_SecondaryIndex* KNL_BaseField::OpenIndex() {
  if (!descriptor_ || !IsIndexed() || !table_) return nullptr;
  // The index lives in the shared descriptor, so it is created once and then serves the fields
  // that share it.
  if (!descriptor_->index) descriptor_->index = CreateIndex(IsUnique());
  return descriptor_->index;
}

void KNL_BaseField::DropSortMap() {
  if (!descriptor_ || !descriptor_->sortMap) return;
  KNL_SM* map = descriptor_->sortMap;
  // Detached before the file work, so an exception from Delete cannot leave the descriptor
  // pointing at a freed map.
  descriptor_->sortMap = nullptr;
  CloseQuietly(map);
  try {
    map->Delete();
  } catch (...) {
    delete map;
    throw;
  }
  delete map;
}

void KNL_BaseField::IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  // Record number 0 stands for the field's current record.
  if (recID == 0) recID = recID_;
  if (dropSortMap) DropSortMap();
  // A method field stores no value, so it is computed before the null test below looks at it.
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && IsNull()) {
    // A NULL record counts but has no key.
    index->ChangeKeyCount(1);
    return;
  }
  if (sorter) {
    uint8_t* saved = value_;
    // GetRawValue copies from value_, so the caller's value is put in its place for the call; both
    // the normal and the failing path restore the pointer.
    if (value) value_ = static_cast<uint8_t*>(const_cast<void*>(value));
    try {
      GetRawValue(sorter->GetWritePosition());
    } catch (...) {
      value_ = saved;
      throw;
    }
    value_ = saved;
    // The key must already be at the write position when Add records its record number.
    sorter->Add(recID);
    return;
  }
  // `value` matters only with a sorter; here the index gets just the record number.
  index->InsertKey(recID);
}

void KNL_BaseField::IndexRemove(bool updateSortMap, uint32_t recID) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (updateSortMap && descriptor_->sortMap) {
    KNL_SM* map = descriptor_->sortMap;
    map->Open();
    // Balances the Open above even if the write throws.
    CloseGuard guard(map);
    // A record added after the map was built may lie beyond its entries and has nothing to clear.
    if (map->IsOpen() && recID < map->GetEntryCount()) WriteULong(map, recID, 0);
  }
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  // IndexInsert stored no key for a NULL record, so there is none to remove and just the count
  // goes down.
  if (GetNullFile() && IsNull()) {
    index->ChangeKeyCount(-1);
    return;
  }
  index->RemoveKey(recID);
}

KNL_FieldSorter* KNL_BaseField::CreateSorter(uint32_t recordCount, KNL_Task* task) {
  auto* sorter = new KNL_FieldSorter(this, recordCount, task);
  // Deletes the sorter if Start throws; after Release it belongs to the caller.
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  sorter->Start();
  guard.Release();
  return sorter;
}

// ---------------------------------------------------------------- key bytes

uint8_t KNL_KeyByteOfByte(const void* value) { return static_cast<const uint8_t*>(value)[0]; }

// Takes the high byte of the little-endian value and flips the sign bit, so unsigned byte order
// follows signed order: -1 gives 0x7F and 0 gives 0x80.
uint8_t KNL_KeyByteOfShort(const void* value) { return static_cast<const uint8_t*>(value)[1] ^ 0x80; }

// Unsigned values already sort by their high byte, so no bit is flipped.
uint8_t KNL_KeyByteOfUShort(const void* value) { return static_cast<const uint8_t*>(value)[1]; }

// The smallest value, -2147483648, gives 0x00 and the largest gives 0xFF.
uint8_t KNL_KeyByteOfLong(const void* value) { return static_cast<const uint8_t*>(value)[3] ^ 0x80; }

// 0x12345678 gives 0x12; values that share this byte are not told apart by it.
uint8_t KNL_KeyByteOfULong(const void* value) { return static_cast<const uint8_t*>(value)[3]; }
