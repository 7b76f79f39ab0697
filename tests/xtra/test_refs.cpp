// References handed to scripts, through the probe plug-in's stand-in
// objects: one number per live object, never reused, refused with the
// reference error of the kind asked for when 0, unknown, of another kind or
// of an object that is gone.
#include "tests/xtra/host_fixture.h"

namespace {

using xtratest::HostTest;

enum Kind : MoaLong { kDataBase = 1, kTable, kField, kCursor, kMemBuffer };

struct KindCase {
  Kind kind;
  Kind other;
  MoaError error;
};
const KindCase kKinds[] = {
    {kDataBase, kCursor, 390}, {kTable, kField, 391}, {kField, kTable, 392},
    {kCursor, kDataBase, 393}, {kMemBuffer, kDataBase, 310},
};

MoaError ErrorOf(Kind kind) {
  for (const KindCase& k : kKinds) {
    if (k.kind == kind) return k.error;
  }
  return 0;
}

class Refs : public HostTest {
 protected:
  void SetUp() override {
    Start(HOLX_PROBE_PATH);
    db = New("HDataBase");
  }
  void TearDown() override {
    EXPECT_EQ(0, LiveRefs()) << "stand-in objects left alive";
    HostTest::TearDown();
  }

  MoaLong Make(Kind kind) {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(kMoaErrNone, h->Call(db, "MakeNewBaseObject", {Int(kind)}, &result));
    return IntOf(Own(result));
  }
  // The error of asking for the reference as this kind; the number it gives
  // back on success.
  MoaError Check(Kind kind, MoaLong ref, MoaLong* again = nullptr) {
    MoaMmValue result = kMoaMmVoid;
    MoaError err = h->Call(db, "ChangeBaseObjectName", {Int(kind), Int(ref)}, &result);
    if (again && result.bits) *again = IntOf(result);
    h->values.Release(result);
    return err;
  }
  MoaError Remove(Kind kind, MoaLong ref) { return h->Call(db, "RemoveBaseObject", {Int(kind), Int(ref)}); }
  MoaLong LiveRefs() {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(kMoaErrNone, h->Call(db, "GetBaseObjectCount", {}, &result));
    return IntOf(Own(result));
  }

  host::ScriptObject* db = nullptr;
};

TEST_F(Refs, EachKindRefusesZeroUnknownWrongKindAndStaleReferences) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    MoaLong ref = Make(k.kind);
    EXPECT_NE(0, ref);
    MoaLong again = 0;
    EXPECT_EQ(kMoaErrNone, Check(k.kind, ref, &again));
    EXPECT_EQ(ref, again);
    EXPECT_EQ(k.error, Check(k.kind, 0));
    EXPECT_EQ(k.error, Check(k.kind, ref + 1000));
    EXPECT_EQ(k.error, Check(k.kind, -1));
    EXPECT_EQ(ErrorOf(k.other), Check(k.other, ref));  // the error of the kind asked for
    EXPECT_EQ(kMoaErrNone, Remove(k.kind, ref));
    EXPECT_EQ(k.error, Check(k.kind, ref));
    EXPECT_EQ(k.error, Remove(k.kind, ref));
  }
}

TEST_F(Refs, NumbersAreDistinctAndNeverGivenOutTwice) {
  std::vector<MoaLong> refs;
  for (const KindCase& k : kKinds) refs.push_back(Make(k.kind));
  for (size_t i = 0; i < refs.size(); ++i) {
    for (size_t j = i + 1; j < refs.size(); ++j) EXPECT_NE(refs[i], refs[j]);
  }
  EXPECT_EQ(5, LiveRefs());
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(kMoaErrNone, Remove(kKinds[i].kind, refs[i]));
  // New objects may reuse the freed memory; their numbers are new.
  for (const KindCase& k : kKinds) {
    MoaLong ref = Make(k.kind);
    for (MoaLong old : refs) EXPECT_NE(old, ref);
    EXPECT_EQ(kMoaErrNone, Remove(k.kind, ref));
  }
}

}  // namespace
