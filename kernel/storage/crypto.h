// Ciphers of enciphered files: keys and the Blowfish cipher. The page cache
// enciphers each 1024-byte unit of a file as it writes it and deciphers it as
// it loads it; a cipher carries a short example text by which a stored key is
// recognised without keeping the key.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

// Unit in which files are enciphered by the page cache.
constexpr uint32_t KNL_ENCRYPTION_UNIT = 1024;

// A private copy of a key's bytes.
class KNL_EncryptionKey : public KNL_Sharable {
 public:
  KNL_EncryptionKey(const void* bytes, uint32_t length);
  KNL_EncryptionKey(const KNL_EncryptionKey&) = delete;
  KNL_EncryptionKey& operator=(const KNL_EncryptionKey&) = delete;
  ~KNL_EncryptionKey() override;
  const uint8_t* GetBytes() const { return bytes_; }
  uint32_t GetLength() const { return length_; }

 private:
  uint8_t* bytes_;
  uint32_t length_;
};

class KNL_Encryption;
using KNL_EncryptionPtr = KNL_SharablePtr<KNL_Encryption>;
using KNL_EncryptionKeyPtr = KNL_SharablePtr<KNL_EncryptionKey>;

// Abstract cipher; direction 0 enciphers, 1 deciphers.
class KNL_Encryption : public KNL_Sharable {
 public:
  enum Direction : uint8_t { kEncrypt = 0, kDecrypt = 1 };
  explicit KNL_Encryption(Direction direction) : direction_(direction) {}
  KNL_Encryption(const KNL_Encryption&) = delete;
  KNL_Encryption& operator=(const KNL_Encryption&) = delete;
  ~KNL_Encryption() override;

  // True when both are the same kind of cipher under the same key.
  virtual bool IsEqual(KNL_EncryptionPtr other) const = 0;
  virtual void ProcessBlock(const uint8_t* input, uint8_t* output) const = 0;
  virtual void ProcessBlockInPlace(uint8_t* buffer) const = 0;
  virtual uint32_t GetBlockSize() const = 0;

  // Processes the whole blocks of the buffer in place, front to back; a tail
  // shorter than a block is left as it is.
  void ProcessBuffer(uint8_t* buffer, uint32_t n) const;
  // Makes the example text once (16 upper-case hexadecimal digits).
  void MakeExample();
  // The example, or null until made.
  const char* GetExample() const { return example_; }
  Direction GetDirection() const { return direction_; }

 private:
  Direction direction_;
  char* example_ = nullptr;
};

// The published Blowfish cipher: 64-bit blocks, 16 rounds. The key must hold
// at least one byte (an empty key throws 310); bytes beyond the 72nd are not used.
class KNL_Blowfish : public KNL_Encryption {
 public:
  KNL_Blowfish(const KNL_EncryptionKey& key, Direction direction);
  ~KNL_Blowfish() override;
  bool IsEqual(KNL_EncryptionPtr other) const override;
  void ProcessBlock(const uint8_t* input, uint8_t* output) const override;
  void ProcessBlockInPlace(uint8_t* buffer) const override;
  uint32_t GetBlockSize() const override { return 8; }

 private:
  uint32_t Round(uint32_t x) const;
  void EncipherHalves(uint32_t& left, uint32_t& right) const;
  uint32_t p_[18];
  uint32_t s_[4][256];
};

class KNL_BlowfishEncryption : public KNL_Blowfish {
 public:
  explicit KNL_BlowfishEncryption(const KNL_EncryptionKey& key) : KNL_Blowfish(key, kEncrypt) {}
};

class KNL_BlowfishDecryption : public KNL_Blowfish {
 public:
  explicit KNL_BlowfishDecryption(const KNL_EncryptionKey& key) : KNL_Blowfish(key, kDecrypt) {}
};

// Cipher kinds.
constexpr int32_t KNL_CIPHER_BLOWFISH = 1;

// Kind 1: a Blowfish encryptor (direction 0) or decryptor (1) with its example
// made. A null or empty key, or any other kind, gives no cipher (null); a
// direction other than 0 and 1 throws 310.
KNL_EncryptionPtr MakeCipher(int32_t kind, const KNL_EncryptionKey* key, int32_t direction);
// The Blowfish object alone, without the example; null for a null or empty key.
KNL_EncryptionPtr MakeBlowfish(const KNL_EncryptionKey* key, int32_t direction);
