// HOLX as the host finds it: its exports, classes, interface objects,
// registration and method tables.
#include <set>

#include "tests/xtra/host_fixture.h"
#include "xtra/method_tables.h"
#include "xtra/shell.h"

namespace {

using xtratest::HostTest;

// Loads the plug-in and compares what it exports and registers with tables written out here. The
// position of an entry in a declaration list is its selector, so the lists serve both as the
// expected registry text and as the expected numbering. Loader tests share the start in SetUp and
// reach classes by position, where 1 is the database and 3 the cursor; LoaderFaults tests set up
// the host themselves to make services, the registry or loading fail. Reference counts and leak
// checks show that what the plug-in takes from the host is given back.
const char* const kCursorDeclarations[] = {
    "new object me, integer HDataBaseRef, string SQLquery, *",
    "GetDataBaseRef object me",
    "GetSQLstring object me",
    "GetIsReadOnly object me",
    "SetBlank object me",
    "AddRecord object me, *",
    "UpdateRecord object me, *",
    "UpdateAllRecords object me, *",
    "DeleteRecord object me",
    "DeleteAllRecords object me",
    "DropRecord object me",
    "GetRecord object me, *",
    "GetRecords object me, *",
    "GetRecordAsString object me, *",
    "GetRecordsAsString object me, *",
    "GetRecordAsPropList object me, *",
    "GetRecordsAsPropList object me, *",
    "GetColumn object me, any fldNameOrIndex",
    "GetRecordCount object me",
    "NextRecord object me",
    "PrevRecord object me",
    "FirstRecord object me",
    "LastRecord object me",
    "GoToRecord object me, integer NewPosition",
    "GetPosition object me",
    "GetFieldCount object me",
    "GetFieldRef object me, any fldNameOrIndex",
    "GetFieldName object me, integer fldIndex",
    "GetFieldType object me, any fldNameOrIndex",
    "GetFieldFlag object me, any fldNameOrIndex, integer Flag",
    "IsNull object me, any fldNameOrIndex",
    "SetNull object me, any fldNameOrIndex",
    "GetField object me, any fldNameOrIndex",
    "SetField object me, any fldNameOrIndex, any value",
    "GetMedia object me, any fldNameOrIndex, *",
    "SetMedia object me, any fldNameOrIndex, *",
    "GetPicture object me, any fldNameOrIndex, *",
    "SetPicture object me, any fldNameOrIndex, *",
    "BLOB_GetDataSize object me, any fldNameOrIndex",
    "BLOB_DeleteData object me, any fldNameOrIndex",
    "BLOB_ReadData object me, any fldNameOrIndex, integer memBufferRef, integer BytesToRead, *",
    "BLOB_WriteData object me, any fldNameOrIndex, integer memBufferRef, integer BytesToWrite, *",
    "BindField object me, any fldNameOrIndex, *",
    "ImportASCII object me, string File, string FldDelimeter, string LineDelimeter",
    "ExportASCII object me, string File, string FldDelimeter, string LineDelimeter",
};

// Order matters: "new" is selector 0, CreateDatabase 8 and MemBuffer_SwapLong 58. A leading "*"
// marks a global, which takes no "me"; a "*" at the end allows further arguments. The strings are
// compared character by character, so spelling and spacing must match the registered text.
const char* const kDataBaseDeclarations[] = {
    "new object me, *",
    "*HolmiraInit integer cache",
    "*HolmiraShutDown",
    "*HolmiraError",
    "*HolmiraErrorString",
    "*HolmiraDebugLevel integer Level, *",
    "*HolmiraSetExtensions *",
    "*HolmiraEscapeString string str, integer ForRegEx",
    "CreateDatabase object me, string path, *",
    "OpenDatabase object me, string path, *",
    "CloseDatabase object me",
    "IsOpen object me",
    "SqlExecute object me, string SqlCommand, *",
    "Flush object me",
    "GetRef object me",
    "GetSchemaVersion object me",
    "SetSchemaVersion object me, integer NewVer",
    "GetDateTimeFormat object me",
    "SetDateTimeFormat object me, *",
    "SetPassword object me, string oldPassword, string newPassword",
    "ChangeStructureEncryption object me, string oldKey, string newKey",
    "SetStructureEncryption object me, string Key",
    "ChangeEncryption object me, string oldKey, string newKey",
    "SetEncryption object me, string Key",
    "Dump object me, string pathDumpFile, integer inKind",
    "LoadDump object me, string pathDumpFile, string pathNewDb, integer inKind",
    "MakeNewBaseObject object me, string boName",
    "RemoveBaseObject object me, any boNameOrIndex",
    "ChangeBaseObjectName object me, integer boRef, string NewName",
    "AddField object me, integer boRef, string fldName, symbol fldType, *",
    "RemoveField object me, integer boRef, any fldNameOrIndex",
    "ChangeFieldType object me, integer fldRef, symbol NewType, *",
    "ChangeFieldLength object me, integer fldRef, integer NewLength",
    "ChangeFieldLanguage object me, integer fldRef, string NewLang",
    "ChangeFieldTarget object me, integer fldRef, integer boNewTagetRef",
    "ChangeFieldDeletionControl object me, integer fldRef, integer DC",
    "ChangeFieldMethod object me, integer fldRef, string NewText",
    "GetBaseObjectCount object me",
    "GetBaseObjectName object me, integer boIndex",
    "GetBaseObjectRef object me, any boIndexOrName",
    "GetFieldCount object me, integer boRef",
    "GetFieldRef object me,integer boRef,any fldNameOrIndex",
    "BaseObject_ChangeEncryption object me, integer boRef, string oldKey, string newKey",
    "BaseObject_SetEncryption object me, integer boRef, string Key",
    "GetFieldFlag object me, integer fldRef, integer Flag",
    "SetFieldFlag object me, integer fldRef, integer Flag, integer OnOff",
    "GetFieldName object me, integer fldRef",
    "GetFieldType object me, integer fldRef",
    "GetFieldLength object me, integer fldRef",
    "GetFieldLanguage object me, integer fldRef",
    "GetFieldSegmentSize object me, integer fldRef",
    "GetFieldTarget object me, integer fldRef",
    "GetFieldDeletionControl object me, integer fldRef",
    "GetFieldMethod object me, integer fldRef",
    "Field_ChangeEncryption object me, integer fldRef, string oldKey, string newKey",
    "Field_SetEncryption object me, integer fldRef, string Key",
    "*MemBuffer_Allocate integer inBytes",
    "*MemBuffer_Free integer MemBufferPtr",
    "*MemBuffer_SwapLong integer MemBufferPtr, integer Offset",
};

// The declaring lines of a method-table text: comments and the "xtra" line
// left out, a trailing comment cut off.
std::vector<std::string> Declarations(const std::string& text) {
  // For example, "*HolmiraDebugLevel integer Level, * -- [integer UseMsgWindow]" is cut at "--"
  // and loses its trailing space, which leaves "*HolmiraDebugLevel integer Level, *".
  std::vector<std::string> out;
  for (std::string line : host::Lines(text)) {
    if (size_t c = line.find("--"); c != std::string::npos) line.erase(c);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // A line that was all comment is empty by now and drops out here. rfind with position 0 looks
    // for "xtra " at the start of the line and nowhere else.
    if (line.empty() || line.rfind("xtra ", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

// Cuts at the first space or comma, then drops the mark of a global: "*HolmiraInit integer cache"
// gives "HolmiraInit".
std::string NameOf(const std::string& declaration) {
  std::string name = declaration.substr(0, declaration.find_first_of(" ,"));
  return name[0] == '*' ? name.substr(1) : name;
}

class Loader : public HostTest {
 protected:
  void SetUp() override { Start(HOLX_PLUGIN_PATH); }

  // at() throws for a position past the list, so a missing class fails the test instead of reading
  // beyond the end.
  const host::ClassInfo& ClassAt(size_t i) { return h->Classes().at(i); }
  // Looks up by class id, so the tests don't depend on the order in which the classes were
  // registered.
  const host::RegistryEntry* EntryOf(size_t classIndex) { return h->registry.Find(ClassAt(classIndex).id); }
};

TEST_F(Loader, ListsFourClassesWithTheirFormsAndInterfaces) {
  ASSERT_EQ(4u, h->Classes().size());
  // The classes come in pairs, one that registers and one that scripts call. The registering ones,
  // 0 and 2, need no state beyond the object header, as the sizes below show.
  const MoaInterfaceID iids[] = {IID_IMoaRegister, IID_IMoaMmXScript, IID_IMoaRegister, IID_IMoaMmXScript};
  const size_t sizes[] = {sizeof(MoaObjectHeader), sizeof(HDataBase_Instance), sizeof(MoaObjectHeader),
                          sizeof(HCursor_Instance)};
  std::set<std::string> ids;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const host::ClassInfo& cls = ClassAt(i);
    // The id's raw bytes go into a string because a set needs an ordering. Four distinct entries
    // at the end mean that no two classes share an id.
    ids.insert(std::string(reinterpret_cast<const char*>(&cls.id), sizeof cls.id));
    EXPECT_EQ(kHolxVersion, cls.version);
    ASSERT_EQ(1u, cls.interfaces.size());
    EXPECT_TRUE(cls.interfaces[0] == iids[i]);
    EXPECT_EQ(kHolxVersion, cls.interfaceVersions[0]);
    EXPECT_EQ(sizes[i], cls.instanceSize);
    EXPECT_NE(nullptr, cls.create);
    EXPECT_NE(nullptr, cls.destroy);
  }
  EXPECT_EQ(4u, ids.size());
  EXPECT_EQ(24u, sizeof(MoaObjectHeader));
}

TEST_F(Loader, ClassInfoTableHasEightEntriesAndAZeroTerminator) {
  MoaClassInterfaceInfo* table = nullptr;
  host::Counts before = h->Snapshot();
  ASSERT_EQ(kMoaErrNone, h->getClassInfo(&h->calloc, &table));
  // The table is one block from the host's allocator and belongs to the caller, who frees it with
  // NRFree below.
  EXPECT_EQ(before.blocks + 1, h->calloc.LiveBlocks());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const MoaClassInterfaceInfo& e = table[i];
    // Each class has two entries in a row, first IID_IMoaUnknown and then its own interface, so i
    // / 2 is the class: entries 4 and 5 belong to class 2.
    EXPECT_TRUE(e.classID == ClassAt(i / 2).id);
    EXPECT_EQ(kHolxVersion, e.classVersion);
    if (i % 2 == 0) {
      EXPECT_TRUE(e.interfaceID == IID_IMoaUnknown);
      EXPECT_EQ(1u, e.interfaceVersion);
    } else {
      EXPECT_TRUE(e.interfaceID == ClassAt(i / 2).interfaces[0]);
    }
  }
  // The table comes without a count, so the zero ids in the ninth entry are what tells a reader to
  // stop.
  EXPECT_TRUE(MoaIsNullID(table[8].classID));
  EXPECT_TRUE(MoaIsNullID(table[8].interfaceID));
  h->calloc.NRFree(table);

  h->calloc.fault.FailAt(1);
  // A non-null start value, which is not dereferenced, lets the check below prove that the failing
  // call itself cleared the pointer.
  table = reinterpret_cast<MoaClassInterfaceInfo*>(1);
  EXPECT_EQ(kMoaErrOutOfMem, h->getClassInfo(&h->calloc, &table));
  EXPECT_EQ(nullptr, table);
}

TEST_F(Loader, UnknownClassesAndInterfacesAndTheClassObjectAreRefused) {
  MoaClassID unknown = ClassAt(0).id;
  // Flipping the last byte gives an id that differs from class 0 in that byte alone, so a
  // comparison that ignored the end of the id would be caught.
  unknown.data4[7] ^= 0xFF;
  size_t size = 7;
  MoaInstanceCreateProc create = nullptr;
  MoaInstanceDestroyProc destroy = nullptr;
  EXPECT_EQ(kMoaErrNotSupported, h->getClassForm(&unknown, &size, &create, &destroy));
  // A refused class leaves the caller's size as it was; 7 is just a marker.
  EXPECT_EQ(7u, size);

  void* out = reinterpret_cast<void*>(1);
  // Class and interface are both known here, yet class objects are not offered at all, so the call
  // is refused and the pointer cleared.
  EXPECT_EQ(kMoaErrNotSupported, h->getClassObject(&ClassAt(0).id, &IID_IMoaRegister, &out));
  EXPECT_EQ(nullptr, out);

  host::HostObject* object = nullptr;
  ASSERT_EQ(kMoaErrNone, h->NewInstance(ClassAt(0).id, &object));
  EXPECT_EQ(kMoaErrNoInterface, object->QueryInterface(&IID_IMoaMmXScript, &out));  // offered by another class
  EXPECT_EQ(nullptr, out);
  // The instance and the interface are right and the class id alone is unknown, which is enough
  // for a refusal.
  EXPECT_EQ(kMoaErrNoInterface, h->getInterface(object->instance(), &unknown, &IID_IMoaRegister, &out));
  object->Release();
}

TEST_F(Loader, InterfaceObjectsCountTheirOwnerAndUnloadWaitsForThem) {
  host::HostObject* object = nullptr;
  ASSERT_EQ(kMoaErrNone, h->NewInstance(ClassAt(3).id, &object));
  // The owner's count runs through the test as 1 when made, 3 with an interface object, 4 after
  // AddRef on that, 3 after its first Release and 1 after its last.
  EXPECT_EQ(1u, object->refs());
  void* out = nullptr;
  ASSERT_EQ(kMoaErrNone, object->QueryInterface(&IID_IMoaMmXScript, &out));
  auto* script = static_cast<IMoaMmXScript*>(out);
  EXPECT_EQ(3u, object->refs());  // two for the interface object
  EXPECT_EQ(2u, script->AddRef());
  EXPECT_EQ(4u, object->refs());
  // Asked of the interface, another interface comes from the owner.
  void* again = nullptr;
  ASSERT_EQ(kMoaErrNone, script->QueryInterface(&IID_IMoaMmXScript, &again));
  // The owner makes a second interface object instead of handing out the first again. Releasing it
  // to 0 returns the references it took, so the owner is back at 4.
  EXPECT_NE(out, again);
  EXPECT_EQ(0u, static_cast<IMoaMmXScript*>(again)->Release());
  EXPECT_EQ(4u, object->refs());

  EXPECT_EQ(kMoaErrStillInUse, h->canUnloadNow());
  EXPECT_EQ(1u, script->Release());
  EXPECT_EQ(3u, object->refs());
  EXPECT_EQ(kMoaErrStillInUse, h->Unload());  // the hidden instances are gone, this one is not
  EXPECT_TRUE(h->Loaded());
  EXPECT_EQ(0u, script->Release());
  EXPECT_EQ(1u, object->refs());
  // The instance itself still holds one reference, but with its last interface object gone it no
  // longer keeps the plug-in loaded.
  EXPECT_EQ(kMoaErrNone, h->canUnloadNow());
  object->Release();
  EXPECT_EQ(kMoaErrNone, h->Unload());
  EXPECT_FALSE(h->Loaded());
  // Compared with empty counts, anything still held from the host after the unload would be
  // reported.
  EXPECT_EQ("", h->Leaks(host::Counts{}));
}

TEST_F(Loader, AnInterfaceThatCannotBeAllocatedLeavesNothing) {
  host::HostObject* object = nullptr;
  ASSERT_EQ(kMoaErrNone, h->NewInstance(ClassAt(1).id, &object));
  // Armed after the instance exists, so the allocation that fails is the one for the interface
  // object. The owner must end at 1, with no reference kept for an object that was not made.
  h->calloc.fault.FailAt(1);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(kMoaErrOutOfMem, object->QueryInterface(&IID_IMoaMmXScript, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(1u, object->refs());
  object->Release();
}

TEST_F(Loader, RegistrationPutsBothMethodTablesAndSafeForShockwave) {
  // The first member is the class position: the database's table belongs to class 1, the cursor's
  // to class 3. The registering classes get no entry, which makes two in all.
  const std::vector<std::pair<size_t, std::vector<std::string>>> expected = {
      {1, {std::begin(kDataBaseDeclarations), std::end(kDataBaseDeclarations)}},
      {3, {std::begin(kCursorDeclarations), std::end(kCursorDeclarations)}},
  };
  ASSERT_EQ(2u, h->registry.entries.size());
  for (const auto& [cls, declarations] : expected) {
    SCOPED_TRACE(cls);
    const host::RegistryEntry* entry = EntryOf(cls);
    ASSERT_NE(nullptr, entry);
    EXPECT_TRUE(entry->interfaceID == IID_IMoaMmXScript);
    // The order of the two puts counts as well: the method table first, then the flag.
    ASSERT_EQ(2u, entry->puts.size());
    const host::RegistryPut& table = entry->puts[0];
    EXPECT_EQ("msgTable", table.key);
    EXPECT_EQ(kMoaDictTypeText, table.type);
    // Text is put with a size of 0, while the flag below gives its real size of one byte.
    EXPECT_EQ(0, table.size);
    EXPECT_EQ(declarations, Declarations(table.data));
    EXPECT_EQ(0u, table.data.rfind("--", 0));  // a comment banner first
    const host::RegistryPut& safe = entry->puts[1];
    EXPECT_EQ("safeForShockwave", safe.key);
    EXPECT_EQ(kMoaDictTypeBool, safe.type);
    EXPECT_EQ(1, safe.size);
    EXPECT_EQ(std::string(1, '\1'), safe.data);
  }
  // The debug level's comment names its second argument and the levels.
  const std::string& text = EntryOf(1)->puts[0].data;
  // Declarations cuts comments off, so the comparison above can't notice a change in this one; it
  // is looked up in the raw text.
  EXPECT_NE(std::string::npos, text.find("*HolmiraDebugLevel integer Level, * -- [integer UseMsgWindow]\n"
                                         "-- Level: 0 no debug, 1 errors only, 2 functions\n"));
}

TEST_F(Loader, MethodTablesParseToTheirSelectorsGlobalsAndVarargs) {
  struct Expect {
    const char* cls;
    const char* const* declarations;
    size_t count;
    std::set<uint32_t> globals, varargs;
  };
  // The numbers are selectors, that is, positions in the lists above: 56 to 58 are the MemBuffer
  // globals, and 40 is BLOB_ReadData with its trailing "*". A method inserted in the middle shifts
  // the numbers after it, here too. "hdatabase" in lower case checks that class names are found
  // regardless of case.
  const Expect classes[] = {
      {"HCursor", kCursorDeclarations, 45, {}, {0, 5, 6, 7, 11, 12, 13, 14, 15, 16, 34, 35, 36, 37, 40, 41, 42}},
      {"hdatabase", kDataBaseDeclarations, 59, {1, 2, 3, 4, 5, 6, 7, 56, 57, 58}, {0, 5, 6, 8, 9, 12, 18, 29, 31}},
  };
  for (const Expect& e : classes) {
    SCOPED_TRACE(e.cls);
    const host::MsgTable* table = h->TableOf(e.cls);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(e.count, table->methods.size());
    for (uint32_t s = 0; s < e.count; ++s) {
      const host::MsgMethod& m = table->methods[s];
      SCOPED_TRACE(m.name);
      EXPECT_EQ(s, m.selector);
      EXPECT_EQ(NameOf(e.declarations[s]), m.name);
      EXPECT_EQ(e.globals.count(s) != 0, m.global);
      EXPECT_EQ(e.varargs.count(s) != 0, m.varargs);
    }
  }
  const host::MsgMethod* read = h->TableOf("HCursor")->Find("blob_readdata");
  ASSERT_NE(nullptr, read);
  // BLOB_ReadData declares "me", three arguments and a "*". Neither "me" nor the "*" is counted,
  // so three remain and args[0] is the field.
  ASSERT_EQ(3u, read->args.size());
  EXPECT_EQ("any", read->args[0].type);
  EXPECT_EQ("memBufferRef", read->args[1].name);
  const host::MsgMethod* ref = h->TableOf("HDataBase")->Find("GetFieldRef");
  // This declaration has no spaces after its commas, so the arguments must be split at the comma
  // itself.
  ASSERT_EQ(2u, ref->args.size());
  EXPECT_EQ("fldNameOrIndex", ref->args[1].name);
}

TEST_F(Loader, TheShellsTablesAgreeWithTheRegisteredText) {
  const host::MsgTable* db = h->TableOf("HDataBase");
  const host::MsgTable* cursor = h->TableOf("HCursor");
  ASSERT_EQ(kHolxDataBaseMethods, db->methods.size());
  ASSERT_EQ(kHolxCursorMethods, cursor->methods.size());
  for (uint32_t s = 0; s < kHolxDataBaseMethods; ++s) {
    // The shell keeps its own view of which selectors are globals, apart from the registered text.
    // If the two disagreed, a call would be handled with "me" where there is none, or the other
    // way round.
    EXPECT_EQ(db->methods[s].global, HOLX_DataBaseIsGlobal(s)) << s;
    EXPECT_NE(nullptr, HOLX_DataBaseLogName(s)) << s;
  }
  for (uint32_t s = 0; s < kHolxCursorMethods; ++s) EXPECT_NE(nullptr, HOLX_CursorLogName(s)) << s;
  // One past the last selector there is no log name, which matches the bare "done" logged for such
  // calls.
  EXPECT_EQ(nullptr, HOLX_DataBaseLogName(kHolxDataBaseMethods));
  EXPECT_EQ(nullptr, HOLX_CursorLogName(kHolxCursorMethods));
  EXPECT_EQ(HOLX_DataBaseMsgTable, EntryOf(1)->puts[0].data);
  EXPECT_EQ(HOLX_CursorMsgTable, EntryOf(3)->puts[0].data);
}

TEST_F(Loader, CallsBeyondTheTablesAnswerZeroAndLeaveTheResultVoid) {
  host::ScriptObject* cursor = New("HCursor");
  host::ScriptObject* db = New("HDataBase");
  for (uint32_t selector : {45u, 1000u}) {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(kMoaErrNone, h->CallSelector(cursor, selector, true, {}, &result)) << selector;
    EXPECT_EQ(0u, result.bits);
    // Adding 14 turns the cursor's first free selector, 45, into the database's, 59. The second
    // round, with 1000 and 1014, tries numbers far past both tables.
    EXPECT_EQ(kMoaErrNone, h->CallSelector(db, selector + 14, true, {}, &result)) << selector;
    EXPECT_EQ(0u, result.bits);
  }
  // The media methods fetch the movie and give it back; without a cursor
  // they refuse.
  for (uint32_t selector : {34u, 35u, 36u, 37u, 42u}) {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(393, h->CallSelector(cursor, selector, true, {}, &result)) << selector;
    EXPECT_EQ(0u, result.bits);
  }
  // The movie is given back on the refusing path too.
  EXPECT_EQ(0u, h->movie.refs());
  // OpenDatabase exists but is no global, so without an instance the host finds no handler, just
  // as for a name that isn't in the table.
  EXPECT_EQ(kMoaErrHandlerNotFound, h->CallGlobal("OpenDatabase", {}));
  EXPECT_EQ(kMoaErrHandlerNotFound, h->Call(db, "NoSuchMethod", {}));
}

class LoaderFaults : public HostTest {};

TEST_F(LoaderFaults, ARegistryFailureIsRegistersResult) {
  for (uint64_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    // A fresh host each round, so that the nth registry call is counted from the start and nothing
    // from the previous round's failure is left in the leak check.
    h = std::make_unique<host::Host>();
    ASSERT_EQ(kMoaErrNone, h->Load(HOLX_PLUGIN_PATH));
    h->registry.fault.FailAt(n, kMoaErrBadArgument);
    EXPECT_EQ(kMoaErrBadArgument, h->RegisterClasses());
    // A registration that stopped halfway must not keep the plug-in from unloading, nor leave
    // anything behind.
    EXPECT_EQ(kMoaErrNone, h->Unload());
    EXPECT_EQ("", h->Leaks(host::Counts{}));
  }
}

TEST_F(LoaderFaults, InstancesWithoutOptionalServicesAndWithoutThePlayer) {
  // Without value, list, message window or handle memory an instance is made;
  // the player's answer is the create routine's answer.
  h->FaultOf(host::Service::Value).absent = true;
  h->FaultOf(host::Service::Handles).absent = true;
  Start(HOLX_PLUGIN_PATH);
  New("HCursor");
  h->FaultOf(host::Service::Player).absent = true;
  host::ScriptObject* object = nullptr;
  // Unlike the services above, the player is required: without it no instance is made and the
  // pointer stays null.
  EXPECT_EQ(kMoaErrNoInterface, h->NewObject("HDataBase", &object));
  EXPECT_EQ(nullptr, object);
  h->FaultOf(host::Service::Player).absent = false;
  h->callbackFault.FailAt(5, kMoaErrOutOfMem);  // the fifth service asked for is the player
  // The host's own code passes through unchanged: out of memory here, where the absent player gave
  // kMoaErrNoInterface.
  EXPECT_EQ(kMoaErrOutOfMem, h->NewObject("HCursor", &object));
}

TEST_F(LoaderFaults, APlugInWithoutItsExportsIsNotLoaded) {
  std::string why;
  // Loading from a path that doesn't exist has to fail with a reason in why, and the host must not
  // count the plug-in as loaded.
  EXPECT_EQ(kMoaErrNotSupported, h->Load("/nonexistent/HOLX.so", &why));
  EXPECT_FALSE(h->Loaded());
  EXPECT_FALSE(why.empty());
}

}  // namespace
