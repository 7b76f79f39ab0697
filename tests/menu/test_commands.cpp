// Every script command against the scripted toolkit: what it opens, shows or plays, and its
// error boxes.
#include "menu/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/menu/menu_fixture.h"

using menutest::Problem;
using V = std::vector<std::string>;

// Runs the script commands inside a dispatched event on a fake toolkit, then compares what the
// toolkit recorded: shell calls, message boxes, sound commands and the ticks of modal forms. What
// a test scripts beforehand, such as box answers, shell results and viewer extensions, decides the
// branch a command takes. Those records grow for the life of the toolkit, so a loop over cases
// clears the ones it checks before the next command runs. The shared program is built on first use
// and kept for the rest of the test. Cases that run the whole closing sequence get a toolkit and
// program of their own.
class Commands : public menutest::MenuTest {
 protected:
  menu::Commands& Cmd() { return App().commands; }
  // Runs a command as a script's top-level statement would, inside an event.
  bool Do(bool (menu::Commands::*command)(const std::string&), const std::string& params) {
    // The command's answer leaves the event through this captured variable. It starts as false, so
    // a command that never got as far as answering would read as a failed one.
    bool result = false;
    App().Dispatch([&] { result = (Cmd().*command)(params); });
    return result;
  }
  // Strips the fixed heading so that tests compare only the number, the text and the parameters. A
  // box with another heading, including the one that asks whether to continue the script, comes
  // back marked and can't match by accident. A box index out of range throws from at() and fails
  // the test.
  std::string Details(size_t box = 0) const {
    const std::string& t = tk.messages.at(box).text;
    const std::string head = Problem("");
    return t.compare(0, head.size(), head) == 0 ? t.substr(head.size()) : "(not an error box) " + t;
  }
  // Switches the logo off, so the closing sequence adds no modal picture to what the test sees. It
  // writes the data file, replacing whatever an earlier Data call put there.
  void QuietClose() { Data({"<r>", "<Config>", "<ShowLogo>no</ShowLogo>", "</Config>", "</r>"}); }
};

TEST_F(Commands, StartFileOpensWithTheShell) {
  struct Case {
    std::string params;
    std::string file, params_out, folder;
    int show;
  };
  // The items are file, show mode, folder and parameters. In "setup.exe|3|{APP}|/quiet" they give
  // mode 3, the program's folder and "/quiet". With only a file, the mode is 1 and the folder is
  // the disc's root. A fraction is cut off (2.9 gives 2), while 7, -1 and text all give 0. A
  // folder of "." means none.
  const Case cases[] = {
      {"{CD}\\readme.txt", "/media/disc\\readme.txt", "", "/media/disc", 1},
      {"setup.exe|7", "setup.exe", "", "/media/disc", 0},
      {"setup.exe|2.9", "setup.exe", "", "/media/disc", 2},
      {"setup.exe|3|{APP}|/quiet", "setup.exe", "/quiet", folder, 3},
      {"setup.exe|x", "setup.exe", "", "/media/disc", 0},
      {"setup.exe|-1", "setup.exe", "", "/media/disc", 0},
      {"x.doc|2|.|", "x.doc", "", "", 1},          // no folder, no parameters: show mode 1
      {"x.doc|2|.|-p", "x.doc", "-p", "", 2},
      {"x.doc|2|  {SPACE}  |  ab  ", "x.doc", "ab", "", 2},
      {"x.doc|2|{APP}|a", "x.doc", "", folder, 2},  // one character counts as none
      {"x.doc|2|{CD}|{NULL}", "x.doc", "", "/media/disc", 2},
  };
  for (const Case& c : cases) {
    tk.shell_calls.clear();
    // Results are keyed by the file name as the shell receives it, after {CD} has been expanded. A
    // shell result above 32 means success, so 42 keeps the error box away.
    tk.shell_results[c.file] = 42;
    EXPECT_TRUE(Do(&menu::Commands::CmdStartFile, c.params)) << c.params;
    ASSERT_EQ(tk.shell_calls.size(), 1u);
    const auto& call = tk.shell_calls[0];
    EXPECT_EQ(call.verb, "open");
    EXPECT_EQ(call.file, c.file) << c.params;
    EXPECT_EQ(call.params, c.params_out) << c.params;
    EXPECT_EQ(call.folder, c.folder) << c.params;
    EXPECT_EQ(call.show_mode, c.show) << c.params;
    EXPECT_EQ(call.owner, &App().main.Window());
  }
  EXPECT_TRUE(tk.messages.empty());
}

TEST_F(Commands, StartFileReportsTheShellsError) {
  struct Case {
    std::string params;
    int result;
    std::string details;
  };
  // Results 2 and 3 turn into the numbers 53 and 76 with their own texts. The other two rows fit
  // -2147220456 plus the shell's result: 11 gives -2147220445 and 31 gives -2147220425. The
  // parameters are quoted as the script wrote them, with {CD} unexpanded, although the shell's
  // result is looked up under the expanded name.
  const Case cases[] = {
      {"missing.txt|1||", 2, "7.1.53 STARTFILE error: File not found\r\nParameters: missing.txt|1||"},
      {"", 2, "7.1.53 STARTFILE error: File not found\r\nParameters: "},
      {"bad.exe", 11, "7.1.-2147220445 STARTFILE error: The executable file is invalid or corrupt\r\nParameters: bad.exe"},
      {"a.xyz", 31, "7.1.-2147220425 STARTFILE error: No application is associated with this file type.\r\n"
                    "Parameters: a.xyz"},
      {"{CD}\\gone", 3, "7.1.76 STARTFILE error: Path not found\r\nParameters: {CD}\\gone"},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    tk.shell_results["missing.txt"] = 2;
    tk.shell_results["bad.exe"] = 11;
    tk.shell_results["a.xyz"] = 31;
    tk.shell_results["/media/disc\\gone"] = 3;
    EXPECT_FALSE(Do(&menu::Commands::CmdStartFile, c.params)) << c.params;
    ASSERT_EQ(tk.messages.size(), 1u) << c.params;
    EXPECT_EQ(Details(), c.details);
    EXPECT_EQ(tk.messages[0].style, 48);
  }
  // An empty item replaces the default file too.
  tk.shell_calls.clear();
  Do(&menu::Commands::CmdStartFile, "");
  Do(&menu::Commands::CmdStartFile, "|1");
  EXPECT_EQ(tk.shell_calls.at(0).file, "");
  EXPECT_EQ(tk.shell_calls.at(1).file, "");
}

TEST_F(Commands, LoadPageShowsPagesAndReportsBadNumbers) {
  // Page 3 has a font size but no caption of its own, so its button falls back to page 1's
  // caption. That is why the last case expects "First page" while the current page is 3.
  Data({"<r>", "<Pages>", "<Page1>", "<Button1>", "<Caption>First page</Caption>", "</Button1>", "</Page1>",
        "<Page2>", "<Button1>", "<Caption>Second page</Caption>", "</Button1>", "</Page2>", "<Page3>",
        "<Button1>", "<FontSize>99999</FontSize>", "</Button1>", "</Page3>", "</Pages>", "</r>"});
  struct Case {
    std::string params;
    bool shown;
    int page;
    std::string caption;
    bool visible;
    std::string details;
  };
  // The number is cut to a whole one before the test for zero, so 2.9 opens page 2 and 0.5 is
  // reported as page zero. Text, an empty item and 40000 get the other error. In the last case the
  // page number has already changed when the font size fails, so a failure doesn't always leave
  // the old page current.
  const Case cases[] = {
      {"2.9", true, 2, "Second page", true, ""},
      {" 1 ", true, 1, "First page", true, ""},
      {"-1", true, -1, "First page", true, ""},  // a page the file does not hold: page 1's captions
      {"0", false, 1, "First page", true, "8.2 Page zero specified in MENUPAGE command\r\nParameters: 0"},
      {"0.5", false, 1, "First page", true, "8.2 Page zero specified in MENUPAGE command\r\nParameters: 0.5"},
      {"two", false, 1, "First page", true, "8.1 Invalid parameters in MENUPAGE command\r\nParameters: two"},
      {"", false, 1, "First page", true, "8.1 Invalid parameters in MENUPAGE command\r\nParameters: "},
      {"40000", false, 1, "First page", true, "8.1 Invalid parameters in MENUPAGE command\r\nParameters: 40000"},
      // The font size cannot be converted: the button keeps its new caption but stays hidden.
      {"3", false, 3, "First page", false, "8.1 Invalid parameters in MENUPAGE command\r\nParameters: 3"},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    // Puts every case back on page 1 with its button shown. A refused number must then leave page,
    // caption and visibility just as they are here.
    App().Dispatch([&] { App().main.LoadPage(1); });
    EXPECT_EQ(Do(&menu::Commands::CmdLoadPage, c.params), c.shown) << c.params;
    EXPECT_EQ(App().main.CurrentPage(), c.page) << c.params;
    EXPECT_EQ(App().main.Button(0).Caption(), c.caption) << c.params;
    EXPECT_EQ(App().main.Button(0).Visible(), c.visible) << c.params;
    if (c.details.empty()) {
      EXPECT_TRUE(tk.messages.empty()) << c.params;
    } else {
      ASSERT_EQ(tk.messages.size(), 1u) << c.params;
      EXPECT_EQ(Details(), c.details);
    }
  }
}

TEST_F(Commands, MsgBoxShowsItsItemsAndGivesTheAnswer) {
  struct Case {
    std::string params;
    int answer;
    std::string text, title;
    int32_t style;
    bool result;
  };
  // The items are text, title and style. A missing title becomes "Pellmark" and a missing style
  // 64, but a title that is present and empty stays empty. Yes and OK give true, No and Cancel
  // give false, which is what lets a script use the box as a condition.
  const Case cases[] = {
      {"Install now?|Setup|36", forms::kAnswerYes, "Install now?", "Setup", 36, true},
      {"Install now?|Setup|36", forms::kAnswerNo, "Install now?", "Setup", 36, false},
      {"Hello", forms::kAnswerOk, "Hello", "Pellmark", 64, true},
      {"a|b", forms::kAnswerOk, "a", "b", 64, true},
      {"Hello||1", forms::kAnswerCancel, "Hello", "", 1, false},
      {"", forms::kAnswerOk, "", "Pellmark", 64, true},
      {"{SPACE}|{CD}|64", forms::kAnswerOk, "{SPACE}", "{CD}", 64, true},  // not expanded
      {"x||36.0", forms::kAnswerYes, "x", "", 36, true},
  };
  for (const Case& c : cases) {
    tk.messages.clear();
    tk.answers = {c.answer};
    EXPECT_EQ(Do(&menu::Commands::CmdMsgBox, c.params), c.result) << c.params;
    ASSERT_EQ(tk.messages.size(), 1u);
    EXPECT_EQ(tk.messages[0].text, c.text);
    EXPECT_EQ(tk.messages[0].title, c.title);
    EXPECT_EQ(tk.messages[0].style, c.style);
  }
  tk.messages.clear();
  // A style that isn't a number stops the command before its own box appears: the single message
  // recorded is the error box, and "x" is never shown.
  EXPECT_FALSE(Do(&menu::Commands::CmdMsgBox, "x||abc"));
  ASSERT_EQ(tk.messages.size(), 1u);
  EXPECT_EQ(Details(), "10.1 Invalid parameters in MSGBOX command\r\nParameters: x||abc");
}

TEST_F(Commands, ShowPictureShowsThePictureModallyForItsSeconds) {
  menutest::WriteFile(File("pic.bmp"), menutest::BmpBytes(20, 10));
  // The command gives false even when the picture was shown for its full time, so a script can't
  // tell success from failure by its answer. Only the absence of an error box tells them apart.
  EXPECT_FALSE(Do(&menu::Commands::CmdShowPicture, "{APP}\\pic.bmp|3|1"));
  forms::FakeWindow* splash = tk.FindWindow("frmSplash");
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(tk.modal_ticks, std::vector<size_t>{3});
  EXPECT_EQ(splash->Owner(), &App().main.Window());
  // The form takes its size from the picture at 15 units a pixel: 20 x 15 is 300 wide and 10 x 15
  // is 150 high.
  EXPECT_EQ(splash->Width(), 300);
  EXPECT_EQ(splash->Height(), 150);
  // The form is hidden rather than destroyed when its time is up, so it can still be found and its
  // state carries over to the next showing.
  EXPECT_FALSE(splash->Visible());
  EXPECT_FALSE(App().splash.Timer().Enabled());
  EXPECT_EQ(App().splash.Image().Left(), 0);
  EXPECT_TRUE(splash->TopMost());  // made topmost when it was loaded
  EXPECT_TRUE(tk.messages.empty());

  // Not a number: the count reads as 0 and the form goes at the first tick.
  EXPECT_FALSE(Do(&menu::Commands::CmdShowPicture, File("pic.bmp") + "|abc|1"));
  EXPECT_EQ(tk.modal_ticks.back(), 1u);
  EXPECT_FALSE(Do(&menu::Commands::CmdShowPicture, File("pic.bmp") + "|2.9|1"));
  EXPECT_EQ(tk.modal_ticks.back(), 2u);
}

TEST_F(Commands, ShowPictureClicksAndTheCounterThatSurvivesHiding) {
  menutest::WriteFile(File("pic.bmp"), menutest::BmpBytes());
  const std::string pic = File("pic.bmp");
  // A click closes the form when the third item is 1; the timer goes on counting.
  tk.on_modal = [&](forms::FakeWindow&) {
    tk.TickTimers();
    tk.TickTimers();
    tk.Click(App().splash.Image());
  };
  Do(&menu::Commands::CmdShowPicture, pic + "|5|1");
  EXPECT_EQ(App().splash.SecondsCounted(), 2);
  EXPECT_TRUE(App().splash.Timer().Enabled());
  EXPECT_TRUE(tk.shell_calls.empty());  // not the logo: a click opens nothing
  // The next showing goes on from the count so far.
  tk.on_modal = nullptr;
  Do(&menu::Commands::CmdShowPicture, pic + "|5|1");
  // Five seconds less the two already counted leaves 3 ticks. Running out of time, unlike a click,
  // sets the count back to 0, which the next showing relies on for its full 2 ticks.
  EXPECT_EQ(tk.modal_ticks.back(), 3u);
  EXPECT_EQ(App().splash.SecondsCounted(), 0);
  // With 0 a click does not close it.
  tk.on_modal = [&](forms::FakeWindow& w) {
    tk.Click(App().splash.Image());
    EXPECT_TRUE(w.Visible());
  };
  Do(&menu::Commands::CmdShowPicture, pic + "|2|0");
  EXPECT_EQ(tk.modal_ticks.back(), 2u);
  EXPECT_TRUE(tk.messages.empty());
}

TEST_F(Commands, ShowPictureFailures) {
  menutest::WriteFile(File("pic.bmp"), menutest::BmpBytes());
  menutest::WriteFile(File("bad.bmp"), "not a picture");
  const std::string pic = File("pic.bmp");
  // Either the picture can't be loaded or the third item is wrong. That item is refused when it is
  // text, 3 or present but empty; the other tests pass 0 and 1.
  const V params = {File("none.bmp"), File("bad.bmp") + "|1", "", pic + "|1|x", pic + "|1|3", pic + "|1|"};
  for (const std::string& p : params) {
    tk.messages.clear();
    EXPECT_FALSE(Do(&menu::Commands::CmdShowPicture, p));
    ASSERT_EQ(tk.messages.size(), 1u) << p;
    EXPECT_EQ(Details(), "9.1 Invalid parameters in SHOWPICTURE command\r\nParameters: " + p);
  }
  // No form went modal in any of these cases, so the items are checked before the picture is put
  // on show.
  EXPECT_TRUE(tk.modal_ticks.empty());
}

TEST_F(Commands, PlaySoundOpensAndPlaysUnderItsAlias) {
  // The file is named .mp3 but holds a WAVE header. The fake device goes by the contents, not by
  // the extension.
  Touch("music.mp3", menutest::WavBytes());
  const std::string path = File("music.mp3");
  EXPECT_TRUE(Do(&menu::Commands::CmdPlaySound, "{APP}\\music.mp3"));
  EXPECT_TRUE(Do(&menu::Commands::CmdPlaySound, path));
  EXPECT_TRUE(Do(&menu::Commands::CmdPlaySound, path + "|Voice"));
  const std::string open = "open " + path + " type MPEGVideo Alias ";
  // Stop and close are sent before every open, even the first, when nothing is playing under that
  // alias yet. Without them a second sound under the same alias would meet one that is still open.
  EXPECT_EQ(tk.mci, (V{"stop PMMain", "close PMMain", open + "PMMain", "play PMMain",
                       // the second call stops and closes the first under the same alias
                       "stop PMMain", "close PMMain", open + "PMMain", "play PMMain",
                       "stop Voice", "close Voice", open + "Voice", "play Voice"}));
  // Index 2 is the first open command, after stop and close. The raw record keeps the padding up
  // to the buffer's length, which the other record leaves out.
  EXPECT_EQ(tk.raw_mci[2].size(), 255u);  // the fixed command buffer
  EXPECT_TRUE(tk.IsSoundOpen("PMMain"));
  EXPECT_TRUE(tk.IsSoundOpen("Voice"));
  // Each sound that starts adds its alias, with no check for duplicates, so PMMain is listed
  // twice. Code that walks this list must cope with repeats and with aliases already closed.
  EXPECT_EQ(App().audio.Aliases(), (V{"PMMain", "PMMain", "Voice"}));

  App().audio.StopAllSounds();
  EXPECT_FALSE(tk.IsSoundOpen("PMMain"));
  EXPECT_FALSE(tk.IsSoundOpen("Voice"));
  EXPECT_EQ(App().audio.Aliases().size(), 3u);  // the list is never shortened
  EXPECT_TRUE(tk.messages.empty());
}

TEST_F(Commands, PlaySoundThatCannotStart) {
  Touch("music.mp3", menutest::WavBytes());
  tk.mci.clear();
  // A missing file, the default item, a folder: false without a report or a command.
  for (const std::string& p : V{File("none.mp3"), "", folder}) EXPECT_FALSE(Do(&menu::Commands::CmdPlaySound, p));
  EXPECT_TRUE(tk.mci.empty());
  // Files that hold no sound do not open as one: nothing plays, and nothing is reported.
  Touch("readme.txt", "Read me first.\r\n");
  menutest::WriteFile(File("pic.bmp"), menutest::BmpBytes());
  Touch("empty.wav", "");
  for (const std::string& name : V{"readme.txt", "pic.bmp", "empty.wav"}) {
    tk.mci.clear();
    EXPECT_FALSE(Do(&menu::Commands::CmdPlaySound, File(name))) << name;
    // The file exists, so stop, close and open are sent. The open is the last command: after it
    // fails, no play follows.
    EXPECT_EQ(tk.mci.back(), "open " + File(name) + " type MPEGVideo Alias PMMain") << name;
    EXPECT_FALSE(tk.IsSoundOpen("PMMain")) << name;
  }
  // A device that cannot open, and a command cut short by the fixed buffer.
  tk.sound_devices_fail = true;
  EXPECT_FALSE(Do(&menu::Commands::CmdPlaySound, File("music.mp3")));
  tk.sound_devices_fail = false;
  // The name has 214 characters, still within the usual limit for a file name. "open " adds 5 and
  // the type and alias add 28, which makes 247 before the folder's path is counted, so the full
  // command outgrows the 255 characters of the buffer.
  const std::string long_name = std::string(210, 'n') + ".mp3";
  Touch(long_name);
  EXPECT_FALSE(Do(&menu::Commands::CmdPlaySound, File(long_name)));
  EXPECT_EQ(tk.raw_mci.at(tk.raw_mci.size() - 1).size(), 255u);
  // An alias is listed only once its sound has opened, so none of these failures leaves one
  // behind.
  EXPECT_TRUE(App().audio.Aliases().empty());
  EXPECT_TRUE(tk.messages.empty());
}

TEST_F(Commands, PlaySoundAsAConditionTakesTheElseBranchForAFileThatIsNoSound) {
  Touch("readme.txt", "Read me first.\r\n");
  Touch("tone.wav", menutest::WavBytes());
  // The three groups are the condition, the branch for true and the branch for false. A sound that
  // can't open gives false without an error box, so the only box is the one from the chosen
  // branch.
  Run("IF([PLAYSOUND({APP}\\readme.txt)][MSGBOX(playing)][MSGBOX(no sound)]);");
  Run("IF([PLAYSOUND({APP}\\tone.wav)][MSGBOX(playing)][MSGBOX(no sound)]);");
  EXPECT_EQ(Boxes(), (V{"no sound", "playing"}));
}

TEST_F(Commands, CheckFileExpandsButDoesNotMerge) {
  Touch("a.txt");
  Touch("a.txt|b");
  // {APP} is expanded before the look-up. Below, a missing file, an empty parameter and a folder
  // all give false: only a file counts.
  EXPECT_TRUE(Do(&menu::Commands::CmdCheckFile, "{APP}\\a.txt"));
  EXPECT_TRUE(Do(&menu::Commands::CmdCheckFile, File("a.txt|b")));
  EXPECT_FALSE(Do(&menu::Commands::CmdCheckFile, File("b.txt")));
  EXPECT_FALSE(Do(&menu::Commands::CmdCheckFile, ""));
  EXPECT_FALSE(Do(&menu::Commands::CmdCheckFile, folder));
}

TEST_F(Commands, NamesWrittenWithAnotherCaseFindTheirFiles) {
  // The disc was written where names ignore case; its files have other cases than the
  // scripts give them.
  for (const char* sub : {"Pics", "sounds", "Docs"}) std::filesystem::create_directory(File(sub));
  Touch("pellmark.xml", "<r>\r\n</r>\r\n");
  menutest::WriteFile(File("Pics/Logo.bmp"), menutest::BmpBytes());
  Touch("sounds/tone.wav", menutest::WavBytes());
  Touch("Docs/ReadMe.pdf");
  tk.viewer_extensions = {".pdf"};
  Run("IF([CHECKFILE({APP}\\PELLMARK.XML)][MSGBOX(data file found)][MSGBOX(no data file)]);");
  Run("IF([CHECKFILE({APP}\\NONE.XML)][MSGBOX(found)][MSGBOX(none found)]);");
  Run("IF([PLAYSOUND({APP}\\SOUNDS\\TONE.WAV)][MSGBOX(playing)][MSGBOX(silent)]);");
  Run("SHOWPICTURE({APP}\\PICS\\LOGO.BMP|1|1);");
  Run("IF([STARTFILE({APP}\\docs\\README.PDF|1|{APP}\\DOCS|)][MSGBOX(opened)][MSGBOX(not opened)]);");
  Run("IF([MENUEXT({APP}\\DOCS\\README.PDF)][MSGBOX(viewed)][MSGBOX(not viewed)]);");
  // The picture command adds no text here. Had it failed to find its file, its error box would
  // stand between "playing" and "opened".
  EXPECT_EQ(Boxes(), (V{"data file found", "none found", "playing", "opened", "viewed"}));
  EXPECT_EQ(tk.modal_ticks, std::vector<size_t>{1});  // the picture showed for its second
  // The sound device is given the name as it is on the disk, with the case corrected, in contrast
  // to the shell calls checked below.
  EXPECT_EQ(tk.mci.at(2), "open " + File("sounds/tone.wav") + " type MPEGVideo Alias PMMain");
  // The shell is handed the names as the script wrote them; it finds the files itself.
  ASSERT_EQ(tk.shell_calls.size(), 2u);
  EXPECT_EQ(tk.shell_calls[0].file, folder + "\\docs\\README.PDF");
  EXPECT_EQ(tk.shell_calls[0].folder, folder + "\\DOCS");
  EXPECT_EQ(tk.finds, V{folder + "\\DOCS\\README.PDF"});
}

TEST_F(Commands, DocumentCommandsReportAMissingDocument) {
  struct Case {
    bool (menu::Commands::*command)(const std::string&);
    std::string number;
  };
  const Case cases[] = {{&menu::Commands::CmdFileExt, "11.2"},
                        {&menu::Commands::CmdMenuExt, "12.2"},
                        {&menu::Commands::CmdWebExt, "13.2"}};
  for (const Case& c : cases) {
    // The empty parameter is treated as a missing document too, and gets the same error as a name
    // that doesn't exist.
    for (const std::string& p : V{"{APP}\\none.pdf|setup", ""}) {
      tk.messages.clear();
      EXPECT_FALSE(Do(c.command, p));
      ASSERT_EQ(tk.messages.size(), 1u);
      EXPECT_EQ(Details(), c.number + " File not found\r\nParameters: " + p);
    }
  }
  // A missing document is reported before the viewer question comes up, so even the two commands
  // that end the program when there is no viewer leave it running here.
  EXPECT_FALSE(tk.ended);
  EXPECT_TRUE(tk.shell_calls.empty());
}

TEST_F(Commands, DocumentCommandsWithAViewer) {
  Touch("doc.pdf");
  tk.viewer_extensions = {".pdf"};
  const std::string doc = "{APP}\\doc.pdf";
  // With a viewer present, this command and the web one merely confirm it with true. The installer
  // or address in the second item stays unused.
  EXPECT_TRUE(Do(&menu::Commands::CmdFileExt, doc + "|setup"));
  EXPECT_TRUE(Do(&menu::Commands::CmdWebExt, doc + "|https://example.com/"));
  EXPECT_TRUE(tk.shell_calls.empty());  // neither opens anything
  EXPECT_TRUE(Do(&menu::Commands::CmdMenuExt, doc + "|setup"));
  ASSERT_EQ(tk.shell_calls.size(), 1u);
  EXPECT_EQ(tk.shell_calls[0].file, folder + "\\doc.pdf");
  EXPECT_EQ(tk.shell_calls[0].show_mode, 1);
  // This command opens the document without an owner window, whereas STARTFILE passes the main
  // window.
  EXPECT_EQ(tk.shell_calls[0].owner, nullptr);
  EXPECT_EQ(tk.finds, (V{folder + "\\doc.pdf", folder + "\\doc.pdf", folder + "\\doc.pdf"}));
  EXPECT_TRUE(tk.messages.empty());
  // The viewer fails to open it.
  tk.shell_results[folder + "\\doc.pdf"] = 31;
  // The answer stays true although the document didn't open. It says that a viewer was found, not
  // that the file is on screen, and the failure shows only in the box.
  EXPECT_TRUE(Do(&menu::Commands::CmdMenuExt, doc));
  ASSERT_EQ(tk.messages.size(), 1u);
  EXPECT_EQ(tk.messages[0].text, folder + "\\doc.pdf\r\nThis file could not be opened.\r\n"
                                          "Please browse to the CD in Windows Explorer and try to open the file.");
  EXPECT_EQ(tk.messages[0].style, 48);
  EXPECT_FALSE(tk.ended);
}

namespace {
const char kFileExtQuestion[] =
    "The documents on this CD require a viewer application.\r\nWould you like to install it now?";
const char kMenuExtQuestion[] = "This file requires a viewer application.\r\nWould you like to install it now?";
const char kWebExtQuestion[] =
    "The documents on this CD require a viewer application.\r\nWould you like to go to the Web site now?";
}  // namespace

TEST_F(Commands, FileExtOffersTheInstallerAndQuits) {
  Touch("doc.xyz");
  for (int answer : {forms::kAnswerYes, forms::kAnswerNo}) {
    // The command ends the program whatever the answer, so each answer needs a new toolkit and
    // program. The toolkit is declared first and so outlives the program that uses it.
    forms::FakeToolkit fresh;
    fresh.app_folder = folder;
    // Must be written before the command runs: the closing sequence shows the logo when the data
    // file has no ShowLogo entry.
    QuietClose();
    menu::App app(fresh, menu::BuiltInSettings());
    app.data_file_path = File("pellmark.xml");
    fresh.answers = {answer};
    app.Dispatch([&] { app.commands.CmdFileExt("{APP}\\doc.xyz|{APP}\\setup.sh"); });
    ASSERT_GE(fresh.messages.size(), 1u);
    EXPECT_EQ(fresh.messages[0].text, kFileExtQuestion);
    EXPECT_EQ(fresh.messages[0].style, 36);
    EXPECT_EQ(fresh.messages[0].title, "Pellmark");
    // Yes adds a notice and one shell call for the installer; No stops after the question. The
    // checks after this branch hold for both, because the program closes either way.
    if (answer == forms::kAnswerYes) {
      ASSERT_EQ(fresh.messages.size(), 2u);
      EXPECT_EQ(fresh.messages[1].text,
                "The viewer installation will now begin. After it has finished, remove and reinsert the disc to "
                "open the document.");
      EXPECT_EQ(fresh.messages[1].style, 64);
      ASSERT_EQ(fresh.shell_calls.size(), 1u);  // the installer fails quietly
      EXPECT_EQ(fresh.shell_calls[0].file, folder + "\\setup.sh");
    } else {
      EXPECT_EQ(fresh.messages.size(), 1u);
      EXPECT_TRUE(fresh.shell_calls.empty());
    }
    EXPECT_TRUE(app.main.Closed());  // the closing sequence ran
    EXPECT_TRUE(fresh.ended);
  }
}

TEST_F(Commands, MenuExtOffersTheInstallerAndStays) {
  Touch("doc.xyz");
  tk.answers = {forms::kAnswerNo};
  // Declining gives false, so a script can take its other branch, and the program stays open.
  EXPECT_FALSE(Do(&menu::Commands::CmdMenuExt, "{APP}\\doc.xyz|setup.sh"));
  ASSERT_EQ(tk.messages.size(), 1u);
  EXPECT_EQ(tk.messages[0].text, kMenuExtQuestion);
  EXPECT_EQ(tk.messages[0].title, "Install Viewer");
  EXPECT_EQ(tk.messages[0].style, 36);
  EXPECT_TRUE(tk.shell_calls.empty());

  tk.messages.clear();
  tk.answers = {forms::kAnswerYes};
  tk.shell_results["setup.sh"] = 2;
  // Agreeing gives true even though the installer can't be started. The failure appears as a third
  // box, after the notice, so the notice is shown before the shell is called.
  EXPECT_TRUE(Do(&menu::Commands::CmdMenuExt, "{APP}\\doc.xyz|setup.sh"));
  EXPECT_EQ(Boxes(), (V{kMenuExtQuestion, "After you have installed the viewer, click the button again to open the file.",
                        "setup.sh\r\nThis file could not be opened.\r\n"
                        "Please browse to the CD in Windows Explorer and try to open the file."}));
  EXPECT_EQ(tk.shell_calls.at(0).file, "setup.sh");
  EXPECT_FALSE(tk.ended);
}

TEST_F(Commands, WebExtOffersTheWebSiteAndQuits) {
  Touch("doc.xyz");
  // The unload script is a marker: a "closing" box appears only if the closing sequence has run
  // its script.
  Data({"<r>", "<Form>", "<CodeUnload>MSGBOX(closing);</CodeUnload>", "</Form>", "</r>"});
  // Yes: the site opens, and the program ends at once: no closing script, no logo.
  tk.answers = {forms::kAnswerYes};
  Do(&menu::Commands::CmdWebExt, "{APP}\\doc.xyz|https://example.com/viewer");
  // The question and the notice are the only boxes. The missing "closing" shows that the unload
  // script was skipped.
  EXPECT_EQ(Boxes(), (V{kWebExtQuestion, "After you have installed the viewer application, simply remove and insert "
                                         "this CD again to open the document."}));
  ASSERT_EQ(tk.shell_calls.size(), 1u);
  EXPECT_EQ(tk.shell_calls[0].file, "https://example.com/viewer");
  EXPECT_TRUE(tk.ended);
  EXPECT_TRUE(App().no_exit_logo);
  EXPECT_FALSE(tk.LogHas("modal frmSplash"));

  // No: both windows close, the closing sequence runs, and the program ends.
  forms::FakeToolkit other;
  // The second program reads the same folder, and so the same unload script, but gets the answer
  // No. The opposite outcome then comes from the answer alone.
  other.app_folder = folder;
  other.answers = {forms::kAnswerNo};
  menu::App app(other, menu::BuiltInSettings());
  app.data_file_path = File("pellmark.xml");
  app.Dispatch([&] { app.commands.CmdWebExt("{APP}\\doc.xyz|https://example.com/viewer"); });
  ASSERT_EQ(other.messages.size(), 2u);
  EXPECT_EQ(other.messages[1].text, "closing");
  EXPECT_TRUE(other.shell_calls.empty());
  EXPECT_TRUE(other.LogHas("modal frmSplash"));  // the logo: ShowLogo is missing
  EXPECT_TRUE(other.ended);
}

TEST_F(Commands, DocumentFailuresInsideAnIfGroup) {
  Touch("doc.pdf");
  tk.viewer_extensions = {".pdf"};
  // Finding a viewer and opening the document gives true, so the first branch runs. A document
  // that failed to open would put its own box before "opened".
  Run("IF([MENUEXT({APP}\\doc.pdf)][MSGBOX(opened)][MSGBOX(not)]);");
  EXPECT_EQ(Boxes(), V{"opened"});
}
