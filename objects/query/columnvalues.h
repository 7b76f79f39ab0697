// Column values read in bulk: the stored values of a fixed-width field for
// many RecIDs, taken from its column file in large pieces when the RecIDs
// come in ascending runs, without moving the field's own buffer. Aggregates
// and joins read whole columns this way instead of one record read per row.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class KNL_BaseField;
class KNL_BitSet;
class KNL_EmbededFile;

class ENT_ColumnValues {
 public:
  // A reader of the field's column, or none when its values are not plain
  // column bytes (method fields, Boolean, RecID, the string, binary and BLOB
  // families, a field without an open column file): numbers, dates, times
  // and pointers only.
  static std::unique_ptr<ENT_ColumnValues> For(KNL_BaseField* field);

  // The value of the RecID (of the field's own table) in memory form, as a
  // record read gives it; none for RecID 0 and for a NULL value. The bytes
  // stay valid until the next call. 361 when the column ends before the
  // record.
  const uint8_t* Get(uint32_t recID);
  uint32_t GetSize() const { return size_; }

 private:
  ENT_ColumnValues(KNL_BaseField* field, KNL_EmbededFile* data, uint32_t size);
  void Load(uint32_t recID);

  KNL_BaseField* field_;
  KNL_EmbededFile* data_;
  uint32_t size_;
  std::unique_ptr<KNL_BitSet> nulls_;
  std::vector<uint8_t> chunk_;
  uint32_t first_ = 0;  // the RecID of the chunk's first value
  uint32_t count_ = 0;  // values in the chunk
};
