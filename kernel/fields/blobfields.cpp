// The BLOB family: BLOB, Text and Picture fields over a BLOB file, with zlib
// compression of their values.
#include "kernel/fields/blobfields.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <utility>

#include "kernel/storage/bitfile.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/compress.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/hex.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/picture.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/index/sorter.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/utils.h"

namespace {

// The most a deflate stream of n bytes gives is about 1032 x n.
constexpr uint64_t kMostInflation = 1032;
constexpr uint64_t kInflationSlack = 1024;

void AppendNumber(KNL_String* report, uint64_t n) {
  KNL_String text;
  text.AssignU64(n);
  report->AppendCString(text.c_str());
}

// Gives the descriptor another compressor for a scope.
class CompressorSwap {
 public:
  CompressorSwap(KNL_FieldDescriptor* descriptor, KNL_ZipCompressor* zip)
      : descriptor_(descriptor), saved_(descriptor->compressor) {
    descriptor_->compressor = zip;
  }
  CompressorSwap(const CompressorSwap&) = delete;
  CompressorSwap& operator=(const CompressorSwap&) = delete;
  ~CompressorSwap() { descriptor_->compressor = saved_; }

 private:
  KNL_FieldDescriptor* descriptor_;
  KNL_ZipCompressor* saved_;
};

// A field's BLOB file. Its container may not be made yet: a database that
// keeps its BLOB values in a disk file of their own makes that file with the
// first value. Until then the file does not exist: opening it leaves it
// closed, as for any file that does not exist, and making it waits for the
// first value (BF_BLOB::WritableBLOBFile).
class FieldBLOBFile final : public KNL_BLOBFile {
 public:
  using KNL_BLOBFile::KNL_BLOBFile;

  bool HasContainer() const { return GetHost() && GetHost()->IsOpen(); }
  void Open() override {
    if (HasContainer()) KNL_BLOBFile::Open();
  }
  void Create() override {
    if (HasContainer()) KNL_BLOBFile::Create();
  }
  // A file that is not made yet is only a name.
  void Rename(uint32_t firstID, uint32_t secondID) {
    KNL_Assert(!HasContainer());
    firstID_ = firstID;
    secondID_ = secondID;
  }
};

}  // namespace

// ================================================================ BF_BLOB

BF_BLOB::BF_BLOB(const char* name, uint16_t flags) : BF_BLOB(name, KNL_TYPE_BLOB, flags) {}

BF_BLOB::BF_BLOB(const char* name, uint8_t type, uint16_t flags)
    : BF_ULONG(name, static_cast<uint16_t>((flags & KNL_BLOB_FLAG_MASK) | KNL_FIELD_STORED)) {
  if (descriptor_) descriptor_->type = type;
  // A compressed bit given here has its compressor from the start, so that
  // no value is ever written plain under it.
  FollowCompressedFlag(KNL_BLOB_DEFAULT_LEVEL);
}

BF_BLOB::~BF_BLOB() = default;

uint32_t BF_BLOB::GetFirstBlock() const { return KNL_LoadFirstBlock(value_); }

void BF_BLOB::SetFirstBlock(uint32_t first) {
  if (value_) std::memcpy(value_, &first, 4);
}

bool BF_BLOB::IsNull() { return GetFirstBlock() == 0; }

bool BF_BLOB::IsCompressed() const { return descriptor_ && descriptor_->compressor; }

KNL_BLOBFile* BF_BLOB::GetBLOBFile() const { return static_cast<KNL_BLOBFile*>(GetAuxFile()); }

KNL_BLOBFile* BF_BLOB::RequireBLOBFile() const {
  KNL_BLOBFile* blob = GetBLOBFile();
  if (!blob) ThrowError(KNL_ERR_ASSERT_NULL);
  return blob;
}

bool BF_BLOB::ConvertsText() const {
  KNL_DataBase* database = GetDataBase();
  return database && database->IsOpen() ? database->IsByteSwapped() : IsForeign();
}

KNL_EmbededFile* BF_BLOB::NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  return new FieldBLOBFile(host, firstID, secondID, segmentSize_);
}

bool BF_BLOB::CreateFiles(uint16_t fieldNumber) {
  if (!table_ || !descriptor_) return false;
  KNL_DataBase* database = GetDataBase();
  KNL_DataFile* host = FileContainer();
  if (!host) return false;
  if (IsStored() && !IsMethod()) {
    if (!descriptor_->dataFile) {
      descriptor_->dataFile = NewDataFile(host, table_->GetFileID(), FileID(TableKind(), fieldNumber));
      // The column points into the BLOB file: it reaches the disk after it.
      descriptor_->dataFile->SetFlushStep(1);
    }
    if (!descriptor_->auxFile) {
      // The database's BLOB container is not made here: a separate one
      // comes with the first value.
      KNL_DataFile* blobHost = database && database->IsOpen() ? database->GetBLOBContainer() : host;
      descriptor_->auxFile = NewAuxFile(blobHost ? blobHost : host, table_->GetFileID(),
                                        FileID(AuxKind(), fieldNumber));
    }
  }
  return ApplyOwnerKeys();
}

void BF_BLOB::SetFieldNumber(uint16_t number) {
  auto* blob = dynamic_cast<FieldBLOBFile*>(GetAuxFile());
  if (!blob || blob->HasContainer()) {
    BF_ULONG::SetFieldNumber(number);
    return;
  }
  // A file not made yet takes the name the base would give it.
  const uint32_t second = blob->GetSecondID();
  blob->Rename(blob->GetFirstID(), (static_cast<uint32_t>(number) << 16) | (second & 0xFFFF));
  try {
    BF_ULONG::SetFieldNumber(number);
  } catch (...) {
    blob->Rename(blob->GetFirstID(), second);
    throw;
  }
}

void BF_BLOB::DeleteFiles() {
  ownChain_ = 0;
  deleteMark_ = false;
  BF_ULONG::DeleteFiles();
}

KNL_BLOBFile* BF_BLOB::WritableBLOBFile() {
  KNL_BLOBFile* blob = RequireBLOBFile();
  if (blob->Exists()) return blob;
  auto* field = dynamic_cast<FieldBLOBFile*>(blob);
  if (field && !field->HasContainer()) {
    KNL_DataBase* database = GetDataBase();
    if (!database || !database->IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
    // Makes and opens the database's BLOB container (5 when read-only).
    database->GetBLOBFile();
    if (!field->HasContainer()) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  blob->Create();
  // Held open with the other files of the field while its table is loaded,
  // as the table's load would have opened it.
  KNL_EmbededFile* data = GetDataFile();
  if (table_ && table_->IsLoaded() && data && data->IsOpen() && !blob->IsOpen()) blob->Open();
  return blob;
}

// ---------------------------------------------------------------- stored bytes

uint32_t BF_BLOB::StoredSize(KNL_BLOBFile* blob, uint32_t first) {
  const uint32_t stored = blob->GetLength(first);
  if (!descriptor_->compressor) return stored;
  // Deflate packs at most about a thousand bytes into one: an uncompressed
  // length its stream cannot give is damage, found before a buffer is sized.
  const uint32_t size = blob->GetUserValue(first);
  if (size > kMostInflation * static_cast<uint64_t>(stored) + kInflationSlack) ThrowError(KNL_ERR_CHAIN_ENDED);
  return size;
}

void BF_BLOB::ReadStored(uint32_t first, uint8_t* out, uint32_t n, uint32_t offset) {
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope open(blob);
  KNL_ZipCompressor* zip = descriptor_->compressor;
  if (!zip) {
    blob->Read(out, n, first, offset);
    return;
  }
  const uint32_t size = StoredSize(blob, first);
  if (static_cast<uint64_t>(offset) + n > size) ThrowError(KNL_ERR_CHAIN_ENDED);
  // The stream is inflated from its start up to the last byte asked for.
  std::vector<uint8_t> head;
  uint8_t* target = out;
  const uint32_t wanted = offset + n;
  if (offset) {
    head.resize(wanted);
    target = head.data();
  }
  const uint32_t stored = blob->GetLength(first);
  zip->BeginDecompress(target, wanted);
  try {
    uint32_t at = 0;
    int32_t result = KNL_ZIP_BUF_ERROR;
    while (result != KNL_ZIP_STREAM_END && zip->GetOutputSize() < wanted) {
      const uint32_t k = std::min(zip->GetBufferSize(), stored - at);
      if (k) blob->Read(zip->GetBuffer(), k, first, at);
      at += k;
      result = zip->Decompress(k);
    }
  } catch (...) {
    zip->EndDecompress();
    throw;
  }
  zip->EndDecompress();
  if (zip->GetOutputSize() < wanted) ThrowError(KNL_ERR_CHAIN_ENDED);
  if (offset) std::memcpy(out, head.data() + offset, n);
}

std::vector<uint8_t> BF_BLOB::ReadStoredBytes(uint32_t first) {
  std::vector<uint8_t> bytes;
  if (!first) return bytes;
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope open(blob);
  const uint32_t size = StoredSize(blob, first);
  bytes.resize(size);
  if (size) ReadStored(first, bytes.data(), size, 0);
  return bytes;
}

uint32_t BF_BLOB::WriteWhole(uint32_t first, const uint8_t* bytes, uint32_t n) {
  KNL_BLOBFile* blob = first ? RequireBLOBFile() : WritableBLOBFile();
  KNL_FileOpenScope open(blob);
  KNL_ZipCompressor* zip = descriptor_->compressor;
  const bool fresh = first == 0;
  if (!zip) {
    if (!fresh && blob->GetLength(first) > n) blob->Resize(first, n);
    return blob->Write(bytes, n, first, 0);
  }
  uint32_t written = 0;
  zip->BeginCompress(bytes, n);
  try {
    for (bool more = true; more;) {
      more = zip->Compress();
      const uint32_t k = zip->GetBufferedOutput();
      if (k) {
        const uint32_t chain = blob->Write(zip->GetBuffer(), k, first, written);
        if (!first) first = chain;
        written += k;
      }
      zip->ResetBuffer(true);
    }
  } catch (...) {
    try {
      zip->EndCompress();
      if (fresh && first) blob->Free(first);
    } catch (...) {
      // The first failure is the one that matters.
    }
    throw;
  }
  zip->EndCompress();
  if (!fresh && blob->GetLength(first) > written) blob->Resize(first, written);
  blob->SetUserValue(first, n);
  return first;
}

void BF_BLOB::DropOwnChain() {
  const uint32_t first = ownChain_;
  ownChain_ = 0;
  if (!first) return;
  KNL_BLOBFile* blob = GetBLOBFile();
  if (!blob) return;
  KNL_FileOpenScope open(blob);
  if (blob->IsOpen() && !blob->IsReadOnly()) blob->Free(first);
}

bool BF_BLOB::KeysFollowValue() {
  if (IsIndexed()) return true;
  if (!table_) return false;
  for (uint32_t i = 1; i <= table_->GetFieldCount(); ++i) {
    KNL_BaseField* other = table_->GetField(i);
    if (!other || other == this || !other->IsMethod() || !other->IsIndexed()) continue;
    KNL_MethodItem* item = other->GetMethodItem();
    if (item && item->DependsOnField(this)) return true;
  }
  return false;
}

bool BF_BLOB::ChangesInPlace(uint32_t first) {
  if (first == ownChain_) return true;
  if (KeysFollowValue()) return false;
  KNL_FileOpenScope open(GetDataFile());
  return first == StoredBlock(recID_);
}

uint32_t BF_BLOB::CopyChain(uint32_t first) {
  std::vector<uint8_t> bytes = ReadStoredBytes(first);
  return WriteWhole(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void BF_BLOB::WriteStored(const uint8_t* bytes, uint32_t n, uint32_t offset) {
  if (offset == 0) {
    KNL_BLOBFile* blob = WritableBLOBFile();
    KNL_FileOpenScope open(blob);
    // A new chain; one this field made before is nobody's.
    DropOwnChain();
    SetFirstBlock(0);
    SetFirstBlock(WriteWhole(0, bytes, n));
    ownChain_ = GetFirstBlock();
    deleteMark_ = false;
    return;
  }
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope open(blob);
  const uint32_t first = GetFirstBlock();
  if (!first) ThrowError(KNL_ERR_CHAIN_ENDED);
  const bool inPlace = ChangesInPlace(first);
  if (inPlace && !descriptor_->compressor) {
    blob->Write(bytes, n, first, offset);
    return;
  }
  // A compressed value is rewritten whole; a chain that may not change in
  // place is left as it is and the value gets a copy of its own.
  std::vector<uint8_t> whole = ReadStoredBytes(first);
  if (offset > whole.size()) ThrowError(KNL_ERR_CHAIN_ENDED);
  if (static_cast<uint64_t>(offset) + n > whole.size()) whole.resize(static_cast<size_t>(offset) + n);
  std::memcpy(whole.data() + offset, bytes, n);
  if (inPlace) {
    WriteWhole(first, whole.data(), static_cast<uint32_t>(whole.size()));
    return;
  }
  const uint32_t copy = WriteWhole(0, whole.data(), static_cast<uint32_t>(whole.size()));
  DropOwnChain();
  SetFirstBlock(copy);
  ownChain_ = copy;
  deleteMark_ = false;
}

// ---------------------------------------------------------------- values

std::string BF_BLOB::MethodText(uint32_t recID, bool* isNull) {
  KNL_MethodItem* item = GetMethodItem();
  if (isNull) *isNull = true;
  if (!item) return std::string();
  // The item's length is an upper bound; the text ends where it ends.
  std::vector<char> bytes(static_cast<size_t>(item->GetLength(recID)) + 1u, 0);
  item->GetText(recID, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (isNull) *isNull = item->IsNull();
  return std::string(bytes.data());
}

uint32_t BF_BLOB::GetDataSize() {
  if (IsMethod()) return static_cast<uint32_t>(MethodText(recID_, nullptr).size());
  const uint32_t first = GetFirstBlock();
  if (!first) return 0;
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope open(blob);
  return StoredSize(blob, first);
}

uint32_t BF_BLOB::ReadData(void* buffer, uint32_t n, uint32_t offset) {
  const uint32_t first = GetFirstBlock();
  if (!first || n == 0) return 0;
  ReadStored(first, static_cast<uint8_t*>(buffer), n, offset);
  return n;
}

void BF_BLOB::WriteData(const void* bytes, uint32_t n, uint32_t offset) {
  dirty_ = true;
  if (!bytes || n == 0) {
    MarkDeleted();
    null_ = true;
    return;
  }
  WriteStored(static_cast<const uint8_t*>(bytes), n, offset);
  null_ = false;
}

void BF_BLOB::SetLength(uint32_t n) {
  const uint32_t first = GetFirstBlock();
  if (!first) return;
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope open(blob);
  const bool inPlace = ChangesInPlace(first);
  if (inPlace && !descriptor_->compressor) {
    blob->Resize(first, n);
  } else {
    std::vector<uint8_t> whole = ReadStoredBytes(first);
    whole.resize(n);
    if (inPlace) {
      WriteWhole(first, whole.data(), n);
    } else {
      // As for a write at an offset: the value gets a copy of its own.
      const uint32_t copy = WriteWhole(0, whole.data(), n);
      DropOwnChain();
      SetFirstBlock(copy);
      ownChain_ = copy;
      deleteMark_ = false;
    }
  }
  dirty_ = true;
}

void BF_BLOB::MarkDeleted() {
  const uint32_t first = GetFirstBlock();
  if (!first) return;
  // A chain no record holds goes now; a record's goes when the record is
  // written.
  if (first != ownChain_) deleteMark_ = true;
  DropOwnChain();
  SetFirstBlock(0);
  dirty_ = true;
}

void BF_BLOB::SetNull() {
  MarkDeleted();
  null_ = true;
  dirty_ = true;
}

void BF_BLOB::SetRawValue(const void* bytes) {
  // A block number from elsewhere: a record written with it gets a copy
  // unless it is the record's own chain or the one this field made.
  deleteMark_ = false;
  SetFirstBlock(KNL_LoadFirstBlock(bytes));
  null_ = false;
  dirty_ = true;
}

void BF_BLOB::ImportFile(const char* path) {
  KNL_BLOBFile* blob = WritableBLOBFile();
  KNL_FileOpenScope open(blob);
  uint32_t first = blob->ImportFile(path, 0);
  if (descriptor_->compressor) {
    // The file's bytes come in plain and are stored compressed.
    std::vector<uint8_t> bytes(blob->GetLength(first));
    try {
      if (!bytes.empty()) blob->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), first, 0);
    } catch (...) {
      blob->Free(first);
      throw;
    }
    blob->Free(first);
    WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return;
  }
  DropOwnChain();
  SetFirstBlock(first);
  ownChain_ = first;
  null_ = false;
  dirty_ = true;
}

void BF_BLOB::CopyProperties(KNL_BaseField* source) {
  if (source && source->IsBLOBFamily()) segmentSize_ = static_cast<BF_BLOB*>(source)->segmentSize_;
}

void BF_BLOB::CopyFrom(KNL_BaseField* source) {
  KNL_Assert(source != nullptr);
  if (source == this) return;
  if (source->IsMethod() && !source->IsBLOBFamily()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    MarkDeleted();
    return;
  }
  if (source->IsBLOBFamily()) {
    // The bytes go into a chain of this value's own, never the source's.
    auto* other = static_cast<BF_BLOB*>(source);
    const uint32_t n = other->GetDataSize();
    std::vector<uint8_t> bytes(n);
    if (n) other->ReadData(bytes.data(), n, 0);
    WriteData(bytes.data(), n, 0);
    return;
  }
  KNL_String* text = source->GetString(KNL_BLOB_TEXT_COPY);
  KNL_Deleter<KNL_String> guard(text);
  WriteData(text ? text->c_str() : "", text ? text->Length() : 0, 0);
}

KNL_String* BF_BLOB::GetString(uint32_t max) {
  const uint32_t size = GetDataSize();
  if (size == 0) return nullptr;
  const uint32_t n = std::min(max, size);
  std::vector<uint8_t> bytes(n);
  ReadData(bytes.data(), n, 0);
  return new KNL_String(HexDump(bytes.data(), n));
}

KNL_String* BF_BLOB::GetDumpString(uint32_t indent) {
  auto* text = new KNL_String("");
  KNL_Deleter<KNL_String> guard(text);
  const uint32_t size = GetDataSize();
  if (size == 0) {
    guard.Release();
    return text;
  }
  std::vector<uint8_t> bytes(size);
  ReadData(bytes.data(), size, 0);
  text->AppendChar('\n');
  KNL_String hex = HexDump(bytes.data(), size, indent);
  text->Append(hex.c_str(), hex.Length());
  text->AppendChar('\n');
  for (uint32_t i = 0; i < indent; ++i) text->AppendChar('\t');
  guard.Release();
  return text;
}

namespace {

// The bytes of a value's hexadecimal text.
std::unique_ptr<uint8_t[]> ParseHexText(const char* text, uint32_t* count) {
  *count = 0;
  return std::unique_ptr<uint8_t[]>(
      HexParse(text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0, count));
}

}  // namespace

void BF_BLOB::SetString(const char* text) {
  uint32_t count = 0;
  std::unique_ptr<uint8_t[]> bytes = ParseHexText(text, &count);
  WriteData(bytes.get(), count, 0);
}

void BF_BLOB::SetFromDumpString(const char* text) {
  uint32_t count = 0;
  std::unique_ptr<uint8_t[]> bytes = ParseHexText(text, &count);
  if (count) WriteData(bytes.get(), count, 0);
}

KNL_BitSet* BF_BLOB::FindNulls() {
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> guard(live);
  auto* result = new KNL_BitSet(live->GetBitCount());
  KNL_Deleter<KNL_BitSet> resultGuard(result);
  KNL_FileOpenScope open(GetDataFile());
  KNL_BitSetIterator walk(*live);
  for (bool more = walk.First(); more; more = walk.Next()) {
    if (StoredBlock(walk.GetValue()) == 0) result->Include(walk.GetValue());
  }
  resultGuard.Release();
  return result;
}

// ---------------------------------------------------------------- records

uint32_t BF_BLOB::StoredBlock(uint32_t recID) {
  KNL_EmbededFile* data = GetDataFile();
  if (!data || recID == 0 || static_cast<uint64_t>(recID) * 4 > data->GetLength()) return 0;
  uint32_t first = 0;
  ReadColumn(recID, &first, 4);
  return first;
}

uint32_t BF_BLOB::ReadRecord(uint32_t recID, void* buffer) {
  // A chain of the field's own stays noted (see ownChain_).
  if (!buffer) deleteMark_ = false;
  return BF_ULONG::ReadRecord(recID, buffer);
}

void BF_BLOB::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  if (IsMethod() || !IsStored()) {
    BF_ULONG::WriteRecord(recID);
    return;
  }
  const uint32_t before = StoredBlock(recID);
  const uint32_t given = GetFirstBlock();
  uint32_t now = given;
  if (now && now != before && now != ownChain_) {
    // Another value's chain: the record gets a copy of its own.
    now = CopyChain(given);
    SetFirstBlock(now);
  }
  try {
    BF_ULONG::WriteRecord(recID);
  } catch (...) {
    if (now != given) {
      SetFirstBlock(given);
      try {
        KNL_BLOBFile* blob = RequireBLOBFile();
        KNL_FileOpenScope open(blob);
        blob->Free(now);
      } catch (...) {
        // The failure of the write is the one that matters.
      }
    }
    throw;
  }
  if (now && now == ownChain_) ownChain_ = 0;
  deleteMark_ = false;
  if (before && before != now) {
    // The record's chain before is nobody's now; it is freed once the
    // column that no longer points at it is on the disk.
    KNL_BLOBFile* blob = RequireBLOBFile();
    blob->FreeAfterFlush(before);
  }
}

void BF_BLOB::DeleteRecord(uint32_t recID) {
  if (recID && IsStored() && !IsMethod() && GetDataFile()) {
    const uint32_t first = StoredBlock(recID);
    if (first) {
      const uint32_t zero = 0;
      WriteColumn(recID, &zero, 4);
      // Freed once the record file and the column are on the disk.
      RequireBLOBFile()->FreeAfterFlush(first);
    }
    // A buffer that still names the freed chain would write it back.
    if (first && GetFirstBlock() == first) SetFirstBlock(0);
  }
  KNL_BaseField::DeleteRecord(recID);
}

void BF_BLOB::DiscardUnwrittenValue() {
  const uint32_t own = ownChain_;
  if (!own) return;
  DropOwnChain();
  if (GetFirstBlock() == own) {
    SetFirstBlock(0);
    null_ = true;
  }
}

void BF_BLOB::RepairAfterUncleanEnd(const KNL_BitSet& live, uint32_t maxRecID) {
  KNL_EmbededFile* data = GetDataFile();
  KNL_BLOBFile* blob = GetBLOBFile();
  if (!IsStored() || IsMethod() || !data || !blob || !blob->Exists()) return;
  KNL_FileOpenScope openData(data);
  KNL_FileOpenScope openBlob(blob);
  if (!data->IsOpen() || !blob->IsOpen()) return;
  // The chains of the live records stay; a record that is not live points
  // at nothing.
  KNL_BitSet used(blob->GetBlockCount());
  const uint32_t zero = 0;
  for (uint32_t recID = 1; recID <= maxRecID && uint64_t{recID} * 4 <= data->GetLength(); ++recID) {
    const uint32_t first = StoredBlock(recID);
    if (!first) continue;
    if (recID <= live.GetBitCount() && live.IsIncluded(recID)) {
      blob->CheckChain(nullptr, false, first, &used);
    } else {
      WriteColumn(recID, &zero, 4);
    }
  }
  blob->ReclaimUnused(used);
  KNL_BaseField::RepairAfterUncleanEnd(live, maxRecID);
}

void BF_BLOB::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  AllocOldValue();
  ReadRecord(recID_, oldValue_);
  oldNull_ = KNL_LoadFirstBlock(oldValue_) == 0;
}

// ---------------------------------------------------------------- compression

void BF_BLOB::FollowCompressedFlag(int32_t level) {
  if (!descriptor_) return;
  const bool wanted = (GetFlags() & KNL_FIELD_COMPRESSED) != 0;
  if (wanted && descriptor_->compressor && descriptor_->compressor->GetLevel() != level) {
    // The level only changes what is written from now on.
    delete descriptor_->compressor;
    descriptor_->compressor = nullptr;
  }
  if (wanted && !descriptor_->compressor) {
    descriptor_->compressor = new KNL_ZipCompressor(level, KNL_BLOB_ZIP_BUFFER);
  } else if (!wanted && descriptor_->compressor) {
    delete descriptor_->compressor;
    descriptor_->compressor = nullptr;
  }
}

void BF_BLOB::RewriteValues(KNL_ZipCompressor* from, KNL_ZipCompressor* to) {
  if (!table_ || !GetDataFile() || !GetBLOBFile()) return;
  const bool records = table_->GetRecordCount() != 0;
  if (!records && !ownChain_) return;
  KNL_BLOBFile* blob = RequireBLOBFile();
  KNL_FileOpenScope openBlob(blob);
  KNL_FileOpenScope openData(GetDataFile());
  // The values to rewrite: every live record's, and the one the field made
  // that no record holds yet (RecID 0), which is written later in the new form.
  struct Move {
    uint32_t recID, before, after;
  };
  std::vector<Move> moves;
  if (records) {
    KNL_BitSet* live = LiveRecords();
    KNL_Deleter<KNL_BitSet> guard(live);
    KNL_BitSetIterator walk(*live);
    for (bool more = walk.First(); more; more = walk.Next()) {
      const uint32_t recID = walk.GetValue();
      if (const uint32_t before = StoredBlock(recID)) moves.push_back({recID, before, 0});
    }
  }
  if (ownChain_) moves.push_back({0, ownChain_, 0});
  // Every value gets its new chain first; only then do the records change,
  // so that a failure leaves every record as it was.
  try {
    for (Move& m : moves) {
      std::vector<uint8_t> bytes;
      {
        CompressorSwap swap(descriptor_, from);
        bytes = ReadStoredBytes(m.before);
      }
      CompressorSwap swap(descriptor_, to);
      m.after = bytes.empty() ? 0 : WriteWhole(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
  } catch (...) {
    try {
      for (const Move& m : moves) {
        if (m.after) blob->Free(m.after);
      }
    } catch (...) {
      // The first failure is the one that matters.
    }
    throw;
  }
  for (const Move& m : moves) {
    if (m.recID) {
      WriteColumn(m.recID, &m.after, 4);
    } else {
      ownChain_ = m.after;
    }
    blob->Free(m.before);
    if (GetFirstBlock() == m.before) SetFirstBlock(m.after);
  }
}

void BF_BLOB::SetCompression(int32_t level, bool save) {
  if (!descriptor_) return;
  if (loading_) {
    FollowCompressedFlag(level);
    return;
  }
  const bool wanted = (GetFlags() & KNL_FIELD_COMPRESSED) != 0;
  KNL_ZipCompressor* current = descriptor_->compressor;
  if (!wanted && current) {
    RewriteValues(current, nullptr);
    descriptor_->compressor = nullptr;
    delete current;
  } else if (wanted && !current) {
    auto* zip = new KNL_ZipCompressor(level, KNL_BLOB_ZIP_BUFFER);
    KNL_Deleter<KNL_ZipCompressor> guard(zip);
    RewriteValues(nullptr, zip);
    guard.Release();
    descriptor_->compressor = zip;
    if (save) {
      KNL_PropertyStore* store = Store(true);
      if (store && GetSystemItem()) {
        store->SetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_COMPRESSION, level);
        store->Flush();
      }
    }
  }
}

void BF_BLOB::CompressAsFlagsSay(uint16_t old, bool save) {
  try {
    SetCompression(KNL_BLOB_DEFAULT_LEVEL, save);
  } catch (...) {
    // The values stay as they were, and so do the flags.
    if (descriptor_) descriptor_->flags = old;
    throw;
  }
}

void BF_BLOB::SetFlags(uint16_t bits, bool save) {
  const uint16_t old = GetFlags();
  KNL_BaseField::SetFlags(static_cast<uint16_t>(bits & KNL_BLOB_FLAG_MASK), save);
  CompressAsFlagsSay(old, save);
}

void BF_BLOB::ClearFlags(uint16_t bits, bool save) {
  const uint16_t old = GetFlags();
  KNL_BaseField::ClearFlags(bits, save);
  CompressAsFlagsSay(old, save);
}

void BF_BLOB::SetSegmentSize(uint32_t n, bool save) {
  segmentSize_ = std::max(n, KNL_BLOB_MIN_SEGMENT);
  if (!save) return;
  KNL_PropertyStore* store = Store(true);
  if (!store || !GetSystemItem()) return;
  store->SetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_SEGMENT, static_cast<int32_t>(segmentSize_));
  store->Flush();
}

// ---------------------------------------------------------------- schema

void BF_BLOB::LoadProperties(KNL_PropertyStore* store) {
  // The stored values are in the form the flags say already: loading makes
  // or drops the compressor and rewrites nothing.
  loading_ = true;
  try {
    KNL_BaseField::LoadProperties(store);
  } catch (...) {
    loading_ = false;
    throw;
  }
  loading_ = false;
  if (!store || !descriptor_) return;
  const uint32_t item = GetSystemItem();
  const int32_t segment = store->GetPropertyNumber(item, KNL_PROP_FIELD_SEGMENT);
  if (segment > 0) segmentSize_ = std::max(static_cast<uint32_t>(segment), KNL_BLOB_MIN_SEGMENT);
  int32_t level = KNL_BLOB_DEFAULT_LEVEL;
  if (GetFlags() & KNL_FIELD_COMPRESSED) {
    const int32_t stored = store->GetPropertyNumber(item, KNL_PROP_FIELD_COMPRESSION);
    if (stored > 0 && stored <= 9) level = stored;
  }
  FollowCompressedFlag(level);
}

uint32_t BF_BLOB::SaveProperties() {
  const uint32_t item = KNL_BaseField::SaveProperties();
  KNL_PropertyStore* store = Store(true);
  if (!store || !item) return item;
  store->SetPropertyNumber(item, KNL_PROP_FIELD_SEGMENT, static_cast<int32_t>(segmentSize_));
  if (descriptor_ && descriptor_->compressor) {
    store->SetPropertyNumber(item, KNL_PROP_FIELD_COMPRESSION, descriptor_->compressor->GetLevel());
  }
  return item;
}

void BF_BLOB::WriteDescription(KNL_File* stream) {
  KNL_BaseField::WriteDescription(stream);
  uint8_t bytes[4];
  Put32(bytes, segmentSize_, stream->IsByteSwapped());
  stream->Write(bytes, 4);
}

void BF_BLOB::ReadDescription(KNL_File* stream) {
  KNL_BaseField::ReadDescription(stream);
  if (KNL_GetOpeningFormatVersion() > 291) {
    uint8_t bytes[4];
    stream->Read(bytes, 4);
    segmentSize_ = std::max(Get32(bytes, stream->IsByteSwapped()), KNL_BLOB_MIN_SEGMENT);
  }
  FollowCompressedFlag(KNL_BLOB_DEFAULT_LEVEL);
}

// ---------------------------------------------------------------- keys

void BF_BLOB::SetKeyOnFiles(KNL_EncryptionPtr cipher, bool decrypt) {
  // The column of block numbers stays plain.
  const int32_t direction = decrypt ? KNL_Encryption::kDecrypt : KNL_Encryption::kEncrypt;
  if (KNL_EmbededFile* blob = GetAuxFile()) blob->SetCipher(cipher, direction);
  if (KNL_SecondaryIndex* index = GetIndex()) index->SetCipher(cipher, direction);
}

KNL_EncryptionPtr BF_BLOB::GetDataFileKey() { return GetDataFileCipher(KNL_Encryption::kEncrypt); }

KNL_EncryptionPtr BF_BLOB::GetDataFileCipher(int32_t direction) {
  KNL_EmbededFile* blob = GetAuxFile();
  if (!blob) return KNL_EncryptionPtr();
  return direction == KNL_Encryption::kDecrypt ? blob->GetDecryptor() : blob->GetEncryptor();
}

void BF_BLOB::ReEncrypt(KNL_EncryptionPtr check, KNL_EncryptionPtr encryptor, KNL_EncryptionPtr decryptor) {
  KNL_EmbededFile* blob = GetAuxFile();
  KNL_EncryptionPtr current = blob ? blob->GetDecryptor() : KNL_EncryptionPtr();
  if (current && (!check || !current->IsEqual(check))) return;
  // The base re-enciphers the BLOB file and the index; the column of block
  // numbers stays plain, out of its reach meanwhile.
  KNL_EmbededFile* column = descriptor_->dataFile;
  descriptor_->dataFile = nullptr;
  try {
    KNL_BaseField::ReEncrypt(check, encryptor, decryptor);
  } catch (...) {
    descriptor_->dataFile = column;
    throw;
  }
  descriptor_->dataFile = column;
}

// ---------------------------------------------------------------- diagnosis

bool BF_BLOB::DiagnoseEmptyTable(KNL_String* report, bool verbose) {
  bool sound = KNL_BaseField::DiagnoseEmptyTable(report, verbose);
  KNL_BLOBFile* blob = GetBLOBFile();
  if (!blob || !blob->Exists()) return sound;
  KNL_FileOpenScope open(blob);
  if (!blob->IsOpen()) return sound;
  if (!blob->GetValuesFreedAfterFlush().empty()) {
    // The values of the deleted records go with the next flush: until then
    // the file holds them, and nothing else.
    KNL_BitSet used(blob->GetBlockCount());
    for (uint32_t first : blob->GetValuesFreedAfterFlush()) {
      if (!blob->CheckChain(report, verbose, first, &used)) sound = false;
    }
    if (!blob->CheckFreeList(report, verbose, &used)) sound = false;
    if (!DiagnoseOrphans(report, verbose, &used)) sound = false;
  } else if (!blob->IsEmpty()) {
    sound = false;
    if (verbose && report) report->AppendCString("(!) Table is empty but BLOB file is not.\n");
  }
  if (blob->GetFirstFreeBlock() != 0 && verbose && report) {
    // Alone this finding does not fail the check.
    report->AppendCString("(!) Table is empty but DeleteBlock is not ZERO.\n");
  }
  return sound;
}

bool BF_BLOB::DiagnoseRecords(KNL_String* report, bool verbose) {
  bool sound = KNL_BaseField::DiagnoseRecords(report, verbose);
  KNL_BLOBFile* blob = GetBLOBFile();
  KNL_EmbededFile* data = GetDataFile();
  if (!blob || !data) return sound;
  KNL_FileOpenScope openBlob(blob);
  KNL_FileOpenScope openData(data);
  KNL_BitSet used(blob->IsOpen() ? blob->GetBlockCount() : 0);
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> guard(live);
  KNL_BitSetIterator walk(*live);
  for (bool more = walk.First(); more; more = walk.Next()) {
    const uint32_t recID = walk.GetValue();
    if (static_cast<uint64_t>(recID) * 4 > data->GetLength()) {
      sound = false;
      if (verbose && report) {
        report->AppendCString("............Record ");
        AppendNumber(report, recID);
        report->AppendCString(" is after EOF.\n");
      }
      continue;
    }
    const uint32_t first = StoredBlock(recID);
    if (!first || !blob->IsOpen()) continue;
    KNL_String findings;
    if (!blob->CheckChain(&findings, verbose, first, &used)) {
      sound = false;
      if (verbose && report) {
        report->AppendCString("............Record ");
        AppendNumber(report, recID);
        report->AppendCString(" has the following problems.\n");
        report->AppendCString(findings.c_str());
      }
    }
  }
  if (!blob->IsOpen()) return sound;
  // Values of deleted or replaced records that the next flush frees are
  // still taken.
  for (uint32_t first : blob->GetValuesFreedAfterFlush()) {
    KNL_String findings;
    if (!blob->CheckChain(&findings, verbose, first, &used)) {
      sound = false;
      if (verbose && report) report->AppendCString(findings.c_str());
    }
  }
  KNL_String freeFindings;
  if (!blob->CheckFreeList(&freeFindings, verbose, &used)) {
    sound = false;
    if (verbose && report) {
      report->AppendCString("(!) Problem in the chain of deleted blocks:\n");
      report->AppendCString(freeFindings.c_str());
    }
  }
  if (!DiagnoseOrphans(report, verbose, &used)) sound = false;
  return sound;
}

bool BF_BLOB::DiagnoseOrphans(KNL_String* report, bool verbose, KNL_BitSet* used) {
  if (!used) return true;
  const uint32_t orphans = used->GetBitCount() - used->Count();
  if (orphans == 0) return true;
  if (verbose && report) {
    report->AppendCString("(!) Minor problem: exists ");
    AppendNumber(report, orphans);
    report->AppendCString(" orphan segments.(indicate mistake in algorithm.)\n");
  }
  return false;
}

// ---------------------------------------------------------------- the oldest format

namespace {

// An embedded file object that is deleted, closed first, when a scope is
// left by an exception, the file removed from its container with it.
class DiscardOnFailure {
 public:
  explicit DiscardOnFailure(KNL_EmbededFile* file) : file_(file) {}
  DiscardOnFailure(const DiscardOnFailure&) = delete;
  DiscardOnFailure& operator=(const DiscardOnFailure&) = delete;
  ~DiscardOnFailure() {
    if (!file_) return;
    try {
      while (file_->IsOpen()) file_->Close();
      if (file_->Exists()) file_->Delete();
    } catch (...) {
      // The failure that brought us here is the one that matters.
    }
    delete file_;
  }
  KNL_EmbededFile* Release() {
    KNL_EmbededFile* file = file_;
    file_ = nullptr;
    return file;
  }

 private:
  KNL_EmbededFile* file_;
};

void CloseAndDelete(KNL_EmbededFile* file) {
  if (!file) return;
  while (file->IsOpen()) file->Close();
  if (file->Exists()) file->Delete();
}

}  // namespace

bool BF_BLOB::ConvertOldBLOBFile() {
  if (!table_ || !descriptor_ || IsMethod() || !IsStored()) return false;
  KNL_EmbededFile* column = descriptor_->dataFile;
  KNL_EmbededFile* current = descriptor_->auxFile;
  if (!column || !current) return false;
  KNL_DataFile* blobHost = current->GetHost();
  if (!blobHost || !blobHost->IsOpen()) return false;
  const uint32_t firstID = current->GetFirstID();
  const uint32_t blobID = current->GetSecondID();
  const uint32_t columnFirstID = column->GetFirstID();
  const uint32_t columnID = column->GetSecondID();
  const uint32_t number = blobID >> 16;
  const uint32_t oldID = (number << 16) | KNL_FILE_KIND_DATA;

  // The references of the live records, read before anything changes (no
  // more than the column holds, whatever the record file says).
  uint64_t columnLength = 0;
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  {
    KNL_FileOpenScope openColumn(column);
    columnLength = column->GetLength();
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(table_->GetMaxRecID(), columnLength / 4));
    for (uint32_t recID = 1; recID <= last; ++recID) {
      if (!table_->IsLive(recID)) continue;
      if (const uint32_t ref = StoredBlock(recID)) refs.emplace_back(recID, ref);
    }
  }
  // Where the BLOB container is the column's own, the old file's identity is
  // the column's: no old BLOB file can be there. Values are read from the
  // field's BLOB file; without one, those the records name cannot be read.
  if (blobHost == column->GetHost() && columnFirstID == firstID && columnID == oldID) {
    if (!refs.empty() && !current->Exists()) ThrowError(KNL_ERR_READ_DOMAIN);
    return false;
  }
  KNL_oldBLOBFile old(blobHost, firstID, oldID);
  if (!old.Exists()) return false;
  // Values in both layouts: which of them the records name cannot be told,
  // and neither file is given up.
  if (current->Exists() && current->GetLength() > KNL_BLOB_HEADER_AREA) ThrowError(KNL_ERR_READ_DOMAIN);
  old.Open();
  struct CloseOld {
    KNL_oldBLOBFile& file;
    ~CloseOld() {
      try {
        while (file.IsOpen()) file.Close();
      } catch (...) {
        // A scope end passes nothing on.
      }
    }
  } closeOld{old};
  // Every byte of a value lies in the file's blocks: a longer length is
  // damage, found before a buffer is sized for it.
  const uint64_t capacity = old.GetLength() > KNL_BLOB_HEADER_AREA ? old.GetLength() - KNL_BLOB_HEADER_AREA : 0;

  // The values go into a new BLOB file and their new references into a new
  // column; the old files stay as they are until every value is across, so
  // that a damaged old value leaves the field as it was.
  KNL_EmbededFile* newColumn = NewDataFile(column->GetHost(), columnFirstID, (number << 16) | KNL_FILE_KIND_CONVERTING);
  DiscardOnFailure columnGuard(newColumn);
  auto* newBlob = new FieldBLOBFile(blobHost, firstID, (number << 16) | KNL_FILE_KIND_CONVERTING,
                                    KNL_OLD_BLOB_BLOCK_SIZE);
  DiscardOnFailure blobGuard(newBlob);
  // Half-made files of an earlier conversion go first.
  if (newColumn->Exists()) newColumn->Delete();
  if (newBlob->Exists()) newBlob->Delete();
  newColumn->Create();
  newColumn->Open();
  newColumn->SetFlushStep(column->GetFlushStep());
  newBlob->SetCipher(current->GetEncryptor(), KNL_Encryption::kEncrypt);
  newBlob->SetCipher(current->GetDecryptor(), KNL_Encryption::kDecrypt);
  newBlob->Create();
  newBlob->Open();
  {
    struct Restore {
      KNL_FieldDescriptor* descriptor;
      KNL_EmbededFile* column;
      KNL_EmbededFile* blob;
      ~Restore() {
        descriptor->dataFile = column;
        descriptor->auxFile = blob;
      }
    } restore{descriptor_, column, current};
    descriptor_->dataFile = newColumn;
    descriptor_->auxFile = newBlob;
    KNL_WriteZeros(newColumn, 0, columnLength);
    std::vector<uint8_t> bytes;
    for (const auto& [recID, first] : refs) {
      const uint32_t length = old.ReadFirstWord(first);
      if (length > capacity) ThrowError(KNL_ERR_ASSERT);
      if (length == 0) continue;  // an empty value is no value
      bytes.resize(length);
      if (old.Read(first, bytes.data(), length) != length) ThrowError(KNL_ERR_CHAIN_ENDED);
      // The stored bytes go across as they are (text stays in the form the
      // database keeps it in); a compressed field compresses them.
      const uint32_t ref = WriteWhole(0, bytes.data(), length);
      WriteColumn(recID, &ref, 4);
    }
    newColumn->Flush();
    newBlob->Flush();
  }
  // Every value is across: the old files go and the new ones take their
  // names, open as often as the old ones were.
  const int32_t columnOpens = column->GetOpenCount();
  // A BLOB file that did not exist when the table was loaded is held open
  // with the column from now on, as the load would have opened it.
  const int32_t blobOpens =
      current->IsOpen() ? current->GetOpenCount() : (table_->IsLoaded() && columnOpens > 0 ? 1 : 0);
  CloseAndDelete(column);
  CloseAndDelete(current);
  while (old.IsOpen()) old.Close();
  old.Delete();
  delete column;
  delete current;
  ownChain_ = 0;
  deleteMark_ = false;
  SetFirstBlock(0);
  descriptor_->dataFile = columnGuard.Release();
  descriptor_->auxFile = blobGuard.Release();
  newColumn->ChangeID(columnFirstID, columnID);
  newBlob->ChangeID(firstID, blobID);
  newColumn->Close();
  newBlob->Close();
  for (int32_t i = 0; i < columnOpens; ++i) newColumn->Open();
  for (int32_t i = 0; i < blobOpens; ++i) newBlob->Open();
  return true;
}
