// Script calls through the call entry of the shell, driven through the probe
// plug-in: the debug log, the handler pattern's error handling, missing and
// failing host services, arguments, and the movie of the media methods.
#include "tests/xtra/host_fixture.h"

namespace {

using xtratest::HostTest;

// Loads the probe plug-in into the test host and checks what a script call leaves behind: its
// return code, its result value and the text in h->messages or h->debugger. The Dispatch fixture
// makes one HDataBase instance and turns logging off; its tests pick a level and a target with
// SetLevel and provoke failures through CallCreate, whose argument comes back as the error code.
// DispatchServices tests call Start themselves, so that a host service can be taken away before
// the plug-in looks for it. Log text accumulates across calls, so it has to be cleared before a
// test compares it.
constexpr uint32_t kCreateDatabase = 8;  // the probe fails it with its argument's code
constexpr MoaLong kFieldNotFound = 324;

class Dispatch : public HostTest {
 protected:
  void SetUp() override {
    Start(HOLX_PROBE_PATH);
    db = New("HDataBase");
    SetLevel(0, 1);
  }

  // The setting call can log a line of its own, so both buffers are emptied after it and not
  // before. A failing ASSERT leaves just this helper; the calling test goes on.
  void SetLevel(MoaLong level, MoaLong useMsgWindow) {
    ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(level), Int(useMsgWindow)}));
    h->messages.text.clear();
    h->debugger.clear();
  }

  MoaError CallCreate(MoaLong code) { return h->Call(db, "CreateDatabase", {Int(code)}); }

  host::ScriptObject* db = nullptr;
};

TEST_F(Dispatch, LogLinesByLevelTargetAndOutcome) {
  struct Case {
    MoaLong level;
    bool msgWindow;
    MoaLong code;
    std::vector<std::string> msgLines, debuggerLines;
  };
  // The two targets differ in form. The message window gets the prefix "* HOLX *: " at level 2 and
  // one space before the code, the debugger no prefix and two spaces. So {2, false, 324} expects
  // "CreateDatabase...error  324" in the debugger and nothing in the window. Level 1 stays silent
  // on success.
  const Case cases[] = {
      {0, true, 0, {}, {}},
      {0, true, kFieldNotFound, {}, {}},
      {0, false, kFieldNotFound, {}, {}},
      {1, true, 0, {}, {}},
      {1, true, kFieldNotFound, {"error 324"}, {}},
      {1, false, 0, {}, {}},
      {1, false, kFieldNotFound, {}, {"error  324"}},
      {2, true, 0, {"* HOLX *: CreateDatabase...done"}, {}},
      {2, true, kFieldNotFound, {"* HOLX *: CreateDatabase...error 324"}, {}},
      {2, false, 0, {}, {"CreateDatabase...done"}},
      {2, false, kFieldNotFound, {}, {"CreateDatabase...error  324"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " msg " << c.msgWindow << " code " << c.code);
    SetLevel(c.level, c.msgWindow);
    EXPECT_EQ(c.code, CallCreate(c.code));
    EXPECT_EQ(c.msgLines, host::Lines(h->messages.text));
    EXPECT_EQ(c.debuggerLines, host::Lines(h->debugger));
  }
}

TEST_F(Dispatch, SettingTheLevelLogsAfterTheChange) {
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(2)}));
  // The call is logged under the new level: going from 0 to 2 writes its line, going from 2 to 0
  // below writes none. The target chosen in SetUp holds, as the second argument is left out.
  EXPECT_EQ("* HOLX *: HolmiraSetDebugMode...done\n", h->messages.text);
  h->messages.text.clear();
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(0)}));
  EXPECT_EQ("", h->messages.text);
}

TEST_F(Dispatch, SelectorsBeyondTheTableRunNothingAndLogDone) {
  host::ScriptObject* cursor = New("HCursor");
  SetLevel(2, 1);
  MoaMmValue result = kMoaMmVoid;
  // Methods are numbered from 0, so 45 for a cursor and 59 for a database are the first selectors
  // past their tables. Such a call has no name to log, which leaves a bare "done" without the
  // prefix, even at level 2.
  EXPECT_EQ(kMoaErrNone, h->CallSelector(cursor, 45, true, {Int(1)}, &result));
  EXPECT_EQ(0u, result.bits);
  EXPECT_EQ(kMoaErrNone, h->CallSelector(db, 59, true, {}, &result));
  EXPECT_EQ(0u, result.bits);
  EXPECT_EQ((std::vector<std::string>{"done", "done"}), host::Lines(h->messages.text));

  // Even after a failure: what runs nothing answers 0 and logs "done".
  SetLevel(1, 1);
  EXPECT_EQ(kFieldNotFound, CallCreate(kFieldNotFound));
  EXPECT_EQ(kMoaErrNone, h->CallSelector(db, 59, true, {}));
  // One line, not two: the 324 of the call before must not be reported again for the selector that
  // ran nothing.
  EXPECT_EQ("error 324\n", h->messages.text);
}

TEST_F(Dispatch, TheLastErrorIsKeptByHolmiraErrorAndClearedByOthers) {
  SetLevel(1, 1);
  EXPECT_EQ(kFieldNotFound, CallCreate(kFieldNotFound));
  // Asked twice, because reading the code must not reset it. HolmiraError gives 324 both as its
  // result and as its own return code, so each call is logged as an error too: one line from
  // CreateDatabase and two from here make three.
  for (int i = 0; i < 2; ++i) {
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(kFieldNotFound, h->CallGlobal("HolmiraError", {}, &result));
    EXPECT_EQ(kFieldNotFound, IntOf(Own(result)));
  }
  EXPECT_EQ((std::vector<std::string>{"error 324", "error 324", "error 324"}), host::Lines(h->messages.text));
  EXPECT_EQ(0, CallCreate(0));
  MoaMmValue result = kMoaMmVoid;
  EXPECT_EQ(0, h->CallGlobal("HolmiraError", {}, &result));
  EXPECT_EQ(0, IntOf(Own(result)));
}

TEST_F(Dispatch, FailuresThatAreNotTheEnginesGetCodesOfTheirOwn) {
  struct Case {
    MoaLong kind;
    MoaError code;
  };
  // Kind 4 is an engine error that carries 0. It has to come out as 300, or a failure would look
  // like success to the script.
  const Case cases[] = {{1, 311}, {2, 300}, {3, 300}, {4, 300}};  // bad_alloc, std, int, engine code 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.code, h->Call(db, "OpenDatabase", {Int(c.kind)}));
    MoaMmValue result = kMoaMmVoid;
    EXPECT_EQ(c.code, h->CallGlobal("HolmiraError", {}, &result));
    Own(result);
  }
}

TEST_F(Dispatch, ArgumentCountsLeaveMeOutAndGlobalsGetNoMe) {
  host::ScriptObject* cursor = New("HCursor");
  MoaMmValue result = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, h->Call(cursor, "GetDataBaseRef", {Int(5), Int(6)}, &result));
  // The probe answers with the argument count here: 2 for (5, 6), and 0 for "new" below. Counting
  // "me" would give 3 and 1.
  EXPECT_EQ(2, IntOf(Own(result)));
  ASSERT_EQ(kMoaErrNone, h->Call(db, "new", {}, &result));
  EXPECT_EQ(0, IntOf(Own(result)));
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("MemBuffer_Allocate", {Int(42)}, &result));
  // The answer is 100 above the argument, 42 to 142 and 7 to 107, which shows that the first
  // argument is the script's own and not "me".
  EXPECT_EQ(142, IntOf(Own(result)));
  // A global named through an instance goes to the hidden instance, without "me".
  ASSERT_EQ(kMoaErrNone, h->Call(db, "memBuffer_allocate", {Int(7)}, &result));
  EXPECT_EQ(107, IntOf(Own(result)));
}

TEST_F(Dispatch, AFailingServiceCallStoresTheHostsCode) {
  MoaMmValue result = kMoaMmVoid;
  // The explicit length 3 keeps the zero byte inside the string. An answer of 3 shows that the
  // length comes from the host; a scan for the terminator would give 1.
  ASSERT_EQ(kMoaErrNone, h->Call(db, "SqlExecute", {Str(std::string("a\0b", 3))}, &result));
  EXPECT_EQ(3, IntOf(Own(result)));
  for (uint64_t n : {1, 2, 3, 4}) {  // lock, length, unlock, the result's value
    SCOPED_TRACE(n);
    h->FaultOf(host::Service::Value).FailAt(n, kMoaErrStringExpected);
    MoaError err = h->Call(db, "SqlExecute", {Str("abc")}, &result);
    Own(result);
    if (n == 3) {
      EXPECT_EQ(kMoaErrNone, err);  // an unlock that fails changes nothing the script sees
    } else {
      EXPECT_EQ(kMoaErrStringExpected, err);
      EXPECT_EQ(0u, result.bits);
    }
    h->FaultOf(host::Service::Value).failAt = 0;
  }
}

class DispatchServices : public HostTest {};

TEST_F(DispatchServices, AMissingValueServiceIsNotSupportedAndChangesNothing) {
  h->FaultOf(host::Service::Value).absent = true;
  Start(HOLX_PROBE_PATH);
  host::ScriptObject* db = New("HDataBase");
  MoaMmValue result = kMoaMmVoid;
  EXPECT_EQ(kMoaErrNotSupported, h->Call(db, "SqlExecute", {Str("abc")}, &result));
  EXPECT_EQ(0u, result.bits);
  // The refusal comes without a string left locked in the host.
  EXPECT_EQ(0u, h->values.Locked());
}

TEST_F(DispatchServices, WithoutAMessageWindowTheLogGoesToTheDebugger) {
  h->FaultOf(host::Service::MsgWindow).absent = true;
  Start(HOLX_PROBE_PATH);
  host::ScriptObject* db = New("HDataBase");
  // The second argument asks for the message window, but with none there the lines arrive in the
  // debugger, and in the debugger's form.
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(2), Int(1)}));
  h->debugger.clear();
  EXPECT_EQ(kFieldNotFound, h->Call(db, "CreateDatabase", {Int(kFieldNotFound)}));
  EXPECT_EQ(0, h->Call(db, "CreateDatabase", {Int(0)}));
  EXPECT_EQ((std::vector<std::string>{"CreateDatabase...error  324", "CreateDatabase...done"}),
            host::Lines(h->debugger));
  EXPECT_EQ("", h->messages.text);
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(0)}));
}

TEST_F(DispatchServices, InstancesLogTheirCreationAndDestruction) {
  Start(HOLX_PROBE_PATH);
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(2), Int(1)}));
  h->messages.text.clear();
  host::ScriptObject* db = nullptr;
  host::ScriptObject* cursor = nullptr;
  ASSERT_EQ(kMoaErrNone, h->NewObject("HDataBase", &db));
  ASSERT_EQ(kMoaErrNone, h->NewObject("HCursor", &cursor));
  h->DeleteObject(cursor);
  h->DeleteObject(db);
  // "new HDatabase..." ends without a line break and creating the cursor adds nothing, so the
  // cursor's destruction continues the same line. HDatabase_Destroy then breaks the line before
  // its "...done".
  EXPECT_EQ((std::vector<std::string>{"* HOLX *: new HDatabase...* HOLX *: Cursor_Destroy...done",
                                      "* HOLX *: HDatabase_Destroy", "...done"}),
            host::Lines(h->messages.text));
  // Logging goes off before the debugger text is cleared, so the switch to level 2 with the
  // debugger as target supplies the first expected line.
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(0), Int(0)}));
  h->debugger.clear();
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(2), Int(0)}));
  ASSERT_EQ(kMoaErrNone, h->NewObject("HDataBase", &db));
  h->DeleteObject(db);
  EXPECT_EQ((std::vector<std::string>{"HolmiraSetDebugMode...done", "new HDatabase...HDatabase_Destroy", "...done"}),
            host::Lines(h->debugger));
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(0), Int(1)}));
}

TEST_F(DispatchServices, MediaMethodsFetchTheMovieFirstAndGiveItBack) {
  Start(HOLX_PROBE_PATH);
  host::ScriptObject* cursor = New("HCursor");
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(2), Int(1)}));
  h->messages.text.clear();
  MoaMmValue result = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, h->Call(cursor, "GetMedia", {Int(1)}, &result));
  EXPECT_EQ(1, IntOf(Own(result)));
  // The movie fetched for the call has been released again by the time it returns.
  EXPECT_EQ(0u, h->movie.refs());
  EXPECT_EQ("* HOLX *: GetMedia...done\n", h->messages.text);

  h->messages.text.clear();
  // The player refuses the movie, and the call ends before the method runs: the host's code comes
  // back, the result stays void, and level 2 shows no line.
  h->FaultOf(host::Service::Player).FailAt(1);
  EXPECT_EQ(kMoaErrNoInterface, h->Call(cursor, "GetMedia", {Int(1)}, &result));
  EXPECT_EQ(0u, result.bits);
  EXPECT_EQ("", h->messages.text);  // no handler, no log
  ASSERT_EQ(kMoaErrNone, h->CallGlobal("HolmiraDebugLevel", {Int(0)}));
}

}  // namespace
