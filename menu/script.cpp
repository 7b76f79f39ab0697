/*
 * Splits a script into statements and runs them in order. RunScript trims the statements, handles
 * the words that end or redirect the script itself, and passes other words to `app_.commands`. An
 * IF statement goes to RunIfGroup, which sends its condition and the chosen branch through
 * RunSubScript and tells the outer loop whether to go on. Malformed statements and unknown words
 * end in ScriptError; in RunScript the user's answer decides whether the script continues.
 */
#include "menu/script.h"

#include "menu/app.h"
#include "menu/functions.h"
#include "menu/text.h"

namespace menu {

std::vector<std::string> SplitStatements(std::string_view script) {
  std::vector<std::string> statements = Split(script, ";\r\n");
  // Split gives at least one piece, so back() is valid. The last piece has no CR LF behind it and
  // still holds its ";": "A(1);\r\nB(2);" gives "A(1)" and "B(2)". After a closing CR LF the last
  // piece is empty and stays so.
  std::string& last = statements.back();
  if (!last.empty()) last = DropLastChar(last);
  return statements;
}

std::string CommandWord(std::string_view statement) {
  return UpperAscii(statement.substr(0, statement.find('(')));
}

std::string GetParameters(std::string_view statement) {
  const size_t open = statement.find('(');
  if (open == std::string_view::npos) return {};
  return DropLastChar(statement.substr(open + 1));
}

// Given "5" and defaults "1|2" the result is "5|2|"; given "5|6|7" it is "5|6|7|". A given text
// without "|" replaces just the first default, even when it is empty.
std::string MergeParameters(std::string_view given, std::string_view defaults) {
  std::vector<std::string> items = Split(defaults, "|");
  if (given.find('|') != std::string_view::npos) {
    const std::vector<std::string> mine = Split(given, "|");
    for (size_t i = 0; i < mine.size(); ++i) {
      if (i < items.size()) {
        items[i] = mine[i];
      } else {
        items.push_back(mine[i]);
      }
    }
  } else {
    items[0] = std::string(given);
  }
  std::string merged;
  for (const std::string& item : items) merged += item + "|";
  return merged;
}

bool IsComment(std::string_view statement) { return StartsWith(TrimSpaces(statement), "//"); }

namespace {

// Spaces around a statement go; so do the line ends of empty lines before it, which would
// otherwise become part of its command word. A line end at its end stays.
std::string TrimStatement(const std::string& raw) {
  size_t from = 0;
  while (from < raw.size() && (raw[from] == '\r' || raw[from] == '\n' || raw[from] == ' ')) ++from;
  return TrimSpaces(std::string_view(raw).substr(from));
}

}  // namespace

void Interpreter::RunScript(const std::string& script) {
  for (const std::string& raw : SplitStatements(script)) {
    const std::string statement = TrimStatement(raw);
    if (CharCount(statement) < 2 || IsComment(statement)) continue;
    if (statement.find('(') == std::string::npos) {
      if (!ScriptError("2.2 Improperly formatted script", true)) return;
      continue;
    }
    const std::string word = CommandWord(statement);
    if (word == "IF") {
      if (!RunIfGroup(statement)) return;
    } else if (word == "CHECKFILE") {
      // CHECKFILE ends the script whatever it finds; as the condition of an IF group the same word
      // yields a value instead.
      app_.commands.CmdCheckFile(GetParameters(statement));
      return;
    } else if (word == "EXITSCRIPT") {
      return;
    } else if (word == "EXIT") {
      app_.main.Close();
      app_.EndProgram();
    } else if (word == "LOADPAGE") {
      app_.commands.CmdLoadPage(GetParameters(statement));
    } else if (!app_.commands.Run(word, GetParameters(statement))) {
      if (!ScriptError("2.3 Unrecognized command", true)) return;
    }
  }
}

namespace {

// The text inside the next "[...]" at or after `from`; `from` moves past its "]".
std::string BracketGroup(const std::string& statement, size_t& from) {
  const size_t open = statement.find('[', from);
  if (open == std::string::npos) throw ScriptFailure("missing [");
  // The first "]" closes the group, so bracketed text cannot be nested.
  const size_t close = statement.find(']', open + 1);
  if (close == std::string::npos) throw ScriptFailure("missing ]");
  from = close;
  return statement.substr(open + 1, close - open - 1);
}

}  // namespace

bool Interpreter::RunIfGroup(const std::string& statement) {
  bool decided = false;
  bool result = false;
  try {
    size_t at = 0;
    const std::string condition = BracketGroup(statement, at);
    const std::string then_branch = BracketGroup(statement, at);
    const std::string else_branch = BracketGroup(statement, at);
    const std::string& branch = RunSubScript(condition) ? then_branch : else_branch;
    // A branch marked "XS" runs without its mark and then stops the script.
    const bool stop = StartsWith(UpperAscii(branch), "XS");
    // Both values are set before the branch runs: a failure inside the branch then keeps the
    // decision to go on or stop, while a failure before this point stops the script. The branch's
    // own result is not used.
    result = !stop;
    decided = true;
    RunSubScript(stop ? branch.substr(2) : branch);
  } catch (const std::exception&) {
    ScriptError("4.1 Invalid parameters in IF group", false);
    return decided ? result : false;
  }
  return result;
}

bool Interpreter::RunSubScript(const std::string& statement) {
  if (IsComment(statement)) return true;
  if (statement.empty()) {
    ScriptError("3.1 No command", false);
    return false;
  }
  if (statement.find('(') == std::string::npos) {
    ScriptError("3.2 Improperly formatted script", false);
    return false;
  }
  const std::string word = CommandWord(statement);
  // EXITSCRIPT merely yields true here; a branch stops the outer script through its mark, as in
  // "XSEXITSCRIPT()".
  if (word == "EXITSCRIPT") return true;
  if (word == "EXIT") {
    app_.main.Close();
    app_.EndProgram();
  }
  if (word == "CHECKFILE") return app_.commands.CmdCheckFile(GetParameters(statement));
  bool result = false;
  // The return value says whether the word is known; the command's outcome arrives in `result` and
  // stays false when the command sets none.
  if (app_.commands.Run(word, GetParameters(statement), &result)) return result;
  ScriptError("3.3 Unrecognized command in subscript", false);
  return false;
}

std::string Interpreter::ExpandVariables(const std::string& text) {
  // The disc root is looked up only for a text that names it.
  std::string s = text.find("{CD}") == std::string::npos ? text : ReplaceAll(text, "{CD}", app_.tk.DiscRoot());
  s = ReplaceAll(std::move(s), "{APP}", RemoveBackslash(AddBackslash(app_.tk.AppFolder())));
  // The replacements run one after another, so text put in by an earlier one is searched by the
  // later ones. The length is given because a plain literal would end at its NUL and insert
  // nothing.
  s = ReplaceAll(std::move(s), "{NULL}", std::string(1, '\0'));
  s = ReplaceAll(std::move(s), "{NOTHING}", "");
  return ReplaceAll(std::move(s), "{SPACE}", " ");
}

bool Interpreter::ScriptError(const std::string& details, bool ask_continue) {
  std::string text =
      "There is a problem with the script.\r\n"
      "Please contact your vendor for an updated version, quoting the error details below.\r\n\r\n";
  if (ask_continue) text += "Continue running script?\r\n\r\n";
  text += "Error Details: \r\n" + details;
  const int answer = app_.MessageBox(text, ask_continue ? 308 : 48, "Pellmark");
  // A box that asks nothing returns true, whatever closed it.
  return !ask_continue || answer == forms::kAnswerYes;
}

}  // namespace menu
