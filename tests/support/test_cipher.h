// A small keyed cipher for tests of enciphered files: each 8-byte block is
// XORed with the key, rotated and offset. Not secure; only reversible and
// key-dependent, which is what the files need.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/storage/crypto.h"

namespace testsupport {

class TestCipher : public KNL_Encryption {
 public:
  TestCipher(uint64_t key, Direction direction) : KNL_Encryption(direction), key_(key) {}

  bool IsEqual(KNL_EncryptionPtr other) const override {
    auto* o = dynamic_cast<TestCipher*>(other.Get());
    return o && o->key_ == key_ && o->GetDirection() == GetDirection();
  }
  void ProcessBlock(const uint8_t* input, uint8_t* output) const override {
    uint64_t v;
    std::memcpy(&v, input, 8);
    unsigned r = static_cast<unsigned>(key_ % 63) + 1;
    if (GetDirection() == kEncrypt) {
      v ^= key_;
      v = (v << r) | (v >> (64 - r));
      v += key_ * 0x9E3779B97F4A7C15ull;
    } else {
      v -= key_ * 0x9E3779B97F4A7C15ull;
      v = (v >> r) | (v << (64 - r));
      v ^= key_;
    }
    std::memcpy(output, &v, 8);
  }
  void ProcessBlockInPlace(uint8_t* buffer) const override { ProcessBlock(buffer, buffer); }
  uint32_t GetBlockSize() const override { return 8; }

 private:
  uint64_t key_;
};

inline KNL_EncryptionPtr MakeTestCipher(uint64_t key, KNL_Encryption::Direction direction) {
  return KNL_EncryptionPtr(new TestCipher(key, direction));
}

}  // namespace testsupport
