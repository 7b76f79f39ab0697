// Random script calls into the plug-in through the stand-in host: any
// method of any class (or a raw selector, also one past the table: "me"
// passed as a host passes it, first for an instance method), any
// number of arguments of any value type (integers, floats, strings, symbols,
// lists, property lists, pictures, cast members, void), and references that
// are live, stale (of an object deleted before) or of another kind. Every
// call must return; the host's misuse count (over-releases, frees of unknown
// blocks) must stay 0.
//
// Every value can end up as a path (a number or a list as its text), so the
// process works in a folder of its own: LLVMFuzzerInitialize makes the
// fuzzer's own paths absolute first and then moves there; texts of the
// input lose their path separators and name files in that folder too. The
// files that calls create, dump, import or delete stay in it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/db_harness.h"
#include "host/host.h"

namespace {

const char* const kClasses[] = {"HDataBase", "HCursor"};

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-script-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    return std::string(made);
  }();
  return folder;
}

host::Host& TheHost() {
  static host::Host* h = [] {
    setenv("TMPDIR", Folder().c_str(), 1);
    auto* host = new host::Host;
    std::string why;
    if (host->Load(HOLX_PLUGIN_PATH, &why) != kMoaErrNone || host->RegisterClasses(&why) != kMoaErrNone) {
      std::fprintf(stderr, "cannot load the plug-in: %s\n", why.c_str());
      abort();
    }
    return host;
  }();
  return *h;
}

// A text of the input without path separators.
std::string Text(fuzzdb::Reader& in) {
  std::vector<uint8_t> bytes = in.Bytes(in.Byte() % 48);
  std::string text(bytes.begin(), bytes.end());
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  return text;
}

class Session {
 public:
  explicit Session(host::Host& h) : h_(h) {}
  ~Session() {
    for (host::ScriptObject* object : objects_) h_.DeleteObject(object);
  }

  // An argument of the type the input picks. Lists and property lists take
  // their items' references.
  MoaMmValue Argument(fuzzdb::Reader& in, int depth = 0) {
    switch (in.Byte() % 12) {
      case 0: return h_.values.Int(static_cast<MoaLong>(in.Byte()) - 8);
      case 1: {
        // Any negative number; positive ones below 16 MB, so that a memory
        // buffer asked for stays within the fuzzer's memory limit.
        const auto n = static_cast<int32_t>(in.Word24() | (in.Byte() << 24));
        return h_.values.Int(n < 0 ? n : n % (16 << 20));
      }
      case 2: return h_.values.Int(refs_.empty() ? 0 : refs_[in.Byte() % refs_.size()]);
      case 3: return h_.values.Float(static_cast<double>(static_cast<int32_t>(in.Word24())) / 7.0);
      case 4:
      case 5: return h_.values.Str(Text(in));
      case 6: return h_.values.Str(kStatements[in.Byte() % kStatementCount]);
      case 7: return h_.values.Sym(Text(in));
      case 8:
      case 9: {
        const bool props = in.Byte() % 2 != 0;
        MoaMmValue list = props ? h_.values.PropList() : h_.values.List();
        const uint32_t n = depth < 2 ? in.Byte() % 4 : 0;
        for (uint32_t i = 0; i < n; ++i) {
          MoaMmValue item = Argument(in, depth + 1);
          if (props) {
            h_.lists.AppendValueToPropList(list, h_.values.Intern("p" + std::to_string(i)), item);
          } else {
            h_.lists.AppendValueToList(list, item);
          }
          h_.values.Release(item);
        }
        return list;
      }
      case 10: return h_.values.MemberRef(in.Byte() % 3, in.Byte() % 5);
      default: return kMoaMmVoid;
    }
  }

  void Step(fuzzdb::Reader& in) {
    const uint32_t op = in.Byte() % 8;
    if (op == 0 || objects_.empty()) {
      host::ScriptObject* object = nullptr;
      if (objects_.size() < 6 && h_.NewObject(kClasses[in.Byte() % 2], &object) == kMoaErrNone && object) {
        objects_.push_back(object);
      }
      return;
    }
    const size_t which = in.Byte() % objects_.size();
    host::ScriptObject* object = objects_[which];
    if (op == 1) {
      // Its references stay in the pool: stale from now on.
      h_.DeleteObject(object);
      objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(which));
      return;
    }
    std::vector<MoaMmValue> args;
    const uint32_t count = in.Byte() % 6;
    for (uint32_t i = 0; i < count; ++i) args.push_back(Argument(in));
    MoaMmValue result = kMoaMmVoid;
    if (op == 2) {
      // "me" comes first for an instance method, as a host passes it (the
      // count of arguments never counts it); a selector past the table
      // gets it or not.
      const uint32_t selector = in.Byte() % 160;
      const host::MsgMethod* method = nullptr;
      if (object->table) {
        for (const host::MsgMethod& m : object->table->methods) {
          if (m.selector == selector) method = &m;
        }
      }
      const bool withMe = method ? !method->global : in.Byte() % 2 == 0;
      h_.CallSelector(object, selector, withMe, args, &result);
    } else if (object->table && !object->table->methods.empty()) {
      const host::MsgMethod& method = object->table->methods[in.Byte() % object->table->methods.size()];
      if (method.global) {
        // Shutting the engine down is one call among others; the next input
        // starts it again.
        h_.CallGlobal(method.name, args, &result);
      } else {
        h_.Call(object, method.name, args, &result);
      }
    }
    // Integers that came back may be references: kept for later calls.
    MoaLong n = 0;
    if (h_.values.IntOf(result, &n) && n > 0 && refs_.size() < 64) refs_.push_back(n);
    h_.values.Release(result);
    for (MoaMmValue v : args) h_.values.Release(v);
  }

 private:
  static constexpr const char* kStatements[] = {
      "CREATE TABLE T (A Long INDEXED, B String(20), C Text, P ObjectPtr REFERENCES T ON DELETE CASCADE)",
      "INSERT INTO T VALUES (1, 'one', 'text', 0)",
      "SELECT * FROM T",
      "SELECT A, COUNT(*) FROM T GROUP BY A",
      "UPDATE T SET B = 'two' WHERE A = 1",
      "DELETE FROM T",
      "DIAGNOSE DATABASE",
      "T",
      "A",
      "db",
  };
  static constexpr size_t kStatementCount = sizeof(kStatements) / sizeof(kStatements[0]);

  host::Host& h_;
  std::vector<host::ScriptObject*> objects_;
  std::vector<MoaLong> refs_;
};

}  // namespace

// The fuzzer's paths (corpus folders, files, and the values of the options
// that name files) made absolute, then the move into the folder.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> kept;
  static std::vector<char*> args;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) abort();
  auto absolute = [&](const std::string& path) { return path.empty() || path[0] == '/' ? path : std::string(cwd) + "/" + path; };
  static const char* const kPathOptions[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                             "-merge_control_file=", "-features_dir=", "-mutation_graph_file="};
  kept.reserve(static_cast<size_t>(*argc));
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (i > 0 && arg[0] != '-') {
      arg = absolute(arg);
    } else {
      for (const char* option : kPathOptions) {
        const size_t n = std::strlen(option);
        if (arg.compare(0, n, option) == 0) arg = option + absolute(arg.substr(n));
      }
    }
    kept.push_back(arg);
  }
  for (std::string& arg : kept) args.push_back(arg.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(kept.size());
  *argv = args.data();
  if (chdir(Folder().c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  host::Host& h = TheHost();
  MoaMmValue result = kMoaMmVoid;
  MoaMmValue cache = h.values.Int(4 << 20);
  h.CallGlobal("HolmiraInit", {cache}, &result);
  h.values.Release(result);
  h.values.Release(cache);
  {
    fuzzdb::Reader in(data, size);
    Session session(h);
    for (int steps = 0; steps < 48 && !in.AtEnd(); ++steps) session.Step(in);
  }
  h.CallGlobal("HolmiraShutDown", {}, &result);
  h.values.Release(result);
  if (h.Snapshot().misuse != 0) {
    std::fprintf(stderr, "the plug-in misused the host's values or memory\n");
    abort();
  }
  return 0;
}
