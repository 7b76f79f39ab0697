/*
 * Plays the host application for a plug-in library: it loads the library, creates instances of its
 * classes, serves it the interfaces it asks for, and calls its script methods. Load must come
 * first, because it builds the class list that RegisterClasses walks. RegisterClasses in turn
 * fills the message tables and hidden instances that NewObject, Call and CallGlobal look up by
 * name. Every script call ends in CallSelector, which hands the plug-in a selector and an argument
 * array. Instances are counted by reference and entered in sets on the host, and Unload consults
 * those sets before it closes the library. Snapshot and Leaks compare the host's resource counts
 * between two moments.
 */
#include "host/host.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/platform.h"

namespace host {

bool ClassInfo::HasInterface(const MoaInterfaceID& iid) const {
  for (const MoaInterfaceID& i : interfaces) {
    if (i == iid) return true;
  }
  return false;
}

// ---------------------------------------------------------------- host objects

MoaError HostObject::QueryInterface(const MoaInterfaceID* iid, void** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  // The plug-in itself resolves interfaces, working on the raw instance memory and the class ID;
  // the wrapper only checks the pointers. *out is cleared beforehand, so a refusal here leaves
  // null.
  if (!iid || !host_->getInterface) return kMoaErrNoInterface;
  return host_->getInterface(instance_, &cls_->id, iid, out);
}

MoaUlong HostObject::Release() {
  // While destroy runs below, the count is already zero. A further Release from inside it stops
  // here and does not tear the instance down twice.
  if (refs_ == 0) return 0;
  if (--refs_ != 0) return refs_;
  Host* host = host_;
  // The order matters: destroy still reads the instance memory, so the memory is freed after it,
  // and the wrapper goes last because both earlier steps use its fields.
  if (cls_->destroy) cls_->destroy(instance_);
  host->calloc.NRFree(instance_);
  host->Forget(this);
  delete this;
  return 0;
}

// ---------------------------------------------------------------- host

namespace {
Host* g_debuggerOwner = nullptr;  // the newest host captures the debugger output
}  // namespace

Host::Host() {
  g_debuggerOwner = this;
  // The sink is a lambda without captures, so it finds its host through the global. Creating a
  // second host moves all further output to that one.
  plat::SetDebugOutputSink([](const char* text) {
    if (g_debuggerOwner) g_debuggerOwner->debugger += text;
  });
}

Host::~Host() {
  // Script objects a caller left behind go first, then the hidden ones.
  std::vector<ScriptObject*> left;
  // The objects are collected first because DeleteObject erases from scriptObjects_, which must
  // not change while it is being iterated. Hidden instances are left out, as Unload deletes those
  // through hidden_.
  for (ScriptObject* object : scriptObjects_) {
    bool hidden = false;
    for (const auto& [name, h] : hidden_) hidden |= h == object;
    if (!hidden) left.push_back(object);
  }
  for (ScriptObject* object : left) DeleteObject(object);
  Unload();
  // A host that has lost the sink to a newer one leaves it alone. With hosts A then B, destroying
  // A changes nothing and B keeps capturing.
  if (g_debuggerOwner == this) {
    plat::SetDebugOutputSink(nullptr);
    g_debuggerOwner = nullptr;
  }
}

// Gives the fault settings of one service by reference, so a caller can change them in place. A
// value outside the cases gets unserved_, which no service in the switch uses.
Fault& Host::FaultOf(Service s) {
  switch (s) {
    case Service::Value: return valueService.fault;
    case Service::List: return lists.fault;
    case Service::MsgWindow: return messages.fault;
    case Service::Handles: return handles.fault;
    case Service::Player: return player.fault;
    case Service::MediaUtils: return mediaUtils.fault;
    case Service::Picture: return pictures.fault;
    case Service::Cast: return cast.fault;
  }
  return unserved_;
}

MoaError Host::QueryInterface(const MoaInterfaceID* iid, void** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  // The fault is ticked before the ID is looked at, so a call with a null ID counts as well, while
  // one with a null out does not.
  if (MoaError err = callbackFault.Tick()) return err;
  if (!iid) return kMoaErrBadArgument;
  struct Row {
    const MoaInterfaceID* iid;
    Fault* fault;
    IMoaUnknown* service;
  };
  const Row rows[] = {
      {&IID_IMoaMmValue, &valueService.fault, &valueService},
      {&IID_IMoaMmList, &lists.fault, &lists},
      {&IID_IMoaMmMsgWindow, &messages.fault, &messages},
      {&IID_IMoaHandleMemory, &handles.fault, &handles},
      {&IID_IMoaDrPlayer, &player.fault, &player},
      {&IID_IMoaDrMediaUtils, &mediaUtils.fault, &mediaUtils},
      {&IID_IMoaMmPicture, &pictures.fault, &pictures},
  };
  for (const Row& row : rows) {
    if (*row.iid == *iid) {
      // A service marked absent answers exactly like an ID that is not in the table, so the
      // plug-in sees a host without that service.
      if (row.fault->absent) return kMoaErrNoInterface;
      return row.service->QueryInterface(iid, out);
    }
  }
  return kMoaErrNoInterface;
}

MoaError Host::Load(const std::string& path, std::string* error) {
  auto fail = [&](MoaError err, const std::string& why) {
    if (error) *error = why;
    if (module_) dlclose(module_);
    module_ = nullptr;
    getClassInfo = nullptr;
    getClassForm = nullptr;
    getInterface = nullptr;
    getClassObject = nullptr;
    canUnloadNow = nullptr;
    classes_.clear();
    return err;
  };
  if (module_) return fail(kMoaErrStillInUse, "a plug-in is loaded already");
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) return fail(kMoaErrNotSupported, dlerror());
  getClassInfo = reinterpret_cast<DllGetClassInfoProc>(dlsym(module_, "DllGetClassInfo"));
  getClassForm = reinterpret_cast<DllGetClassFormProc>(dlsym(module_, "DllGetClassForm"));
  getInterface = reinterpret_cast<DllGetInterfaceProc>(dlsym(module_, "DllGetInterface"));
  getClassObject = reinterpret_cast<DllGetClassObjectProc>(dlsym(module_, "DllGetClassObject"));
  canUnloadNow = reinterpret_cast<DllCanUnloadNowProc>(dlsym(module_, "DllCanUnloadNow"));
  if (!getClassInfo || !getClassForm || !getInterface || !getClassObject || !canUnloadNow)
    return fail(kMoaErrNotSupported, "the plug-in lacks one of the five exports");

  MoaClassInterfaceInfo* table = nullptr;
  if (MoaError err = getClassInfo(&calloc, &table)) return fail(err, "DllGetClassInfo failed");
  // The table has one row for each class and interface pair and ends at the row where both IDs are
  // null; a row with just one null ID does not end it.
  for (const MoaClassInterfaceInfo* e = table; !(MoaIsNullID(e->classID) && MoaIsNullID(e->interfaceID)); ++e) {
    ClassInfo* cls = nullptr;
    // Rows of one class are folded into one entry. The rows (A, IMoaUnknown), (A, X), (A, Y) give
    // a single class A with the interfaces X and Y. The version comes from the first row of the
    // class.
    for (ClassInfo& c : classes_) {
      if (c.id == e->classID) cls = &c;
    }
    if (!cls) {
      classes_.push_back({});
      cls = &classes_.back();
      cls->id = e->classID;
      cls->version = e->classVersion;
    }
    // The IMoaUnknown row stands for the class itself: it fetches the instance size and the create
    // and destroy routines, and is not added to the interface list.
    if (e->interfaceID == IID_IMoaUnknown) {
      MoaError err = getClassForm(&e->classID, &cls->instanceSize, &cls->create, &cls->destroy);
      if (err) {
        calloc.NRFree(table);
        return fail(err, "DllGetClassForm failed");
      }
    } else {
      cls->interfaces.push_back(e->interfaceID);
      cls->interfaceVersions.push_back(e->interfaceVersion);
    }
  }
  // The plug-in got the host's allocator for this table, and the host owns the result, so it is
  // freed here and on the error path above.
  calloc.NRFree(table);
  return kMoaErrNone;
}

const ClassInfo* Host::FindClass(const MoaClassID& id) const {
  for (const ClassInfo& c : classes_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Makes an instance holding one reference, which the caller must Release. On failure *out stays
// null and nothing is left for the caller to free.
MoaError Host::NewInstance(const MoaClassID& id, HostObject** out) {
  *out = nullptr;
  const ClassInfo* cls = FindClass(id);
  if (!cls) return kMoaErrNotSupported;
  // The start of the instance memory is overwritten with a MoaObjectHeader, so a smaller size
  // would be written past its end.
  if (cls->instanceSize < sizeof(MoaObjectHeader)) return kMoaErrInternal;
  void* memory = calloc.NRAlloc(cls->instanceSize);
  if (!memory) return kMoaErrOutOfMem;
  std::memset(memory, 0, cls->instanceSize);
  auto* object = new HostObject(this, cls);
  object->instance_ = memory;
  *static_cast<MoaObjectHeader*>(memory) = {object, this, &calloc};
  // Header and registration are in place before create runs, so the plug-in can already reach the
  // host and its allocator from there.
  objects_.insert(object);
  if (cls->create) {
    if (MoaError err = cls->create(memory)) {
      object->Release();  // the destroy routine gives back what create took
      return err;
    }
  }
  *out = object;
  return kMoaErrNone;
}

// Works in two passes: classes with IMoaRegister first write their entries into the registry, then
// each entry with a msgTable text is parsed and given a hidden instance.
MoaError Host::RegisterClasses(std::string* error) {
  auto fail = [&](MoaError err, const std::string& why) {
    if (error) *error = why;
    return err;
  };
  for (const ClassInfo& cls : classes_) {
    if (!cls.HasInterface(IID_IMoaRegister)) continue;
    HostObject* object = nullptr;
    if (MoaError err = NewInstance(cls.id, &object)) return fail(err, "a registration instance failed");
    void* reg = nullptr;
    MoaError err = object->QueryInterface(&IID_IMoaRegister, &reg);
    if (!err) {
      err = static_cast<IMoaRegister*>(reg)->Register(&registry, &pluginDict_);
      static_cast<IMoaRegister*>(reg)->Release();
    }
    // Both references are given back before err is tested, so a failed Register leaves no instance
    // behind.
    object->Release();
    if (err) return fail(err, "Register failed");
  }
  for (const auto& entry : registry.entries) {
    const RegistryPut* text = entry->Get("msgTable");
    if (!text) continue;
    MsgTable table;
    std::string why;
    if (!ParseMsgTable(text->data, &table, &why)) return fail(kMoaErrBadArgument, "msgTable: " + why);
    // The name is copied because the table is moved on the next line. Both maps must be filled
    // before NewObject, which looks the class up in them.
    std::string name = table.className;
    tables_[name] = std::move(table);
    classOfTable_[name] = entry->classID;
    ScriptObject* hidden = nullptr;
    if (MoaError err = NewObject(name, &hidden)) return fail(err, "the hidden instance of " + name + " failed");
    hidden_[name] = hidden;
  }
  return kMoaErrNone;
}

const MsgTable* Host::TableOf(const std::string& className) const {
  for (const auto& [name, table] : tables_) {
    // Names are compared with SameName, not by map key, so this is a linear search.
    if (SameName(name, className)) return &table;
  }
  return nullptr;
}

MoaError Host::NewObject(const std::string& className, ScriptObject** out) {
  *out = nullptr;
  const MsgTable* table = TableOf(className);
  if (!table) return kMoaErrNotSupported;
  HostObject* object = nullptr;
  // Uses the name stored in the table, since the caller's spelling may differ from the exact key
  // that at() needs.
  if (MoaError err = NewInstance(classOfTable_.at(table->className), &object)) return err;
  void* script = nullptr;
  if (MoaError err = object->QueryInterface(&IID_IMoaMmXScript, &script)) {
    object->Release();
    return err;
  }
  auto* so = new ScriptObject{object, static_cast<IMoaMmXScript*>(script), values.Object(object), table};
  scriptObjects_.insert(so);
  *out = so;
  return kMoaErrNone;
}

void Host::DeleteObject(ScriptObject* so) {
  // Erasing from the set doubles as the ownership test: null, an unknown pointer or a second
  // deletion returns before the object is touched.
  if (!so || !scriptObjects_.erase(so)) return;
  values.Release(so->me);
  so->script->Release();
  so->object->Release();
  delete so;
}

MoaError Host::Call(ScriptObject* so, const std::string& method, const std::vector<MoaMmValue>& args,
                    MoaMmValue* result) {
  if (result) *result = kMoaMmVoid;
  if (!so || !scriptObjects_.count(so)) return kMoaErrBadArgument;
  const MsgMethod* m = so->table->Find(method);
  if (!m) return kMoaErrHandlerNotFound;
  // A global method runs on the class's hidden instance and gets no "me" value, even when called
  // through an ordinary object.
  if (m->global) return CallSelector(hidden_.at(so->table->className), m->selector, false, args, result);
  return CallSelector(so, m->selector, true, args, result);
}

// Takes the first table that has the function as a global method; a method of that name that needs
// an instance is passed over.
MoaError Host::CallGlobal(const std::string& function, const std::vector<MoaMmValue>& args, MoaMmValue* result) {
  if (result) *result = kMoaMmVoid;
  for (const auto& [name, table] : tables_) {
    const MsgMethod* m = table.Find(function);
    if (m && m->global) return CallSelector(hidden_.at(name), m->selector, false, args, result);
  }
  return kMoaErrHandlerNotFound;
}

MoaError Host::CallSelector(ScriptObject* so, uint32_t selector, bool withMe, const std::vector<MoaMmValue>& args,
                            MoaMmValue* result) {
  if (result) *result = kMoaMmVoid;
  if (!so || !scriptObjects_.count(so)) return kMoaErrBadArgument;
  std::vector<MoaMmValue> argv;
  // The object's own value goes in front of the arguments but is not counted. With two arguments
  // the array is {me, a, b} and the count passed is 2.
  if (withMe) argv.push_back(so->me);
  argv.insert(argv.end(), args.begin(), args.end());
  MoaMmCallInfo info{selector, kMoaMmVoid, static_cast<MoaLong>(args.size()), argv.data()};
  MoaError err = so->script->Call(&info);
  if (result) {
    *result = info.result;
  } else {
    // The result belongs to the caller, who must release it, even when an error is returned.
    // Without a result pointer it is released here.
    values.Release(info.result);
  }
  return err;
}

MoaError Host::Unload() {
  if (!module_) return kMoaErrNone;
  // The hidden instances are the host's own hold on the plug-in, so they must go before it is
  // asked whether it can unload.
  for (auto& [name, object] : hidden_) DeleteObject(object);
  hidden_.clear();
  if (MoaError err = canUnloadNow()) return err;
  // The host also checks its own sets, because remaining instances point to entries in classes_
  // and need destroy code inside the library. A refusal here leaves the library loaded.
  if (!scriptObjects_.empty() || !objects_.empty()) return kMoaErrStillInUse;
  tables_.clear();
  classOfTable_.clear();
  classes_.clear();
  getClassInfo = nullptr;
  getClassForm = nullptr;
  getInterface = nullptr;
  getClassObject = nullptr;
  canUnloadNow = nullptr;
  dlclose(module_);
  module_ = nullptr;
  return kMoaErrNone;
}

// ---------------------------------------------------------------- accounting

Counts Host::Snapshot() const {
  Counts c;
  c.values = values.Live();
  c.valueLocks = values.Locked();
  c.handles = handles.Live();
  c.handleLocks = handles.Locked();
  c.blocks = calloc.LiveBlocks();
  c.objects = objects_.size();
  c.bitmaps = cast.LiveBitmaps();
  c.serviceRefs = valueService.refs() + lists.refs() + messages.refs() + handles.refs() + player.refs() + movie.refs() +
                  mediaUtils.refs() + pictures.refs() + cast.Refs();
  c.misuse = valueService.overReleases() + lists.overReleases() + messages.overReleases() + handles.overReleases() +
             player.overReleases() + movie.overReleases() + mediaUtils.overReleases() + pictures.overReleases() +
             cast.OverReleases() + calloc.BadFrees();
  return c;
}

std::string Host::Leaks(const Counts& since) const {
  Counts now = Snapshot();
  std::string out;
  auto item = [&](const char* what, uint64_t then, uint64_t n) {
    // Differences in either direction are reported, one per line, such as "values: 3 -> 5". An
    // empty string means that all the counts match.
    if (then != n) out += std::string(what) + ": " + std::to_string(then) + " -> " + std::to_string(n) + "\n";
  };
  item("values", since.values, now.values);
  item("locked values", since.valueLocks, now.valueLocks);
  item("handles", since.handles, now.handles);
  item("locked handles", since.handleLocks, now.handleLocks);
  item("allocated blocks", since.blocks, now.blocks);
  item("instances", since.objects, now.objects);
  item("bitmap blocks", since.bitmaps, now.bitmaps);
  item("service references", since.serviceRefs, now.serviceRefs);
  item("misuse", since.misuse, now.misuse);
  return out;
}

}  // namespace host
