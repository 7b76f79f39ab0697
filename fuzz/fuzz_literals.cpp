// Statement lexing helpers on arbitrary text: the identifier and quoted-literal
// readers must stay inside the text and always make progress.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kernel/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const char* cursor = begin;
  while (cursor < end) {
    const char* before = cursor;
    if (*cursor == '\'') {
      std::unique_ptr<KNL_String> literal(ReadQuotedLiteral(cursor, end));
    } else {
      KNL_String name = ReadIdentifier(cursor, end);
    }
    if (cursor > end) std::abort();
    if (cursor == before) ++cursor;  // a separator
  }
  // Escaping then reading back gives the text again.
  std::string text(begin, size);
  if (text.find('\0') == std::string::npos) {
    std::unique_ptr<char[]> escaped(EscapeString(text.c_str(), false));
    std::string quoted = "'" + std::string(escaped.get()) + "'";
    const char* c = quoted.c_str();
    std::unique_ptr<KNL_String> back(ReadQuotedLiteral(c, quoted.c_str() + quoted.size()));
    if (std::string(back->c_str(), back->Length()) != text || c != quoted.c_str() + quoted.size()) std::abort();
  }
  return 0;
}
