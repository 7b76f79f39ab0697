// A small table and fields of a few types over one data-file container, for
// the tests and benchmarks of the secondary indexes. The table keeps a real
// record file (header and live bits) and writes its fields' columns; adding
// and deleting records keeps every index in step, as the indexed table does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/index/sorter.h"
#include "kernel/tables/table.h"
#include "kernel/base/utils.h"
#include "tests/support/error_code.h"

namespace indextest {

// Test doubles for the kernel's field and table classes, backed by embedded files in a real
// container. A field holds one current value in memory. ReadRecord and WriteRecord move it between
// that buffer and a column file indexed by RecID, turning the byte order when the container's
// differs. The table hands out RecIDs, keeps the record count, highest RecID and live bits in its
// record file, and drives its fields through AddRecord and DeleteRecord. A field must be attached
// before its columns or index are used, and its value is set before AddRecord stores it.
constexpr uint8_t kLittle = KNL_BYTE_ORDER_LITTLE;
constexpr uint8_t kBig = 1;
constexpr uint32_t kTableID = 42;

using testsupport::ErrorCodeOf;

// ---------------------------------------------------------------- fields

// A fixed-width field of the test: its column lives in an embedded file of
// the container, its index in the same container.
class TestField : public KNL_BaseField {
 public:
  TestField(const char* name, uint8_t type, uint16_t flags, uint32_t size, KNL_KeyByteInfo info)
      : KNL_BaseField(name, type, flags | KNL_FIELD_STORED), size_(size), info_(info), buffer_(size + 1, 0) {
    // value_ points into buffer_, which is never resized afterwards, so the pointer stays valid
    // for the life of the field.
    value_ = buffer_.data();
  }

  // Attaches the field to the table, makes its column and opens its index.
  void Attach(KNL_Table* table, KNL_DataFile* host) {
    host_ = host;
    AttachToTable(table, true, true);
    // The field number goes in the upper 16 bits and the kind in the lower: field 2 gets 0x20003
    // for its column and 0x2000A for its null bits.
    uint32_t second = (static_cast<uint32_t>(GetFieldNumber()) << 16) | 3;
    auto* data = new KNL_FileStream(host, table->GetFileID(), second);
    descriptor_->dataFile = data;
    if (!data->Exists()) data->Create();
    data->Open();
    if (IsNullable()) {
      uint32_t nullKind = (static_cast<uint32_t>(GetFieldNumber()) << 16) | 10;
      auto* nulls = new KNL_FileStream(host, table->GetFileID(), nullKind);
      descriptor_->nullFile = nulls;
      if (!nulls->Exists()) nulls->Create();
      nulls->Open();
    }
  }

  KNL_SecondaryIndex* CreateIndex(bool unique) override { return KNL_MakeIndex(host_, this, unique); }
  uint32_t GetValueSize() override { return size_; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override { return info_; }

  // With a null buffer the record becomes the field's current value, and recID_, null_ and dirty_
  // follow. With a caller's buffer only the bytes are delivered and the field's own state stays as
  // it was. The buffer needs room for size_ bytes.
  uint32_t ReadRecord(uint32_t recID, void* buffer) override {
    uint8_t* target = buffer ? static_cast<uint8_t*>(buffer) : value_;
    if (!buffer) recID_ = recID;
    KNL_EmbededFile* data = GetDataFile();
    std::memset(target, 0, size_);
    // RecIDs start at 1: with size 4, RecID 3 lies at offset 8. RecID 0 would wrap around, so
    // callers must not pass it.
    uint64_t position = static_cast<uint64_t>(recID - 1) * size_;
    // A record past the end of the column reads as the zeros set above, not as an error.
    if (position + size_ <= data->GetLength()) data->ReadAt(position, target, size_);
    if (data->IsByteSwapped()) ToNative(target, size_);
    if (!buffer) {
      null_ = NullBit(recID);
      dirty_ = false;
    }
    return size_;
  }

  void WriteRecord(uint32_t recID) override {
    recID_ = recID;
    // The bytes are turned in a copy, so that value_ stays in native order and remains usable
    // after the write.
    std::vector<uint8_t> stored(value_, value_ + size_);
    KNL_EmbededFile* data = GetDataFile();
    if (data->IsByteSwapped()) ToFileOrder(stored.data(), size_);
    data->WriteAt(static_cast<uint64_t>(recID - 1) * size_, stored.data(), size_);
    // The bit is written for non-null values too, since a reused RecID may still carry the null
    // bit of the deleted record.
    SetNullBit(recID, IsNullable() && null_);
    dirty_ = false;
  }

  void ToNative(void* bytes, uint32_t length) override { Turn(static_cast<uint8_t*>(bytes), true); }
  void ToFileOrder(uint8_t* bytes, uint32_t) { Turn(bytes, false); }

  // Returns value_ to the field's own buffer first, so the new value lands there wherever value_
  // pointed before. StringField::SetRawValue relies on this, as it clears buffer_ but copies
  // through value_.
  void SetBytes(const void* bytes) {
    value_ = buffer_.data();
    SetRawValue(bytes);
  }
  void SetNullValue() {
    value_ = buffer_.data();
    SetNull();
  }
  uint8_t* Buffer() { return buffer_.data(); }

 protected:
  // Swapping is its own inverse, so the direction is ignored here; StringField overrides this
  // because its conversion differs each way. The width comes from size_, and sizes not listed stay
  // unchanged.
  virtual void Turn(uint8_t* bytes, bool toNative) {
    switch (size_) {
      case 2: SwapU16(bytes); break;
      case 4: SwapU32(bytes); break;
      case 8: SwapU64(bytes); break;
      default: break;
    }
  }

  // Bits run from the lowest up: RecID 10 is bit 1 of byte 1. A missing null file or an offset
  // past its end means not null.
  bool NullBit(uint32_t recID) {
    KNL_EmbededFile* nulls = GetNullFile();
    if (!nulls) return false;
    uint64_t offset = (recID - 1) / 8;
    if (offset >= nulls->GetLength()) return false;
    uint8_t byte = 0;
    nulls->ReadAt(offset, &byte, 1);
    return (byte >> ((recID - 1) % 8)) & 1;
  }
  // Reads the byte, changes one bit and writes it back, which keeps the flags of the seven
  // neighbouring records. A byte past the end starts as 0.
  void SetNullBit(uint32_t recID, bool on) {
    KNL_EmbededFile* nulls = GetNullFile();
    if (!nulls) return;
    uint64_t offset = (recID - 1) / 8;
    uint8_t byte = 0;
    if (offset < nulls->GetLength()) nulls->ReadAt(offset, &byte, 1);
    uint8_t mask = static_cast<uint8_t>(1u << ((recID - 1) % 8));
    byte = on ? (byte | mask) : (byte & ~mask);
    nulls->WriteAt(offset, &byte, 1);
  }

  uint32_t size_;
  KNL_KeyByteInfo info_;
  std::vector<uint8_t> buffer_;
  // Not owned. It is null until Attach, so CreateIndex must come after that.
  KNL_DataFile* host_ = nullptr;
};

// Compares instead of subtracting, which would overflow for values such as the smallest int32_t
// and 1. Unordered values, such as a float NaN, give 0.
template <class T>
int32_t Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Copies the bytes because a key pointer need not be aligned for T, so a direct cast could be
// undefined.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Long (type 6): 256 segments by the top byte with the sign bit flipped.
class LongField : public TestField {
 public:
  // Flipping the sign bit makes the top byte follow signed order: -1 has 0xFF and becomes 0x7F,
  // while 0 becomes 0x80. The type parameter lets another four-byte type share this class.
  explicit LongField(const char* name, uint16_t flags = KNL_FIELD_INDEXED, uint8_t type = KNL_TYPE_LONG)
      : TestField(name, type, flags, 4, {KNL_KeyByteOfLong, 256}) {}
  // The current value is the left operand, so a negative result means it lies below the key.
  int32_t CompareWithCurrent(const void* key) override {
    return Sign(Load<int32_t>(value_), Load<int32_t>(key));
  }
  int32_t Compare(const void* a, const void* b) override { return Sign(Load<int32_t>(a), Load<int32_t>(b)); }
  void Set(int32_t v) { SetBytes(&v); }
};

// Byte (type 3): one segment per value.
class ByteField : public TestField {
 public:
  explicit ByteField(const char* name, uint16_t flags = KNL_FIELD_INDEXED)
      : TestField(name, KNL_TYPE_BYTE, flags, 1, {KNL_KeyByteOfByte, 256}) {}
  int32_t CompareWithCurrent(const void* key) override { return Sign(value_[0], *static_cast<const uint8_t*>(key)); }
  int32_t Compare(const void* a, const void* b) override {
    return Sign(*static_cast<const uint8_t*>(a), *static_cast<const uint8_t*>(b));
  }
  void Set(uint8_t v) { SetBytes(&v); }
};

// Short (type 4): 256 segments by the top byte with the sign bit flipped.
class ShortField : public TestField {
 public:
  // There is no typed setter; pass SetBytes a pointer to an int16_t in native order.
  explicit ShortField(const char* name, uint16_t flags = KNL_FIELD_INDEXED)
      : TestField(name, KNL_TYPE_SHORT, flags, 2, {KNL_KeyByteOfShort, 256}) {}
  int32_t CompareWithCurrent(const void* key) override {
    return Sign(Load<int16_t>(value_), Load<int16_t>(key));
  }
  int32_t Compare(const void* a, const void* b) override { return Sign(Load<int16_t>(a), Load<int16_t>(b)); }
};

// Float (type 8): one segment.
class FloatField : public TestField {
 public:
  explicit FloatField(const char* name, uint16_t flags = KNL_FIELD_INDEXED)
      : TestField(name, KNL_TYPE_FLOAT, flags, 4, {nullptr, 1}) {}
  int32_t CompareWithCurrent(const void* key) override { return Sign(Load<float>(value_), Load<float>(key)); }
  int32_t Compare(const void* a, const void* b) override { return Sign(Load<float>(a), Load<float>(b)); }
  void Set(float v) { SetBytes(&v); }
};

// Double (type 9): one segment.
class DoubleField : public TestField {
 public:
  explicit DoubleField(const char* name, uint16_t flags = KNL_FIELD_INDEXED)
      : TestField(name, KNL_TYPE_DOUBLE, flags, 8, {nullptr, 1}) {}
  int32_t CompareWithCurrent(const void* key) override { return Sign(Load<double>(value_), Load<double>(key)); }
  int32_t Compare(const void* a, const void* b) override { return Sign(Load<double>(a), Load<double>(b)); }
  void Set(double v) { SetBytes(&v); }
};

// Long Long (type 27): no segment table.
class LLongField : public TestField {
 public:
  explicit LLongField(const char* name, uint16_t flags = KNL_FIELD_INDEXED)
      : TestField(name, KNL_TYPE_LLONG, flags, 8, {nullptr, 0}) {}
  int32_t CompareWithCurrent(const void* key) override { return Sign(Load<int64_t>(value_), Load<int64_t>(key)); }
  int32_t Compare(const void* a, const void* b) override { return Sign(Load<int64_t>(a), Load<int64_t>(b)); }
  void Set(int64_t v) { SetBytes(&v); }
};

// A text field that keeps its values in key form (a length byte and the
// bytes) in a fixed-width column and orders them byte by byte.
class StringField : public TestField {
 public:
  // The column is one byte wider than maxLength for the length byte, 41 by default. Values must
  // not exceed maxLength bytes.
  explicit StringField(const char* name, uint16_t flags = KNL_FIELD_INDEXED, uint32_t maxLength = 40)
      : TestField(name, KNL_TYPE_STRING, flags, maxLength + 1, {nullptr, 0}) {}
  uint32_t GetRawValue(void* out) override {
    uint32_t n = value_[0] + 1u;
    if (out) std::memcpy(out, value_, n);
    return n;
  }
  void SetRawValue(const void* bytes) override {
    // Clears the tail, so that a short value after a longer one leaves no old characters in the
    // fixed-width column.
    std::memset(buffer_.data(), 0, buffer_.size());
    std::memcpy(value_, bytes, static_cast<const uint8_t*>(bytes)[0] + 1u);
    null_ = false;
    dirty_ = true;
  }
  uint32_t GetDataLength(const void* value) override { return static_cast<const uint8_t*>(value)[0] + 1u; }
  uint32_t GetMaxDataLength() override { return 255; }
  int32_t CompareWithCurrent(const void* key) override { return Compare(value_, key); }
  // Compares the common length first as unsigned bytes, then the lengths. "Al" and "Alan" agree in
  // two bytes, and 2 < 4 puts "Al" first.
  int32_t Compare(const void* a, const void* b) override {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    uint32_t n = std::min(x[0], y[0]);
    int c = std::memcmp(x + 1, y + 1, n);
    if (c) return c < 0 ? -1 : 1;
    return Sign(x[0], y[0]);
  }
  KNL_FieldSorter* CreateSorter(uint32_t recordCount, KNL_Task* task) override {
    auto* sorter = new KNL_FieldSorterStr(this, recordCount, task);
    sorter->Start();
    return sorter;
  }
  // Builds the key form: "Al" becomes 2, 'A', 'l'. The length has to fit in one byte.
  void Set(const std::string& text) {
    std::vector<uint8_t> key(text.size() + 1);
    key[0] = static_cast<uint8_t>(text.size());
    std::memcpy(key.data() + 1, text.data(), text.size());
    SetBytes(key.data());
  }

 protected:
  // Converts the character set rather than swapping bytes. The length byte is left alone and
  // bounds the conversion, so the zero padding is not touched.
  void Turn(uint8_t* bytes, bool toNative) override {
    if (toNative) {
      macroman::MacToWindows(bytes + 1, bytes[0]);
    } else {
      macroman::WindowsToMac(bytes + 1, bytes[0]);
    }
  }
};

// ---------------------------------------------------------------- table

class TestTable : public KNL_Table {
 public:
  TestTable(KNL_DataFile* host, const char* name, uint32_t id = kTableID) {
    SetName(name);
    // The base class's header pointer refers to this object's own member, so the table must stay
    // where it was built.
    header_ = &memoryHeader_;
    record_ = std::make_unique<KNL_FileStream>(host, id, 3);
    recordFile_ = record_.get();
    // A new record file gets a zero-length table's header at once; an existing one supplies the
    // counts, which is how a reopened table continues.
    if (!record_->Exists()) {
      record_->Create();
      record_->Open();
      WriteHeader();
    } else {
      record_->Open();
      uint8_t bytes[8];
      record_->ReadAt(0, bytes, 8);
      memoryHeader_.recordCount = Get32(bytes, record_->IsByteSwapped());
      memoryHeader_.maxRecID = Get32(bytes + 4, record_->IsByteSwapped());
    }
  }
  ~TestTable() override {
    if (record_->IsOpen()) record_->Close();
  }

  // A new record holding the fields' values; every index takes its key.
  uint32_t AddRecord() {
    uint32_t recID = 0;
    // Equal numbers mean no gaps, so the next RecID is appended. Otherwise the lowest dead RecID
    // is reused: with records 1, 3 and 4 live, the count is 3, the highest 4, and the new record
    // gets 2.
    if (memoryHeader_.recordCount == memoryHeader_.maxRecID) {
      recID = memoryHeader_.maxRecID + 1;
    } else {
      for (recID = 1; IsLive(recID); ++recID) {
      }
    }
    currentRecID_ = recID;
    for (uint32_t i = 1; i <= GetFieldCount(); ++i) GetField(i)->WriteRecord(recID);
    memoryHeader_.recordCount += 1;
    // A reused RecID lies below the highest one, which must then not shrink.
    memoryHeader_.maxRecID = std::max(memoryHeader_.maxRecID, recID);
    SetLive(recID, true);
    WriteHeader();
    // Keys go in by a second pass, once the columns, live bit and header are written, so an index
    // never names a record that is not stored yet.
    for (uint32_t i = 1; i <= GetFieldCount(); ++i) GetField(i)->IndexInsert(recID, nullptr, nullptr, false);
    return recID;
  }

  // Removes the record and its keys.
  void DeleteRecord(uint32_t recID) {
    currentRecID_ = recID;
    for (uint32_t i = 1; i <= GetFieldCount(); ++i) {
      KNL_BaseField* field = GetField(i);
      // IndexRemove receives no key, so the stored value is loaded as the field's current one
      // first. This overwrites any value set but not yet added.
      field->ReadRecord(recID, nullptr);
      field->IndexRemove(false, recID);
    }
    SetLive(recID, false);
    memoryHeader_.recordCount -= 1;
    // Keeps maxRecID at the highest live record: if 5 is deleted and 4 is already dead, it drops
    // to 3. It becomes 0 when none is left.
    if (recID == memoryHeader_.maxRecID) {
      uint32_t highest = recID - 1;
      while (highest && !IsLive(highest)) --highest;
      memoryHeader_.maxRecID = highest;
    }
    WriteHeader();
  }

  // Changes the header in memory and on disk (to make the index disagree).
  void SetHeader(uint32_t records, uint32_t maxRecID) {
    // Live bits and columns stay as they are, but the next AddRecord chooses its RecID from these
    // numbers.
    memoryHeader_.recordCount = records;
    memoryHeader_.maxRecID = maxRecID;
    WriteHeader();
  }

  // Replaces the live bits from RecID 1 on (the header stays).
  void WriteLiveBits(const std::vector<uint8_t>& bits) {
    // Bit 0 of the first byte is RecID 1. Bytes beyond the given vector keep their old contents.
    record_->WriteAt(KNL_RECORD_FILE_BITS, bits.data(), static_cast<uint32_t>(bits.size()));
  }

  // RecID 9 is bit 0 of the second byte. Past the end of the file nothing is live, which also ends
  // AddRecord's search for a free RecID.
  bool IsLive(uint32_t recID) {
    uint64_t offset = KNL_RECORD_FILE_BITS + (recID - 1) / 8;
    if (offset >= record_->GetLength()) return false;
    uint8_t byte = 0;
    record_->ReadAt(offset, &byte, 1);
    return (byte >> ((recID - 1) % 8)) & 1;
  }

 private:
  void SetLive(uint32_t recID, bool on) {
    uint64_t offset = KNL_RECORD_FILE_BITS + (recID - 1) / 8;
    uint8_t byte = 0;
    if (offset < record_->GetLength()) record_->ReadAt(offset, &byte, 1);
    uint8_t mask = static_cast<uint8_t>(1u << ((recID - 1) % 8));
    byte = on ? (byte | mask) : (byte & ~mask);
    record_->WriteAt(offset, &byte, 1);
  }
  // Layout: record count at offset 0, highest RecID at 4, both in the container's byte order. The
  // constructor reads them back the same way.
  void WriteHeader() {
    uint8_t bytes[8];
    Put32(bytes, memoryHeader_.recordCount, record_->IsByteSwapped());
    Put32(bytes + 4, memoryHeader_.maxRecID, record_->IsByteSwapped());
    record_->WriteAt(0, bytes, 8);
  }

  KNL_TableHeader memoryHeader_;
  // Owns the record file; recordFile_ in the base class is a plain pointer to the same stream.
  std::unique_ptr<KNL_FileStream> record_;
};

}  // namespace indextest
