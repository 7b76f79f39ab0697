// holx_host: loads a plug-in as the authoring host would, lists its classes
// and script methods, and runs one script call.
//   holx_host PLUGIN                          classes and method tables
//   holx_host PLUGIN CLASS METHOD [ARG...]    a method of a new instance
//   holx_host PLUGIN - FUNCTION [ARG...]      a global function
// An argument that reads as a whole number is passed as an integer, any
// other as a string.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

MoaMmValue ArgValue(host::Host& h, const std::string& text) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') return h.values.Int(static_cast<MoaLong>(n));
  return h.values.Str(text);
}

void PrintId(const MoaID& id) {
  std::printf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.data1, id.data2, id.data3, id.data4[0],
              id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: holx_host PLUGIN [CLASS|- METHOD [ARG...]]\n");
    return 2;
  }
  host::Host h;
  std::string why;
  if (MoaError err = h.Load(argv[1], &why)) {
    std::fprintf(stderr, "holx_host: cannot load %s: %s (%08X)\n", argv[1], why.c_str(), static_cast<unsigned>(err));
    return 1;
  }
  if (MoaError err = h.RegisterClasses(&why)) {
    std::fprintf(stderr, "holx_host: cannot register: %s (%08X)\n", why.c_str(), static_cast<unsigned>(err));
    return 1;
  }
  if (argc < 4) {
    for (const host::ClassInfo& cls : h.Classes()) {
      PrintId(cls.id);
      std::printf(" instance %zu bytes\n", cls.instanceSize);
    }
    for (const auto& entry : h.registry.entries) {
      const host::RegistryPut* text = entry->Get("msgTable");
      host::MsgTable table;
      if (!text || !host::ParseMsgTable(text->data, &table, &why)) continue;
      std::printf("xtra %s\n", table.className.c_str());
      for (const host::MsgMethod& m : table.methods)
        std::printf("  %2u %s%s%s\n", m.selector, m.global ? "*" : "", m.name.c_str(), m.varargs ? " ..." : "");
    }
    return 0;
  }
  std::vector<MoaMmValue> args;
  for (int i = 4; i < argc; ++i) args.push_back(ArgValue(h, argv[i]));
  MoaMmValue result = kMoaMmVoid;
  MoaError err;
  host::ScriptObject* object = nullptr;
  if (std::string(argv[2]) == "-") {
    err = h.CallGlobal(argv[3], args, &result);
  } else if ((err = h.NewObject(argv[2], &object)) == kMoaErrNone) {
    err = h.Call(object, argv[3], args, &result);
  }
  std::printf("code %d\nresult %s\n", err, h.values.Text(result).c_str());
  if (!h.messages.text.empty()) std::printf("message window:\n%s\n", h.messages.text.c_str());
  h.values.Release(result);
  for (MoaMmValue v : args) h.values.Release(v);
  if (object) h.DeleteObject(object);
  return err == kMoaErrNone ? 0 : 1;
}
