// A stand-in host with a plug-in loaded and its classes registered; at the
// end of each test everything the host handed out must be back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace xtratest {

class HostTest : public ::testing::Test {
 protected:
  // Loads and registers; faults set on the host before this call hold for
  // the hidden instances too.
  void Start(const char* path) {
    std::string why;
    ASSERT_EQ(kMoaErrNone, h->Load(path, &why)) << why;
    ASSERT_EQ(kMoaErrNone, h->RegisterClasses(&why)) << why;
    started = h->Snapshot();
  }

  // Gives back what the test held, then checks that nothing else is out.
  void TearDown() override {
    objects_.clear();
    owned_.clear();
    if (!h->Loaded()) return;
    EXPECT_EQ("", h->Leaks(started));
    EXPECT_EQ(kMoaErrNone, h->Unload());
    EXPECT_EQ("", h->Leaks(host::Counts{}));
  }

  MoaMmValue Int(MoaLong i) { return Own(h->values.Int(i)); }
  MoaMmValue Str(const std::string& s) { return Own(h->values.Str(s)); }
  // A value released at the end of the test.
  MoaMmValue Own(MoaMmValue v) {
    owned_.push_back(std::make_unique<Held>(h.get(), v));
    return v;
  }
  MoaLong IntOf(MoaMmValue v) {
    MoaLong n = -99999;
    EXPECT_TRUE(h->values.IntOf(v, &n)) << h->values.Text(v);
    return n;
  }

  // A script object deleted at the end of the test.
  host::ScriptObject* New(const std::string& cls) {
    host::ScriptObject* object = nullptr;
    EXPECT_EQ(kMoaErrNone, h->NewObject(cls, &object));
    objects_.push_back(std::make_unique<HeldObject>(h.get(), object));
    return object;
  }

  std::unique_ptr<host::Host> h = std::make_unique<host::Host>();
  host::Counts started;

 private:
  struct Held {
    Held(host::Host* host, MoaMmValue v) : host(host), v(v) {}
    ~Held() { host->values.Release(v); }
    host::Host* host;
    MoaMmValue v;
  };
  struct HeldObject {
    HeldObject(host::Host* host, host::ScriptObject* o) : host(host), o(o) {}
    ~HeldObject() { host->DeleteObject(o); }
    host::Host* host;
    host::ScriptObject* o;
  };
  std::vector<std::unique_ptr<Held>> owned_;
  std::vector<std::unique_ptr<HeldObject>> objects_;
};

}  // namespace xtratest
