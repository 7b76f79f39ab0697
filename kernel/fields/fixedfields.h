// The fixed-width field classes: one value of constant width per record, kept
// inline in the field. The integers, reals, dates and times, the Boolean, the
// record pointer BF_TablePTR and the RecID pseudo-field F_ID.
//
// Column: value-size bytes per RecID at (RecID - 1) x size, in the database's
// byte order (Boolean: one bit per RecID in a bit-set file without header;
// F_ID: no file). On a database of the foreign order each value is reversed
// whole: 2 bytes for Short and UShort; 4 for Long, ULong, Float, Date, Time
// and BF_TablePTR; 8 for LLong, ULLong, Double and DateTime (a DateTime's
// stored form there is date x 2^32 + time). Boolean, Byte, Medium and UMedium
// are never reversed; Medium and UMedium are three bytes, least significant
// first, in memory and on every database.
//
// Float and Double order NaN above every number, and two NaN values as equal,
// so that their keys can be found and removed in an index.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel/fields/field.h"

// The part that every fixed-width class shares: the inline buffer, the column
// I/O, the byte order, the conversion between fields (CopyFrom), text bounds,
// literals and method values by type code.
class KNL_FixedField : public KNL_BaseField {
 public:
  uint32_t GetValueSize() override { return size_; }
  uint32_t GetMaxStringLength() override { return maxText_; }
  void CopyFrom(KNL_BaseField* source) override;
  void ComputeMethodValue(uint32_t recID, void* out) override;
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override;
  KNL_String* ParseLiteral(const char*& cursor) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void ToNative(void* bytes, uint32_t length) override;

 protected:
  // `swapWidth`: the bytes reversed on a database of the foreign order (0:
  // never reversed).
  KNL_FixedField(const char* name, uint8_t type, uint16_t flags, uint32_t size, uint32_t maxText,
                 uint32_t swapWidth);
  void ToStored(void* bytes, uint32_t length) override;
  // The text of a bound or literal read as a value of the field's type (dates
  // in the database's settings).
  void TextToBound(const char* text, void* out);

  alignas(8) uint8_t storage_[8] = {};
  uint32_t size_;
  uint32_t maxText_;
  uint32_t swapWidth_;
};

// A fixed-width number: the ordering of its C type and its key description.
// `Codec` gives Type (the number in memory), Load, kType, kSize, kMaxText,
// kSwap and the key description kInfo.
template <class Codec>
class KNL_NumberField : public KNL_FixedField {
 public:
  using Value = typename Codec::Type;

  int32_t Compare(const void* a, const void* b) override { return Codec::Compare(Codec::Load(a), Codec::Load(b)); }
  int32_t CompareWithCurrent(const void* key) override { return Compare(value_, key); }
  const KNL_KeyByteInfo& GetKeyByteInfo() override { return Codec::kInfo; }

  // The value as its number (in memory order).
  Value GetValue() const { return Codec::Load(value_); }
  // Stores the number; not NULL, dirty.
  void SetValue(Value v) {
    Codec::Store(value_, v);
    null_ = false;
    dirty_ = true;
  }

 protected:
  KNL_NumberField(const char* name, uint16_t flags)
      : KNL_FixedField(name, Codec::kType, flags | KNL_FIELD_STORED, Codec::kSize, Codec::kMaxText, Codec::kSwap) {}
};

// ---------------------------------------------------------------- the codecs

namespace fixedcodec {

template <class T>
int32_t Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
// Reals: NaN above every number, equal to another NaN.
int32_t SignReal(double a, double b);

template <class T, uint8_t type, uint32_t maxText, KNL_KeyByteFunction keyByte, uint16_t segments>
struct Plain {
  using Type = T;
  static constexpr uint8_t kType = type;
  static constexpr uint32_t kSize = sizeof(T);
  static constexpr uint32_t kMaxText = maxText;
  static constexpr uint32_t kSwap = sizeof(T) > 1 ? sizeof(T) : 0;
  static inline const KNL_KeyByteInfo kInfo{keyByte, segments};
  static T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(void* p, T v) { std::memcpy(p, &v, sizeof v); }
  static int32_t Compare(T a, T b) { return Sign(a, b); }
};

template <class T, uint8_t type, uint32_t maxText>
struct Real : Plain<T, type, maxText, nullptr, 1> {
  static int32_t Compare(T a, T b) { return SignReal(a, b); }
};

// Three bytes, least significant first, never reversed.
template <bool isSigned, uint8_t type, KNL_KeyByteFunction keyByte>
struct Medium {
  using Type = std::conditional_t<isSigned, int32_t, uint32_t>;
  static constexpr uint8_t kType = type;
  static constexpr uint32_t kSize = 3;
  static constexpr uint32_t kMaxText = 8;
  static constexpr uint32_t kSwap = 0;
  static inline const KNL_KeyByteInfo kInfo{keyByte, 256};
  static Type Load(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    uint32_t v = b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16);
    if constexpr (isSigned) return static_cast<int32_t>(v << 8) >> 8;
    return v;
  }
  static void Store(void* p, Type v) {
    auto* b = static_cast<uint8_t*>(p);
    auto u = static_cast<uint32_t>(v);
    b[0] = static_cast<uint8_t>(u);
    b[1] = static_cast<uint8_t>(u >> 8);
    b[2] = static_cast<uint8_t>(u >> 16);
  }
  static int32_t Compare(Type a, Type b) { return Sign(a, b); }
};

using Byte = Plain<uint8_t, KNL_TYPE_BYTE, 3, KNL_KeyByteOfByte, 256>;
using Short = Plain<int16_t, KNL_TYPE_SHORT, 6, KNL_KeyByteOfShort, 256>;
using UShort = Plain<uint16_t, KNL_TYPE_USHORT, 5, KNL_KeyByteOfUShort, 256>;
using MediumS = Medium<true, KNL_TYPE_MEDIUM, KNL_KeyByteOfMedium>;
using MediumU = Medium<false, KNL_TYPE_UMEDIUM, KNL_KeyByteOfUMedium>;
using Long = Plain<int32_t, KNL_TYPE_LONG, 11, KNL_KeyByteOfLong, 256>;
using ULong = Plain<uint32_t, KNL_TYPE_ULONG, 10, KNL_KeyByteOfULong, 256>;
using LLong = Plain<int64_t, KNL_TYPE_LLONG, 20, nullptr, 0>;
using ULLong = Plain<uint64_t, KNL_TYPE_ULLONG, 20, nullptr, 0>;
using Float = Real<float, KNL_TYPE_FLOAT, 20>;
using Double = Real<double, KNL_TYPE_DOUBLE, 50>;
// Record pointers and RecIDs: unsigned numbers whose segments flip the top bit.
using TablePtr = Plain<uint32_t, KNL_TYPE_TABLEPTR, 10, KNL_KeyByteOfLong, 256>;
struct RecID : Plain<uint32_t, KNL_TYPE_ID, 10, KNL_KeyByteOfLong, 256> {
  static constexpr uint32_t kSwap = 0;
};

}  // namespace fixedcodec

// ---------------------------------------------------------------- the classes

// Boolean (2): one bit per record in a bit-set file, searched without an
// index; always indexed, never unique or nullable.
class BF_BOOL : public KNL_FixedField {
 public:
  BF_BOOL(const char* name, uint16_t flags);

  int32_t Compare(const void* a, const void* b) override;
  int32_t CompareWithCurrent(const void* key) override { return Compare(value_, key); }
  const KNL_KeyByteInfo& GetKeyByteInfo() override;
  void SetFlags(uint16_t bits, bool save) override;
  void ClearFlags(uint16_t bits, bool save) override;

  // Searches read the bit file.
  KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_BitSet* FindValue(const void* value) override;
  KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_ArraySet* FindValueSorted(const void* value) override;
  // No index object: the bit file serves.
  KNL_SecondaryIndex* CreateIndex(bool unique) override { return nullptr; }
  void CreateEmptyIndex() override {}
  bool EnsureIndexBuilt() override { return true; }
  void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) override;
  void IndexRemove(bool updateSortMap, uint32_t recID) override;
  // 1 for false, 2 for true.
  KNL_SM* GetSortMap(bool build) override;
  bool DiagnoseRecords(KNL_String* report, bool verbose) override;

  bool CreateFiles(uint16_t fieldNumber) override;
  void SetPhysicalCount(uint32_t count) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  // The sort map, when there is one, follows: a written record gets the
  // rank of its value, a deleted one entry 0.
  void WriteRecord(uint32_t recID) override;
  void DeleteRecord(uint32_t recID) override;
  void LoadOldValue() override;

  bool GetValue() const { return value_[0] != 0; }
  void SetValue(bool v);

 protected:
  KNL_EmbededFile* NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) override;

 private:
  // Writes the RecID's rank (0: none) into the sort map when one of the
  // table's size exists; a rank given to a second live record marks ties.
  void FollowInSortMap(uint32_t recID, uint32_t rank);
  // An existing map has been looked for since the field was made.
  bool sortMapLooked_ = false;
  // The live records whose bit is set (true) or clear (false).
  KNL_BitSet* RecordsOf(bool value);
  bool ReadBit(uint32_t recID);
};

class BF_BYTE : public KNL_NumberField<fixedcodec::Byte> {
 public:
  BF_BYTE(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_SHORT : public KNL_NumberField<fixedcodec::Short> {
 public:
  BF_SHORT(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_USHORT : public KNL_NumberField<fixedcodec::UShort> {
 public:
  BF_USHORT(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_Medium : public KNL_NumberField<fixedcodec::MediumS> {
 public:
  BF_Medium(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_UMedium : public KNL_NumberField<fixedcodec::MediumU> {
 public:
  BF_UMedium(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_LONG : public KNL_NumberField<fixedcodec::Long> {
 public:
  BF_LONG(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_ULONG : public KNL_NumberField<fixedcodec::ULong> {
 public:
  BF_ULONG(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_LLong : public KNL_NumberField<fixedcodec::LLong> {
 public:
  BF_LLong(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_ULLong : public KNL_NumberField<fixedcodec::ULLong> {
 public:
  BF_ULLong(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_FLOAT : public KNL_NumberField<fixedcodec::Float> {
 public:
  BF_FLOAT(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

class BF_DOUBLE : public KNL_NumberField<fixedcodec::Double> {
 public:
  BF_DOUBLE(const char* name, uint16_t flags) : KNL_NumberField(name, flags) {}
};

// Date (12): a Long holding year << 9 | month << 5 | day; text in the
// database's date settings.
class BF_DATE : public BF_LONG {
 public:
  BF_DATE(const char* name, uint16_t flags);
  uint32_t GetMaxStringLength() override { return 20; }
};

// Time (13): a ULong holding hour << 12 | minute << 6 | second.
class BF_TIME : public BF_ULONG {
 public:
  BF_TIME(const char* name, uint16_t flags);
};

// DateTime (14): an LLong whose low word is the time and high word the date.
class BF_DateTime : public BF_LLong {
 public:
  BF_DateTime(const char* name, uint16_t flags);
  uint32_t GetTimeWord() const;
  int32_t GetDateWord() const;
  void SetWords(uint32_t time, int32_t date);
};

// The record pointer (0): the RecID of a record of the target table; always
// indexed, never nullable.
class BF_TablePTR : public KNL_NumberField<fixedcodec::TablePtr> {
 public:
  BF_TablePTR(const char* name, KNL_RecordTable* target, uint16_t flags = 0);

  // Takes the target of another record pointer.
  void CopyProperties(KNL_BaseField* source) override;
  void SetFlags(uint16_t bits, bool save) override;
  void ClearFlags(uint16_t bits, bool save) override;
  // Record pointers have no formula.
  void ComputeMethodValue(uint32_t recID, void* out) override { KNL_BaseField::ComputeMethodValue(recID, out); }

  KNL_RecordTable* GetTarget() const { return target_; }
  void SetTarget(KNL_RecordTable* target) { target_ = target; }
  // The value becomes the target table's current RecID; not NULL, dirty.
  void SetToCurrent(KNL_RecordTable* target);

 private:
  KNL_RecordTable* target_;
};

// The RecID pseudo-field (30): its value is the record's RecID; no file and
// no index.
class F_ID : public KNL_NumberField<fixedcodec::RecID> {
 public:
  explicit F_ID(const char* name);

  void SetFlags(uint16_t bits, bool save) override;
  KNL_SecondaryIndex* OpenIndex() override { return nullptr; }
  KNL_SM* GetSortMap(bool build) override { return nullptr; }
  KNL_String* ParseLiteral(const char*& cursor) override { return nullptr; }
  void ComputeMethodValue(uint32_t recID, void* out) override { KNL_BaseField::ComputeMethodValue(recID, out); }
  // The live records between the RecIDs given (u32 values), kept within
  // 1 .. MaxRecID; no bound at all gives every live record.
  KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  // The bounds read as unsigned numbers, then FindRange.
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  bool CreateFiles(uint16_t fieldNumber) override { return false; }
};
