// The stand-in authoring host: loads a plug-in with dlopen, lists its
// classes, registers its script classes, makes instances and dispatches
// script calls through the call entry, and supplies the services an instance
// asks its callback for. Everything it hands out is counted, so that a test
// can show that the plug-in gave back all of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/media.h"
#include "host/msgtable.h"
#include "host/services.h"
#include "host/values.h"
#include "xtra/moa/moa.h"

namespace host {

class Host;

// What the plug-in says of one of its classes.
struct ClassInfo {
  MoaClassID id = {};
  MoaUlong version = 0;
  size_t instanceSize = 0;
  MoaInstanceCreateProc create = nullptr;
  MoaInstanceDestroyProc destroy = nullptr;
  std::vector<MoaInterfaceID> interfaces;   // besides IMoaUnknown
  std::vector<MoaUlong> interfaceVersions;
  bool HasInterface(const MoaInterfaceID& iid) const;
};

// An instance of a plug-in class: the memory the host allocated for it,
// behind the host's header. Destroyed when its last reference goes.
class HostObject final : public IMoaUnknown {
 public:
  HostObject(Host* host, const ClassInfo* cls) : host_(host), cls_(cls) {}
  MoaError QueryInterface(const MoaInterfaceID* iid, void** out) override;
  MoaUlong AddRef() override { return ++refs_; }
  MoaUlong Release() override;
  void* instance() const { return instance_; }
  const ClassInfo* cls() const { return cls_; }
  MoaUlong refs() const { return refs_; }

 private:
  friend class Host;
  Host* host_;
  const ClassInfo* cls_;
  void* instance_ = nullptr;
  MoaUlong refs_ = 1;
};

// A script object: an instance of a script class, its call entry and the
// value that stands for it as "me".
struct ScriptObject {
  HostObject* object = nullptr;
  IMoaMmXScript* script = nullptr;
  MoaMmValue me = kMoaMmVoid;
  const MsgTable* table = nullptr;
};

// Cast: the movie's cast members and their media.
enum class Service { Value, List, MsgWindow, Handles, Player, MediaUtils, Picture, Cast };

// What is alive at one moment.
struct Counts {
  size_t values = 0, valueLocks = 0, handles = 0, handleLocks = 0, blocks = 0, objects = 0;
  size_t bitmaps = 0;  // bitmap blocks that passed through the host, still alive
  MoaUlong serviceRefs = 0;
  uint32_t misuse = 0;  // over-releases and frees of unknown blocks
  bool operator==(const Counts&) const = default;
};

class Host final : public IMoaCallback {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- services (public so that tests can fill, inspect and break them)
  Fault callbackFault;  // the service-by-id callback itself
  Allocator calloc;
  RegistryCache registry;
  HandleMemory handles;
  ValueStore values{&handles};
  ValueService valueService{&values};
  ListService lists{&values};
  MessageWindow messages;
  Cast cast{&values, &handles};
  Movie movie{&cast};
  Player player{&values, &movie};
  MediaUtils mediaUtils{&cast};
  PictureService pictures{&cast};
  std::string debugger;  // the debugger output, captured

  Fault& FaultOf(Service s);

  // ---- loading
  // dlopen and the five exports, then the class list. A plug-in that lacks an
  // export is not loaded.
  MoaError Load(const std::string& path, std::string* error = nullptr);
  bool Loaded() const { return module_ != nullptr; }
  const std::vector<ClassInfo>& Classes() const { return classes_; }
  const ClassInfo* FindClass(const MoaClassID& id) const;
  // Registers every registration class, reads the method tables of the
  // script classes and makes the hidden instance of each for its globals.
  MoaError RegisterClasses(std::string* error = nullptr);
  const MsgTable* TableOf(const std::string& className) const;
  // Gives up the hidden instances and unloads, only when the plug-in agrees.
  MoaError Unload();

  // The exports, for tests that call them directly.
  DllGetClassInfoProc getClassInfo = nullptr;
  DllGetClassFormProc getClassForm = nullptr;
  DllGetInterfaceProc getInterface = nullptr;
  DllGetClassObjectProc getClassObject = nullptr;
  DllCanUnloadNowProc canUnloadNow = nullptr;

  // ---- instances and calls
  // A raw instance of any class (one reference, the caller's).
  MoaError NewInstance(const MoaClassID& cls, HostObject** out);
  MoaError NewObject(const std::string& className, ScriptObject** out);
  void DeleteObject(ScriptObject* object);
  // A method by name (without case); a global goes to its class's hidden
  // instance without "me". The result passes to the caller (void when null).
  MoaError Call(ScriptObject* object, const std::string& method, const std::vector<MoaMmValue>& args,
                MoaMmValue* result = nullptr);
  MoaError CallGlobal(const std::string& function, const std::vector<MoaMmValue>& args,
                      MoaMmValue* result = nullptr);
  // A raw selector; `withMe` puts the object's "me" before the arguments.
  MoaError CallSelector(ScriptObject* object, uint32_t selector, bool withMe, const std::vector<MoaMmValue>& args,
                        MoaMmValue* result = nullptr);

  // ---- accounting
  Counts Snapshot() const;
  // What differs from the snapshot, one item a line; empty when nothing.
  std::string Leaks(const Counts& since) const;

  // IMoaCallback
  MoaError QueryInterface(const MoaInterfaceID* iid, void** out) override;

 private:
  friend class HostObject;
  void Forget(HostObject* object) { objects_.erase(object); }

  Fault unserved_{true};
  void* module_ = nullptr;
  std::vector<ClassInfo> classes_;
  std::map<std::string, MsgTable> tables_;            // by class name
  std::map<std::string, ScriptObject*> hidden_;        // by class name
  std::map<std::string, MoaClassID> classOfTable_;     // by class name
  std::set<HostObject*> objects_;
  std::set<ScriptObject*> scriptObjects_;
  RegistryEntry pluginDict_{&registry.fault, MoaID{}, MoaID{}};
};

}  // namespace host
