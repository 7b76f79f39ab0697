// The plug-in's four component classes, their interface objects, the
// exported functions through which the host finds them, the script instances'
// create and destroy routines and the script call entry.
#include <dlfcn.h>

#include <new>

#include "xtra/method_tables.h"
#include "xtra/shell.h"

#define HOLX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The plug-in's own class ids; fixed for the plug-in's life.
constexpr MoaClassID kDataBaseRegisterClassID = {0x5E1D7A01, 0x4C2B, 0x11EC, {0x9A, 0x31, 0x48, 0x4F, 0x4C, 0x58, 0x00, 0x01}};
constexpr MoaClassID kDataBaseClassID = {0x5E1D7A02, 0x4C2B, 0x11EC, {0x9A, 0x31, 0x48, 0x4F, 0x4C, 0x58, 0x00, 0x02}};
constexpr MoaClassID kCursorRegisterClassID = {0x5E1D7A03, 0x4C2B, 0x11EC, {0x9A, 0x31, 0x48, 0x4F, 0x4C, 0x58, 0x00, 0x03}};
constexpr MoaClassID kCursorClassID = {0x5E1D7A04, 0x4C2B, 0x11EC, {0x9A, 0x31, 0x48, 0x4F, 0x4C, 0x58, 0x00, 0x04}};

void* g_module = nullptr;       // stored when the system loads the plug-in
uint32_t g_liveInterfaces = 0;  // interface objects made and not yet freed

__attribute__((constructor)) void OnLoad() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OnLoad), &info)) g_module = info.dli_fbase;
}

// ---------------------------------------------------------------- interface objects

// The part every interface object shares: the owning instance and a count.
// Each object holds two references on its owner from its creation, and one
// more for each AddRef.
template <class Base>
class InterfaceObject : public Base {
 public:
  explicit InterfaceObject(MoaObjectHeader* owner) : owner_(owner) {}
  virtual ~InterfaceObject() = default;

  MoaError QueryInterface(const MoaInterfaceID* iid, void** out) override {
    return owner_->object->QueryInterface(iid, out);
  }
  MoaUlong AddRef() override {
    owner_->object->AddRef();
    return ++refs_;
  }
  MoaUlong Release() override {
    if (refs_ == 0) return 0;  // released once too often: nothing left to give back
    IMoaUnknown* owner = owner_->object;
    MoaUlong left = --refs_;
    if (left == 0) {
      IMoaCalloc* calloc = owner_->calloc;
      this->~InterfaceObject();
      calloc->NRFree(this);
      --g_liveInterfaces;
      owner->Release();
    }
    owner->Release();
    return left;
  }

 protected:
  MoaObjectHeader* owner_;
  MoaUlong refs_ = 1;
};

template <class T>
MoaError MakeInterface(void* instance, void** out) {
  auto* header = static_cast<MoaObjectHeader*>(instance);
  *out = nullptr;
  if (!header->object || !header->calloc) return kMoaErrNotSupported;
  void* memory = header->calloc->NRAlloc(sizeof(T));
  while (!memory) {
    std::new_handler handler = std::get_new_handler();
    if (!handler) break;
    handler();  // may throw std::bad_alloc: caught by the export
    memory = header->calloc->NRAlloc(sizeof(T));
  }
  if (!memory) return kMoaErrOutOfMem;
  T* object = new (memory) T(header);
  header->object->AddRef();
  header->object->AddRef();
  ++g_liveInterfaces;
  *out = object->Interface();
  return kMoaErrNone;
}

MoaError RegisterScriptClass(IMoaCache* cache, IMoaDict* dict, const MoaClassID& classID, const char* msgTable) {
  if (!cache) return kMoaErrNotSupported;
  IMoaDict* entry = nullptr;
  MoaError err = cache->AddRegistryEntry(dict, &classID, &IID_IMoaMmXScript, &entry);
  if (err != kMoaErrNone) return err;
  if (!entry) return kMoaErrInternal;
  err = entry->Put(kMoaDictTypeText, msgTable, 0, "msgTable");
  if (err != kMoaErrNone) return err;
  const uint8_t safe = 1;
  return entry->Put(kMoaDictTypeBool, &safe, 1, "safeForShockwave");
}

MoaError Dispatch(HOLX_Class cls, void* instance, MoaMmCallInfo* info) noexcept;

class HDBRegister_IMoaRegister : public InterfaceObject<IMoaRegister> {
 public:
  using InterfaceObject::InterfaceObject;
  IMoaRegister* Interface() { return this; }
  MoaError Register(IMoaCache* cache, IMoaDict* dict) override {
    return RegisterScriptClass(cache, dict, kDataBaseClassID, HOLX_DataBaseMsgTable);
  }
};

class HCurRegister_IMoaRegister : public InterfaceObject<IMoaRegister> {
 public:
  using InterfaceObject::InterfaceObject;
  IMoaRegister* Interface() { return this; }
  MoaError Register(IMoaCache* cache, IMoaDict* dict) override {
    return RegisterScriptClass(cache, dict, kCursorClassID, HOLX_CursorMsgTable);
  }
};

class HDataBase_IMoaMmXScript : public InterfaceObject<IMoaMmXScript> {
 public:
  using InterfaceObject::InterfaceObject;
  IMoaMmXScript* Interface() { return this; }
  MoaError Call(MoaMmCallInfo* info) override { return Dispatch(HOLX_Class::DataBase, owner_, info); }
};

class HCursor_IMoaMmXScript : public InterfaceObject<IMoaMmXScript> {
 public:
  using InterfaceObject::InterfaceObject;
  IMoaMmXScript* Interface() { return this; }
  MoaError Call(MoaMmCallInfo* info) override { return Dispatch(HOLX_Class::Cursor, owner_, info); }
};

// ---------------------------------------------------------------- instances

template <class T>
void ReleaseSlot(T*& slot) {
  if (slot) {
    T* held = slot;
    slot = nullptr;
    held->Release();
  }
}

template <class T>
T* TakeService(IMoaCallback* callback, const MoaInterfaceID& iid, MoaError* err) {
  void* service = nullptr;
  *err = callback ? callback->QueryInterface(&iid, &service) : kMoaErrNotSupported;
  return *err == kMoaErrNone ? static_cast<T*>(service) : nullptr;
}

// Takes the seven services from the instance's callback; a service that the
// host does not give leaves its slot null. The result is that of the player.
MoaError TakeServices(const MoaObjectHeader& header, HOLX_Services* s) {
  MoaError err = kMoaErrNone, playerErr = kMoaErrNone;
  s->value = TakeService<IMoaMmValue>(header.callback, IID_IMoaMmValue, &err);
  s->list = TakeService<IMoaMmList>(header.callback, IID_IMoaMmList, &err);
  s->msgWindow = TakeService<IMoaMmMsgWindow>(header.callback, IID_IMoaMmMsgWindow, &err);
  s->handles = TakeService<IMoaHandleMemory>(header.callback, IID_IMoaHandleMemory, &err);
  s->player = TakeService<IMoaDrPlayer>(header.callback, IID_IMoaDrPlayer, &playerErr);
  s->mediaUtils = TakeService<IMoaDrMediaUtils>(header.callback, IID_IMoaDrMediaUtils, &err);
  s->picture = TakeService<IMoaMmPicture>(header.callback, IID_IMoaMmPicture, &err);
  return playerErr;
}

// Every service but the message window, which the log still needs.
void ReleaseServices(HOLX_Services* s) {
  ReleaseSlot(s->value);
  ReleaseSlot(s->list);
  ReleaseSlot(s->handles);
  ReleaseSlot(s->player);
  ReleaseSlot(s->mediaUtils);
  ReleaseSlot(s->picture);
}

void ReleaseWork(HOLX_WorkSlots* w) {
  ReleaseSlot(w->memberMedia);
  ReleaseSlot(w->member);
  ReleaseSlot(w->movie);
}

MoaError HDataBase_Create(void* instance) {
  try {
    auto* self = static_cast<HDataBase_Instance*>(instance);
    self->db = nullptr;
    self->services = {};
    self->work = {};
    MoaError result = TakeServices(self->header, &self->services);
    HOLX_LastError = 0;
    HOLX_LogEntry(self->services, "new HDatabase");
    return result;
  } catch (...) {
    return kMoaErrInternal;
  }
}

void HDataBase_Destroy(void* instance) {
  auto* self = static_cast<HDataBase_Instance*>(instance);
  HOLX_LogEntry(self->services, "HDatabase_Destroy\n");
  HOLX_LastError = 0;
  ReleaseServices(&self->services);
  ReleaseWork(&self->work);
  HOLX_LogDone(self->services);
  ReleaseSlot(self->services.msgWindow);
  HOLX_DeleteOwned(self);
}

MoaError HCursor_Create(void* instance) {
  try {
    auto* self = static_cast<HCursor_Instance*>(instance);
    self->cursor = nullptr;
    self->bindings = nullptr;
    self->services = {};
    self->work = {};
    MoaError result = TakeServices(self->header, &self->services);
    HOLX_LastError = 0;
    return result;
  } catch (...) {
    return kMoaErrInternal;
  }
}

void HCursor_Destroy(void* instance) {
  auto* self = static_cast<HCursor_Instance*>(instance);
  HOLX_LogEntry(self->services, "Cursor_Destroy");
  ReleaseServices(&self->services);
  ReleaseWork(&self->work);
  HOLX_LogDone(self->services);
  ReleaseSlot(self->services.msgWindow);
  HOLX_DeleteOwned(self);
}

MoaError RegisterCreate(void*) { return kMoaErrNone; }
void RegisterDestroy(void*) {}

// ---------------------------------------------------------------- script calls

// Cursor methods that work on cast members: the current movie is fetched first.
bool NeedsMovie(HOLX_Class cls, uint32_t selector) {
  return cls == HOLX_Class::Cursor && (selector == 34 || selector == 35 || selector == 36 || selector == 42);
}

MoaError Dispatch(HOLX_Class cls, void* instance, MoaMmCallInfo* info) noexcept {
  if (!info) return kMoaErrBadArgument;
  try {
    const uint32_t selector = info->selector;
    const bool db = cls == HOLX_Class::DataBase;
    const char* logName = db ? HOLX_DataBaseLogName(selector) : HOLX_CursorLogName(selector);
    HOLX_Handler handler = logName ? HOLX_FindHandler(cls, selector) : HOLX_Handler{nullptr, 0};
    HOLX_Call call(cls, instance, info, db && HOLX_DataBaseIsGlobal(selector));
    HOLX_Services& services = call.Services();
    HOLX_WorkSlots& work = call.Work();
    int32_t result = 0;
    if (NeedsMovie(cls, selector)) {
      if (!services.player) {
        // Nothing runs without the player; the script learns why.
        HOLX_LastError = kMoaErrNotSupported;
        HOLX_LogExit(services, HOLX_LastError);
        return HOLX_LastError;
      }
      IMoaDrMovie* movie = nullptr;
      if (services.player->GetActiveMovie(&movie) != kMoaErrNone) {
        if (movie) movie->Release();
        return kMoaErrNoInterface;
      }
      work.movie = movie;
    }
    // A selector without a handler runs nothing and answers 0.
    if (handler.work) result = HOLX_RunHandler(call, logName, handler);
    HOLX_LogExit(services, result);
    if (cls == HOLX_Class::Cursor) ReleaseSlot(work.movie);
    return result;
  } catch (...) {
    HOLX_LastError = HOLX_CodeOfCurrentException();
    return HOLX_LastError;
  }
}

// ---------------------------------------------------------------- the class table

struct ClassRow {
  const MoaClassID* classID;
  size_t instanceSize;
  MoaInstanceCreateProc create;
  MoaInstanceDestroyProc destroy;
  const MoaInterfaceID* iid;
  MoaError (*makeInterface)(void* instance, void** out);
};

const ClassRow kClasses[] = {
    {&kDataBaseRegisterClassID, sizeof(HOLX_RegisterInstance), RegisterCreate, RegisterDestroy, &IID_IMoaRegister,
     MakeInterface<HDBRegister_IMoaRegister>},
    {&kDataBaseClassID, sizeof(HDataBase_Instance), HDataBase_Create, HDataBase_Destroy, &IID_IMoaMmXScript,
     MakeInterface<HDataBase_IMoaMmXScript>},
    {&kCursorRegisterClassID, sizeof(HOLX_RegisterInstance), RegisterCreate, RegisterDestroy, &IID_IMoaRegister,
     MakeInterface<HCurRegister_IMoaRegister>},
    {&kCursorClassID, sizeof(HCursor_Instance), HCursor_Create, HCursor_Destroy, &IID_IMoaMmXScript,
     MakeInterface<HCursor_IMoaMmXScript>},
};

}  // namespace

// ---------------------------------------------------------------- exports

HOLX_EXPORT MoaError DllGetClassInfo(IMoaCalloc* calloc, MoaClassInterfaceInfo** out) {
  try {
    if (!out) return kMoaErrBadArgument;
    *out = nullptr;
    if (!calloc) return kMoaErrNotSupported;
    size_t entries = 0;
    for (const ClassRow& row : kClasses) {
      (void)row;
      entries += 2;  // its class form and its interface
    }
    auto* table = static_cast<MoaClassInterfaceInfo*>(calloc->NRAlloc(sizeof(MoaClassInterfaceInfo) * (entries + 1)));
    if (!table) return kMoaErrOutOfMem;
    MoaClassInterfaceInfo* entry = table;
    for (const ClassRow& row : kClasses) {
      *entry++ = {*row.classID, kHolxVersion, IID_IMoaUnknown, 1};
      *entry++ = {*row.classID, kHolxVersion, *row.iid, kHolxVersion};
    }
    *entry = {};  // the terminator: zero class and interface ids
    *out = table;
    return kMoaErrNone;
  } catch (...) {
    return kMoaErrInternal;
  }
}

HOLX_EXPORT MoaError DllGetClassForm(const MoaClassID* classID, size_t* instanceSize, MoaInstanceCreateProc* create,
                                     MoaInstanceDestroyProc* destroy) {
  if (!classID || !instanceSize || !create || !destroy) return kMoaErrBadArgument;
  for (const ClassRow& row : kClasses) {
    if (*row.classID == *classID) {
      *instanceSize = row.instanceSize;
      *create = row.create;
      *destroy = row.destroy;
      return kMoaErrNone;
    }
  }
  return kMoaErrNotSupported;
}

HOLX_EXPORT MoaError DllGetInterface(void* instance, const MoaClassID* classID, const MoaInterfaceID* iid,
                                     void** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  if (!instance || !classID || !iid) return kMoaErrBadArgument;
  try {
    for (const ClassRow& row : kClasses) {
      if (*row.classID == *classID && *row.iid == *iid) return row.makeInterface(instance, out);
    }
    return kMoaErrNoInterface;
  } catch (const std::bad_alloc&) {
    return kMoaErrOutOfMem;
  } catch (...) {
    return kMoaErrInternal;
  }
}

HOLX_EXPORT MoaError DllGetClassObject(const MoaClassID*, const MoaInterfaceID*, void** out) {
  if (out) *out = nullptr;
  return kMoaErrNotSupported;
}

HOLX_EXPORT MoaError DllCanUnloadNow() { return g_liveInterfaces != 0 ? kMoaErrStillInUse : kMoaErrNone; }
