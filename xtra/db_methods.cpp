// The HDataBase script methods and the global functions: engine start and
// stop, the last error, the debug log, file extensions, escaping, databases
// made, opened, closed, dumped and loaded, SQL statements with their bind
// lists, passwords and keys, and memory buffers.
#include <cstring>
#include <memory>
#include <string>

#include "api/sql/parameter.h"
#include "holx/hdk.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/crypto.h"
#include "kernel/storage/database.h"
#include "objects/baseobject.h"
#include "xtra/handlers.h"
#include "xtra/objects.h"
#include "xtra/values.h"

namespace {

// The error code SetPassword throws when the refused change was on a read-only database, so the
// script can tell that case from a wrong password.
constexpr int32_t kReadOnly = 605;

// ---------------------------------------------------------------- global functions

void HolmiraInit(HOLX_Call& call) {
  const int32_t size = HOLX_IntArgOr(call, 1, 0);
  // A cache that cannot be made leaves the engine stopped: the script learns it.
  if (HDK_Init(static_cast<uint32_t>(size)) == 0) throw xKNL_Exception(KNL_ERR_NO_CACHE);
}

void HolmiraShutDown(HOLX_Call&) { HDK_Shutdown(); }

// Registered with kHolxKeepLastError in HOLX_DataBaseHandler, as is HolmiraErrorString, because
// the answer is the code an earlier call left in HOLX_LastError.
void HolmiraError(HOLX_Call& call) { HOLX_SetIntResult(call, HOLX_LastError); }

void HolmiraErrorString(HOLX_Call& call) { HOLX_SetTextResult(call, KNL_ErrorMessage(HOLX_LastError)); }

void HolmiraDebugLevel(HOLX_Call& call) {
  // The level is cut to 16 bits, so 65537 becomes 1.
  HOLX_DebugLevel = static_cast<uint16_t>(HOLX_IntArg(call, 1));
  // Without a second argument the message window setting stays as it was.
  if (call.HasArg(2)) HOLX_UseMsgWindow = HOLX_IntArg(call, 2) != 0;
}

// Takes a list whose element i belongs to role i - 1. Elements are read by position, so the names
// in a property list play no part.
void HolmiraSetExtensions(HOLX_Call& call) {
  IMoaMmList* lists = HOLX_Lists(call);
  const MoaLong type = HOLX_TypeOf(call, call.Arg(1));
  if (type != kMoaMmValueTypeList && type != kMoaMmValueTypePropList) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  MoaLong count = 0;
  HOLX_Check(lists->CountElements(call.Arg(1), &count));
  // Every text is read before any is set, and a refused one puts the old
  // extensions back: the set is changed whole or not at all.
  std::string texts[KNL_ROLE_COUNT];
  // The bound keeps writes inside texts. A list of two elements sets roles 0 and 1 and leaves the
  // others alone; elements past KNL_ROLE_COUNT are not read.
  const uint32_t n = count < 0 ? 0 : (static_cast<uint32_t>(count) < KNL_ROLE_COUNT ? count : KNL_ROLE_COUNT);
  for (uint32_t i = 0; i < n; ++i) {
    HOLX_HeldValue item(HOLX_Values(call));
    HOLX_Check(lists->GetValueByIndex(call.Arg(1), static_cast<MoaLong>(i + 1), item.Out()));
    texts[i] = HOLX_TextOf(call, item.Get(), KNL_MAX_EXTENSION_LENGTH);
  }
  std::string old[KNL_ROLE_COUNT];
  // The old texts are copied before the first KNL_SetExtension, and without their dot, since that
  // is the form handed back to KNL_SetExtension on the way out of a failure.
  for (uint32_t role = 0; role < KNL_ROLE_COUNT; ++role) old[role] = KNL_GetExtension(role) + 1;  // after the dot
  try {
    for (uint32_t i = 0; i < n; ++i) KNL_SetExtension(i, texts[i].c_str());
  } catch (...) {
    // Puts back every role, not just those already changed, so the loop need not know which
    // element was refused. The rethrow then lets the script see the original error.
    for (uint32_t role = 0; role < KNL_ROLE_COUNT; ++role) KNL_SetExtension(role, old[role].c_str());
    throw;
  }
}

void HolmiraEscapeString(HOLX_Call& call) {
  const bool forRegex = HOLX_IntArgOr(call, 2, 0) != 0;
  std::string text;
  // A string is read through a lock, which gives its exact length and so allows the zero byte
  // check. Any other value is turned into text by HOLX_TextArg, limited to kHolxMaxPath.
  if (HOLX_TypeOf(call, call.Arg(1)) == kMoaMmValueTypeString) {
    HOLX_StringLock locked(HOLX_Values(call), call.Arg(1));
    // The escaped text must read back whole: a zero byte would end it.
    if (locked.HasZeroByte()) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
    // Copied because the lock ends with this block, while the text is still needed for escaping.
    text.assign(locked.Text(), locked.Length());
  } else {
    text = HOLX_TextArg(call, 1, kHolxMaxPath);
  }
  // EscapeString hands over a new array; the unique_ptr frees it even when setting the result
  // throws.
  std::unique_ptr<char[]> escaped(EscapeString(text.c_str(), forRegex));
  HOLX_SetTextResult(call, escaped.get());
}

void MemBufferAllocate(HOLX_Call& call) {
  // The 0 is set first so that a bad argument or a failed allocation leaves 0 as the result rather
  // than nothing.
  HOLX_SetIntResult(call, 0);
  HOLX_SetIntResult(call, HOLX_AllocateBuffer(HOLX_IntArg(call, 1)));
}

void MemBufferFree(HOLX_Call& call) { HOLX_FreeBuffer(HOLX_IntArg(call, 1)); }

// Reverses the four bytes at the offset (argument 2) of the buffer (argument 1), in place: 01 02
// 03 04 becomes 04 03 02 01. A second call on the same offset restores them.
void MemBufferSwapLong(HOLX_Call& call) {
  // The span is asked for all four bytes at once, so a long that runs over the buffer's end is
  // refused before any byte moves.
  uint8_t* p = HOLX_BufferSpan(HOLX_IntArg(call, 1), HOLX_IntArg(call, 2), 4);
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

// ---------------------------------------------------------------- databases

void NewDataBase(HOLX_Call& call) {
  // HolmiraInit has to run before the first database is made. The check also comes before the test
  // for an existing database, so a repeated "new" without a cache is an error too.
  if (!KNL_Cache::GetMainCache()) throw xKNL_Exception(KNL_ERR_NO_CACHE);
  // A second "new" on one instance keeps the database it has.
  if (call.DataBase()->db) return;
  HOLX_AdoptDataBase(call.DataBase(), new HDK_DataBase);
}

// The handler's 1 or 0 from whether the work stored an error.
void SucceededOrNot(HOLX_Call& call, void (*work)(HOLX_Call&)) {
  try {
    work(call);
  } catch (...) {
    // The exception stops here: CreateDatabase and OpenDatabase answer 0 instead of failing, and
    // the script finds the reason through HolmiraError.
    HOLX_LastError = HOLX_CodeOfCurrentException();
  }
  // The answer rests on HOLX_LastError alone, so work that stores an error without throwing also
  // gives 0. The code must therefore be 0 when the work starts; a handler using this must not be
  // registered with kHolxKeepLastError.
  HOLX_SetIntResult(call, HOLX_LastError == 0 ? 1 : 0);
}

void CreateDatabase(HOLX_Call& call) {
  SucceededOrNot(call, [](HOLX_Call& c) {
    HDK_DataBase* db = HOLX_NeedDataBase(c);
    const std::string path = HOLX_TextArg(c, 1, kHolxMaxPath);
    const int32_t mode = HOLX_IntArgOr(c, 2, 4);
    const int32_t cluster = HOLX_IntArgOr(c, 3, 32768);
    // The script gives the mode before the cluster size, but Create takes the cluster size first.
    // Left out, they are 4 and 32768.
    db->Create(path.c_str(), static_cast<uint32_t>(cluster), mode, 0);
  });
}

void OpenDatabase(HOLX_Call& call) {
  SucceededOrNot(call, [](HOLX_Call& c) {
    HDK_DataBase* db = HOLX_NeedDataBase(c);
    const std::string path = HOLX_TextArg(c, 1, kHolxMaxPath);
    // A missing argument and an empty one differ here: the first passes null to Open, the second a
    // pointer to an empty text. KeyText, used for password changes, turns both kinds of empty into
    // null.
    const bool hasPassword = c.HasArg(2);
    const std::string password = hasPassword ? HOLX_TextArg(c, 2, kHolxMaxKey) : std::string();
    db->Open(path.c_str(), hasPassword ? password.c_str() : nullptr, nullptr);
  });
}

void CloseDatabase(HOLX_Call& call) {
  // Reads the instance's pointer directly instead of through HOLX_NeedDataBase, so closing an
  // instance that has no database does nothing. IsOpen, Flush and the schema version methods are
  // tolerant in the same way.
  if (HDK_DataBase* db = call.DataBase()->db) db->Close();
}

void IsOpen(HOLX_Call& call) {
  HOLX_SetIntResult(call, 0);
  if (HDK_DataBase* db = call.DataBase()->db) HOLX_SetIntResult(call, db->IsOpen() ? 1 : 0);
}

void Flush(HOLX_Call& call) {
  if (HDK_DataBase* db = call.DataBase()->db) db->Flush();
}

void GetRef(HOLX_Call& call) {
  HOLX_SetIntResult(call, static_cast<int32_t>(HOLX_DataBaseRef(HOLX_NeedDataBase(call))));
}

void GetSchemaVersion(HOLX_Call& call) {
  HDK_DataBase* db = call.DataBase()->db;
  // Without a database the version is 0, which a script cannot tell from a stored 0.
  HOLX_SetIntResult(call, db ? db->GetSchemaVersion() : 0);
}

void SetSchemaVersion(HOLX_Call& call) {
  const int32_t version = HOLX_IntArg(call, 1);
  // Only the low 16 bits are kept: 65537 is stored as 1. The argument is read before the database
  // is looked at, so a bad one is an error in either case.
  if (HDK_DataBase* db = call.DataBase()->db) db->SetSchemaVersion(static_cast<uint16_t>(version));
}

// Returns the database's own settings, not a copy: SetDateTimeFormat changes the format by writing
// through this pointer. The caller must not delete it or keep it past the call.
KNL_DateSettings* DateSettings(HOLX_Call& call) {
  KNL_DateSettings* settings = HOLX_NeedDataBase(call)->GetDateTimeFormat();
  if (!settings) throw xKNL_Exception(KNL_ERR_DB_NOT_OPENED);
  return settings;
}

// Answers a list of order, date separator, time separator and bound, in the positions
// SetDateTimeFormat reads, so a script can change one element and pass the list back.
void GetDateTimeFormat(HOLX_Call& call) {
  const KNL_DateSettings* settings = DateSettings(call);
  IMoaMmValue* values = HOLX_Values(call);
  IMoaMmList* lists = HOLX_Lists(call);
  HOLX_HeldValue list(values);
  HOLX_Check(lists->NewListValue(list.Out()));
  // StringToValue needs a terminated text, so each separator is followed by a zero. A separator
  // that is itself zero comes out as an empty string.
  const char dateSeparator[2] = {settings->dateSeparator, 0};
  const char timeSeparator[2] = {settings->timeSeparator, 0};
  for (int i = 0; i < 4; ++i) {
    HOLX_HeldValue item(values);
    if (i == 0) HOLX_Check(values->IntegerToValue(settings->order, item.Out()));
    if (i == 1) HOLX_Check(values->StringToValue(dateSeparator, item.Out()));
    if (i == 2) HOLX_Check(values->StringToValue(timeSeparator, item.Out()));
    if (i == 3) HOLX_Check(values->IntegerToValue(settings->bound, item.Out()));
    HOLX_Check(lists->AppendValueToList(list.Get(), item.Get()));
  }
  HOLX_SetResult(call, list.Release());
}

void SetDateTimeFormat(HOLX_Call& call) {
  KNL_DateSettings* settings = DateSettings(call);
  IMoaMmList* lists = HOLX_Lists(call);
  MoaLong count = 0;
  HOLX_Check(lists->CountElements(call.Arg(1), &count));
  // Every element is read first: a refused one changes nothing.
  KNL_DateSettings changed = *settings;
  // Positions past the fourth are ignored and missing ones keep their present value: a list of two
  // elements changes the order and the date separator only.
  for (MoaLong i = 1; i <= count && i <= 4; ++i) {
    HOLX_HeldValue item(HOLX_Values(call));
    HOLX_Check(lists->GetValueByIndex(call.Arg(1), i, item.Out()));
    if (i == 1 || i == 4) {
      MoaLong n = 0;
      if (HOLX_Values(call)->ValueToInteger(item.Get(), &n) != kMoaErrNone) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
      if (i == 1) {
        if (n < KNL_DateSettings::kMonthDayYear || n > KNL_DateSettings::kYearMonthDay) {
          throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
        }
        changed.order = static_cast<uint8_t>(n);
      } else {
        // Unlike the order, the bound has no range check; it is cut to 16 bits.
        changed.bound = static_cast<uint16_t>(n);
      }
    } else {
      // Only the first byte counts: "--" gives '-', and an empty text gives a zero separator.
      const std::string text = HOLX_TextOf(call, item.Get(), kHolxMaxKey);
      (i == 2 ? changed.dateSeparator : changed.timeSeparator) = text.empty() ? '\0' : text[0];
    }
  }
  // From here on nothing can throw, so the four settings change together.
  settings->order = changed.order;
  settings->dateSeparator = changed.dateSeparator;
  settings->timeSeparator = changed.timeSeparator;
  settings->bound = changed.bound;
}

// A password or key text; an empty text is none.
struct KeyText {
  KeyText(HOLX_Call& call, int32_t i) : text(HOLX_TextArg(call, i, kHolxMaxKey)) {}
  // The pointer belongs to text and is valid only while this KeyText lives.
  const char* Password() const { return text.empty() ? nullptr : text.c_str(); }
  KNL_EncryptionKeyPtr Key() const {
    if (text.empty()) return KNL_EncryptionKeyPtr();
    // The key is built from the text's bytes and length. Each call makes a new key object, owned
    // by the pointer returned.
    return KNL_EncryptionKeyPtr(new KNL_EncryptionKey(text.data(), static_cast<uint32_t>(text.size())));
  }
  std::string text;
};

void SetPassword(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  const KeyText oldPassword(call, 1), newPassword(call, 2);
  HOLX_SetIntResult(call, 0);
  // A false answer has no reason with it, so the read-only state is asked for afterwards to choose
  // the error.
  if (!db->SetPassword(oldPassword.Password(), newPassword.Password())) {
    throw xKNL_Exception(db->IsReadOnly() ? kReadOnly : KNL_ERR_WRONG_PASSWORD);
  }
  HOLX_SetIntResult(call, 1);
}

void ChangeStructureEncryption(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  const KeyText oldKey(call, 1), newKey(call, 2);
  // The pointers made by Key() are temporaries that last until the end of this statement, long
  // enough for the call. Storing the result of Get() in a variable first would leave it dangling.
  // The other encryption methods rely on the same rule.
  db->ChangeStructureEncryption(oldKey.Key().Get(), newKey.Key().Get());
}

void SetStructureEncryption(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  db->SetStructureEncryption(KeyText(call, 1).Key().Get());
}

void ChangeEncryption(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  const KeyText oldKey(call, 1), newKey(call, 2);
  db->ChangeEncryption(oldKey.Key().Get(), newKey.Key().Get());
}

void SetEncryption(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  db->SetEncryption(KeyText(call, 1).Key().Get());
}

// The table named by argument 1, as its underlying object; the keys therefore start at argument 2
// in the methods that use this.
ENT_BaseObject* TableArg(HOLX_Call& call) {
  ENT_BaseObject* object = HOLX_TableArg(call, HOLX_NeedDataBase(call), 1)->GetObject();
  if (!object) throw xKNL_Exception(KNL_ERR_DB_NOT_OPENED);
  return object;
}

void BaseObjectChangeEncryption(HOLX_Call& call) {
  ENT_BaseObject* table = TableArg(call);
  const KeyText oldKey(call, 2), newKey(call, 3);
  table->ChangeEncryption(oldKey.Key().Get(), newKey.Key().Get());
}

void BaseObjectSetEncryption(HOLX_Call& call) { TableArg(call)->SetEncryption(KeyText(call, 2).Key().Get()); }

void FieldChangeEncryption(HOLX_Call& call) {
  HDK_Field* field = HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, true);
  const KeyText oldKey(call, 2), newKey(call, 3);
  field->ChangeEncryption(oldKey.Key().Get(), newKey.Key().Get());
}

void FieldSetEncryption(HOLX_Call& call) {
  HOLX_FieldArg(call, HOLX_NeedDataBase(call), 1, true)->SetEncryption(KeyText(call, 2).Key().Get());
}

void Dump(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  const std::string path = HOLX_TextArg(call, 1, kHolxMaxPath);
  db->Dump(path.c_str(), HOLX_IntArg(call, 2));
}

void LoadDump(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  const std::string dumpPath = HOLX_TextArg(call, 1, kHolxMaxPath);
  const std::string newPath = HOLX_TextArg(call, 2, kHolxMaxPath);
  db->LoadDump(dumpPath.c_str(), newPath.c_str(), HOLX_IntArg(call, 3));
}

// ---------------------------------------------------------------- SQL statements

// A text bind parameter: the host's own bytes, locked while it lives.
class HOLX_Bind : public HDK_IParameter {
 public:
  // Holds a reference of its own on the value.
  HOLX_Bind(IMoaMmValue* values, MoaMmValue value)
      : values_(values), value_(value), text_(std::make_unique<HOLX_StringLock>(values, value)) {
    // If this throws, the destructor does not run, so no reference is released that was not taken;
    // the lock is still undone by text_ itself.
    HOLX_Check(values_->ValueAddRef(value_));
  }
  ~HOLX_Bind() override {
    // Members are destroyed only after the destructor's body, so without this the lock would
    // outlive the reference it depends on.
    text_.reset();  // unlocked before the value is let go
    values_->ValueRelease(value_);
  }
  HOLX_Bind(const HOLX_Bind&) = delete;
  HOLX_Bind& operator=(const HOLX_Bind&) = delete;
  uint32_t GetSize() override { return text_->Length(); }
  // The cast only fits the interface. These are the host's own bytes, so whoever receives the
  // pointer must not write through it.
  void* GetData() override { return const_cast<char*>(text_->Text()); }
  uint32_t GetQuality() override { return 0; }

 private:
  IMoaMmValue* values_;
  MoaMmValue value_;
  std::unique_ptr<HOLX_StringLock> text_;
};

void SqlExecute(HOLX_Call& call) {
  HDK_DataBase* db = HOLX_NeedDataBase(call);
  IMoaMmValue* values = HOLX_Values(call);
  uint32_t count = 0;
  HOLX_SetIntResult(call, 0);
  HOLX_StringLock sql(values, call.Arg(1));
  // A zero byte would end the statement early and change what it does.
  if (sql.HasZeroByte()) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  // The array owns its binds and frees them when this method ends, after SqlExecute is done with
  // them. It is declared after sql, so the binds go before the statement's lock.
  KNL_Array<HDK_IParameter*> binds(10, true);
  // A missing list and a void one mean the same: no binds. Any other type that is not a list is
  // refused rather than ignored.
  const MoaLong listType = call.HasArg(2) ? HOLX_TypeOf(call, call.Arg(2)) : kMoaMmValueTypeVoid;
  const bool withBinds = listType == kMoaMmValueTypeList || listType == kMoaMmValueTypePropList;
  if (!withBinds && listType != kMoaMmValueTypeVoid) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  if (withBinds) {
    IMoaMmList* lists = HOLX_Lists(call);
    MoaLong n = 0;
    HOLX_Check(lists->CountElements(call.Arg(2), &n));
    for (MoaLong i = 1; i <= n; ++i) {
      HOLX_HeldValue item(values);
      // Values are taken by position, also from a property list, whose names are not used.
      HOLX_Check(lists->GetValueByIndex(call.Arg(2), i, item.Out()));
      const MoaLong type = HOLX_TypeOf(call, item.Get());
      if (type == kMoaMmValueTypeString) {
        // The bind takes its own reference, because item lets go of the value at the end of this
        // pass while the bytes are needed until the statement has run.
        std::unique_ptr<HOLX_Bind> bind(new HOLX_Bind(values, item.Get()));
        binds.Add(bind.get());
        // Released only once Add has returned: if Add throws, the unique_ptr still frees the bind.
        // With the list ["a", 5, "b"] two binds are kept, so "b" is ":2" and not ":3".
        bind.release();
      } else if (type == kMoaMmValueTypePicture || type == kMoaMmValueTypeMemberRef) {
        std::unique_ptr<HDK_IParameter> bind(HOLX_NewPictureBind(call, item.Get()));
        binds.Add(bind.get());
        bind.release();
      }
      // Elements of other types are skipped: ":N" counts the kept ones.
    }
  }
  try {
    // An empty list passes an empty array, while no list passes null.
    db->SqlExecute(sql.Text(), &count, withBinds ? &binds : nullptr);
  } catch (...) {
    // A statement that fails part way still reports whatever count was stored before the error;
    // the rethrow then delivers the error itself.
    HOLX_SetIntResult(call, static_cast<int32_t>(count));
    throw;
  }
  HOLX_SetIntResult(call, static_cast<int32_t>(count));
}

}  // namespace

// The case numbers are the selectors by which the script methods are reached, so they must not be
// renumbered. Selectors without a case here, such as 26 to 41, go on to HOLX_StructureHandler;
// adding a case takes that selector away from it.
HOLX_Handler HOLX_DataBaseHandler(uint32_t selector) {
  switch (selector) {
    case 0: return {NewDataBase, 0};
    case 1: return {HolmiraInit, 0};
    case 2: return {HolmiraShutDown, 0};
    case 3: return {HolmiraError, kHolxKeepLastError};
    case 4: return {HolmiraErrorString, kHolxKeepLastError};
    // Logged after its work because the work itself sets the debug level.
    case 5: return {HolmiraDebugLevel, kHolxLogAfterWork};
    case 6: return {HolmiraSetExtensions, 0};
    case 7: return {HolmiraEscapeString, 0};
    case 8: return {CreateDatabase, 0};
    case 9: return {OpenDatabase, 0};
    case 10: return {CloseDatabase, 0};
    case 11: return {IsOpen, 0};
    case 12: return {SqlExecute, 0};
    case 13: return {Flush, 0};
    case 14: return {GetRef, 0};
    case 15: return {GetSchemaVersion, 0};
    case 16: return {SetSchemaVersion, 0};
    case 17: return {GetDateTimeFormat, 0};
    case 18: return {SetDateTimeFormat, 0};
    case 19: return {SetPassword, 0};
    case 20: return {ChangeStructureEncryption, 0};
    case 21: return {SetStructureEncryption, 0};
    case 22: return {ChangeEncryption, 0};
    case 23: return {SetEncryption, 0};
    case 24: return {Dump, 0};
    case 25: return {LoadDump, 0};
    case 42: return {BaseObjectChangeEncryption, 0};
    case 43: return {BaseObjectSetEncryption, 0};
    case 54: return {FieldChangeEncryption, 0};
    case 55: return {FieldSetEncryption, 0};
    // The buffer functions keep the last error, so a script can use them between a failed call and
    // its question to HolmiraError.
    case 56: return {MemBufferAllocate, kHolxKeepLastError};
    case 57: return {MemBufferFree, kHolxKeepLastError};
    case 58: return {MemBufferSwapLong, kHolxKeepLastError};
    default: return HOLX_StructureHandler(selector);
  }
}
