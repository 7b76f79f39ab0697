// Scripts of the real plug-in through the stand-in host: the engine started,
// a database instance with a database in a per-test folder, and helpers
// that call methods by name and read their results as text.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/xtra/host_fixture.h"

namespace xtratest {

// What one call gave: the code it returned and its result in the host's
// text form ("<Void>" for none).
struct Answer {
  MoaError code;
  std::string result;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.code << ", \"" << a.result << "\"}";
}

class ScriptTest : public HostTest {
 protected:
  void SetUp() override {
    Start(HOLX_PLUGIN_PATH);
    ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraInit", {Int(4 << 20)}));
  }
  void TearDown() override {
    h->CallGlobal("HolmiraShutDown", {});
    HostTest::TearDown();
  }

  // A method by name; the result is released, its text kept.
  Answer Run(host::ScriptObject* object, const std::string& method, const std::vector<MoaMmValue>& args = {}) {
    MoaMmValue result = kMoaMmVoid;
    MoaError code = h->Call(object, method, args, &result);
    Answer a{code, h->values.Text(result)};
    h->values.Release(result);
    return a;
  }
  Answer Global(const std::string& function, const std::vector<MoaMmValue>& args = {}) {
    MoaMmValue result = kMoaMmVoid;
    MoaError code = h->CallGlobal(function, args, &result);
    Answer a{code, h->values.Text(result)};
    h->values.Release(result);
    return a;
  }
  // The result itself, released at the end of the test.
  MoaMmValue Value(host::ScriptObject* object, const std::string& method, const std::vector<MoaMmValue>& args = {},
                   MoaError expected = kMoaErrNone) {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(expected, h->Call(object, method, args, &result)) << method;
    return Own(result);
  }

  MoaMmValue Float(double d) { return Own(h->values.Float(d)); }
  MoaMmValue Sym(const std::string& s) { return Own(h->values.Sym(s)); }
  // Lists take over their items' references.
  MoaMmValue List(std::initializer_list<MoaMmValue> items) { return Own(h->values.List(items)); }
  MoaMmValue Props(std::initializer_list<std::pair<std::string, MoaMmValue>> props) {
    return Own(h->values.PropList(props));
  }
  // Items for lists (not owned by the test).
  MoaMmValue I(MoaLong i) { return h->values.Int(i); }
  MoaMmValue S(const std::string& s) { return h->values.Str(s); }

  // A new database instance with a database created at `name` in the folder.
  host::ScriptObject* NewDataBase(const std::string& name = "db") {
    host::ScriptObject* db = New("HDataBase");
    EXPECT_EQ((Answer{0, "<Void>"}), Run(db, "new"));
    EXPECT_EQ((Answer{0, "1"}), Run(db, "CreateDatabase", {Str(dir.File(name))}));
    return db;
  }
  void Exec(host::ScriptObject* db, const std::string& sql, std::vector<MoaMmValue> binds = {}) {
    std::vector<MoaMmValue> args{Str(sql)};
    if (!binds.empty()) {
      MoaMmValue list = Own(h->values.List());
      for (MoaMmValue b : binds) {
        h->lists.AppendValueToList(list, b);
        h->values.Release(b);
      }
      args.push_back(list);
    }
    Answer a = Run(db, "SqlExecute", args);
    EXPECT_EQ(0, a.code) << sql;
  }
  MoaLong Ref(host::ScriptObject* db) { return IntOf(Value(db, "GetRef")); }
  // A new cursor instance over the SELECT (lock type 1: changes allowed,
  // both ways unless told).
  host::ScriptObject* NewCursor(host::ScriptObject* db, const std::string& sql, MoaLong lockType = 1,
                                MoaLong direction = 2) {
    host::ScriptObject* cursor = New("HCursor");
    Answer a = Run(cursor, "new", {Int(Ref(db)), Str(sql), Int(1), Int(lockType), Int(direction)});
    EXPECT_EQ(0, a.code) << sql;
    return cursor;
  }

  testsupport::TempDir dir;
};

}  // namespace xtratest
