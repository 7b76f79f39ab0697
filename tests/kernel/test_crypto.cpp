#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/storage/crypto.h"
#include "kernel/base/errors.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

KNL_EncryptionPtr Blowfish(const std::vector<uint8_t>& key, int32_t direction) {
  KNL_EncryptionKey k(key.data(), static_cast<uint32_t>(key.size()));
  return MakeBlowfish(&k, direction);
}

std::string Process(const KNL_EncryptionPtr& cipher, const std::string& blockHex) {
  std::vector<uint8_t> in = Hex(blockHex), out(8);
  cipher->ProcessBlock(in.data(), out.data());
  return ToHex(out.data(), 8);
}

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The published electronic-codebook test vectors of the algorithm.
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(KNL_Blowfish, PublishedVectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.key + std::string(" / ") + v.plain);
    EXPECT_EQ(Process(Blowfish(Hex(v.key), 0), v.plain), v.cipher);
    EXPECT_EQ(Process(Blowfish(Hex(v.key), 1), v.cipher), v.plain);
  }
}

// Keys of 1 to 24 bytes, each a prefix of one long key, on one plain text.
TEST(KNL_Blowfish, PublishedVariableLengthKeys) {
  const std::vector<uint8_t> longKey = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* expected[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t length = 1; length <= longKey.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> key(longKey.begin(), longKey.begin() + static_cast<long>(length));
    EXPECT_EQ(Process(Blowfish(key, 0), "FEDCBA9876543210"), expected[length - 1]);
    EXPECT_EQ(Process(Blowfish(key, 1), expected[length - 1]), "FEDCBA9876543210");
  }
}

TEST(KNL_Blowfish, PublishedTextKeys) {
  auto bytes = [](const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); };
  EXPECT_EQ(Process(Blowfish(bytes("abcdefghijklmnopqrstuvwxyz"), 0), ToHex(bytes("BLOWFISH").data(), 8)),
            "324ED0FEF413A203");
  EXPECT_EQ(Process(Blowfish(bytes("Who is John Galt?"), 0), "FEDCBA9876543210"), "CC91732B8022F684");
}

// Random keys of every length up to past the 72 bytes the schedule uses.
TEST(KNL_Blowfish, DecryptorUndoesEncryptor) {
  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  for (uint32_t length = 1; length <= 80; ++length) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", key length " + std::to_string(length));
    std::vector<uint8_t> key(length), data(KNL_ENCRYPTION_UNIT);
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : data) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> work = data;
    Blowfish(key, 0)->ProcessBuffer(work.data(), static_cast<uint32_t>(work.size()));
    EXPECT_NE(work, data);
    Blowfish(key, 1)->ProcessBuffer(work.data(), static_cast<uint32_t>(work.size()));
    EXPECT_EQ(work, data);
  }
}

TEST(KNL_Blowfish, ProcessBufferLeavesTheTail) {
  KNL_EncryptionPtr cipher = Blowfish(Hex("0123456789ABCDEF"), 0);
  std::vector<uint8_t> original(20);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> work = original;
  cipher->ProcessBuffer(work.data(), 20);
  for (int block = 0; block < 2; ++block) {
    uint8_t expected[8];
    cipher->ProcessBlock(original.data() + 8 * block, expected);
    EXPECT_EQ(0, std::memcmp(expected, work.data() + 8 * block, 8)) << "block " << block;
  }
  EXPECT_TRUE(std::equal(work.begin() + 16, work.end(), original.begin() + 16));

  std::vector<uint8_t> shortBuffer = {1, 2, 3, 4, 5, 6, 7};
  cipher->ProcessBuffer(shortBuffer.data(), 7);
  EXPECT_EQ(shortBuffer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(KNL_Blowfish, InPlaceMatchesCopying) {
  KNL_EncryptionPtr cipher = Blowfish(Hex("FEDCBA9876543210"), 0);
  std::vector<uint8_t> block = Hex("0123456789ABCDEF");
  cipher->ProcessBlockInPlace(block.data());
  EXPECT_EQ(ToHex(block.data(), 8), "0ACEAB0FC6A0A28D");
  EXPECT_EQ(cipher->GetBlockSize(), 8u);
}

TEST(KNL_EncryptionKey, KeepsItsOwnCopy) {
  char bytes[] = "secret";
  KNL_EncryptionKey key(bytes, 6);
  bytes[0] = 'X';
  ASSERT_EQ(key.GetLength(), 6u);
  EXPECT_EQ(0, std::memcmp(key.GetBytes(), "secret", 6));
  KNL_EncryptionKey none(nullptr, 5);
  EXPECT_EQ(none.GetLength(), 0u);
}

TEST(MakeCipher, ExamplesIdentifyKeyAndDirection) {
  KNL_EncryptionKey key("pass word", 9), same("pass word", 9), other("pass wore", 9);
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &key, 0);
  KNL_EncryptionPtr decryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &key, 1);
  ASSERT_TRUE(encryptor && decryptor);
  EXPECT_EQ(encryptor->GetDirection(), KNL_Encryption::kEncrypt);
  EXPECT_EQ(decryptor->GetDirection(), KNL_Encryption::kDecrypt);
  for (const KNL_EncryptionPtr& cipher : {encryptor, decryptor}) {
    ASSERT_NE(cipher->GetExample(), nullptr);
    std::string example = cipher->GetExample();
    EXPECT_EQ(example.size(), 16u);
    for (char c : example) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << example;
  }
  EXPECT_STRNE(encryptor->GetExample(), decryptor->GetExample());
  EXPECT_STREQ(MakeCipher(1, &same, 0)->GetExample(), encryptor->GetExample());
  EXPECT_STREQ(MakeCipher(1, &same, 1)->GetExample(), decryptor->GetExample());
  EXPECT_STRNE(MakeCipher(1, &other, 0)->GetExample(), encryptor->GetExample());

  // The example is the cipher text of one fixed block, so the decryptor turns
  // the encryptor's example back into that block and both agree on it.
  std::vector<uint8_t> block = Hex(encryptor->GetExample());
  decryptor->ProcessBlockInPlace(block.data());
  std::vector<uint8_t> again = block;
  encryptor->ProcessBlockInPlace(again.data());
  EXPECT_EQ(ToHex(again.data(), 8), encryptor->GetExample());

  KNL_EncryptionPtr bare = MakeBlowfish(&key, 0);
  EXPECT_EQ(bare->GetExample(), nullptr);
  bare->MakeExample();
  EXPECT_STREQ(bare->GetExample(), encryptor->GetExample());
}

TEST(MakeCipher, RefusesWhatIsNoCipher) {
  KNL_EncryptionKey key("k", 1), empty("", 0);
  struct Case {
    int32_t kind;
    const KNL_EncryptionKey* key;
  } cases[] = {{1, nullptr}, {1, &empty}, {0, &key}, {2, &key}, {-1, &key}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_FALSE(MakeCipher(c.kind, c.key, 0));
    EXPECT_FALSE(MakeCipher(c.kind, c.key, 1));
  }
  EXPECT_FALSE(MakeBlowfish(nullptr, 0));
  EXPECT_FALSE(MakeBlowfish(&empty, 1));
  for (int32_t direction : {2, -1}) {
    try {
      MakeCipher(1, &key, direction);
      ADD_FAILURE() << "direction " << direction << " was taken";
    } catch (const xKNL_Exception& e) {
      EXPECT_EQ(e.GetCode(), KNL_ERR_WRONG_PARAMETER);
    }
  }
  EXPECT_THROW(KNL_BlowfishEncryption{empty}, xKNL_Exception);
}

TEST(KNL_Blowfish, IsEqualComparesKindKeyAndDirection) {
  KNL_EncryptionKey key("alpha", 5), same("alpha", 5), other("alphb", 5);
  KNL_EncryptionPtr encryptor = MakeCipher(1, &key, 0);
  struct Case {
    const char* what;
    KNL_EncryptionPtr other;
    bool equal;
  } cases[] = {
      {"encryptor of the same key", MakeCipher(1, &same, 0), true},
      {"itself", encryptor, true},
      {"decryptor of the same key", MakeCipher(1, &same, 1), false},
      {"encryptor of another key", MakeCipher(1, &other, 0), false},
      {"no cipher", KNL_EncryptionPtr(), false},
  };
  for (Case& c : cases) {
    int32_t refs = c.other ? c.other->RefCount() : 0;
    EXPECT_EQ(encryptor->IsEqual(c.other), c.equal) << c.what;
    if (c.other) {
      EXPECT_EQ(c.other->RefCount(), refs) << c.what << ": the pointer given is released";
    }
  }
  KNL_EncryptionPtr decryptor = MakeCipher(1, &key, 1);
  EXPECT_TRUE(decryptor->IsEqual(MakeCipher(1, &same, 1)));
}

TEST(MakeCipher, TheCallerHoldsTheOnlyReference) {
  KNL_EncryptionKey key("x", 1);
  KNL_EncryptionPtr cipher = MakeCipher(1, &key, 0);
  EXPECT_EQ(cipher->RefCount(), 1);
  KNL_EncryptionPtr copy = cipher;
  EXPECT_EQ(cipher->RefCount(), 2);
}

}  // namespace
