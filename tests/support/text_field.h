// A small text field for the tests of bulk operations: up to 63 bytes of
// text in a fixed-width column (a length byte and the bytes), nullable by
// default, ordered byte by byte. Its text form is its bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/fields/field.h"
#include "kernel/base/strings.h"

namespace bulktest {

// Holds the current value in a buffer inside the object, which the base class reaches through its
// value pointer. Both setters end in SetText, which fills that buffer; the comparisons, the length
// and the text getters read the leading length byte to know how much of it counts. Records pass
// through the base class's fixed-width read and write.
class TextField : public KNL_BaseField {
 public:
  static constexpr uint32_t kSize = 64;

  explicit TextField(const char* name, uint16_t flags = KNL_FIELD_NULLABLE)
      : KNL_BaseField(name, KNL_TYPE_FIXEDBINARY, flags | KNL_FIELD_STORED) {
    value_ = buffer_;
  }

  uint32_t GetValueSize() override { return kSize; }
  uint32_t GetMaxStringLength() override { return kSize - 1; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override {
    static const KNL_KeyByteInfo info{nullptr, 0};
    return info;
  }
  int32_t CompareWithCurrent(const void* key) override { return Compare(value_, key); }
  int32_t Compare(const void* a, const void* b) override {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    // Only the common length is compared first, as unsigned bytes; on a tie the shorter text sorts
    // first, so "ab" against "abc" ties over 2 bytes and gives -1.
    int c = std::memcmp(x + 1, y + 1, std::min(x[0], y[0]));
    if (c) return c < 0 ? -1 : 1;
    return x[0] < y[0] ? -1 : (x[0] > y[0] ? 1 : 0);
  }
  uint32_t GetDataLength(const void* value) override { return static_cast<const uint8_t*>(value)[0] + 1u; }
  uint32_t ReadRecord(uint32_t recID, void* buffer) override { return ReadFixedRecord(recID, buffer); }
  void WriteRecord(uint32_t recID) override { WriteFixedRecord(recID); }

  // The caller owns the new string, cut to max bytes; a null value gives nullptr, an empty text an
  // empty string.
  KNL_String* GetString(uint32_t max) override {
    if (IsNull()) return nullptr;
    return new KNL_String(reinterpret_cast<const char*>(value_ + 1), std::min<uint32_t>(value_[0], max));
  }
  // A null pointer stores an empty text, not a null value.
  void SetString(const char* text) override { SetText(text ? text : ""); }

  void SetText(const std::string& text) {
    // Clearing the whole column keeps the tail of a longer earlier text out of the record.
    std::memset(value_, 0, kSize);
    // Longer text is cut: 70 bytes store 63.
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(text.size()), kSize - 1);
    value_[0] = static_cast<uint8_t>(n);
    std::memcpy(value_ + 1, text.data(), n);
    null_ = false;
    dirty_ = true;
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(value_ + 1), value_[0]); }

 private:
  alignas(8) uint8_t buffer_[kSize] = {};
};

}  // namespace bulktest
