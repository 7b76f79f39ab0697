// The script interpreter on the scripted toolkit: statements, comments, IF groups,
// parameters and their defaults, placeholders and the numbered error box.
#include "menu/script.h"

#include <gtest/gtest.h>

#include "tests/menu/menu_fixture.h"

using menutest::Problem;
using menutest::ProblemAsking;
using V = std::vector<std::string>;

// The split falls at each ";" followed by CR LF, and the last piece then loses one more character.
// That character is the ";" in "MSGBOX(Hi);" but the ")" in "MSGBOX(Hi)". In "A(1);\r\nB(2)\r\n"
// the last piece is "B(2)\r\n", so only its LF goes. A ";" inside a line separates nothing, which
// keeps "A(1);B(2)" in one piece.
TEST(ScriptText, StatementsWordsAndParameters) {
  EXPECT_EQ(menu::SplitStatements("MSGBOX(Hi);"), V{"MSGBOX(Hi)"});
  EXPECT_EQ(menu::SplitStatements("MSGBOX(Hi)"), V{"MSGBOX(Hi"});
  EXPECT_EQ(menu::SplitStatements("A(1);\r\nB(2);\r\n"), (V{"A(1)", "B(2)", ""}));
  EXPECT_EQ(menu::SplitStatements("A(1);\r\nB(2)\r\n"), (V{"A(1)", "B(2)\r"}));
  EXPECT_EQ(menu::SplitStatements("A(1);B(2);"), V{"A(1);B(2)"});
  EXPECT_EQ(menu::SplitStatements(""), V{""});

  struct Case {
    std::string statement, word, params;
  };
  // The word is what stands before the first "(", in capitals and with its spaces kept. The
  // parameters are what follows, less one last character, whatever that is: "b)\r" gives "b)", and
  // "a(b))" gives "a(b)" with its inner pair whole.
  const Case cases[] = {
      {"MSGBOX(Hello)", "MSGBOX", "Hello"},     {"msgbox(Hello)", "MSGBOX", "Hello"},
      {"EXIT()", "EXIT", ""},                   {"EXIT(", "EXIT", ""},
      {"MSGBOX(b)\r", "MSGBOX", "b)"},          {"MSGBOX (x)", "MSGBOX ", "x"},
      {"IF([A(1)][B(2)][C(3)])", "IF", "[A(1)][B(2)][C(3)]"}, {"NOPARENS", "NOPARENS", ""},
      {"MSGBOX(a(b))", "MSGBOX", "a(b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu::CommandWord(c.statement), c.word) << c.statement;
    EXPECT_EQ(menu::GetParameters(c.statement), c.params) << c.statement;
  }
}

TEST(ScriptText, MergingWithDefaults) {
  struct Case {
    std::string given, defaults, merged;
  };
  // Each given item replaces the default at its position, even when it is empty, and defaults fill
  // only the positions after the last given one. "Hello||36" has three items, so its empty second
  // one hides "Pellmark", while "Hello" alone takes both later defaults. Given items beyond the
  // defaults are kept, and the result ends with "|".
  const Case cases[] = {
      {"Hello||36", "(No Message)|Pellmark|64", "Hello||36|"},
      {"Hello", "(No Message)|Pellmark|64", "Hello|Pellmark|64|"},
      {"", "(No Message)|Pellmark|64", "|Pellmark|64|"},  // an empty text still replaces item 0
      {"a|b", "(No Message)|Pellmark|64", "a|b|64|"},
      {"|", "(No Message)|Pellmark|64", "||64|"},
      {"a|b|c|d|e", "x|y", "a|b|c|d|e|"},
      {"setup.exe|7", "{SPACE}|1|{CD}|{NULL}", "setup.exe|7|{CD}|{NULL}|"},
      {"only", "", "only|"},
  };
  for (const Case& c : cases) EXPECT_EQ(menu::MergeParameters(c.given, c.defaults), c.merged) << c.given;
}

class Interpreter : public menutest::MenuTest {};

TEST_F(Interpreter, Placeholders) {
  struct Case {
    std::string text, expanded;
  };
  // An unknown name in capitals expands to nothing, while names in other cases stay as text,
  // braces included. The value of {NULL} is built by length, because a string made from the
  // literal "\0" would be empty.
  const Case cases[] = {
      {"{CD}\\readme.txt", "/media/disc\\readme.txt"},
      {"{APP}/x", folder + "/x"},
      {"a{SPACE}b", "a b"},
      {"a{space}b", "a{space}b"},   // case matters
      {"{cd}{App}", "{cd}{App}"},
      {"[{NOTHING}]", "[]"},
      {"{NULL}", std::string(1, '\0')},
      {"{CD}{CD}", "/media/disc/media/disc"},
      {"{NOTHING}{SPACE}{NOTHING}", " "},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(App().script.ExpandVariables(c.text), c.expanded) << c.text;
  // A slash at the end of the program's folder is dropped, so that "{APP}/x" does not get two.
  tk.app_folder = "/media/disc/menu/";
  EXPECT_EQ(App().script.ExpandVariables("{APP}"), "/media/disc/menu");
}

TEST_F(Interpreter, OneLineScriptsLoseTheirLastCharacter) {
  Run("MSGBOX(Hi);");
  Run("MSGBOX(Hi)");
  // The three runs add up in one list of boxes. In the second run the split takes the ")" and the
  // parameter step takes the "i", which leaves "H". Here the parameter step takes the CR, so the
  // ")" shows in the box.
  Run("MSGBOX(a);\r\nMSGBOX(b)\r\n");  // the last line lacks its ";": its CR stays
  EXPECT_EQ(Boxes(), (V{"Hi", "H", "a", "b)"}));
}

TEST_F(Interpreter, CommentsShortAndEmptyStatementsAreSkipped) {
  // Line breaks before a statement stay with it after the split, and spaces may stand on both
  // sides, so both must go before the command is read. With its trailing spaces, the last
  // statement would show "three) ".
  Run("// a comment;\r\n   // an indented one;\r\nX;\r\n;\r\n\r\nMSGBOX(one);\r\n\r\n\r\nMSGBOX(two);\r\n  MSGBOX(three)  ;\r\n");
  EXPECT_EQ(Boxes(), (V{"one", "two", "three"}));
}

TEST_F(Interpreter, TopLevelErrorsAskWhetherToGoOn) {
  struct Case {
    std::string script;
    std::string details;
    int answer;
    V boxes_after;
  };
  // A statement without "(" is badly formed, and one with an unknown word before it is
  // unrecognized. The XS mark means something only on a branch of an IF group, so at top level it
  // makes the word unknown.
  const Case cases[] = {
      {"HELLO;\r\nMSGBOX(after);\r\n", "2.2 Improperly formatted script", forms::kAnswerNo, {}},
      {"HELLO;\r\nMSGBOX(after);\r\n", "2.2 Improperly formatted script", forms::kAnswerYes, {"after"}},
      {"FOO(x);\r\nMSGBOX(after);\r\n", "2.3 Unrecognized command", forms::kAnswerNo, {}},
      {"FOO(x);\r\nMSGBOX(after);\r\n", "2.3 Unrecognized command", forms::kAnswerYes, {"after"}},
      {"XSMSGBOX(x);\r\nMSGBOX(after);\r\n", "2.3 Unrecognized command", forms::kAnswerYes, {"after"}},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    tk.answers = {c.answer};
    Run(c.script);
    ASSERT_GE(tk.messages.size(), 1u) << c.script;
    EXPECT_EQ(tk.messages[0].text, ProblemAsking(c.details));
    // 308 is the warning box with Yes and No whose default is No.
    EXPECT_EQ(tk.messages[0].style, 308);
    EXPECT_EQ(tk.messages[0].title, "Pellmark");
    V after;
    for (size_t i = 1; i < tk.messages.size(); ++i) after.push_back(tk.messages[i].text);
    EXPECT_EQ(after, c.boxes_after) << c.script;
  }
  // Without an answer the box's default button, No, stops the script.
  tk.messages.clear();
  // The last case's single answer was used up by its error box, so this run finds none waiting.
  Run("HELLO;\r\nMSGBOX(after);\r\n");
  EXPECT_EQ(tk.messages.size(), 1u);
}

// A top-level CHECKFILE ends the script whether the file is there or not, so neither "c" nor "d"
// shows.
TEST_F(Interpreter, ScriptsStopAtExitScriptAndAtTopLevelCheckFile) {
  Touch("a.txt");
  Run("MSGBOX(a);\r\nEXITSCRIPT();\r\nMSGBOX(b);\r\n");
  Run("CHECKFILE(" + File("a.txt") + ");\r\nMSGBOX(c);\r\n");
  Run("CHECKFILE(" + File("none.txt") + ");\r\nMSGBOX(d);\r\n");
  EXPECT_EQ(Boxes(), V{"a"});
}

TEST_F(Interpreter, IfGroupsRunOneBranch) {
  Touch("a.txt");
  const std::string have = File("a.txt"), lack = File("b.txt");
  struct Case {
    std::string script;
    std::vector<int> answers;
    V boxes;
  };
  // The parts are the condition, the branch for true and the branch for false. A comment is a
  // valid part: it does nothing as a branch and counts as true as a condition. An XS mark stops
  // the script only when its own branch is chosen, and it may be in small letters.
  const Case cases[] = {
      {"IF([CHECKFILE(" + have + ")][MSGBOX(yes)][MSGBOX(no)]);\r\nMSGBOX(next);\r\n", {}, {"yes", "next"}},
      {"IF([CHECKFILE(" + lack + ")][MSGBOX(yes)][MSGBOX(no)]);\r\nMSGBOX(next);\r\n", {}, {"no", "next"}},
      {"IF([CHECKFILE(" + have + ")][//][MSGBOX(missing)]);\r\nMSGBOX(next);\r\n", {}, {"next"}},
      {"IF([CHECKFILE(" + lack + ")][//][MSGBOX(missing)]);\r\nMSGBOX(next);\r\n", {}, {"missing", "next"}},
      {"IF([CHECKFILE(" + have + ")][  // nothing][MSGBOX(missing)]);\r\nMSGBOX(next);\r\n", {}, {"next"}},
      // A branch marked XS runs without its mark and then stops the script.
      {"IF([CHECKFILE(" + have + ")][XSMSGBOX(Found)][//]);\r\nMSGBOX(next);\r\n", {}, {"Found"}},
      {"IF([CHECKFILE(" + lack + ")][XSMSGBOX(Found)][//]);\r\nMSGBOX(next);\r\n", {}, {"next"}},
      {"IF([CHECKFILE(" + lack + ")][//][xs//]);\r\nMSGBOX(next);\r\n", {}, {}},
      // Conditions: a message box's answer, SHOWPICTURE (always false), EXITSCRIPT (true).
      {"IF([MSGBOX(Go?||36)][MSGBOX(went)][MSGBOX(stayed)]);", {forms::kAnswerYes}, {"Go?", "went"}},
      {"IF([MSGBOX(Go?||36)][MSGBOX(went)][MSGBOX(stayed)]);", {forms::kAnswerNo}, {"Go?", "stayed"}},
      {"IF([EXITSCRIPT()][MSGBOX(then)][MSGBOX(else)]);", {}, {"then"}},
      {"IF([//][MSGBOX(then)][MSGBOX(else)]);", {}, {"then"}},
      {"if([CHECKFILE(" + have + ")][msgbox(lower)][//]);", {}, {"lower"}},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    tk.answers.assign(c.answers.begin(), c.answers.end());
    Run(c.script);
    EXPECT_EQ(Boxes(), c.boxes) << c.script;
  }
}

// The picture is really shown, as the log proves, and no error box appears; the else branch runs
// because the command gives false even on success.
TEST_F(Interpreter, ShowPictureAsAConditionTakesTheElseBranch) {
  menutest::WriteFile(File("a.bmp"), menutest::BmpBytes());
  Run("IF([SHOWPICTURE(" + File("a.bmp") + "|1|0)][MSGBOX(then)][MSGBOX(else)]);");
  EXPECT_EQ(Boxes(), V{"else"});
  EXPECT_TRUE(tk.LogHas("modal frmSplash"));
}

TEST_F(Interpreter, SubScriptErrors) {
  struct Case {
    std::string script;
    std::string details;
    V later;  // boxes after the error box
  };
  // An error in the condition counts as false, so the else branch runs; an error in a branch does
  // not stop the script. Parts are not trimmed, so " MSGBOX" is unknown, as are LOADPAGE and a
  // nested IF. A group needs three closed parts: in the case before the last, the parameter step
  // removes the only ")" after "else", and no "]" follows.
  const Case cases[] = {
      {"IF([][MSGBOX(then)][MSGBOX(else)]);\r\nMSGBOX(next);\r\n", "3.1 No command", {"else", "next"}},
      {"IF([MSGBOX Hi][MSGBOX(then)][MSGBOX(else)]);", "3.2 Improperly formatted script", {"else"}},
      {"IF([ MSGBOX(Hi)][MSGBOX(then)][MSGBOX(else)]);", "3.3 Unrecognized command in subscript", {"else"}},
      {"IF([LOADPAGE(2)][MSGBOX(then)][MSGBOX(else)]);", "3.3 Unrecognized command in subscript", {"else"}},
      {"IF([IF(x)][MSGBOX(then)][MSGBOX(else)]);", "3.3 Unrecognized command in subscript", {"else"}},
      {"IF([EXITSCRIPT()][FOO(1)][//]);\r\nMSGBOX(next);\r\n", "3.3 Unrecognized command in subscript", {"next"}},
      // A failure inside the group: it gives false, which stops the script.
      {"IF([EXITSCRIPT()][MSGBOX(then)]);\r\nMSGBOX(next);\r\n", "4.1 Invalid parameters in IF group", {}},
      {"IF([EXITSCRIPT()][MSGBOX(then)][MSGBOX(else);\r\nMSGBOX(next);\r\n", "4.1 Invalid parameters in IF group", {}},
      {"IF(EXITSCRIPT());\r\nMSGBOX(next);\r\n", "4.1 Invalid parameters in IF group", {}},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    Run(c.script);
    ASSERT_GE(tk.messages.size(), 1u) << c.script;
    EXPECT_EQ(tk.messages[0].text, Problem(c.details)) << c.script;
    // Unlike the top-level box, 48 asks nothing, so no answers are set up here.
    EXPECT_EQ(tk.messages[0].style, 48);
    EXPECT_EQ(tk.messages[0].title, "Pellmark");
    V later;
    for (size_t i = 1; i < tk.messages.size(); ++i) later.push_back(tk.messages[i].text);
    EXPECT_EQ(later, c.later) << c.script;
  }
}

TEST_F(Interpreter, ExitClosesTheWindowAndEndsTheProgram) {
  // With the logo off, nothing is shown between the unload script and the end of the program.
  Data({"<r>", "<Config>", "<ShowLogo>no</ShowLogo>", "</Config>", "<Form>",
        "<CodeUnload>MSGBOX(closing);</CodeUnload>", "</Form>", "</r>"});
  Run("MSGBOX(before);\r\nEXIT();\r\nMSGBOX(after);\r\n");
  // EXIT runs the window's unload script before the program ends, and the rest of the calling
  // script is dropped.
  EXPECT_EQ(Boxes(), (V{"before", "closing"}));
  EXPECT_TRUE(tk.ended);
  EXPECT_TRUE(App().main.Closed());
  // An ended program takes no more events.
  Run("MSGBOX(later);");
  // The count is still the two boxes from before the end, "before" and "closing".
  EXPECT_EQ(tk.messages.size(), 2u);
}

TEST_F(Interpreter, ExitInsideAnIfGroupEndsTheProgramToo) {
  Data({"<r>", "<Config>", "<ShowLogo>no</ShowLogo>", "</Config>", "</r>"});
  // EXIT in a branch ends the whole program, not just the group, so the statement after the group
  // does not run.
  Run("IF([EXITSCRIPT()][EXIT()][//]);\r\nMSGBOX(after);\r\n");
  EXPECT_TRUE(tk.ended);
  EXPECT_TRUE(Boxes().empty());
}
