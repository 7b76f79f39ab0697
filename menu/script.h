// The interpreter of the menu's scripts: statements end in ";" followed by CR LF, each is
// a command word, "(", its parameter text and a closing character; IF groups run a
// condition and one of two branches; parameters are merged with the command's defaults;
// placeholders are expanded; every script error shows one numbered error box.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace menu {

class App;

// A run-time failure inside a script that no command reports itself.
class ScriptFailure : public std::runtime_error {
 public:
  explicit ScriptFailure(const std::string& what) : std::runtime_error(what) {}
};

// The statements of a script; the last one has lost its last character.
std::vector<std::string> SplitStatements(std::string_view script);
// Everything before the first "(", in upper case.
std::string CommandWord(std::string_view statement);
// Everything after the first "(" except the statement's last character.
std::string GetParameters(std::string_view statement);
// The given items replace the defaults of the same number; the result ends with "|".
std::string MergeParameters(std::string_view given, std::string_view defaults);
bool IsComment(std::string_view statement);

class Interpreter {
 public:
  explicit Interpreter(App& app) : app_(app) {}

  void RunScript(const std::string& script);
  // False stops the script that holds the group.
  bool RunIfGroup(const std::string& statement);
  bool RunSubScript(const std::string& statement);
  std::string ExpandVariables(const std::string& text);
  // The error box; true means go on.
  bool ScriptError(const std::string& details, bool ask_continue);

 private:
  App& app_;
};

}  // namespace menu
