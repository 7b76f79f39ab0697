// Example program of the engine: makes a container file on disk, stores embedded
// files in it (one of them enciphered), does the same in a big-endian container,
// deletes a file, compacts, reopens and reads everything back.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/cache.h"
#include "kernel/container.h"
#include "kernel/crypto.h"
#include "kernel/errors.h"
#include "kernel/strings.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

void WriteFile(KNL_DataFile& host, uint32_t id1, uint32_t id2, const std::vector<uint8_t>& bytes,
               const KNL_EncryptionKey* key) {
  KNL_EmbededFile file(&host, id1, id2);
  if (key) {
    file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 0), 0);
    file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 1), 1);
  }
  file.Create();
  file.Open();
  file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
}

bool ReadBack(KNL_DataFile& host, uint32_t id1, uint32_t id2, const std::vector<uint8_t>& expected,
              const KNL_EncryptionKey* key) {
  KNL_EmbededFile file(&host, id1, id2);
  if (key) file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 1), 1);
  file.Open();
  // An enciphered file is kept in whole 1024-byte units: it may be longer.
  if (!file.IsOpen() || file.GetLength() < expected.size()) return false;
  std::vector<uint8_t> got(expected.size());
  file.ReadAt(0, got.data(), static_cast<uint32_t>(got.size()));
  file.Close();
  return got == expected;
}

uint64_t DiskSize(const std::string& path) { return std::filesystem::file_size(path); }

int Demo(const std::string& folder) {
  std::filesystem::create_directories(folder);
  KNL_Cache::Init(4u << 20);
  const KNL_EncryptionKey key("demo key", 8);

  struct Container {
    const char* name;
    uint32_t byteOrder;  // 2 little-endian, anything else big-endian
  };
  int failures = 0;
  for (Container c : {Container{"little.dat", 2}, Container{"big.dat", 1}}) {
    std::string path = folder + "/" + c.name;
    auto plain = Pattern(70000, 1);
    auto secret = Pattern(5000, 99);
    auto scratch = Pattern(200000, 7);
    {
      KNL_DataFile host(path.c_str());
      host.Create(4096, 4, c.byteOrder);
      host.Open();
      WriteFile(host, 3, 1, plain, nullptr);
      WriteFile(host, 3, 2, secret, &key);
      WriteFile(host, 3, 3, scratch, nullptr);
      host.Close();
    }
    std::printf("%s (%s-endian): 3 embedded files written, %llu bytes on disk\n", c.name,
                c.byteOrder == 2 ? "little" : "big", static_cast<unsigned long long>(DiskSize(path)));
    {
      KNL_DataFile host(path.c_str());
      host.Open();
      KNL_EmbededFile(&host, 3, 3).Delete();
      host.Compact();
      host.Close();
    }
    std::printf("  deleted the 200000-byte file and compacted: %llu bytes on disk\n",
                static_cast<unsigned long long>(DiskSize(path)));
    {
      KNL_DataFile host(path.c_str());
      host.Open();
      bool ok1 = ReadBack(host, 3, 1, plain, nullptr);
      bool ok2 = ReadBack(host, 3, 2, secret, &key);
      host.Close();
      std::printf("  reopened: plain file %s, enciphered file %s\n", ok1 ? "intact" : "DAMAGED",
                  ok2 ? "intact" : "DAMAGED");
      failures += !ok1 + !ok2;
    }
  }
  KNL_Cache::Shutdown();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "holx-demo";
  std::printf("holx demo, work folder %s\n", folder.c_str());
  try {
    return Demo(folder);
  } catch (const xKNL_Exception& e) {
    KNL_String text;
    e.GetErrorText(&text);
    std::printf("engine error %d: %s\n", e.GetCode(), text.c_str());
    return 1;
  }
}
