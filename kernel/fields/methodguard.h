// KNL_MethodBuffersGuard: keeps the record buffers of the fields that a
// method field's formula reads while the formula is evaluated for other
// records (index builds, formula application).
#pragma once

#include <cstdint>
#include <vector>

class KNL_BaseField;

// Keeps the buffers (value, NULL and dirty flags, current RecID) of the
// fields that the formulas of method fields read, and puts them back when
// the scope ends: evaluating a formula for other records then loses no
// pending edit of the record being built. BLOB-family fields are not kept.
class KNL_MethodBuffersGuard {
 public:
  KNL_MethodBuffersGuard() = default;
  explicit KNL_MethodBuffersGuard(KNL_BaseField* methodField) { Add(methodField); }
  KNL_MethodBuffersGuard(const KNL_MethodBuffersGuard&) = delete;
  KNL_MethodBuffersGuard& operator=(const KNL_MethodBuffersGuard&) = delete;
  ~KNL_MethodBuffersGuard();
  // Keeps the fields that the method field's formula reads (nothing for
  // another field).
  void Add(KNL_BaseField* methodField);

 private:
  struct Kept {
    KNL_BaseField* field;
    uint8_t* pointer;
    std::vector<uint8_t> bytes;
    bool isNull;
    bool dirty;
    uint32_t recID;
  };
  std::vector<Kept> kept_;
};
