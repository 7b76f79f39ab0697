// Regular-expression search on arbitrary patterns and values: a pattern
// either compiles or fails with an engine error, and a search either answers
// or fails with an engine error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "kernel/fields/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KNL_Language* languages[2] = {KNL_Language::Get("ASCII"), KNL_Language::Get("French")};
  if (size < 1) return 0;
  // First byte: options; then the pattern up to the first NUL, the rest the value.
  uint8_t options = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  const void* nul = std::memchr(rest, 0, restSize);
  size_t patternSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest) : restSize;
  std::vector<uint8_t> pattern(rest, rest + patternSize);
  std::vector<uint8_t> value(rest + patternSize + (nul ? 1 : 0), rest + restSize);
  try {
    KNL_RegExpr expr(pattern.data(), pattern.size(), (options & 1) != 0, languages[(options >> 1) & 1]);
    try {
      expr.Search(value.data(), value.size());
    } catch (const xKNL_Exception& e) {
      if (e.GetCode() != KNL_ERR_PARSER && e.GetCode() != KNL_ERR_NO_RAM) std::abort();
    }
  } catch (const xKNL_Exception& e) {
    if (e.GetCode() != KNL_ERR_PARSER && e.GetCode() != KNL_ERR_NO_RAM) std::abort();
  }
  return 0;
}
