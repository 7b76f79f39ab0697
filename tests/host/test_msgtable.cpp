// The host's reader of method-table texts.
#include <gtest/gtest.h>

#include "host/msgtable.h"

namespace {

using host::MsgTable;
using host::ParseMsgTable;

TEST(MsgTable, ReadsClassMethodsSelectorsGlobalsAndVarargs) {
  const char* text =
      "-- banner\n"
      "   -- an indented comment\n"
      "\n"
      "xtra Probe -- the class\n"
      "new object me, *\n"
      "-- a heading between methods is not counted\n"
      "*Start integer size -- a global\n"
      "*Extras *\n"
      "Get object me,integer index , any key\r\n"
      "Plain object me";
  MsgTable t;
  std::string why;
  ASSERT_TRUE(ParseMsgTable(text, &t, &why)) << why;
  EXPECT_EQ("Probe", t.className);
  struct Want {
    const char* name;
    bool global, varargs;
    size_t args;
  };
  const Want want[] = {{"new", false, true, 0}, {"Start", true, false, 1}, {"Extras", true, true, 0},
                       {"Get", false, false, 2}, {"Plain", false, false, 0}};
  ASSERT_EQ(std::size(want), t.methods.size());
  for (size_t i = 0; i < t.methods.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(i, t.methods[i].selector);
    EXPECT_EQ(want[i].name, t.methods[i].name);
    EXPECT_EQ(want[i].global, t.methods[i].global);
    EXPECT_EQ(want[i].varargs, t.methods[i].varargs);
    EXPECT_EQ(want[i].args, t.methods[i].args.size());
  }
  EXPECT_EQ("integer", t.methods[1].args[0].type);
  EXPECT_EQ("size", t.methods[1].args[0].name);
  EXPECT_EQ("key", t.methods[3].args[1].name);
  ASSERT_NE(nullptr, t.Find("GET"));
  EXPECT_EQ(3u, t.Find("get")->selector);
  EXPECT_EQ(nullptr, t.Find("Ge"));
}

TEST(MsgTable, RefusesTextItCannotRead) {
  const char* bad[] = {
      "",                                        // no class
      "-- only comments\n",                      // no class
      "new object me\nxtra Late\n",              // a method first
      "xtra A\nxtra B\n",                        // two classes
      "xtra\n",                                  // a class without a name
      "xtra A\nget object me, *, integer x\n",   // varargs before the last argument
      "xtra A\nget object me, integer\n",        // an argument without a name
      "xtra A\nget integer x\n",                 // an instance method without me
      "xtra A\n* integer x\n",                   // a global without a name
      "xtra A\nget object me\nGET object me\n",  // the same name twice, without case
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    MsgTable t;
    t.className = "untouched";
    std::string why;
    EXPECT_FALSE(ParseMsgTable(text, &t, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ("untouched", t.className);
  }
}

}  // namespace
