// The component interfaces through which the authoring host and the plug-in
// speak: identifiers, result codes, reference counting, class registration,
// the script call entry and the host's services (values, lists, the message
// window, handle memory, the player, media and pictures).
//
// Both sides are built by the same compiler: an interface is a class of pure
// virtual operations whose table is the interface's operation table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------- basics

using MoaError = int32_t;
using MoaLong = int32_t;
using MoaUlong = uint32_t;

// Result codes. 0 is success; the failures are negative 32-bit values.
constexpr MoaError kMoaErrNone = 0;
constexpr MoaError kMoaErrInternal = static_cast<MoaError>(0x80040001u);      // failure of no other kind
constexpr MoaError kMoaErrOutOfMem = static_cast<MoaError>(0x80040002u);
constexpr MoaError kMoaErrStillInUse = static_cast<MoaError>(0x80040003u);
constexpr MoaError kMoaErrNoInterface = static_cast<MoaError>(0x80040004u);  // also: no current movie
constexpr MoaError kMoaErrNotSupported = static_cast<MoaError>(0x80040005u); // also: unknown class
// Value service failures.
constexpr MoaError kMoaErrBadValue = static_cast<MoaError>(0x80040101u);        // not a live value
constexpr MoaError kMoaErrIntegerExpected = static_cast<MoaError>(0x80040102u);
constexpr MoaError kMoaErrFloatExpected = static_cast<MoaError>(0x80040103u);
constexpr MoaError kMoaErrStringExpected = static_cast<MoaError>(0x80040104u);
constexpr MoaError kMoaErrSymbolExpected = static_cast<MoaError>(0x80040105u);
constexpr MoaError kMoaErrListExpected = static_cast<MoaError>(0x80040106u);
constexpr MoaError kMoaErrPropListExpected = static_cast<MoaError>(0x80040107u);
constexpr MoaError kMoaErrIndexOutOfRange = static_cast<MoaError>(0x80040108u);
constexpr MoaError kMoaErrBadHandle = static_cast<MoaError>(0x80040109u);
constexpr MoaError kMoaErrHandlerNotFound = static_cast<MoaError>(0x8004010Au);
constexpr MoaError kMoaErrBadArgument = static_cast<MoaError>(0x8004010Bu);
// Movie failures.
constexpr MoaError kMoaErrNoMember = static_cast<MoaError>(0x80040201u);  // no such cast member, or it is gone

// A 16-byte identifier of a class or an interface.
struct MoaID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
using MoaClassID = MoaID;
using MoaInterfaceID = MoaID;

inline bool MoaEqualID(const MoaID& a, const MoaID& b) { return std::memcmp(&a, &b, sizeof(MoaID)) == 0; }
inline bool operator==(const MoaID& a, const MoaID& b) { return MoaEqualID(a, b); }
inline bool MoaIsNullID(const MoaID& a) { return a == MoaID{}; }

// Interface ids of the host.
constexpr MoaInterfaceID IID_IMoaUnknown = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr MoaInterfaceID IID_IMoaRegister = {0xAC3E7803, 0x0002, 0x8FE5, {0, 0, 0x08, 0x00, 0x07, 0x16, 0x0D, 0xC3}};
constexpr MoaInterfaceID IID_IMoaMmXScript = {0xAC401FB6, 0x0001, 0xF9B0, {0, 0, 0x08, 0x00, 0x07, 0x2C, 0x63, 0x26}};
constexpr MoaInterfaceID IID_IMoaMmValue = {0x151A5780, 0x32BD, 0x11D0, {0x81, 0x51, 0x00, 0xAA, 0x00, 0x5F, 0x3C, 0x08}};
constexpr MoaInterfaceID IID_IMoaMmList = {0xAC96CF98, 0x0045, 0x5C0B, {0, 0, 0x00, 0x40, 0x10, 0x50, 0x23, 0xFB}};
constexpr MoaInterfaceID IID_IMoaMmMsgWindow = {0x3F698780, 0x32BE, 0x11D0, {0x81, 0x51, 0x00, 0xAA, 0x00, 0x5F, 0x3C, 0x08}};
constexpr MoaInterfaceID IID_IMoaHandleMemory = {0xAB9D9921, 0x7F02, 0x2F99, {0x48, 0x7F, 0x08, 0x00, 0x07, 0x16, 0x0D, 0xC3}};
constexpr MoaInterfaceID IID_IMoaDrPlayer = {0xAC401B78, 0x0000, 0xFA7D, {0, 0, 0x08, 0x00, 0x07, 0x2C, 0x63, 0x26}};
constexpr MoaInterfaceID IID_IMoaDrMediaUtils = {0xAC96CFC0, 0x0045, 0x6597, {0, 0, 0x00, 0x40, 0x10, 0x50, 0x23, 0xFB}};
constexpr MoaInterfaceID IID_IMoaMmPicture = {0xBA9FA4A5, 0x363E, 0x11D2, {0xAA, 0x59, 0x00, 0xA0, 0xC9, 0x09, 0x14, 0x28}};

// ---------------------------------------------------------------- reference counting

class IMoaUnknown {
 public:
  virtual MoaError QueryInterface(const MoaInterfaceID* iid, void** out) = 0;
  virtual MoaUlong AddRef() = 0;
  virtual MoaUlong Release() = 0;

 protected:
  ~IMoaUnknown() = default;
};

// The host's allocator: a block of n bytes or null; free.
class IMoaCalloc {
 public:
  virtual void* NRAlloc(size_t bytes) = 0;
  virtual void NRFree(void* block) = 0;

 protected:
  ~IMoaCalloc() = default;
};

// The host's callback: hands out a service by interface id, with one
// reference that the receiver releases.
class IMoaCallback {
 public:
  virtual MoaError QueryInterface(const MoaInterfaceID* iid, void** out) = 0;

 protected:
  ~IMoaCallback() = default;
};

// The header that the host puts at the start of every instance it allocates
// for a class of the plug-in: the host object itself (its reference count and
// interfaces), its service callback and its allocator.
struct MoaObjectHeader {
  IMoaUnknown* object;
  IMoaCallback* callback;
  IMoaCalloc* calloc;
};

// ---------------------------------------------------------------- class discovery

constexpr MoaUlong kHolxVersion = 0x01060042;

// One entry of the table that DllGetClassInfo fills (40 bytes).
struct MoaClassInterfaceInfo {
  MoaClassID classID;
  MoaUlong classVersion;
  MoaInterfaceID interfaceID;
  MoaUlong interfaceVersion;
};
static_assert(sizeof(MoaClassInterfaceInfo) == 40, "class info entries are 40 bytes");

using MoaInstanceCreateProc = MoaError (*)(void* instance);
using MoaInstanceDestroyProc = void (*)(void* instance);

extern "C" {
using DllGetClassInfoProc = MoaError (*)(IMoaCalloc* calloc, MoaClassInterfaceInfo** out);
using DllGetClassFormProc = MoaError (*)(const MoaClassID* classID, size_t* instanceSize,
                                         MoaInstanceCreateProc* create, MoaInstanceDestroyProc* destroy);
using DllGetInterfaceProc = MoaError (*)(void* instance, const MoaClassID* classID,
                                         const MoaInterfaceID* iid, void** out);
using DllGetClassObjectProc = MoaError (*)(const MoaClassID* classID, const MoaInterfaceID* iid, void** out);
using DllCanUnloadNowProc = MoaError (*)();
}

// ---------------------------------------------------------------- registration

// Registry entry types.
constexpr MoaLong kMoaDictTypeBool = 6;
constexpr MoaLong kMoaDictTypeText = 9;

// A registry entry: a dictionary of typed values by key. A size of 0 for a
// text means its length up to the closing zero byte.
class IMoaDict : public IMoaUnknown {
 public:
  virtual MoaError Put(MoaLong type, const void* data, MoaLong size, const char* key) = 0;
};

// The host's registry cache. The entry it hands out stays the cache's.
class IMoaCache : public IMoaUnknown {
 public:
  virtual MoaError AddRegistryEntry(IMoaDict* dict, const MoaClassID* classID, const MoaInterfaceID* iid,
                                    IMoaDict** entry) = 0;
};

class IMoaRegister : public IMoaUnknown {
 public:
  virtual MoaError Register(IMoaCache* cache, IMoaDict* dict) = 0;
};

// ---------------------------------------------------------------- values

// A host value: an 8-byte token of the value service; 0 is void.
struct MoaMmValue {
  uint64_t bits;
};
constexpr MoaMmValue kMoaMmVoid = {0};

using MoaMmSymbol = uint32_t;  // 0 is no symbol
using MoaHandle = void*;       // host handle memory

enum MoaMmValueType : MoaLong {
  kMoaMmValueTypeVoid = 0,
  kMoaMmValueTypeInteger = 1,
  kMoaMmValueTypeSymbol = 2,
  kMoaMmValueTypeString = 3,
  kMoaMmValueTypeObject = 4,
  kMoaMmValueTypePicture = 5,
  kMoaMmValueTypeFloat = 6,
  kMoaMmValueTypeList = 7,
  kMoaMmValueTypePropList = 10,
  kMoaMmValueTypeMemberRef = 11,
};

// The script call record.
struct MoaMmCallInfo {
  MoaUlong selector;     // position of the method in its class's method table
  MoaMmValue result;     // void at the start; set by the method
  MoaLong argc;          // arguments, not counting "me"
  MoaMmValue* argv;      // "me" first for an instance method, then the arguments
};

class IMoaMmXScript : public IMoaUnknown {
 public:
  virtual MoaError Call(MoaMmCallInfo* call) = 0;
};

// Value service. Every value handed out carries one reference that the
// receiver gives back with ValueRelease.
class IMoaMmValue : public IMoaUnknown {
 public:
  virtual MoaError ValueType(MoaMmValue v, MoaLong* type) = 0;
  virtual MoaError ValueToInteger(MoaMmValue v, MoaLong* out) = 0;  // fails for non-numbers
  virtual MoaError IntegerToValue(MoaLong i, MoaMmValue* out) = 0;
  virtual MoaError ValueToFloat(MoaMmValue v, double* out) = 0;
  virtual MoaError FloatToValue(double d, MoaMmValue* out) = 0;
  // The value's text, cut to fit a buffer of `size` bytes with its zero byte.
  virtual MoaError ValueToString(MoaMmValue v, char* buf, MoaLong size) = 0;
  virtual MoaError StringToValue(const char* text, MoaMmValue* out) = 0;
  virtual MoaError BytesToValue(const char* bytes, MoaLong length, MoaMmValue* out) = 0;
  // The string's own bytes, valid until the matching unlock.
  virtual MoaError ValueStringLock(MoaMmValue v, const char** text) = 0;
  virtual MoaError ValueStringUnlock(MoaMmValue v) = 0;
  virtual MoaError ValueStringLength(MoaMmValue v, MoaLong* length) = 0;
  virtual MoaError StringToSymbol(const char* text, MoaMmSymbol* out) = 0;
  virtual MoaError SymbolToString(MoaMmSymbol s, char* buf, MoaLong size) = 0;
  virtual MoaError SymbolToValue(MoaMmSymbol s, MoaMmValue* out) = 0;
  virtual MoaError ValueToSymbol(MoaMmValue v, MoaMmSymbol* out) = 0;
  // A string of the handle's bytes, a closing zero byte left out.
  virtual MoaError HandleToValue(MoaHandle h, MoaMmValue* out) = 0;
  virtual MoaError ValueAddRef(MoaMmValue v) = 0;
  virtual MoaError ValueRelease(MoaMmValue v) = 0;
};

// Lists and property lists (indexes from 1). Values put in are referenced by
// the list; values taken out carry a reference of their own.
class IMoaMmList : public IMoaUnknown {
 public:
  virtual MoaError NewListValue(MoaMmValue* out) = 0;
  virtual MoaError NewPropListValue(MoaMmValue* out) = 0;
  virtual MoaError CountElements(MoaMmValue list, MoaLong* count) = 0;
  virtual MoaError AppendValueToList(MoaMmValue list, MoaMmValue v) = 0;
  virtual MoaError GetValueByIndex(MoaMmValue list, MoaLong index, MoaMmValue* out) = 0;
  virtual MoaError GetPropertyByIndex(MoaMmValue list, MoaLong index, MoaMmSymbol* name, MoaMmValue* out) = 0;
  virtual MoaError AppendValueToPropList(MoaMmValue list, MoaMmSymbol name, MoaMmValue v) = 0;
};

// The message window of the authoring host.
class IMoaMmMsgWindow : public IMoaUnknown {
 public:
  virtual MoaError Print(const char* text) = 0;
  // `format` holds one "%d" for the number.
  virtual MoaError PrintInteger(const char* format, MoaLong number) = 0;
};

class IMoaHandleMemory : public IMoaUnknown {
 public:
  virtual MoaHandle NewHandle(MoaLong bytes) = 0;  // null on failure
  virtual MoaLong GetSize(MoaHandle h) = 0;
  virtual void* Lock(MoaHandle h) = 0;
  virtual MoaError Unlock(MoaHandle h) = 0;
  virtual MoaError Free(MoaHandle h) = 0;
};

// ---------------------------------------------------------------- movies and media

// A cast member reference (cast library and member number).
struct MoaDrCMRef {
  MoaLong castLib;
  MoaLong member;
};

// A media descriptor: label and format symbols and the media data.
struct MoaDrMediaInfo {
  MoaMmSymbol label;
  MoaMmSymbol format;
  void* data;  // a host handle, or for "winDIB" a global-memory handle
};

class IMoaDrMediaAccess : public IMoaUnknown {
 public:
  virtual MoaError GetMedia(MoaDrMediaInfo* info) = 0;
  virtual MoaError SetMedia(MoaDrMediaInfo* info) = 0;
  virtual MoaError GetProp(MoaMmSymbol property, MoaMmValue* out) = 0;
};

class IMoaDrCastMem : public IMoaUnknown {
 public:
  virtual MoaError GetMediaAccess(IMoaDrMediaAccess** out) = 0;
};

class IMoaDrMovie : public IMoaUnknown {
 public:
  virtual MoaError GetCastMemFromRef(const MoaDrCMRef* ref, IMoaDrCastMem** out) = 0;
};

class IMoaDrPlayer : public IMoaUnknown {
 public:
  virtual MoaError GetActiveMovie(IMoaDrMovie** out) = 0;
  // Runs the script handler named by the symbol; "length" gives the byte
  // count of its string argument.
  virtual MoaError CallHandler(MoaMmSymbol name, MoaLong argc, MoaMmValue* argv, MoaMmValue* result) = 0;
};

class IMoaDrMediaUtils : public IMoaUnknown {
 public:
  virtual MoaError ValueToCMRef(MoaMmValue v, MoaDrCMRef* out) = 0;
  virtual MoaError NewMediaInfo(MoaMmSymbol label, MoaMmSymbol format, void* data, MoaDrMediaInfo* out) = 0;
  virtual MoaError ReleaseMedia(MoaDrMediaInfo* info) = 0;
};

// Pictures and packed device-independent bitmaps in host handles.
class IMoaMmPicture : public IMoaUnknown {
 public:
  virtual MoaError PictureToDIBHandle(MoaMmValue picture, MoaHandle* out) = 0;
  virtual MoaError DIBHandleToPicture(MoaHandle h, MoaMmValue* out) = 0;
};
