// The stand-in host's services as the plug-in sees them through their
// interfaces: values, lists, handle memory, the message window, the player,
// the callback and the faults a test can set.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host.h"

namespace {

// A service taken through Service stays referenced until ReleaseServices, and TearDown does not
// drop it. A test that takes services therefore has to call ReleaseServices before it ends, or the
// leak check reports them.
class HostServices : public ::testing::Test {
 protected:
  // The check expects no leaks against all-zero counts, so the held values have to be released
  // before it runs.
  void TearDown() override {
    for (MoaMmValue v : held) h.values.Release(v);
    EXPECT_EQ("", h.Leaks(host::Counts{}));
  }
  // Takes over one reference of the value and hands the same value back, so a call can be wrapped
  // in place. The test must not release that reference itself, since TearDown does.
  MoaMmValue Hold(MoaMmValue v) {
    held.push_back(v);
    return v;
  }
  // T has to be the interface that iid names, because the cast from void* checks nothing. The
  // pointer goes to T first and only then to IMoaUnknown, so the compiler can do the base
  // conversion properly.
  template <class T>
  T* Service(const MoaInterfaceID& iid) {
    void* out = nullptr;
    EXPECT_EQ(kMoaErrNone, h.QueryInterface(&iid, &out));
    services.push_back(static_cast<IMoaUnknown*>(static_cast<T*>(out)));
    return static_cast<T*>(out);
  }
  // The list is emptied after the releases, so a second call releases nothing twice.
  void ReleaseServices() {
    for (IMoaUnknown* s : services) s->Release();
    services.clear();
  }

  host::Host h;
  std::vector<MoaMmValue> held;
  std::vector<IMoaUnknown*> services;
};

TEST_F(HostServices, ValuesConvertCutAndCount) {
  IMoaMmValue* v = Service<IMoaMmValue>(IID_IMoaMmValue);
  MoaMmValue i = Hold(h.values.Int(42)), f = Hold(h.values.Float(2.5)), s = Hold(h.values.Str("hello"));
  MoaLong n = 0;
  double d = 0;
  EXPECT_EQ(kMoaErrNone, v->ValueToInteger(i, &n));
  EXPECT_EQ(42, n);
  // 2.5 becomes 3, so the fraction is rounded and not cut off.
  EXPECT_EQ(kMoaErrNone, v->ValueToInteger(f, &n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(kMoaErrIntegerExpected, v->ValueToInteger(s, &n));
  // A string of digits is not parsed: "12" is refused just like "hello", and so is void.
  EXPECT_EQ(kMoaErrIntegerExpected, v->ValueToInteger(Hold(h.values.Str("12")), &n));
  EXPECT_EQ(kMoaErrIntegerExpected, v->ValueToInteger(kMoaMmVoid, &n));
  EXPECT_EQ(kMoaErrNone, v->ValueToFloat(i, &d));
  EXPECT_EQ(42.0, d);
  EXPECT_EQ(kMoaErrFloatExpected, v->ValueToFloat(s, &d));

  MoaLong type = -1;
  // Pairs of a value and the type number the plug-in must see for it. Void is a value with a type
  // of its own, 0, and no error.
  const std::pair<MoaMmValue, MoaLong> types[] = {
      {kMoaMmVoid, 0}, {i, 1}, {s, 3}, {f, 6}, {Hold(h.values.Picture("BM")), 5},
      {Hold(h.values.PropList()), 10}, {Hold(h.values.MemberRef(1, 2)), 11}, {Hold(h.values.Sym("a")), 2},
      {Hold(h.values.List()), 7}};
  for (const auto& [value, want] : types) {
    EXPECT_EQ(kMoaErrNone, v->ValueType(value, &type));
    EXPECT_EQ(want, type);
  }

  // Four bytes take three characters and the closing zero, so "hello" arrives as "hel" and the cut
  // is no error. With a size of 0 there is no room even for the zero, and the call is refused.
  char buf[4];
  EXPECT_EQ(kMoaErrNone, v->ValueToString(s, buf, sizeof buf));
  EXPECT_STREQ("hel", buf);
  EXPECT_EQ(kMoaErrNone, v->ValueToString(i, buf, sizeof buf));
  EXPECT_STREQ("42", buf);
  EXPECT_EQ(kMoaErrBadArgument, v->ValueToString(i, buf, 0));

  // Counted from here because the values held above are still alive. The new value stays out of
  // Hold, as the test follows its references by hand: one when made, two after ValueAddRef, one
  // after the first release, none after the second.
  size_t live = h.values.Live();
  MoaMmValue made = kMoaMmVoid;
  // The length is passed, so the zero byte in the middle is kept and the value is 3 bytes long.
  // That is why the text is compared with memcmp further down.
  ASSERT_EQ(kMoaErrNone, v->BytesToValue("a\0b", 3, &made));
  EXPECT_EQ(live + 1, h.values.Live());
  EXPECT_EQ(kMoaErrNone, v->ValueStringLength(made, &n));
  EXPECT_EQ(3, n);
  const char* text = nullptr;
  EXPECT_EQ(kMoaErrNone, v->ValueStringLock(made, &text));
  EXPECT_EQ(0, std::memcmp(text, "a\0b", 3));
  EXPECT_EQ(1u, h.values.Locked());
  EXPECT_EQ(kMoaErrNone, v->ValueStringUnlock(made));
  EXPECT_EQ(kMoaErrBadArgument, v->ValueStringUnlock(made));  // not locked
  EXPECT_EQ(kMoaErrNone, v->ValueAddRef(made));
  EXPECT_EQ(kMoaErrNone, v->ValueRelease(made));
  EXPECT_EQ(live + 1, h.values.Live());
  EXPECT_EQ(kMoaErrNone, v->ValueRelease(made));
  EXPECT_EQ(live, h.values.Live());
  EXPECT_EQ(kMoaErrBadValue, v->ValueRelease(made));  // gone
  ReleaseServices();
}

// The first spelling wins: the later "KTYPESTRING" finds the same symbol, and the symbol still
// reads "kTypeString". A string value converts to that symbol too, while an integer does not.
TEST_F(HostServices, SymbolsAreInternedWithoutCase) {
  IMoaMmValue* v = Service<IMoaMmValue>(IID_IMoaMmValue);
  MoaMmSymbol a = 0, b = 0;
  EXPECT_EQ(kMoaErrNone, v->StringToSymbol("kTypeString", &a));
  EXPECT_EQ(kMoaErrNone, v->StringToSymbol("KTYPESTRING", &b));
  EXPECT_EQ(a, b);
  char buf[64];
  EXPECT_EQ(kMoaErrNone, v->SymbolToString(a, buf, sizeof buf));
  EXPECT_STREQ("kTypeString", buf);
  MoaMmValue sv = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, v->SymbolToValue(a, &sv));
  Hold(sv);
  EXPECT_EQ(kMoaErrNone, v->ValueToSymbol(Hold(h.values.Str("ktypestring")), &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(kMoaErrSymbolExpected, v->ValueToSymbol(Hold(h.values.Int(1)), &b));
  EXPECT_EQ(kMoaErrSymbolExpected, v->SymbolToString(9999, buf, sizeof buf));
  ReleaseServices();
}

TEST_F(HostServices, ListsAndPropertyListsHoldTheirOwnReferences) {
  IMoaMmList* l = Service<IMoaMmList>(IID_IMoaMmList);
  MoaMmValue list = kMoaMmVoid, props = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, l->NewListValue(&list));
  ASSERT_EQ(kMoaErrNone, l->NewPropListValue(&props));
  // Not held, because the test ends by expecting no live values at all. Each successful append
  // adds a reference, so after the test's own release the list and the property list keep one
  // each.
  MoaMmValue item = h.values.Str("x");
  EXPECT_EQ(kMoaErrNone, l->AppendValueToList(list, item));
  EXPECT_EQ(kMoaErrNone, l->AppendValueToPropList(props, h.values.Intern("Name"), item));
  // A property list is not taken for a plain list, and a list cannot be put into itself. Such a
  // cycle would keep its own count above zero.
  EXPECT_EQ(kMoaErrListExpected, l->AppendValueToList(props, item));
  EXPECT_EQ(kMoaErrBadValue, l->AppendValueToList(list, list));
  h.values.Release(item);  // the lists keep it
  MoaLong n = 0;
  EXPECT_EQ(kMoaErrNone, l->CountElements(props, &n));
  EXPECT_EQ(1, n);
  MoaMmValue got = kMoaMmVoid;
  MoaMmSymbol name = 0;
  // Indexes start at 1, so with one element both 0 and 2 are out of range. The value handed out
  // carries a reference of its own, which the caller releases.
  EXPECT_EQ(kMoaErrNone, l->GetPropertyByIndex(props, 1, &name, &got));
  EXPECT_EQ("Name", *h.values.SymbolName(name));
  EXPECT_EQ(item.bits, got.bits);
  h.values.Release(got);
  EXPECT_EQ(kMoaErrIndexOutOfRange, l->GetValueByIndex(list, 2, &got));
  EXPECT_EQ(kMoaErrIndexOutOfRange, l->GetValueByIndex(list, 0, &got));
  EXPECT_EQ(kMoaErrPropListExpected, l->GetPropertyByIndex(list, 1, &name, &got));
  EXPECT_EQ("[\"x\"]", h.values.Text(list));
  EXPECT_EQ("[#Name: \"x\"]", h.values.Text(props));
  h.values.Release(list);
  h.values.Release(props);
  EXPECT_EQ(0u, h.values.Live());  // the item went with the last list
  ReleaseServices();
}

TEST_F(HostServices, HandlesMessagesAndThePlayer) {
  auto* mem = Service<IMoaHandleMemory>(IID_IMoaHandleMemory);
  MoaHandle hd = mem->NewHandle(4);
  ASSERT_NE(nullptr, hd);
  EXPECT_EQ(4, mem->GetSize(hd));
  // Two zero bytes at the end show that only one is dropped: the four bytes "ab\0\0" become a
  // string of three, "ab\0".
  std::memcpy(mem->Lock(hd), "ab\0\0", 4);
  EXPECT_EQ(1u, h.handles.Locked());
  EXPECT_EQ(kMoaErrNone, mem->Unlock(hd));
  auto* v = Service<IMoaMmValue>(IID_IMoaMmValue);
  MoaMmValue s = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, v->HandleToValue(hd, &s));
  Hold(s);
  std::string bytes;
  ASSERT_TRUE(h.values.StrOf(s, &bytes));
  EXPECT_EQ(std::string("ab\0", 3), bytes);  // the closing zero byte left out
  EXPECT_EQ(kMoaErrNone, mem->Free(hd));
  EXPECT_EQ(kMoaErrBadHandle, mem->Free(hd));
  EXPECT_EQ(nullptr, mem->NewHandle(-1));

  auto* msg = Service<IMoaMmMsgWindow>(IID_IMoaMmMsgWindow);
  EXPECT_EQ(kMoaErrNone, msg->Print("a "));
  // Only %d is replaced, and %s stays in the text as it is. Print adds no line end, so both calls
  // land on one line.
  EXPECT_EQ(kMoaErrNone, msg->PrintInteger("error %d %s\n", -7));
  EXPECT_EQ("a error -7 %s\n", h.messages.text);

  auto* player = Service<IMoaDrPlayer>(IID_IMoaDrPlayer);
  // The zero byte inside the string counts: the handler answers 4 for "x\0yz". Its name is found
  // although it is given in capitals.
  MoaMmValue arg = Hold(h.values.Str(std::string("x\0yz", 4))), result = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, player->CallHandler(h.values.Intern("LENGTH"), 1, &arg, &result));
  MoaLong n = 0;
  EXPECT_TRUE(h.values.IntOf(Hold(result), &n));
  EXPECT_EQ(4, n);
  EXPECT_EQ(kMoaErrHandlerNotFound, player->CallHandler(h.values.Intern("other"), 1, &arg, &result));
  IMoaDrMovie* movie = nullptr;
  ASSERT_EQ(kMoaErrNone, player->GetActiveMovie(&movie));
  IMoaDrCastMem* member = nullptr;
  MoaDrCMRef ref{1, 1};
  EXPECT_EQ(kMoaErrNoMember, movie->GetCastMemFromRef(&ref, &member));  // an empty cast
  EXPECT_EQ(nullptr, member);
  movie->Release();
  ReleaseServices();
}

// An absent service is refused when it is asked for, whereas FailAt lets the service be had and
// fails one later call.
TEST_F(HostServices, ServicesCanBeAbsentOrFailOnTheirNthCall) {
  void* out = nullptr;
  h.FaultOf(host::Service::MediaUtils).absent = true;
  h.FaultOf(host::Service::Picture).absent = true;
  for (const MoaInterfaceID& iid : {IID_IMoaDrMediaUtils, IID_IMoaMmPicture}) {
    EXPECT_EQ(kMoaErrNoInterface, h.QueryInterface(&iid, &out));
  }
  h.FaultOf(host::Service::List).absent = true;
  EXPECT_EQ(kMoaErrNoInterface, h.QueryInterface(&IID_IMoaMmList, &out));
  EXPECT_EQ(nullptr, out);
  // This fault hits the query itself and is used up by it, so the same query succeeds right after.
  h.callbackFault.FailAt(1, kMoaErrOutOfMem);
  EXPECT_EQ(kMoaErrOutOfMem, h.QueryInterface(&IID_IMoaMmValue, &out));

  auto* v = Service<IMoaMmValue>(IID_IMoaMmValue);
  // Counted from this point: the first IntegerToValue passes, the second fails and the third
  // passes again. Only the two values really made are held.
  h.FaultOf(host::Service::Value).FailAt(2, kMoaErrIntegerExpected);
  MoaMmValue x = kMoaMmVoid;
  EXPECT_EQ(kMoaErrNone, v->IntegerToValue(1, &x));
  Hold(x);
  EXPECT_EQ(kMoaErrIntegerExpected, v->IntegerToValue(2, &x));
  EXPECT_EQ(kMoaErrNone, v->IntegerToValue(3, &x));  // only the N-th call fails
  Hold(x);

  // An allocation that fails gives null and leaves no block to count.
  h.calloc.fault.FailAt(1);
  EXPECT_EQ(nullptr, h.calloc.NRAlloc(8));
  void* block = h.calloc.NRAlloc(8);
  ASSERT_NE(nullptr, block);
  h.calloc.NRFree(block);
  EXPECT_EQ(0u, h.calloc.LiveBlocks());
  ReleaseServices();
}

// An empty text has no lines, an empty line in the middle is kept, and a line end at the very end
// starts no further line.
TEST(HostLines, SplitsTranscriptsIntoLines) {
  EXPECT_EQ((std::vector<std::string>{}), host::Lines(""));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), host::Lines("a\n\nb"));
  EXPECT_EQ((std::vector<std::string>{"a"}), host::Lines("a\n"));
}

}  // namespace
