// Hexadecimal text of binary values read back from arbitrary bytes: the text
// is given without a terminator, so that a read past its length shows; what
// comes out must be whole bytes that dump and parse back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/base/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A copy of exactly `size` bytes: nothing after it may be read.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  uint32_t count = 12345;
  uint8_t* bytes = HexParse(text.get(), static_cast<uint32_t>(size), &count);
  std::unique_ptr<uint8_t[]> owned(bytes);
  if (!bytes) {
    if (count != 0) std::abort();
    return 0;
  }
  // Two digits a byte at least.
  if (count == 0 || count > size / 2) std::abort();
  for (uint32_t indent : {0u, 2u}) {
    KNL_String dump = HexDump(bytes, count, indent);
    if (dump.Length() != HexDumpLength(count, indent)) std::abort();
    uint32_t again = 0;
    std::unique_ptr<uint8_t[]> back(HexParse(dump.c_str(), dump.Length(), &again));
    if (again != count || std::memcmp(back.get(), bytes, count) != 0) std::abort();
  }
  return 0;
}
