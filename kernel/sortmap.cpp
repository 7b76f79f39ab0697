/*
 * Creates, opens and removes the embedded files that hold one u32 per RecID, and reads or writes
 * single entries of them. Create sizes a file from entryCount_, while Open takes the count back
 * from the file's length, so the file decides once it exists. The free functions work on any
 * KNL_File and convert through its byte order.
 */
#include "kernel/sortmap.h"

#include "kernel/field.h"
#include "kernel/table.h"
#include "kernel/utils.h"

namespace {

uint32_t FirstIDOf(KNL_BaseField* field) {
  return field && field->GetTable() ? field->GetTable()->GetFileID() : 0;
}

// Field number 3 gives (3 << 16) | 6 = 0x30006; no field gives plain 6.
uint32_t SecondIDOf(KNL_BaseField* field) {
  uint32_t number = field ? field->GetFieldNumber() : 0;
  return (number << 16) | KNL_SORT_MAP_KIND;
}

}  // namespace

KNL_SM::KNL_SM(KNL_DataFile* host, uint32_t entryCount, KNL_BaseField* field, KNL_DataFile* writeHost)
    : KNL_EmbededFile(host, FirstIDOf(field), SecondIDOf(field)),
      field_(field),
      entryCount_(entryCount),
      writeHost_(writeHost) {
  SetHintBlockSize(KNL_SORT_MAP_HINT_BLOCK);
}

KNL_SM::~KNL_SM() {
  if (field_) return;
  try {
    if (IsOpen()) Close();
    Delete();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

void KNL_SM::Create() {
  // A file that already exists is left in its container; only one still to be made is redirected.
  if (writeHost_ && writeHost_ != GetHost() && !Exists()) MoveToHost(writeHost_);
  KNL_EmbededFile::Create();
  KNL_EmbededFile::Open();
  CloseGuard guard(this);
  SetLength(static_cast<uint64_t>(entryCount_) * 4);
  FillZeros(0, 0);
  SetHintBlockSize(KNL_SORT_MAP_HINT_BLOCK);
}

void KNL_SM::Open() {
  KNL_EmbededFile::Open();
  if (IsOpen()) entryCount_ = static_cast<uint32_t>(GetLength() / 4);
}

uint32_t ReadULong(KNL_File* file, uint32_t index) {
  uint8_t bytes[4];
  file->ReadAt(static_cast<uint64_t>(index) * 4, bytes, 4);
  return Get32(bytes, file->IsByteSwapped());
}

void WriteULong(KNL_File* file, uint32_t index, uint32_t value) {
  uint8_t bytes[4];
  Put32(bytes, value, file->IsByteSwapped());
  file->WriteAt(static_cast<uint64_t>(index) * 4, bytes, 4);
}

void CloseAndDeleteFile(KNL_File* file) {
  if (!file) return;
  file->Close();
  file->Delete();
}
