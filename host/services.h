// The stand-in host's services: the counting allocator, the registry cache,
// values with lists and property lists, the message window, handle memory and
// the player. Each can be made absent or made to fail on its N-th call, and
// each counts what it hands out, so that a test can show nothing leaked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "xtra/moa/moa.h"

namespace host {

// What a test makes a service do.
struct Fault {
  bool absent = false;   // the host does not supply the service
  uint64_t failAt = 0;   // the N-th call (from 1) fails; 0 none
  MoaError code = kMoaErrInternal;
  uint64_t calls = 0;    // calls so far

  // Counts a call; the failure code when this is the call that fails.
  MoaError Tick() {
    ++calls;
    return (failAt != 0 && calls == failAt) ? code : kMoaErrNone;
  }
  void FailAt(uint64_t n, MoaError err = kMoaErrInternal) {
    failAt = calls + n;
    code = err;
  }
};

// Reference counting of a host-owned service object: the count is what the
// plug-in holds and must come back to 0.
template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(const MoaInterfaceID& iid) : iid_(iid) {}
  virtual ~Counted() = default;
  MoaError QueryInterface(const MoaInterfaceID* iid, void** out) override {
    if (!out) return kMoaErrBadArgument;
    *out = nullptr;
    if (!iid || !(*iid == iid_ || *iid == IID_IMoaUnknown)) return kMoaErrNoInterface;
    AddRef();
    *out = static_cast<Interface*>(this);
    return kMoaErrNone;
  }
  MoaUlong AddRef() override { return ++refs_; }
  MoaUlong Release() override {
    if (refs_ == 0) {
      ++overReleases_;
      return 0;
    }
    return --refs_;
  }
  MoaUlong refs() const { return refs_; }
  uint32_t overReleases() const { return overReleases_; }

 private:
  MoaInterfaceID iid_;
  MoaUlong refs_ = 0;
  uint32_t overReleases_ = 0;
};

// ---------------------------------------------------------------- allocator

class Allocator final : public IMoaCalloc {
 public:
  Fault fault;
  void* NRAlloc(size_t bytes) override;
  void NRFree(void* block) override;
  size_t LiveBlocks() const { return live_.size(); }
  uint32_t BadFrees() const { return badFrees_; }

 private:
  std::set<void*> live_;
  uint32_t badFrees_ = 0;
};

// ---------------------------------------------------------------- registry

struct RegistryPut {
  MoaLong type;
  std::string data;  // the bytes put (a text of size 0 up to its zero byte)
  MoaLong size;      // the size as given
  std::string key;
};

class RegistryEntry final : public Counted<IMoaDict> {
 public:
  RegistryEntry(Fault* fault, const MoaClassID& cls, const MoaInterfaceID& iid);
  MoaError Put(MoaLong type, const void* data, MoaLong size, const char* key) override;
  MoaClassID classID;
  MoaInterfaceID interfaceID;
  std::vector<RegistryPut> puts;
  // The last value put under the key; null when none.
  const RegistryPut* Get(const std::string& key) const;

 private:
  Fault* fault_;
};

class RegistryCache final : public Counted<IMoaCache> {
 public:
  RegistryCache() : Counted(IID_IMoaUnknown) {}
  Fault fault;
  MoaError AddRegistryEntry(IMoaDict* dict, const MoaClassID* cls, const MoaInterfaceID* iid, IMoaDict** entry) override;
  std::vector<std::unique_ptr<RegistryEntry>> entries;
  const RegistryEntry* Find(const MoaClassID& cls) const;
};

// ---------------------------------------------------------------- handle memory

class HandleMemory final : public Counted<IMoaHandleMemory> {
 public:
  HandleMemory() : Counted(IID_IMoaHandleMemory) {}
  Fault fault;
  MoaHandle NewHandle(MoaLong bytes) override;
  MoaLong GetSize(MoaHandle h) override;
  void* Lock(MoaHandle h) override;
  MoaError Unlock(MoaHandle h) override;
  MoaError Free(MoaHandle h) override;

  // For tests and the other services: no fault counted.
  MoaHandle Make(const std::string& bytes);
  // Frees a live handle; false for any other.
  bool Drop(MoaHandle h);
  bool IsLive(MoaHandle h) const { return live_.count(h) != 0; }
  std::string BytesOf(MoaHandle h) const;
  size_t Live() const { return live_.size(); }
  size_t Locked() const;

 private:
  struct Block {
    std::string bytes;
    int locks = 0;
  };
  std::map<MoaHandle, std::unique_ptr<Block>> live_;
  Block* Find(MoaHandle h) const;
};

// ---------------------------------------------------------------- message window

class MessageWindow final : public Counted<IMoaMmMsgWindow> {
 public:
  MessageWindow() : Counted(IID_IMoaMmMsgWindow) {}
  Fault fault;
  MoaError Print(const char* text) override;
  MoaError PrintInteger(const char* format, MoaLong number) override;
  std::string text;  // everything printed
};

// Splits a transcript into its lines; a last line without its newline
// counts too.
std::vector<std::string> Lines(const std::string& transcript);

}  // namespace host
