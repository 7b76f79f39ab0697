#include "objects/query/columnvalues.h"

#include <algorithm>

#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"

namespace {

// Values read at once while the RecIDs ascend one by one.
constexpr uint32_t kRunValues = 8192;

}  // namespace

std::unique_ptr<ENT_ColumnValues> ENT_ColumnValues::For(KNL_BaseField* field) {
  // The fixed-width classes that read a record as plain column bytes: the
  // numbers, dates, times and pointers (Boolean keeps bits, RecID has no
  // column, and the BLOB family reads its values through references).
  auto* fixed = dynamic_cast<KNL_FixedField*>(field);
  if (!fixed || fixed->IsMethod()) return nullptr;
  const uint8_t type = fixed->GetType();
  const bool plain = (KNL_IsNumberType(type) && type != KNL_TYPE_BOOLEAN && type != KNL_TYPE_ID) ||
                     type == KNL_TYPE_DATE || type == KNL_TYPE_TIME || type == KNL_TYPE_DATETIME ||
                     type == KNL_TYPE_OBJECTPTR || type == KNL_TYPE_TABLEPTR;
  if (!plain) return nullptr;
  KNL_EmbededFile* data = fixed->GetDataFile();
  const uint32_t size = fixed->GetValueSize();
  if (!data || !data->IsOpen() || size == 0 || size > 8) return nullptr;
  return std::unique_ptr<ENT_ColumnValues>(new ENT_ColumnValues(fixed, data, size));
}

ENT_ColumnValues::ENT_ColumnValues(KNL_BaseField* field, KNL_EmbededFile* data, uint32_t size)
    : field_(field), data_(data), size_(size) {
  // A record read takes the NULL bit only where the field is nullable.
  if (field->IsNullable()) nulls_.reset(field->FindNulls());
  if (nulls_ && nulls_->IsEmpty()) nulls_.reset();
}

void ENT_ColumnValues::Load(uint32_t recID) {
  // RecIDs that go on ascending from the piece: a long piece; elsewhere the
  // one value.
  const bool run = count_ != 0 && recID >= first_ + count_ && recID - (first_ + count_) < 64;
  const uint64_t position = static_cast<uint64_t>(recID - 1) * size_;
  const uint64_t length = data_->GetLength();
  if (position + size_ > length) ThrowError(KNL_ERR_TABLE_CORRUPTED);
  const uint32_t values = static_cast<uint32_t>(std::min<uint64_t>(run ? kRunValues : 1, (length - position) / size_));
  chunk_.resize(static_cast<size_t>(values) * size_);
  data_->ReadAt(position, chunk_.data(), values * size_);
  if (data_->IsByteSwapped()) {
    for (uint32_t v = 0; v < values; ++v) field_->ToNative(chunk_.data() + static_cast<size_t>(v) * size_, size_);
  }
  first_ = recID;
  count_ = values;
}

const uint8_t* ENT_ColumnValues::Get(uint32_t recID) {
  if (recID == 0) return nullptr;
  if (nulls_ && recID <= nulls_->GetBitCount() && nulls_->IsIncluded(recID)) return nullptr;
  if (recID < first_ || recID - first_ >= count_) Load(recID);
  return chunk_.data() + static_cast<size_t>(recID - first_) * size_;
}
