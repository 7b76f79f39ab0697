// What every field shares in moving a value between its buffer, its text form
// and its column files: values and text, records by RecID, NULL files, old
// values, the files with their ids, sizing, renumbering and conversion to
// another type, diagnosis and encryption keys.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "kernel/storage/bitfile.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/datetime.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fieldowner.h"
#include "kernel/index/index.h"
#include "kernel/fields/methoditem.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/valuetext.h"

namespace {

// The text conversions of the record pointer are those of an unsigned number.
uint8_t TextTypeOf(uint8_t type) {
  return type == KNL_TYPE_TABLEPTR ? static_cast<uint8_t>(KNL_TYPE_ULONG) : type;
}

bool IsDateType(uint8_t type) {
  return type == KNL_TYPE_DATE || type == KNL_TYPE_TIME || type == KNL_TYPE_DATETIME;
}

// Undoes the dump escape in place: a backslash before a backslash or a quote
// stands for that character; any other backslash stays.
void Unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (in[0] == '\\' && (in[1] == '\\' || in[1] == '\'')) ++in;
    *out++ = *in;
  }
  *out = '\0';
}

// Closes every nesting of the file.
void CloseAll(KNL_File* file) {
  if (!file) return;
  while (file->IsOpen()) file->Close();
}

// Closes the file, removes it from its container and deletes the object.
void DestroyFile(KNL_EmbededFile* file) {
  if (!file) return;
  try {
    CloseAll(file);
    if (file->Exists()) file->Delete();
  } catch (...) {
    delete file;
    throw;
  }
  delete file;
}

// Opens the file for the scope when it exists.
class OpenScope {
 public:
  explicit OpenScope(KNL_File* file) : file_(file) {
    if (file_) file_->Open();
    if (file_ && !file_->IsOpen()) file_ = nullptr;
  }
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;
  ~OpenScope() {
    try {
      if (file_) file_->Close();
    } catch (...) {
      // A scope end passes nothing on.
    }
  }

 private:
  KNL_File* file_;
};

}  // namespace

// ================================================================ bit files

bool KNL_ReadFileBit(KNL_File* file, uint32_t recID) {
  if (!file || !file->IsOpen() || recID == 0) return false;
  uint64_t offset = (recID - 1) / 8;
  if (offset >= file->GetLength()) return false;
  uint8_t byte = 0;
  file->ReadAt(offset, &byte, 1);
  return (byte >> ((recID - 1) % 8)) & 1;
}

void KNL_WriteFileBit(KNL_File* file, uint32_t recID, bool on) {
  if (!file || recID == 0) return;
  uint64_t offset = (recID - 1) / 8;
  uint64_t length = file->GetLength();
  uint8_t byte = 0;
  if (offset >= length) {
    // The file grows to the RecID's byte also when the bit is cleared: it
    // holds every record of the table.
    KNL_WriteZeros(file, length, offset);
  } else {
    file->ReadAt(offset, &byte, 1);
  }
  uint8_t mask = static_cast<uint8_t>(1u << ((recID - 1) % 8));
  uint8_t changed = on ? (byte | mask) : (byte & ~mask);
  if (changed != byte || offset >= length) file->WriteAt(offset, &changed, 1);
}

void KNL_ResizeBits(KNL_File* file, uint32_t n) {
  if (!file) return;
  uint64_t wanted = n == 0 ? 0 : (n - 1) / 8 + 1;
  uint64_t length = file->GetLength();
  if (wanted > length) {
    KNL_WriteZeros(file, length, wanted);
    return;
  }
  if (wanted < length) file->SetLength(wanted);
  if (n % 8 == 0) return;
  uint8_t byte = 0;
  file->ReadAt(wanted - 1, &byte, 1);
  uint8_t kept = byte & static_cast<uint8_t>((1u << (n % 8)) - 1);
  if (kept != byte) file->WriteAt(wanted - 1, &kept, 1);
}

KNL_BitSet* KNL_ReadFileBits(KNL_File* file, uint32_t n) {
  auto* set = new KNL_BitSet(n);
  KNL_Deleter<KNL_BitSet> guard(set);
  if (n && file && file->IsOpen()) {
    uint64_t bytes = std::min<uint64_t>((n - 1) / 8 + 1, file->GetLength());
    if (bytes) file->ReadAt(0, set->GetData(), static_cast<uint32_t>(bytes));
    if (n % 8 && bytes == (n - 1) / 8 + 1) set->GetData()[bytes - 1] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
  }
  guard.Release();
  return set;
}

// ================================================================ helpers of the families

KNL_DataFile* KNL_BaseField::FileContainer() const {
  KNL_DataBase* database = table_ ? table_->GetDataBase() : nullptr;
  if (!database || !database->IsOpen()) return nullptr;
  switch (TableKind()) {
    case KNL_FILE_KIND_DESCRIPTION: return database->GetDescriptionFile();
    case KNL_FILE_KIND_TEMPORARY: {
      KNL_EmbededFile* records = table_->GetRecordFile();
      return records ? records->GetHost() : database->GetIndexFile(true);
    }
    default: return database->GetDataFile();
  }
}

uint32_t KNL_BaseField::TableKind() const {
  KNL_EmbededFile* records = table_ ? table_->GetRecordFile() : nullptr;
  return records ? records->GetSecondID() & 0xFFFF : KNL_FILE_KIND_DATA;
}

uint32_t KNL_BaseField::FileID(uint32_t kind, uint16_t number) const {
  if (number == 0) number = GetFieldNumber();
  return (static_cast<uint32_t>(number) << 16) | (kind & 0xFFFF);
}

uint32_t KNL_BaseField::NullKind() const {
  return TableKind() == KNL_FILE_KIND_TEMPORARY ? KNL_FILE_KIND_NULL_TEMPORARY : KNL_FILE_KIND_NULL;
}

uint32_t KNL_BaseField::AuxKind() const {
  const uint32_t kind = TableKind();
  if (IsBLOBFamily()) {
    if (kind == KNL_FILE_KIND_DESCRIPTION) return KNL_FILE_KIND_DESCRIPTION_AUX;
    return kind == KNL_FILE_KIND_TEMPORARY ? KNL_FILE_KIND_BLOB_TEMPORARY : KNL_FILE_KIND_BLOB;
  }
  uint8_t type = GetType();
  if (type == KNL_TYPE_VARCHAR || type == KNL_TYPE_VARBINARY) {
    if (kind == KNL_FILE_KIND_DESCRIPTION) return KNL_FILE_KIND_DESCRIPTION_AUX;
    return kind == KNL_FILE_KIND_TEMPORARY ? KNL_FILE_KIND_VARCHAR_REF_TEMPORARY : KNL_FILE_KIND_VARCHAR_REF;
  }
  return 0;
}

bool KNL_BaseField::IsForeign() const {
  KNL_EmbededFile* data = GetDataFile();
  return data && data->IsByteSwapped();
}

uint32_t KNL_BaseField::PhysicalCount() const { return table_ ? table_->GetMaxRecID() : 0; }

KNL_BitSet* KNL_BaseField::LiveRecords() const { return table_ ? table_->GetLiveRecords() : new KNL_BitSet(0); }

void KNL_BaseField::UseDateSettings() const {
  KNL_DataBase* database = GetDataBase();
  if (database) database->GetDateSettings().MakeCurrent();
}

namespace {

// Copies the bytes straight from the cached block that holds them all, as the
// cache's read would (the block made the most recently used); false, with
// nothing copied, when no cached block holds the whole range.
bool CopyFromCachedBlock(KNL_File* file, uint64_t position, void* buffer, uint32_t size) {
  KNL_Cache* cache = file->GetCache();
  if (!cache) return false;
  const KNL_BlockHandle block = cache->FindBlock(file, position);
  if (!block || !cache->BlockHolds(block, file, position, size)) return false;
  std::memcpy(buffer, cache->GetBlockData(block) + (position - cache->GetBlockPosition(block)), size);
  cache->TouchBlock(block);
  return true;
}

}  // namespace

void KNL_BaseField::ReadColumn(uint32_t recID, void* buffer, uint32_t size) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data) ThrowError(KNL_ERR_ASSERT_NULL);
  uint64_t position = static_cast<uint64_t>(recID - 1) * size;
  // A column that ends before the record is damaged (every column holds
  // MaxRecID values).
  if (position + size > data->GetLength()) ThrowError(KNL_ERR_TABLE_CORRUPTED);
  if (!CopyFromCachedBlock(data, position, buffer, size)) data->ReadAt(position, buffer, size);
  if (data->IsByteSwapped()) ToNative(buffer, size);
}

void KNL_BaseField::WriteColumn(uint32_t recID, const void* bytes, uint32_t size) {
  KNL_CompletePendingLoads();
  KNL_EmbededFile* data = GetDataFile();
  if (!data) ThrowError(KNL_ERR_ASSERT_NULL);
  // Values the sort map keeps in its order are the column's no longer.
  if (KNL_SM* map = GetSortMapFile()) map->DropValues();
  // Only a container of the other byte order needs a turned copy.
  const auto* out = static_cast<const uint8_t*>(bytes);
  std::vector<uint8_t> stored;
  if (data->IsByteSwapped()) {
    stored.assign(out, out + size);
    ToStored(stored.data(), size);
    out = stored.data();
  }
  uint64_t position = static_cast<uint64_t>(recID - 1) * size;
  uint64_t length = data->GetLength();
  if (position > length) KNL_WriteZeros(data, length, position);
  data->WriteAt(position, out, size);
}

void KNL_BaseField::PrefetchRecord(uint32_t recID) {
  // Values that the sort map keeps in its order are not read from the column.
  if (KNL_SM* map = GetSortMapFile(); map && map->KeepsValues()) return;
  KNL_EmbededFile* data = GetDataFile();
  if (data && recID && data->IsOpen()) data->Prefetch(static_cast<uint64_t>(recID - 1) * GetValueSize());
}

bool KNL_BaseField::ReadNullBit(uint32_t recID) { return KNL_ReadFileBit(GetNullFile(), recID); }

void KNL_BaseField::WriteNullBit(uint32_t recID, bool on) {
  KNL_CompletePendingLoads();
  KNL_EmbededFile* nulls = GetNullFile();
  if (nulls) KNL_WriteFileBit(nulls, recID, on);
}

uint32_t KNL_BaseField::ReadFixedRecord(uint32_t recID, void* buffer) {
  const uint32_t size = GetValueSize();
  if (!buffer) {
    recID_ = recID;
    if (IsMethod()) return 0;  // the value is computed when it is read
    dirty_ = false;
    std::memset(value_, 0, size);
    if (recID == 0) {
      null_ = true;
      return 0;
    }
    null_ = ReadNullBit(recID);
    if (null_) return 0;
    ReadColumn(recID, value_, size);
    return size;
  }
  std::memset(buffer, 0, size);
  if (recID == 0 || IsMethod()) return 0;
  ReadColumn(recID, buffer, size);
  return size;
}

void KNL_BaseField::WriteFixedRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  recID_ = recID;
  if (GetNullFile()) {
    if (IsMethod()) ComputeMethodValue(recID, nullptr);
    WriteNullBit(recID, IsNull());
  }
  if (!IsMethod() && IsStored()) WriteColumn(recID, value_, GetValueSize());
  dirty_ = false;
}

KNL_EmbededFile* KNL_BaseField::NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  return new KNL_FileStream(host, firstID, secondID);
}

KNL_EmbededFile* KNL_BaseField::NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  return nullptr;
}

// ================================================================ values and text

void KNL_BaseField::SetNull() {
  if (value_) std::memset(value_, 0, GetValueSize());
  null_ = true;
  dirty_ = true;
}

bool KNL_BaseField::IsNull() { return IsNullable() ? null_ : false; }

void KNL_BaseField::CopyFrom(KNL_BaseField* source) { MissingOperation(); }

void KNL_BaseField::SetRawValue(const void* bytes) {
  if (value_ && bytes) std::memcpy(value_, bytes, GetValueSize());
  null_ = false;
  dirty_ = true;
}

uint32_t KNL_BaseField::GetRawValue(void* out) {
  // A method field has computed its value before (the index and the sorters
  // point the value at keys, which must not be computed over).
  uint32_t size = GetValueSize();
  if (value_ && out) std::memcpy(out, value_, size);
  return size;
}

void KNL_BaseField::ComputeMethodValue(uint32_t recID, void* out) {
  recID_ = recID;
  null_ = true;
}

uint32_t KNL_BaseField::GetMaxStringLength() {
  MissingOperation();
}

uint32_t KNL_BaseField::GetDataLength(const void* value) { return GetValueSize(); }

uint32_t KNL_BaseField::GetMaxDataLength() { return GetValueSize(); }

char* KNL_BaseField::GetStringTo(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  if (IsNull() || !value_) {
    *buffer = '\0';
    return buffer;
  }
  if (IsDateType(GetType())) UseDateSettings();
  return ValueToText(value_, TextTypeOf(GetType()), buffer, size);
}

KNL_String* KNL_BaseField::GetString(uint32_t max) {
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  if (IsNull()) return nullptr;
  uint32_t room = std::min(max, GetMaxStringLength());
  auto* text = new KNL_String(room);
  KNL_Deleter<KNL_String> guard(text);
  if (value_ && room) {
    if (IsDateType(GetType())) UseDateSettings();
    char* end = ValueToText(value_, TextTypeOf(GetType()), text->Data(), room + 1);
    text->SetLength(static_cast<uint32_t>(end - text->Data()));
  }
  guard.Release();
  return text;
}

KNL_String* KNL_BaseField::GetDumpString(uint32_t indent) {
  KNL_String* text = GetString();
  if (!text) return nullptr;
  KNL_Deleter<KNL_String> guard(text);
  char* escaped = EscapeString(text->c_str(), false);
  auto* result = new KNL_String(escaped ? escaped : "");
  delete[] escaped;
  delete text;
  text = nullptr;
  return result;
}

void KNL_BaseField::SetString(const char* text) {
  if (IsDateType(GetType())) UseDateSettings();
  if (value_) TextToValue(value_, TextTypeOf(GetType()), GetValueSize(), text ? text : "");
  null_ = false;
  dirty_ = true;
}

void KNL_BaseField::SetFromDumpString(const char* text) {
  std::vector<char> copy(text ? text : "", (text ? text : "") + std::strlen(text ? text : "") + 1);
  Unescape(copy.data());
  SetString(copy.data());
}

void KNL_BaseField::ToNative(void* bytes, uint32_t length) {}

void KNL_BaseField::ToStored(void* bytes, uint32_t length) { ToNative(bytes, length); }

// ================================================================ records

void KNL_BaseField::DeleteRecord(uint32_t recID) {
  KNL_CompletePendingLoads();
  if (GetNullFile() && recID) WriteNullBit(recID, false);
}

// ================================================================ old values

void KNL_BaseField::AllocOldValue() {
  if (oldHeap_) return;
  oldHeap_ = new uint8_t[std::max<uint32_t>(GetValueSize(), 1)]();
  oldValue_ = oldHeap_;
}

void KNL_BaseField::FreeOldValue() {
  if (!oldHeap_) return;
  // Swapped: the new value is put back first.
  if (value_ == oldHeap_) {
    value_ = oldValue_;
    null_ = savedNull_;
  }
  delete[] oldHeap_;
  oldHeap_ = nullptr;
  oldValue_ = nullptr;
}

uint32_t KNL_BaseField::SaveOldValue() {
  const uint32_t size = GetValueSize();
  if (!oldHeap_) return size;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  oldNull_ = IsNull();
  if (!oldNull_ && value_) std::memcpy(oldValue_, value_, size);
  return size;
}

void KNL_BaseField::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  oldNull_ = ReadNullBit(recID_);
  if (oldNull_) return;
  AllocOldValue();
  ReadRecord(recID_, oldValue_);
}

bool KNL_BaseField::IsChanged() {
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  bool isNull = IsNull();
  if (isNull != oldNull_) return true;
  if (isNull) return false;
  if (!oldHeap_ || !value_) return true;
  return std::memcmp(value_, oldValue_, GetValueSize()) != 0;
}

void KNL_BaseField::SwapToOldValue() {
  if (!dirty_) return;
  AllocOldValue();
  savedNull_ = null_;
  null_ = oldNull_;
  std::swap(value_, oldValue_);
}

void KNL_BaseField::RestoreNewValue() {
  if (!dirty_ || !oldHeap_) return;
  null_ = savedNull_;
  std::swap(value_, oldValue_);
}

// ================================================================ files

bool KNL_BaseField::CreateFiles(uint16_t fieldNumber) {
  if (!table_ || !descriptor_) return false;
  KNL_DataFile* host = FileContainer();
  if (!host) return false;
  if (IsStored() && !IsMethod() && !descriptor_->dataFile) {
    descriptor_->dataFile = NewDataFile(host, table_->GetFileID(), FileID(TableKind(), fieldNumber));
  }
  CreateNullFile();
  return ApplyOwnerKeys();
}

void KNL_BaseField::CreateNullFile() {
  if (!table_ || !descriptor_ || !IsNullable() || descriptor_->nullFile) return;
  KNL_DataFile* host = FileContainer();
  if (!host) return;
  descriptor_->nullFile = new KNL_BitSetFile(host, table_->GetFileID(), FileID(NullKind()), 0);
}

void KNL_BaseField::CreateFileEntries() {
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    if (file && !file->Exists()) file->Create();
  }
}

bool KNL_BaseField::OpenFiles() {
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    if (file) file->Open();
  }
  OpenIndex();
  KNL_EmbededFile* records = table_ ? table_->GetRecordFile() : nullptr;
  return records && records->IsOpen();
}

void KNL_BaseField::CloseFiles() {
  KNL_CompletePendingLoads();
  std::exception_ptr failure;
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    try {
      if (file && file->IsOpen()) file->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // The index's pages, which its key operations leave in the cache, go to
  // the disk with the field's other files.
  try {
    if (KNL_SecondaryIndex* index = GetIndex()) index->Flush();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void KNL_BaseField::FlushFiles() {
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    if (file) file->Flush();
  }
  // The index leaves its pages in the cache between flushes.
  if (KNL_SecondaryIndex* index = GetIndex()) index->Flush();
}

void KNL_BaseField::DeleteFiles() {
  KNL_CompletePendingLoads();
  // Each file goes even when another fails to; the first failure passes on.
  KNL_FirstFailure failure;
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    if (!file) continue;
    failure.Run([&] {
      CloseAll(file);
      if (file->Exists()) file->Delete();
    });
  }
  failure.Rethrow();
}

void KNL_BaseField::SetPhysicalCount(uint32_t count) {
  KNL_CompletePendingLoads();
  if (KNL_SM* map = GetSortMapFile()) map->DropValues();
  KNL_EmbededFile* data = GetDataFile();
  if (data) {
    OpenScope open(data);
    if (data->IsOpen()) {
      uint64_t wanted = static_cast<uint64_t>(count) * GetValueSize();
      uint64_t length = data->GetLength();
      if (wanted > length) {
        KNL_WriteZeros(data, length, wanted);
      } else if (wanted < length) {
        data->SetLength(wanted);
      }
    }
  }
  KNL_EmbededFile* nulls = GetNullFile();
  if (nulls) {
    OpenScope open(nulls);
    if (nulls->IsOpen()) KNL_ResizeBits(nulls, count);
  }
}

void KNL_BaseField::Rebuild() {
  KNL_CompletePendingLoads();
  CreateFileEntries();
  SetPhysicalCount(PhysicalCount());
  OpenFiles();
  if (IsIndexed()) {
    KNL_SecondaryIndex* index = OpenIndex();
    if (index) {
      index->Open();
      index->Close();
    }
  }
  if (!IsTemporary()) SaveProperties();
}

void KNL_BaseField::SetFieldNumber(uint16_t number) {
  KNL_CompletePendingLoads();
  if (!descriptor_) return;
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile(), GetNullFile()}) {
    if (!file) continue;
    uint32_t second = (static_cast<uint32_t>(number) << 16) | (file->GetSecondID() & 0xFFFF);
    if (file->GetSecondID() == second) continue;
    if (!file->Exists()) file->Create();
    if (!file->ChangeID(file->GetFirstID(), second)) ThrowError(KNL_ERR_FIELD);
  }
  // An index or sort map whose file exists is renamed; an object without a
  // file is let go, and made again under the new number when needed.
  if (IsIndexed() && !descriptor_->index) OpenIndex();
  if (KNL_SecondaryIndex* index = descriptor_->index) {
    uint32_t second = (static_cast<uint32_t>(number) << 16) | (index->GetSecondID() & 0xFFFF);
    if (index->GetSecondID() != second) {
      if (index->Exists()) {
        if (!index->ChangeID(index->GetFirstID(), second)) ThrowError(KNL_ERR_FIELD);
      } else {
        descriptor_->index = nullptr;
        delete index;
      }
    }
  }
  if (KNL_SM* map = descriptor_->sortMap) {
    uint32_t second = (static_cast<uint32_t>(number) << 16) | (map->GetSecondID() & 0xFFFF);
    if (map->GetSecondID() != second) {
      if (map->Exists()) {
        if (!map->ChangeID(map->GetFirstID(), second)) ThrowError(KNL_ERR_FIELD);
      } else {
        descriptor_->sortMap = nullptr;
        delete map;
      }
    }
  }
}

// ================================================================ conversion

void KNL_BaseField::ConvertFrom(KNL_BaseField* old, bool dropOldIndex) {
  KNL_CompletePendingLoads();
  if (!old || !old->IsStored() || !old->GetDataFile()) return;
  uint8_t type = old->GetType();
  if (type == KNL_TYPE_VARCHAR || type == KNL_TYPE_VARBINARY) {
    ConvertFromVarChar(old, dropOldIndex);
    return;
  }
  ConvertColumn(old, dropOldIndex);
}

void KNL_BaseField::ConvertFromVarChar(KNL_BaseField* old, bool dropOldIndex) {
  KNL_CompletePendingLoads();
  if (!old || !old->IsStored() || !old->GetDataFile()) return;
  ConvertColumn(old, dropOldIndex);
}

void KNL_BaseField::ConvertColumn(KNL_BaseField* old, bool dropOldIndex) {
  KNL_Assert(descriptor_ != nullptr && old->descriptor_ != nullptr);
  KNL_EmbededFile* oldData = old->GetDataFile();
  KNL_EmbededFile* oldAux = old->GetAuxFile();
  KNL_RecordTable* table = old->GetTable() ? old->GetTable() : table_;
  KNL_DataFile* host = oldData->GetHost();
  const uint32_t first = oldData->GetFirstID();
  const uint32_t number = oldData->GetSecondID() >> 16;
  const uint32_t dataKind = oldData->GetSecondID() & 0xFFFF;

  KNL_EmbededFile* newData = NewDataFile(host, first, (number << 16) | KNL_FILE_KIND_CONVERTING);
  KNL_EmbededFile* newAux = nullptr;
  KNL_EmbededFile* savedData = descriptor_->dataFile;
  KNL_EmbededFile* savedAux = descriptor_->auxFile;
  try {
    // A half-made file of an earlier conversion goes first.
    if (newData->Exists()) newData->Delete();
    newData->Create();
    newData->Open();
    // The BLOB family's new BLOB file goes to the database's BLOB container.
    KNL_DataFile* auxHost = host;
    if (IsBLOBFamily() && GetDataBase() && GetDataBase()->IsOpen()) auxHost = GetDataBase()->GetBLOBFile();
    newAux = NewAuxFile(auxHost, first, (number << 16) | KNL_FILE_KIND_CONVERTING_AUX);
    if (newAux) {
      if (newAux->Exists()) newAux->Delete();
      newAux->Create();
      newAux->Open();
    }
    descriptor_->dataFile = newData;
    descriptor_->auxFile = newAux;
    OpenScope openOld(oldData);
    OpenScope openOldAux(oldAux);
    const uint32_t count = table ? table->GetMaxRecID() : 0;
    if (GetType() == KNL_TYPE_OBJECTPTR) {
      KNL_WriteZeros(newData, 0, static_cast<uint64_t>(count) * GetValueSize());
    } else {
      for (uint32_t recID = 1; recID <= count; ++recID) {
        old->ReadRecord(recID, nullptr);
        old->SetNullFlag(false);
        // The value of the record before never shows through.
        SetNull();
        CopyFrom(old);
        // NULL bits stay in the NULL file the field keeps.
        KNL_EmbededFile* nulls = descriptor_->nullFile;
        descriptor_->nullFile = nullptr;
        try {
          WriteRecord(recID);
        } catch (...) {
          descriptor_->nullFile = nulls;
          throw;
        }
        descriptor_->nullFile = nulls;
      }
    }
    newData->Flush();
    if (newAux) newAux->Flush();
  } catch (...) {
    descriptor_->dataFile = savedData;
    descriptor_->auxFile = savedAux;
    try {
      DestroyFile(newData);
      DestroyFile(newAux);
    } catch (...) {
      // The first failure is the one that matters.
    }
    throw;
  }
  // The old column goes; the new one takes its identity.
  old->descriptor_->dataFile = nullptr;
  old->descriptor_->auxFile = nullptr;
  DestroyFile(oldData);
  DestroyFile(oldAux);
  if (dropOldIndex) old->DropIndex(true);
  delete savedData;
  delete savedAux;
  newData->ChangeID(first, (number << 16) | dataKind);
  if (newAux) newAux->ChangeID(first, (number << 16) | AuxKind());
}

// ================================================================ diagnosis

bool KNL_BaseField::Diagnose(KNL_String* report, bool verbose) {
  if (verbose && report) {
    report->AppendCString("-----> Field: \"");
    report->AppendCString(name_.c_str());
    report->AppendCString("\" of type ");
    report->AppendCString(GetTypeName(GetType()));
    report->AppendCString("\n");
  }
  bool sound = true;
  KNL_String findings;
  if (!IsMethod() && IsStored()) {
    OpenScope open(GetDataFile());
    if (table_ && table_->GetRecordCount() > 0) {
      sound = DiagnoseRecords(&findings, verbose);
    } else {
      sound = DiagnoseEmptyTable(&findings, verbose);
    }
  }
  if (verbose && report) {
    if (sound) {
      report->AppendCString("All right.\n\n");
    } else {
      report->AppendCString("Problems found!\n\n");
      report->AppendCString(findings.c_str());
      report->AppendCString("\n\n");
    }
  }
  return sound;
}

void KNL_BaseField::RepairAfterUncleanEnd(const KNL_BitSet& /*live*/, uint32_t maxRecID) {
  KNL_CompletePendingLoads();
  KNL_EmbededFile* data = GetDataFile();
  if (IsMethod() || !IsStored() || !data) return;
  OpenScope open(data);
  if (data->IsOpen() && data->GetLength() > uint64_t{maxRecID} * GetValueSize()) {
    KNL_BaseField::SetPhysicalCount(maxRecID);
  }
}

bool KNL_BaseField::DiagnoseEmptyTable(KNL_String* report, bool verbose) {
  KNL_EmbededFile* data = GetDataFile();
  uint64_t length = data ? data->GetLength() : 0;
  if (length && verbose && report) {
    KNL_String size;
    size.AssignU64(length);
    report->AppendCString("Table is empty but size of field file is ");
    report->AppendCString(size.c_str());
    report->AppendCString("\n");
  }
  return true;
}

bool KNL_BaseField::DiagnoseRecords(KNL_String* report, bool verbose) {
  KNL_EmbededFile* data = GetDataFile();
  const uint32_t records = PhysicalCount();
  const uint32_t size = GetValueSize();
  const uint64_t length = data ? data->GetLength() : 0;
  const uint64_t needed = static_cast<uint64_t>(records) * size;
  if (KNL_ColumnLengthFits(data, length, needed)) return true;
  if (verbose && report) {
    KNL_String a, b;
    a.AssignULong(records);
    b.AssignU64(size ? length / size : 0);
    report->AppendCString("(!) Table has ");
    report->AppendCString(a.c_str());
    report->AppendCString(" physical records");
    report->AppendCString(" but field has ");
    report->AppendCString(b.c_str());
    report->AppendCString("\n");
  }
  return false;
}

bool KNL_ColumnLengthFits(KNL_File* file, uint64_t length, uint64_t needed) {
  if (length == needed) return true;
  // An enciphered file ends on a whole unit of the cipher, and so does a file
  // whose cipher was changed, also to none.
  if (length < needed || length % KNL_ENCRYPTION_UNIT != 0) return false;
  uint64_t units = (needed + KNL_ENCRYPTION_UNIT - 1) / KNL_ENCRYPTION_UNIT;
  return length <= units * KNL_ENCRYPTION_UNIT;
}

// ================================================================ keys

bool KNL_BaseField::ApplyOwnerKeys() {
  KNL_CompletePendingLoads();
  if (!owner_) return false;
  KNL_EmbededFile* data = GetDataFile();
  if (data && data->GetEncryptor()) return false;
  // A field whose key was taken away keeps its plain files in an encrypted
  // table.
  if (IsStoredPlain()) return false;
  KNL_EncryptionPtr encryptor = owner_->GetDataEncryptor();
  KNL_EncryptionPtr decryptor = owner_->GetDataDecryptor();
  if (!encryptor && !decryptor) return false;
  SetKeyOnFiles(encryptor, false);
  SetKeyOnFiles(decryptor, true);
  return true;
}

bool KNL_BaseField::IsStoredPlain() {
  KNL_PropertyStore* store = Store(false);
  const uint32_t item = GetSystemItem();
  if (!store || !item) return false;
  // Not stored at all is not "plain": a new field follows its owner.
  if (store->GetPropertyText(item, KNL_PROP_FIELD_ENCRYPTED).IsEmpty()) return false;
  return store->GetPropertyNumber(item, KNL_PROP_FIELD_ENCRYPTED) == 0;
}

bool KNL_BaseField::AwaitsOwnKey() {
  KNL_PropertyStore* store = Store(false);
  const uint32_t item = GetSystemItem();
  if (!store || !item || store->GetPropertyNumber(item, KNL_PROP_FIELD_ENCRYPTED) == 0) return false;
  KNL_String example = store->GetPropertyText(item, KNL_PROP_FIELD_KEY_EXAMPLE);
  if (example.IsEmpty()) return false;
  KNL_EncryptionPtr key = GetDataFileKey();
  if (!key) return true;
  key->MakeExample();
  return std::strcmp(example.c_str(), key->GetExample()) != 0;
}

bool KNL_BaseField::IsKeyValid() {
  KNL_EmbededFile* data = GetDataFile();
  if (data && data->GetEncryptor()) return true;
  KNL_PropertyStore* store = Store(false);
  return store && GetSystemItem() && store->GetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_ENCRYPTED) != 0;
}

void KNL_BaseField::SetKeyOnFiles(KNL_EncryptionPtr cipher, bool decrypt) {
  KNL_CompletePendingLoads();
  const int32_t direction = decrypt ? KNL_Encryption::kDecrypt : KNL_Encryption::kEncrypt;
  for (KNL_EmbededFile* file : {GetDataFile(), GetAuxFile()}) {
    if (file) file->SetCipher(cipher, direction);
  }
  if (KNL_SecondaryIndex* index = GetIndex()) index->SetCipher(cipher, direction);
}

KNL_EncryptionPtr KNL_BaseField::GetDataFileKey() { return GetDataFileCipher(KNL_Encryption::kEncrypt); }

KNL_EncryptionPtr KNL_BaseField::GetDataFileCipher(int32_t direction) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data) return KNL_EncryptionPtr();
  return direction == KNL_Encryption::kDecrypt ? data->GetDecryptor() : data->GetEncryptor();
}

void KNL_BaseField::SetEncryptionKey(const KNL_EncryptionKey* key) {
  KNL_CompletePendingLoads();
  KNL_DataBase* database = GetDataBase();
  if (!database || !database->IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (!IsKeyValid()) ThrowError(KNL_ERR_WRONG_KEY);
  // The table left the index of a field waiting for its key unchecked.
  const bool indexUnchecked = AwaitsOwnKey();
  // An encrypted field is not opened without its key.
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kEncrypt);
  if (!encryptor) ThrowError(KNL_ERR_WRONG_KEY);
  KNL_PropertyStore* store = Store(false);
  if (store && GetSystemItem()) {
    KNL_String example = store->GetPropertyText(GetSystemItem(), KNL_PROP_FIELD_KEY_EXAMPLE);
    if (!example.IsEmpty() && std::strcmp(example.c_str(), encryptor->GetExample()) != 0) {
      ThrowError(KNL_ERR_WRONG_KEY);
    }
  }
  KNL_EncryptionPtr decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kDecrypt);
  SetKeyOnFiles(encryptor, false);
  SetKeyOnFiles(decryptor, true);
  // What was read under the old key is read again.
  if (KNL_SecondaryIndex* index = GetIndex()) {
    if (!index->IsOpen()) index->Reload();
  }
  // Now that it can be read, the index gets the check of the table's
  // opening; a table not loaded yet does it when it loads.
  if (indexUnchecked && table_ && table_->IsLoaded()) VerifyIndex();
}

void KNL_BaseField::ReEncipherIndex(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor,
                                    KNL_EncryptionPtr decryptor) {
  if (IsIndexed() && !GetIndex()) OpenIndex();
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (!index->Exists()) {
    index->SetCipher(encryptor, KNL_Encryption::kEncrypt);
    index->SetCipher(decryptor, KNL_Encryption::kDecrypt);
    index->Reload();
    return;
  }
  // Everything cached is written and let go, so that the file is rewritten
  // from its stored bytes.
  index->Open();
  index->Flush();
  index->Close();
  CloseAll(index);
  index->Reload();
  try {
    index->ChangeCipher(index->GetDecryptor(), encryptor, decryptor);
  } catch (...) {
    index->Reload();
    throw;
  }
  CloseAll(index);
  index->Reload();
}

void KNL_BaseField::ReEncrypt(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor, KNL_EncryptionPtr decryptor) {
  KNL_CompletePendingLoads();
  KNL_EmbededFile* data = GetDataFile();
  KNL_EncryptionPtr current = data ? data->GetDecryptor() : KNL_EncryptionPtr();
  if (current && (!check || !current->IsEqual(check))) return;
  for (KNL_EmbededFile* file : {data, GetAuxFile()}) {
    if (!file) continue;
    bool wasOpen = file->IsOpen();
    file->ChangeCipher(file->GetDecryptor(), encryptor, decryptor);
    if (wasOpen && !file->IsOpen()) file->Open();
  }
  ReEncipherIndex(check, encryptor, decryptor);
}

void KNL_BaseField::ChangeEncryptionKey(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  KNL_CompletePendingLoads();
  // A field with a key of its own is keyed once the key's example is stored,
  // even while its files still carry the owner's key or none because its key
  // was not given yet: the old key must match the example (a wrong one is
  // refused before a byte is written), and the files take it, so that they
  // are deciphered with it below.
  if (AwaitsOwnKey()) SetEncryptionKey(oldKey);
  KNL_EncryptionPtr current = GetDataFileCipher(KNL_Encryption::kDecrypt);
  KNL_EncryptionPtr oldDecryptor;
  if (current) {
    oldDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, oldKey, KNL_Encryption::kDecrypt);
    if (!oldDecryptor || !current->IsEqual(oldDecryptor)) ThrowError(KNL_ERR_WRONG_KEY);
  }
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kEncrypt);
  KNL_EncryptionPtr decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kDecrypt);
  ReEncrypt(current, encryptor, decryptor);
  KNL_PropertyStore* store = Store(true);
  if (!store || !GetSystemItem()) return;
  store->SetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_ENCRYPTED, encryptor ? 1 : 0);
  // The example names a key of the field's own; under the owner's key or
  // none an example left from an earlier key would refuse the right one.
  KNL_EncryptionPtr ownerKey = owner_ ? owner_->GetDataEncryptor() : KNL_EncryptionPtr();
  if (encryptor && (!ownerKey || !encryptor->IsEqual(ownerKey))) {
    store->SetPropertyText(GetSystemItem(), KNL_PROP_FIELD_KEY_EXAMPLE, encryptor->GetExample());
  } else {
    store->DeleteProperty(GetSystemItem(), KNL_PROP_FIELD_KEY_EXAMPLE);
  }
  store->Flush();
}
