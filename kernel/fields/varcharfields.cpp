// The VarChar field and the binary fields.
#include "kernel/fields/varcharfields.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/hex.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/regex.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/index/sorter.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/utils.h"
#include "kernel/base/valuetext.h"
#include "kernel/fields/varchar.h"

namespace {

void AppendNumber(KNL_String* report, uint64_t n) {
  KNL_String text;
  text.AssignU64(n);
  report->AppendCString(text.c_str());
}

}  // namespace

// ================================================================ BF_VarChar

BF_VarChar::BF_VarChar(const char* name, uint16_t maxLength, uint16_t flags)
    : BF_VarChar(name, KNL_TYPE_VARCHAR, maxLength, flags, maxLength + 1u) {}

// Derived classes pass their own type code and buffer size here. The public constructor asks for
// maxLength + 1 bytes, so a text of the full length still has room for its terminator.
BF_VarChar::BF_VarChar(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize)
    : BF_STRING(name, type, maxLength, flags, bufferSize) {}

KNL_VarCharFile* BF_VarChar::GetVarCharFile() const {
  // The cast relies on NewDataFile making a KNL_VarCharFile, so an override of it has to return
  // that class too. The result is null until CreateFiles has run, and callers have to test for it.
  auto* file = static_cast<KNL_VarCharFile*>(GetDataFile());
  // The reference file goes with it (a conversion makes both anew).
  if (file && file->GetRefFile() != GetAuxFile()) file->SetRefFile(GetAuxFile());
  return file;
}

KNL_EmbededFile* BF_VarChar::NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  // A database of an old format being opened has its files in the 32-bit
  // layout until UpgradeFile converts them.
  const bool longOffsets = KNL_GetOpeningFormatVersion() <= KNL_VARCHAR_LONG_LAYOUT_FORMAT;
  return new KNL_VarCharFile(host, firstID, secondID, maxLength_, longOffsets);
}

KNL_EmbededFile* BF_VarChar::NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  // The reference file lives beside the VarChar file.
  KNL_DataFile* container = FileContainer();
  // The table's own container wins over the host passed in; the host is used just when there is no
  // container.
  auto* file = new KNL_FileStream(container ? container : host, firstID, secondID);
  // It points into the VarChar pages: it reaches the disk after them.
  file->SetFlushStep(1);
  return file;
}

// Fails when the field has no table, no descriptor or no container. Files already in the
// descriptor are kept, so a second call does not replace them. Both files carry the table's file
// ID first and differ in the second ID, built from the kind and the field number.
bool BF_VarChar::CreateFiles(uint16_t fieldNumber) {
  if (!table_ || !descriptor_) return false;
  KNL_DataFile* host = FileContainer();
  if (!host) return false;
  // Method fields and fields that are not stored have no value files, but the base class still
  // gets its turn below.
  if (IsStored() && !IsMethod()) {
    if (!descriptor_->dataFile) {
      descriptor_->dataFile = NewDataFile(host, table_->GetFileID(), FileID(TableKind(), fieldNumber));
    }
    if (!descriptor_->auxFile) {
      descriptor_->auxFile = NewAuxFile(host, table_->GetFileID(), FileID(AuxKind(), fieldNumber));
    }
    // Called for its side effect: it ties the store to its reference file before the base class
    // goes on.
    GetVarCharFile();
  }
  return KNL_BaseField::CreateFiles(fieldNumber);
}

// Gives the raw bytes, with neither terminator nor text conversion; both are left to the caller. A
// field without its file throws, even for a size of 0.
uint32_t BF_VarChar::ReadStored(uint32_t recID, void* buffer, uint32_t size) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) ThrowError(KNL_ERR_ASSERT_NULL);
  if (size == 0) return 0;
  return file->ReadValue(recID, buffer, size);
}

void BF_VarChar::WriteStored(uint32_t recID, const void* bytes, uint32_t length, bool convert) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!convert || length == 0) {
    file->WriteValue(recID, bytes, length);
    return;
  }
  // The conversion goes into a copy, because the bytes are usually the field's own buffer, which
  // has to keep its native text after the write.
  std::vector<uint8_t> stored(length);
  macroman::WindowsToMac(bytes, stored.data(), length);
  file->WriteValue(recID, stored.data(), length);
}

// Works in two modes. Without a buffer it loads the record into the field and sets recID_, null_
// and dirty_. With a buffer it leaves the field's state alone and does not look at the null bit;
// that buffer needs room for maxLength_ + 1 bytes.
uint32_t BF_VarChar::ReadRecord(uint32_t recID, void* buffer) {
  const uint32_t size = GetValueSize();
  if (!buffer) {
    value_ = buffer_;
    recID_ = recID;
    // A method field has nothing stored to load, so it leaves before dirty_ and the buffer are
    // touched.
    if (IsMethod()) return 0;
    dirty_ = false;
    std::memset(buffer_, 0, size);
    // Record 0 stands for no record and reads as NULL.
    null_ = recID == 0 || ReadNullBit(recID);
    if (null_) return 0;
  } else {
    std::memset(buffer, 0, size);
    if (recID == 0 || IsMethod()) return 0;
  }
  auto* target = static_cast<uint8_t*>(buffer ? buffer : buffer_);
  const uint32_t n = ReadStored(recID, target, maxLength_);
  // The store keeps no terminator, so it is added here. With maxLength_ 10 and 10 bytes read it
  // lands at index 10, the eleventh byte.
  target[n] = 0;
  if (ConvertsText()) ToNative(target, n);
  return n;
}

// A size of 0, or one above the maximum, means the whole value. The buffer gets neither zero fill
// nor terminator, so the caller has to go by the returned count.
uint32_t BF_VarChar::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  if (size == 0 || size > maxLength_) size = maxLength_;
  if (recID == 0 || IsMethod()) return 0;
  const uint32_t n = ReadStored(recID, buffer, size);
  if (ConvertsText()) ToNative(buffer, n);
  return n;
}

void BF_VarChar::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  // The null bit is written for method fields as well, if the field has a null file; the value
  // itself is written for stored fields alone.
  if (GetNullFile()) WriteNullBit(recID, IsNull());
  if (!IsMethod() && IsStored()) WriteStored(recID, buffer_, TextLength(), ConvertsText());
  dirty_ = false;
}

// Record 0 is ignored here, whereas WriteRecord throws for it. The store gets a value of length 0
// for the record before the base class does its part of the deletion.
void BF_VarChar::DeleteRecord(uint32_t recID) {
  if (recID == 0) return;
  value_ = buffer_;
  std::memset(buffer_, 0, BufferSizeFor(maxLength_));
  if (IsStored() && !IsMethod() && GetDataFile()) WriteStored(recID, buffer_, 0, false);
  KNL_BaseField::DeleteRecord(recID);
}

void BF_VarChar::MakeFilesAgain() {
  KNL_EmbededFile* files[] = {GetVarCharFile(), GetAuxFile()};
  // The opens of each file are counted while closing, since a file is deleted only once it is
  // fully closed. A file that was open twice is closed twice and later opened twice, so the Close
  // calls still due from its holders stay balanced.
  int32_t opens[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (!files[k]) continue;
    while (files[k]->IsOpen()) {
      files[k]->Close();
      ++opens[k];
    }
    if (files[k]->Exists()) files[k]->Delete();
  }
  GetVarCharFile()->Create();
  for (int k = 0; k < 2; ++k) {
    for (int32_t i = 0; files[k] && i < opens[k]; ++i) files[k]->Open();
  }
}

// Empties the stored values of records that are not in the live set. Both scopes keep the files
// open over the whole loop, so the single reads and deletions need not open them again.
void BF_VarChar::RepairAfterUncleanEnd(const KNL_BitSet& live, uint32_t maxRecID) {
  if (!IsStored() || IsMethod() || !GetVarCharFile()) return;
  KNL_FileOpenScope open(GetVarCharFile());
  KNL_FileOpenScope openRef(GetAuxFile());
  if (!GetVarCharFile()->IsOpen()) return;
  // The record count is set first, because the loop then reads the store by each ID up to
  // maxRecID.
  SetPhysicalCount(maxRecID);
  std::vector<char> value(maxLength_ + 1u);
  for (uint32_t recID = 1; recID <= maxRecID; ++recID) {
    // The live set may have fewer bits than maxRecID, and an ID beyond its end counts as not live.
    // With 8 bits and a maxRecID of 10, records 9 and 10 are looked at without asking the set
    // about them.
    if (recID <= live.GetBitCount() && live.IsIncluded(recID)) continue;
    // Records that are already empty are skipped, which saves a write for each of them.
    if (ReadStored(recID, value.data(), maxLength_) != 0) DeleteRecord(recID);
  }
}

// Reads into the caller's string and leaves the field's buffer and current record as they are.
// False means NULL, so an empty text, which gives true, can be told from it.
bool BF_VarChar::ReadStoredText(uint32_t recID, std::string* text) {
  if (IsMethod()) return BF_STRING::ReadStoredText(recID, text);
  if (ReadNullBit(recID)) return false;
  text->resize(maxLength_);
  const uint32_t n = ReadStored(recID, text->data(), maxLength_);
  text->resize(n);
  if (ConvertsText()) ToNative(text->data(), n);
  return true;
}

void BF_VarChar::SetPhysicalCount(uint32_t count) {
  if (KNL_VarCharFile* file = GetVarCharFile()) {
    bool emptyPagesLeft = false;
    {
      KNL_FileOpenScope open(file);
      KNL_FileOpenScope openRef(GetAuxFile());
      // With a count of 0 and a file that could not be opened there is nothing to shrink, so the
      // store is left alone.
      if (file->IsOpen() || count) {
        file->SetRecordCount(count);
        file->Flush();
        // The finding is carried out of the block so that both scopes have released their opens
        // before MakeFilesAgain closes and deletes the files.
        emptyPagesLeft = count == 0 && file->IsOpen() && file->GetLogicalPageCount() != 0;
      }
    }
    // Pages left with no record (an add taken back part way) go with the
    // files, which are made again empty.
    if (emptyPagesLeft) MakeFilesAgain();
  }
  // The null bits are resized on their own, whether or not there is a VarChar file, so that they
  // cover the same record count.
  if (KNL_EmbededFile* nulls = GetNullFile()) {
    KNL_FileOpenScope open(nulls);
    if (nulls->IsOpen()) KNL_ResizeBits(nulls, count);
  }
}

void BF_VarChar::Defragment() {
  KNL_BaseField::Defragment();
  if (KNL_VarCharFile* file = GetVarCharFile()) {
    KNL_FileOpenScope open(file);
    if (file->IsOpen()) file->DefragmentIfNeeded();
  }
}

// Returns true when nothing is wrong: no file, a file that does not open, or one without pages.
// The report is touched only with verbose.
bool BF_VarChar::DiagnoseEmptyTable(KNL_String* report, bool verbose) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return true;
  KNL_FileOpenScope open(file);
  const uint32_t pages = file->IsOpen() ? file->GetLogicalPageCount() : 0;
  if (pages == 0) return true;
  if (verbose && report) {
    report->AppendCString("(!) Table is empty but VarChar file has ");
    AppendNumber(report, pages);
    report->AppendCString("logical pages.\n");
  }
  return false;
}

bool BF_VarChar::DiagnoseRecords(KNL_String* report, bool verbose) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return true;
  KNL_BitSet* live = LiveRecords();
  // The live set belongs to this method, and the guard frees it after Diagnose has used it.
  KNL_Deleter<KNL_BitSet> guard(live);
  // Findings are collected in a local string, so Diagnose gets a valid target even when the caller
  // passes no report.
  KNL_String findings;
  bool sound = file->Diagnose(&findings, verbose, live);
  if (report) report->AppendCString(findings.c_str());
  return sound;
}

void BF_VarChar::SetMaxLength(uint16_t length, bool save) { BF_STRING::SetMaxLength(length, save); }

void BF_VarChar::UpgradeFile() {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return;
  const bool encrypted = IsKeyValid();
  if (encrypted && !file->GetDecryptor()) return;
  KNL_FileOpenScope open(file);
  KNL_FileOpenScope openRef(GetAuxFile());
  if (file->IsOpen()) file->ConvertToShortOffsets();
}

// ================================================================ binary fields

template <class Storage>
void KNL_BinaryField<Storage>::SetNull() {
  // Besides the null flag, the buffer and used_ are cleared, so code that looks at bytes or length
  // alone sees an empty value.
  this->value_ = this->buffer_;
  std::memset(this->buffer_, 0, this->BufferSizeFor(this->maxLength_));
  this->null_ = true;
  this->dirty_ = true;
  used_ = 0;
}

// Every setter of bytes ends here. Input beyond maxLength_ is cut: 6 bytes into a field of 4 keep
// the first 4 and used_ becomes 4. The rest of the buffer is zeroed, which the fixed-width write
// and GetRawValue count on.
template <class Storage>
void KNL_BinaryField<Storage>::SetBinary(const void* bytes, uint32_t n) {
  this->value_ = this->buffer_;
  n = std::min<uint32_t>(n, this->maxLength_);
  // The buffer is cleared before the copy, so the source must not point into this field's own
  // buffer.
  std::memset(this->buffer_, 0, this->BufferSizeFor(this->maxLength_));
  if (n && bytes) std::memcpy(this->buffer_, bytes, n);
  used_ = static_cast<uint16_t>(n);
  this->null_ = false;
  this->dirty_ = true;
}

// Returns the full used length even if fewer bytes were copied, so a caller can ask for the size
// first with a null buffer. With 10 bytes used and n of 4, it copies 4 and returns 10.
template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetData(void* buffer, uint32_t n) {
  if (buffer) std::memcpy(buffer, this->buffer_, std::min<uint32_t>(used_, n));
  return used_;
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetLength() {
  if (this->IsMethod()) {
    // The computed text's own length (the item's length is an upper bound).
    this->ComputeMethodValue(this->recID_, nullptr);
    return used_;
  }
  return used_;
}

// The characters are taken as the bytes themselves, unlike SetString, which reads hexadecimal. A
// null text gives an empty value, not NULL.
template <class Storage>
void KNL_BinaryField<Storage>::SetText(const char* text) {
  SetBinary(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

template <class Storage>
void KNL_BinaryField<Storage>::SetFlags(uint16_t bits, bool save) {
  KNL_BaseField::SetFlags(static_cast<uint16_t>(bits & KNL_BINARY_FLAG_MASK), save);
}

// Text "0AFF" becomes the two bytes 0x0A and 0xFF. HexParse hands over an array that is deleted
// here once SetBinary has copied it.
template <class Storage>
void KNL_BinaryField<Storage>::SetString(const char* text) {
  uint32_t count = 0;
  uint8_t* bytes = HexParse(text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0, &count);
  SetBinary(bytes, count);
  delete[] bytes;
}

template <class Storage>
void KNL_BinaryField<Storage>::SetFromDumpString(const char* text) {
  SetString(text);
}

// The limit counts bytes of the value, not digits of the text. NULL and an empty value both give
// an empty string, and the caller owns the result.
template <class Storage>
KNL_String* KNL_BinaryField<Storage>::GetString(uint32_t max) {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  if (this->IsNull()) return new KNL_String("");
  return new KNL_String(HexDump(this->buffer_, std::min<uint32_t>(max, used_)));
}

template <class Storage>
char* KNL_BinaryField<Storage>::GetStringTo(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  const uint32_t n = this->IsNull() ? 0 : std::min<uint32_t>(used_, size);
  std::memcpy(buffer, this->buffer_, n);
  // A terminator is added only when room is left. With size 4 and 4 bytes used there is none, so
  // the caller has to go by the returned pointer, which stands just past the last byte copied.
  if (n < size) buffer[n] = '\0';
  return buffer + n;
}

template <class Storage>
KNL_String* KNL_BinaryField<Storage>::GetDumpString(uint32_t indent) {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  auto* text = new KNL_String("");
  if (this->IsNull() || used_ == 0) return text;
  text->AppendChar('\n');
  KNL_String hex = HexDump(this->buffer_, used_, indent);
  text->Append(hex.c_str(), hex.Length());
  text->AppendChar('\n');
  // The tabs put whatever the caller writes next at the indentation of the dump.
  for (uint32_t i = 0; i < indent; ++i) text->AppendChar('\t');
  return text;
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetRawValue(void* out) {
  const uint32_t size = this->GetValueSize();
  if (out) std::memcpy(out, this->buffer_, size);
  return size;
}

// The raw form carries no used length, so the source must have maxLength_ readable bytes, and all
// of them count as used afterwards.
template <class Storage>
void KNL_BinaryField<Storage>::SetRawValue(const void* bytes) {
  SetBinary(bytes, this->maxLength_);
}

template <class Storage>
void KNL_BinaryField<Storage>::CopyFrom(KNL_BaseField* source) {
  KNL_Assert(source != nullptr);
  // Copying onto itself would clear the buffer before it was read.
  if (source == this) return;
  // A method source has to be computed for its current record before its null state and bytes mean
  // anything.
  if (source->IsMethod() && !source->IsBLOBFamily()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    SetNull();
    return;
  }
  const uint8_t type = source->GetType();
  if (KNL_IsTextType(type)) {
    auto* text = static_cast<BF_STRING*>(source);
    // The length is bounded by the source's maximum, so the search for the terminator stops there.
    SetBinary(text->GetText(), static_cast<uint32_t>(KNL_BoundedLength(text->GetText(), text->GetMaxLength())));
  } else if (source->IsBLOBFamily()) {
    auto* blob = static_cast<BF_BLOB*>(source);
    // The size is cut before the read, so a large BLOB is not loaded in full just to be truncated.
    // The extra byte in the vector keeps it from being empty when the size is 0.
    const uint32_t n = std::min<uint32_t>(blob->GetDataSize(), this->maxLength_);
    std::vector<uint8_t> bytes(n + 1u, 0);
    if (n) blob->ReadData(bytes.data(), n, 0);
    SetBinary(bytes.data(), n);
  } else if (type == KNL_TYPE_FIXEDBINARY) {
    auto* other = static_cast<BF_FixedBinary*>(source);
    // The binary classes pass their length along, so zero bytes inside the value survive the copy.
    SetBinary(other->GetBytes(), other->GetLength());
  } else if (type == KNL_TYPE_VARBINARY) {
    auto* other = static_cast<BF_VarBinary*>(source);
    SetBinary(other->GetBytes(), other->GetLength());
  } else {
    // Other types give the bytes of their value as held in memory; a 4-byte number becomes 4
    // bytes, cut if the field is shorter.
    const uint32_t size = source->GetValueSize();
    std::vector<uint8_t> raw(size + 1u, 0);
    if (source->GetValuePointer()) std::memcpy(raw.data(), source->GetValuePointer(), size);
    SetBinary(raw.data(), size);
  }
}

template <class Storage>
void KNL_BinaryField<Storage>::ComputeMethodValue(uint32_t recID, void* out) {
  this->recID_ = recID;
  const uint32_t size = this->GetValueSize();
  auto* target = static_cast<uint8_t*>(out ? out : this->buffer_);
  // The item writes its text with a terminator, for which the field's buffer may have no room, so
  // it goes through a larger temporary one. For a BF_FixedBinary of 8 the value size is 10 and the
  // temporary has 11 bytes; the text is then cut to 8.
  std::vector<char> text(size + 1u, 0);
  KNL_MethodItem* item = this->GetMethodItem();
  if (!item) {
    this->null_ = true;
    return;
  }
  item->GetText(recID, text.data(), size + 1u);
  this->null_ = item->IsNull();
  const auto n = static_cast<uint32_t>(std::min<size_t>(std::strlen(text.data()), this->maxLength_));
  std::memset(target, 0, size);
  std::memcpy(target, text.data(), n);
  // The used length describes the field's own buffer, so it stays as it is when the result goes
  // elsewhere. The record ID and null state are set in both cases.
  if (!out) used_ = static_cast<uint16_t>(n);
}

// The length goes low byte first whatever the byte order of the database, as Compare expects. A
// length of 300 (0x012C) is stored as 0x2C, 0x01.
template <class Storage>
std::string KNL_BinaryField<Storage>::Packed() const {
  std::string packed(2, '\0');
  packed[0] = static_cast<char>(used_ & 0xFF);
  packed[1] = static_cast<char>(used_ >> 8);
  packed.append(reinterpret_cast<const char*>(this->buffer_), used_);
  return packed;
}

// Orders two packed values by their bytes, taken as unsigned, and then by length. So {01 FF} comes
// before {02} although it is longer, and {01 02} before {01 02 00}.
template <class Storage>
int32_t KNL_BinaryField<Storage>::Compare(const void* a, const void* b) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  const uint32_t nx = x[0] | (x[1] << 8);
  const uint32_t ny = y[0] | (y[1] << 8);
  int order = std::memcmp(x + 2, y + 2, std::min(nx, ny));
  if (order == 0) order = nx < ny ? -1 : (nx > ny ? 1 : 0);
  // memcmp promises only the sign of its result, so it is brought to -1, 0 or 1.
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

template <class Storage>
int32_t KNL_BinaryField<Storage>::CompareWithCurrent(const void* key) {
  std::string packed = Packed();
  return Compare(packed.data(), key);
}

// There is no sort map for binary fields, so each search reads every live record and sorts the
// matches in memory. The other find methods all come down to this one, and its cost grows with the
// table, not with the result.
template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::ScanSorted(const void* low, bool lowInclusive, const void* high,
                                                  bool highInclusive) {
  KNL_BitSet* live = this->LiveRecords();
  KNL_Deleter<KNL_BitSet> guard(live);
  std::vector<std::pair<std::string, uint32_t>> matches;
  std::string bytes;
  KNL_BitSetIterator walk(*live);
  for (bool more = walk.First(); more; more = walk.Next()) {
    const uint32_t recID = walk.GetValue();
    // NULL records are left out, even when both bounds are open.
    if (!ReadStoredBytes(recID, &bytes)) continue;
    std::string packed(2, '\0');
    packed[0] = static_cast<char>(bytes.size() & 0xFF);
    packed[1] = static_cast<char>(bytes.size() >> 8);
    packed += bytes;
    if (low) {
      int32_t order = Compare(packed.data(), low);
      if (order < 0 || (order == 0 && !lowInclusive)) continue;
    }
    if (high) {
      int32_t order = Compare(packed.data(), high);
      if (order > 0 || (order == 0 && !highInclusive)) continue;
    }
    matches.emplace_back(std::move(packed), recID);
  }
  // The stable sort keeps records with equal values in the order in which the walk met them.
  std::stable_sort(matches.begin(), matches.end(),
                   [this](const auto& a, const auto& b) { return Compare(a.first.data(), b.first.data()) < 0; });
  auto* sorted = new KNL_ArraySet(static_cast<uint32_t>(matches.size()));
  for (const auto& m : matches) sorted->Push(m.second);
  return sorted;
}

template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::FindRangeSorted(const void* low, bool lowInclusive, const void* high,
                                                       bool highInclusive) {
  return ScanSorted(low, lowInclusive, high, highInclusive);
}

template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindRange(const void* low, bool lowInclusive, const void* high,
                                               bool highInclusive) {
  KNL_ArraySet* sorted = ScanSorted(low, lowInclusive, high, highInclusive);
  KNL_Deleter<KNL_ArraySet> guard(sorted);
  // Sized by the physical record count so that the ID of each match has its bit. The sorted list
  // is read from position 1, not 0.
  auto* set = new KNL_BitSet(this->PhysicalCount());
  for (uint32_t i = 1; i <= sorted->Count(); ++i) set->Include(sorted->GetAt(i));
  return set;
}

// Without a value, the field's current one is searched for. Its packed form lives in a local
// string that lasts until the search is over, since only a pointer is passed on.
template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindValue(const void* value) {
  if (value) return FindRange(value, true, value, true);
  std::string packed = Packed();
  return FindRange(packed.data(), true, packed.data(), true);
}

template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::FindValueSorted(const void* value) {
  if (value) return FindRangeSorted(value, true, value, true);
  std::string packed = Packed();
  return FindRangeSorted(packed.data(), true, packed.data(), true);
}

template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindRangeByText(const char* low, bool lowInclusive, const char* high,
                                                     bool highInclusive) {
  // The bounds are hexadecimal texts, as GetString gives them.
  auto pack = [](const char* text) {
    uint32_t count = 0;
    uint8_t* bytes = HexParse(text, static_cast<uint32_t>(std::strlen(text)), &count);
    // The length prefix has 16 bits, so longer input is cut to 65535 bytes to match it.
    count = std::min<uint32_t>(count, 0xFFFF);
    std::string packed(2, '\0');
    packed[0] = static_cast<char>(count & 0xFF);
    packed[1] = static_cast<char>(count >> 8);
    if (bytes) packed.append(reinterpret_cast<const char*>(bytes), count);
    delete[] bytes;
    return packed;
  };
  std::string a = low ? pack(low) : std::string();
  std::string b = high ? pack(high) : std::string();
  // A null text stays a null pointer and leaves that side open; the strings a and b have to
  // outlive the call.
  return FindRange(low ? a.data() : nullptr, lowInclusive, high ? b.data() : nullptr, highInclusive);
}

// Without an old-value buffer nothing is saved, and only the size is returned.
template <class Storage>
uint32_t KNL_BinaryField<Storage>::SaveOldValue() {
  const uint32_t size = this->GetValueSize();
  if (!this->oldHeap_) return size;
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  this->oldNull_ = this->IsNull();
  std::memcpy(this->oldValue_, this->buffer_, size);
  // The length is kept beside the bytes, because zero fill alone could not tell {01} from {01 00}.
  oldUsed_ = used_;
  return size;
}

template <class Storage>
bool KNL_BinaryField<Storage>::IsChanged() {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  const bool isNull = this->IsNull();
  // The null states are compared first: one NULL and one value is a change, two NULLs are none,
  // whatever the buffers hold.
  if (isNull != this->oldNull_) return true;
  if (isNull) return false;
  // With no saved bytes to compare, a value that is not NULL counts as changed.
  if (!this->oldHeap_) return true;
  return used_ != oldUsed_ || std::memcmp(this->value_, this->oldValue_, used_) != 0;
}

// The base class exchanges the values, and the used length has to follow, or the old bytes would
// be read with the new length. There is one place for the new length, so each swap must be
// followed by RestoreNewValue before the next one.
template <class Storage>
void KNL_BinaryField<Storage>::SwapToOldValue() {
  if (!this->dirty_) return;
  KNL_BaseField::SwapToOldValue();
  savedUsed_ = used_;
  used_ = oldUsed_;
}

template <class Storage>
void KNL_BinaryField<Storage>::RestoreNewValue() {
  if (!this->dirty_ || !this->oldHeap_) return;
  KNL_BaseField::RestoreNewValue();
  used_ = savedUsed_;
}

// The member bodies are defined in this source, so the two storages in use are instantiated here.
// A class over another storage needs its own line.
template class KNL_BinaryField<BF_STRING>;
template class KNL_BinaryField<BF_VarChar>;

// ---------------------------------------------------------------- BF_FixedBinary

BF_FixedBinary::BF_FixedBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : KNL_BinaryField<BF_STRING>(name, KNL_TYPE_FIXEDBINARY, maxLength,
                                 static_cast<uint16_t>(flags & KNL_BINARY_FLAG_MASK), maxLength + 2u) {}

// The target must hold maxLength_ + 2 bytes, since the whole slot size is cleared although at most
// maxLength_ bytes are copied. In memory the data starts at 0, while in the column it starts after
// the length.
uint16_t BF_FixedBinary::ReadSlot(uint32_t recID, uint8_t* data) {
  const uint32_t slot = maxLength_ + 2u;
  std::vector<uint8_t> bytes(slot, 0);
  ReadColumn(recID, bytes.data(), slot);
  // The stored length is turned from the column's byte order and cut to the maximum, which keeps
  // the copy inside the slot. With a maximum of 10, a stored 15 is read as 10.
  const uint16_t used = std::min<uint16_t>(Get16(bytes.data(), IsForeign()), maxLength_);
  std::memset(data, 0, slot);
  std::memcpy(data, bytes.data() + 2, used);
  return used;
}

uint32_t BF_FixedBinary::ReadRecord(uint32_t recID, void* buffer) {
  if (buffer) {
    std::memset(buffer, 0, GetValueSize());
    if (recID == 0 || IsMethod()) return 0;
    return ReadSlot(recID, static_cast<uint8_t*>(buffer));
  }
  value_ = buffer_;
  recID_ = recID;
  if (IsMethod()) return 0;
  dirty_ = false;
  std::memset(buffer_, 0, GetValueSize());
  // Reset before the null check, so a NULL record does not keep the length of the one read before.
  used_ = 0;
  null_ = recID == 0 || ReadNullBit(recID);
  if (null_) return 0;
  used_ = ReadSlot(recID, buffer_);
  return used_;
}

uint32_t BF_FixedBinary::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  std::vector<uint8_t> data(GetValueSize(), 0);
  const uint16_t used = recID && !IsMethod() ? ReadSlot(recID, data.data()) : 0;
  // A size of 0 asks for the whole used length; otherwise the smaller of the two is copied.
  const uint32_t n = size == 0 ? used : std::min<uint32_t>(size, used);
  std::memcpy(buffer, data.data(), n);
  return n;
}

void BF_FixedBinary::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  if (GetNullFile()) {
    // The method is computed first, so that the null bit belongs to this record and not to the one
    // computed last.
    if (IsMethod()) ComputeMethodValue(recID, nullptr);
    WriteNullBit(recID, IsNull());
  }
  if (!IsMethod() && IsStored()) {
    std::vector<uint8_t> slot(GetValueSize(), 0);
    Put16(slot.data(), used_, IsForeign());
    // All maxLength_ bytes are written, not just the used ones. As the buffer is zero after the
    // used part, nothing of a longer earlier value stays in the column.
    std::memcpy(slot.data() + 2, buffer_, maxLength_);
    WriteColumn(recID, slot.data(), GetValueSize());
  }
  dirty_ = false;
}

// Fetches the old value from the stored record, not from the field's buffer, which may already
// hold the new one. The old-value buffer has to be allocated before ReadSlot fills it.
void BF_FixedBinary::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  oldUsed_ = oldNull_ ? 0 : ReadSlot(recID_, oldValue_);
}

bool BF_FixedBinary::ReadStoredBytes(uint32_t recID, std::string* bytes) {
  if (IsMethod() || ReadNullBit(recID)) return false;
  std::vector<uint8_t> data(GetValueSize(), 0);
  const uint16_t used = ReadSlot(recID, data.data());
  bytes->assign(reinterpret_cast<const char*>(data.data()), used);
  return true;
}

void BF_FixedBinary::SetMaxLength(uint16_t length, bool save) {
  // The used length is taken before the base class resizes the field and set again afterwards, cut
  // to the new maximum: 20 used bytes and a new length of 8 leave 8.
  const uint16_t used = std::min(used_, length);
  BF_STRING::SetMaxLength(length, save);
  used_ = used;
}

// ---------------------------------------------------------------- BF_VarBinary

BF_VarBinary::BF_VarBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : KNL_BinaryField<BF_VarChar>(name, KNL_TYPE_VARBINARY, maxLength,
                                  static_cast<uint16_t>(flags & KNL_BINARY_FLAG_MASK),
                                  maxLength ? maxLength : 1u) {}

uint32_t BF_VarBinary::ReadRecord(uint32_t recID, void* buffer) {
  if (buffer) {
    std::memset(buffer, 0, GetValueSize());
    if (recID == 0 || IsMethod()) return 0;
    // No terminator is added, unlike in BF_VarChar: the buffer may have just maxLength_ bytes, and
    // the length is given by the returned count.
    return ReadStored(recID, buffer, maxLength_);
  }
  value_ = buffer_;
  recID_ = recID;
  if (IsMethod()) return 0;
  dirty_ = false;
  std::memset(buffer_, 0, BufferSizeFor(maxLength_));
  used_ = 0;
  null_ = recID == 0 || ReadNullBit(recID);
  if (null_) return 0;
  used_ = static_cast<uint16_t>(ReadStored(recID, buffer_, maxLength_));
  return used_;
}

uint32_t BF_VarBinary::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  if (size == 0 || size > maxLength_) size = maxLength_;
  if (recID == 0 || IsMethod()) return 0;
  return ReadStored(recID, buffer, size);
}

void BF_VarBinary::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  if (GetNullFile()) {
    if (IsMethod()) ComputeMethodValue(recID, nullptr);
    WriteNullBit(recID, IsNull());
  }
  // A NULL is stored with length 0, so no bytes of the former value remain readable for the
  // record. Conversion is off, since binary values must not be changed as text is.
  if (!IsMethod() && IsStored()) WriteStored(recID, buffer_, IsNull() ? 0 : used_, false);
  dirty_ = false;
}

void BF_VarBinary::DeleteRecord(uint32_t recID) {
  // The base class clears the buffer but does not know of used_, so it is reset here.
  used_ = 0;
  BF_VarChar::DeleteRecord(recID);
}

void BF_VarBinary::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  // The returned count is the old length that IsChanged compares; a NULL record counts as 0
  // without a read.
  oldUsed_ = oldNull_ ? 0 : static_cast<uint16_t>(ReadStored(recID_, oldValue_, maxLength_));
}

bool BF_VarBinary::ReadStoredBytes(uint32_t recID, std::string* bytes) {
  if (IsMethod() || ReadNullBit(recID)) return false;
  bytes->resize(maxLength_);
  // The string is first made large enough for any value and then cut to the count read, so zero
  // bytes within the value are kept.
  bytes->resize(ReadStored(recID, bytes->data(), maxLength_));
  return true;
}

void BF_VarBinary::SetMaxLength(uint16_t length, bool save) {
  const uint16_t used = std::min(used_, length);
  BF_STRING::SetMaxLength(length, save);
  used_ = used;
}
