#include "host/services.h"

#include <cstdlib>
#include <cstring>

namespace host {

// ---------------------------------------------------------------- allocator

void* Allocator::NRAlloc(size_t bytes) {
  if (fault.Tick() != kMoaErrNone) return nullptr;
  void* block = std::malloc(bytes ? bytes : 1);
  if (block) live_.insert(block);
  return block;
}

void Allocator::NRFree(void* block) {
  if (!block) return;
  if (live_.erase(block) == 0) {
    ++badFrees_;  // not a block of ours, or freed twice: left alone
    return;
  }
  std::free(block);
}

// ---------------------------------------------------------------- registry

RegistryEntry::RegistryEntry(Fault* fault, const MoaClassID& cls, const MoaInterfaceID& iid)
    : Counted(IID_IMoaUnknown), classID(cls), interfaceID(iid), fault_(fault) {}

MoaError RegistryEntry::Put(MoaLong type, const void* data, MoaLong size, const char* key) {
  if (MoaError err = fault_->Tick()) return err;
  if (!key || (!data && size != 0) || size < 0) return kMoaErrBadArgument;
  RegistryPut put{type, {}, size, key};
  if (data) {
    const char* bytes = static_cast<const char*>(data);
    put.data = (size == 0 && type == kMoaDictTypeText) ? std::string(bytes) : std::string(bytes, size);
  }
  puts.push_back(std::move(put));
  return kMoaErrNone;
}

const RegistryPut* RegistryEntry::Get(const std::string& key) const {
  for (auto it = puts.rbegin(); it != puts.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

MoaError RegistryCache::AddRegistryEntry(IMoaDict*, const MoaClassID* cls, const MoaInterfaceID* iid,
                                         IMoaDict** entry) {
  if (!entry) return kMoaErrBadArgument;
  *entry = nullptr;
  if (MoaError err = fault.Tick()) return err;
  if (!cls || !iid) return kMoaErrBadArgument;
  entries.push_back(std::make_unique<RegistryEntry>(&fault, *cls, *iid));
  *entry = entries.back().get();
  return kMoaErrNone;
}

const RegistryEntry* RegistryCache::Find(const MoaClassID& cls) const {
  for (const auto& e : entries) {
    if (e->classID == cls) return e.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------- handle memory

HandleMemory::Block* HandleMemory::Find(MoaHandle h) const {
  auto it = live_.find(h);
  return it == live_.end() ? nullptr : it->second.get();
}

MoaHandle HandleMemory::NewHandle(MoaLong bytes) {
  if (fault.Tick() != kMoaErrNone || bytes < 0) return nullptr;
  return Make(std::string(static_cast<size_t>(bytes), '\0'));
}

MoaHandle HandleMemory::Make(const std::string& bytes) {
  auto block = std::make_unique<Block>();
  block->bytes = bytes;
  MoaHandle h = block.get();
  live_.emplace(h, std::move(block));
  return h;
}

bool HandleMemory::Drop(MoaHandle h) { return live_.erase(h) != 0; }

MoaLong HandleMemory::GetSize(MoaHandle h) {
  if (fault.Tick() != kMoaErrNone) return 0;
  Block* b = Find(h);
  return b ? static_cast<MoaLong>(b->bytes.size()) : 0;
}

void* HandleMemory::Lock(MoaHandle h) {
  if (fault.Tick() != kMoaErrNone) return nullptr;
  Block* b = Find(h);
  if (!b) return nullptr;
  ++b->locks;
  return b->bytes.data();  // never null, even for no bytes
}

MoaError HandleMemory::Unlock(MoaHandle h) {
  ++fault.calls;  // as Free: never fails on purpose
  Block* b = Find(h);
  if (!b || b->locks == 0) return kMoaErrBadHandle;
  --b->locks;
  return kMoaErrNone;
}

MoaError HandleMemory::Free(MoaHandle h) {
  // Counted, but freeing never fails on purpose: a failure here could only
  // leak the block.
  ++fault.calls;
  if (live_.erase(h) == 0) return kMoaErrBadHandle;
  return kMoaErrNone;
}

std::string HandleMemory::BytesOf(MoaHandle h) const {
  Block* b = Find(h);
  return b ? b->bytes : std::string();
}

size_t HandleMemory::Locked() const {
  size_t n = 0;
  for (const auto& [h, b] : live_) n += b->locks != 0;
  return n;
}

// ---------------------------------------------------------------- message window

MoaError MessageWindow::Print(const char* s) {
  if (MoaError err = fault.Tick()) return err;
  if (!s) return kMoaErrBadArgument;
  text += s;
  return kMoaErrNone;
}

MoaError MessageWindow::PrintInteger(const char* format, MoaLong number) {
  if (MoaError err = fault.Tick()) return err;
  if (!format) return kMoaErrBadArgument;
  // The number replaces the first "%d"; the rest is printed as it stands.
  std::string f(format);
  size_t at = f.find("%d");
  if (at != std::string::npos) f.replace(at, 2, std::to_string(number));
  text += f;
  return kMoaErrNone;
}

std::vector<std::string> Lines(const std::string& transcript) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < transcript.size()) {
    size_t end = transcript.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(transcript.substr(pos));
      break;
    }
    lines.push_back(transcript.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace host
