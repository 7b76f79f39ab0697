// Reader of a script class's method-table text ("msgTable"): comment lines
// "--", the "xtra NAME" line, one method per other line with its argument
// declarations; selectors count the method lines from 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct MsgArg {
  std::string type;
  std::string name;
};

struct MsgMethod {
  uint32_t selector = 0;
  std::string name;
  bool global = false;   // written "*NAME": no "me"
  bool varargs = false;  // a final "*": more arguments may follow
  std::vector<MsgArg> args;  // the declared arguments, "object me" left out
};

struct MsgTable {
  std::string className;
  std::vector<MsgMethod> methods;

  // The method of that name, compared without case; null when none.
  const MsgMethod* Find(const std::string& name) const;
};

// Reads the text; false with a message naming the line for text it cannot read.
bool ParseMsgTable(const std::string& text, MsgTable* out, std::string* error);

// Compares two names without regard to case (ASCII).
bool SameName(const std::string& a, const std::string& b);

}  // namespace host
