// The formula hook: the registered compiler and the empty placeholder.
#include "kernel/fields/methoditem.h"

namespace {

KNL_MethodCompiler* g_compiler = nullptr;

}  // namespace

char* KNL_NullMethodItem::GetText(uint32_t, char* buffer, uint32_t size) {
  if (buffer && size) *buffer = '\0';
  return buffer;
}

void KNL_SetMethodCompiler(KNL_MethodCompiler* compiler) { g_compiler = compiler; }

KNL_MethodCompiler* KNL_GetMethodCompiler() { return g_compiler; }
