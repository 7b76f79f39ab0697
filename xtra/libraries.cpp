// Libraries the plug-in keeps loaded after its own unload.
//
// The collation library keeps caches of its data and locales from first use
// until the process ends, and they cannot be freed from a plug-in: the host
// may use the library too. So the plug-in keeps the library loaded when the
// system unloads the plug-in; the caches stay owned, and the next load reuses
// them instead of losing them with an unmapped library.

#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/utypes.h>

namespace {

void KeepLibraryLoaded(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    // The handle is kept on purpose: it is what holds the library.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

__attribute__((constructor)) void KeepCollationLibraryLoaded() {
  KeepLibraryLoaded(reinterpret_cast<const void*>(&ucol_open));
  KeepLibraryLoaded(reinterpret_cast<const void*>(&u_errorName));
}

}  // namespace
