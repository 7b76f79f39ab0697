// The calculated-field formula parser over arbitrary text, without a table
// (every name is unknown): parsing gives a tree or a parse error, and every
// form of the tree's value evaluates without a crash; the length a tree
// reports bounds the text it writes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/base/errors.h"
#include "objects/formula.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<ENT_Item> root;
  try {
    ENT_MethodParser parser(nullptr);
    root.reset(parser.Parse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
  } catch (const xKNL_Exception&) {
    return 0;
  }
  if (!root) return 0;
  root->GetLong(0);
  root->GetLLong(0);
  root->GetDouble(0);
  std::vector<char> buffer(512);
  char* end = root->GetText(0, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (end < buffer.data() || end >= buffer.data() + buffer.size() || *end != '\0') std::abort();
  const uint32_t bound = root->GetCachedLength(0);
  if (!root->IsNull() && static_cast<uint32_t>(end - buffer.data()) > bound) std::abort();
  return 0;
}
