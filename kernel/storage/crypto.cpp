// Keys and the Blowfish cipher of enciphered files.
#include "kernel/storage/crypto.h"

#include <cstring>

#include "kernel/base/errors.h"

namespace {

#include "kernel/storage/blowfish_tables.inc"

// The plain text from which every cipher's example is made.
constexpr uint8_t kExamplePlainText[8] = {0x48, 0x4F, 0x4C, 0x58, 0x2D, 0x4B, 0x45, 0x59};

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not reach
// the sign bit of an int. The bytes 12 34 56 78 give 0x12345678 on a machine of either byte order.
uint32_t ReadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void WriteBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool UsableKey(const KNL_EncryptionKey* key) { return key && key->GetLength() > 0; }

KNL_Encryption::Direction DirectionOf(int32_t direction) {
  // The full 32-bit number is tested before it is narrowed to the one-byte enum; 256 would
  // otherwise turn into 0 and pass as kEncrypt.
  if (direction != KNL_Encryption::kEncrypt && direction != KNL_Encryption::kDecrypt) {
    ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  }
  return static_cast<KNL_Encryption::Direction>(direction);
}

KNL_Encryption* NewBlowfish(const KNL_EncryptionKey& key, KNL_Encryption::Direction direction) {
  if (direction == KNL_Encryption::kEncrypt) return new KNL_BlowfishEncryption(key);
  return new KNL_BlowfishDecryption(key);
}

}  // namespace

// ---------------------------------------------------------------- KNL_EncryptionKey

KNL_EncryptionKey::KNL_EncryptionKey(const void* bytes, uint32_t length)
    : bytes_(nullptr), length_(bytes ? length : 0) {
  // Null bytes have already made length_ zero, so bytes_ stays null and the destructor's delete[]
  // does nothing.
  if (length_) {
    bytes_ = new uint8_t[length_];
    std::memcpy(bytes_, bytes, length_);
  }
}

KNL_EncryptionKey::~KNL_EncryptionKey() { delete[] bytes_; }

// ---------------------------------------------------------------- KNL_Encryption

KNL_Encryption::~KNL_Encryption() { delete[] example_; }

void KNL_Encryption::ProcessBuffer(uint8_t* buffer, uint32_t n) const {
  const uint32_t size = GetBlockSize();
  if (!buffer || size == 0) return;
  // The offset grows only after a whole block was found to fit, so n - at cannot wrap below zero.
  // With n = 20 and 8-byte blocks, offsets 0 and 8 are processed and the last 4 bytes stay.
  for (uint32_t at = 0; n - at >= size; at += size) ProcessBlockInPlace(buffer + at);
}

void KNL_Encryption::MakeExample() {
  // A repeated call keeps the first text, so a pointer handed out by GetExample stays valid as
  // long as the cipher lives.
  if (example_) return;
  const uint32_t size = GetBlockSize();
  auto* block = new uint8_t[size];
  for (uint32_t i = 0; i < size; ++i) block[i] = kExamplePlainText[i % sizeof kExamplePlainText];
  ProcessBlockInPlace(block);
  static const char kDigits[] = "0123456789ABCDEF";
  auto* text = new char[2 * size + 1];
  for (uint32_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[block[i] >> 4];
    text[2 * i + 1] = kDigits[block[i] & 0x0F];
  }
  text[2 * size] = '\0';
  delete[] block;
  example_ = text;
}

// ---------------------------------------------------------------- KNL_Blowfish

KNL_Blowfish::KNL_Blowfish(const KNL_EncryptionKey& key, Direction direction) : KNL_Encryption(direction) {
  // The key index below is taken modulo the length, so an empty key has to stop here.
  if (key.GetLength() == 0) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  std::memcpy(s_, kBlowfishInitS, sizeof s_);

  // Each P entry is XORed with the next four key bytes, taken cyclically.
  const uint8_t* bytes = key.GetBytes();
  const uint32_t length = key.GetLength();
  // The 18 words take 72 key bytes. A key of the three bytes AB CD EF gives 0xABCDEFAB, then
  // 0xCDEFABCD, and so on.
  uint32_t next = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
      word = (word << 8) | bytes[next];
      next = (next + 1) % length;
    }
    p_[i] = kBlowfishInitP[i] ^ word;
  }

  // The chain of encryptions of the zero block replaces P, then the S-boxes.
  uint32_t left = 0, right = 0;
  // Each result is the input of the next encryption and is stored at once, so later passes already
  // run on the replaced entries. Neither the order nor the carried halves may change.
  for (int i = 0; i < 18; i += 2) {
    EncipherHalves(left, right);
    p_[i] = left;
    p_[i + 1] = right;
  }
  for (auto& box : s_) {
    for (int i = 0; i < 256; i += 2) {
      EncipherHalves(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
  }

  // Deciphering is the same rounds with the P entries in reverse order.
  if (direction == kDecrypt) {
    // The reversal has to wait until the tables are finished, because the key schedule enciphers
    // in both directions.
    for (int i = 0; i < 9; ++i) std::swap(p_[i], p_[17 - i]);
  }
}

KNL_Blowfish::~KNL_Blowfish() = default;

uint32_t KNL_Blowfish::Round(uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void KNL_Blowfish::EncipherHalves(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; i += 2) {
    l ^= p_[i];
    r ^= Round(l);
    r ^= p_[i + 1];
    l ^= Round(r);
  }
  // The loop does two rounds a pass and alternates the halves' roles instead of swapping them; the
  // crossed assignment here puts them in their final order.
  left = r ^ p_[17];
  right = l ^ p_[16];
}

bool KNL_Blowfish::IsEqual(KNL_EncryptionPtr other) const {
  // A cipher of another class gives false. A decryptor holds its P entries reversed, so compare
  // ciphers of the same direction.
  const auto* blowfish = dynamic_cast<const KNL_Blowfish*>(other.Get());
  return blowfish && std::memcmp(p_, blowfish->p_, sizeof p_) == 0;
}

void KNL_Blowfish::ProcessBlock(const uint8_t* input, uint8_t* output) const {
  // Both halves are read before anything is written, which lets ProcessBlockInPlace pass one
  // buffer as input and output.
  uint32_t left = ReadBigEndian(input), right = ReadBigEndian(input + 4);
  EncipherHalves(left, right);
  WriteBigEndian(output, left);
  WriteBigEndian(output + 4, right);
}

void KNL_Blowfish::ProcessBlockInPlace(uint8_t* buffer) const { ProcessBlock(buffer, buffer); }

// ---------------------------------------------------------------- factories

KNL_EncryptionPtr MakeBlowfish(const KNL_EncryptionKey* key, int32_t direction) {
  // The key is tested before the direction, so a missing key gives null even with a bad direction.
  if (!UsableKey(key)) return {};
  return KNL_EncryptionPtr(NewBlowfish(*key, DirectionOf(direction)));
}

KNL_EncryptionPtr MakeCipher(int32_t kind, const KNL_EncryptionKey* key, int32_t direction) {
  if (kind != KNL_CIPHER_BLOWFISH || !UsableKey(key)) return {};
  // The key was tested above, so the result is not null here and can be used at once.
  KNL_EncryptionPtr cipher = MakeBlowfish(key, direction);
  cipher->MakeExample();
  return cipher;
}
