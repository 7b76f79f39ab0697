// The system layer's pieces that both toolkits share: message-box styles, sound command
// strings and their devices, the shell's error numbers, and the scripted toolkit itself.
#include <gtest/gtest.h>

#include "menu/audio.h"
#include "menu/forms/fake_toolkit.h"
#include "menu/forms/message_style.h"
#include "menu/forms/mci.h"
#include "menu/shell.h"
#include "tests/menu/menu_fixture.h"
#include "tests/support/temp_dir.h"

// LayoutOfStyle reads one style number as a sum of independent parts. 308 is 4 + 48 + 256: button
// group 4 gives Yes and No (answers 6 and 7), 48 gives the exclamation icon, and 256 moves the
// default to the second button, index 1.
TEST(MessageStyle, ButtonsIconsAndDefaults) {
  struct Case {
    int32_t style;
    std::vector<int> answers;
    forms::MessageIcon icon;
    size_t default_index;
    // The answer reported when the box is closed without a button. OK alone gives 1 and groups
    // with Cancel give 2; 0 marks a group without Cancel such as Yes/No (36) or Abort/Retry/Ignore
    // (2).
    int close_answer;
  };
  using I = forms::MessageIcon;
  const Case cases[] = {
      {0, {1}, I::kNone, 0, 1},
      {48, {1}, I::kExclamation, 0, 1},
      {64, {1}, I::kInformation, 0, 1},
      {16, {1}, I::kStop, 0, 1},
      {36, {6, 7}, I::kQuestion, 0, 0},
      {308, {6, 7}, I::kExclamation, 1, 0},  // Yes/No, exclamation, No by default
      {1, {1, 2}, I::kNone, 0, 2},
      {2, {3, 4, 5}, I::kNone, 0, 0},
      {3 + 512, {6, 7, 2}, I::kNone, 2, 2},
      {5 + 256, {4, 2}, I::kNone, 1, 2},
      {6 + 32, {2, 10, 11}, I::kQuestion, 0, 2},
      {1 + 768, {1, 2}, I::kNone, 0, 2},  // a default beyond the buttons falls back
      {9, {1}, I::kNone, 0, 1},           // an unknown button group shows OK
      {4096 + 4, {6, 7}, I::kNone, 0, 0}, // other bits do not matter
      {-1, {1}, I::kNone, 0, 1},
  };
  for (const Case& c : cases) {
    const forms::MessageLayout l = forms::LayoutOfStyle(c.style);
    std::vector<int> answers;
    for (auto& b : l.buttons) answers.push_back(b.answer);
    EXPECT_EQ(answers, c.answers) << c.style;
    EXPECT_EQ(l.icon, c.icon) << c.style;
    EXPECT_EQ(l.default_index, c.default_index) << c.style;
    EXPECT_EQ(l.close_answer, c.close_answer) << c.style;
  }
  // Each icon is the icon theme's picture of its kind; a box without an icon shows none.
  EXPECT_STREQ(forms::IconNameOf(I::kExclamation), "dialog-warning");
  EXPECT_STREQ(forms::IconNameOf(I::kQuestion), "dialog-question");
  EXPECT_STREQ(forms::IconNameOf(I::kInformation), "dialog-information");
  EXPECT_STREQ(forms::IconNameOf(I::kStop), "dialog-error");
  EXPECT_EQ(forms::IconNameOf(I::kNone), nullptr);
}

// A run longer than the limit is cut into groups of four characters with a zero-width space
// between them. Spaces and line ends start a new run, so the 12 y's after "ab " become three
// groups while the 9 z's on the next line stay whole.
TEST(MessageStyle, LongWordsGetBreakOpportunities) {
  const std::string zw = "\xE2\x80\x8B";  // a zero-width space
  struct Case {
    std::string text, shown;
  };
  // The row of umlauts and euro signs holds 11 characters in 27 bytes. It is cut 4 + 4 + 3 like
  // the 11 x's; counting bytes would put the breaks elsewhere, some of them inside a character.
  const Case cases[] = {
      {"Short words stay as they are.", "Short words stay as they are."},
      {std::string(10, 'x'), std::string(10, 'x')},  // a run as long as a line may be
      {std::string(11, 'x'), "xxxx" + zw + "xxxx" + zw + "xxx"},
      {"ab " + std::string(12, 'y') + "\r\n" + std::string(9, 'z'),
       "ab yyyy" + zw + "yyyy" + zw + "yyyy\r\n" + std::string(9, 'z')},
      // Characters, not bytes, are counted, and no character is cut.
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xC3\xA4",
       "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4" + zw + "\xC3\xA4\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" + zw +
           "\xE2\x82\xAC\xE2\x82\xAC\xC3\xA4"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(forms::WithBreaksInLongWords(c.text, 10), c.shown) << c.text;
  // A word of 100,000 characters: the line holds 60 at most.
  const std::string shown = forms::WithBreaksInLongWords(std::string(100000, 'x'));
  // 100,000 characters make 25,000 groups of four with 24,999 breaks between them and none at the
  // end: 100,000 + 74,997 bytes.
  EXPECT_EQ(shown.size(), 100000 + 24999 * zw.size());
  EXPECT_EQ(forms::WithBreaksInLongWords(std::string(60, 'x')), std::string(60, 'x'));
}

// Keywords match in any case, and the verb comes back in lower case. A path may hold spaces, so it
// runs up to the next keyword, or to the end when none follows; padding after the last word is
// dropped.
TEST(Mci, ParsesTheFourCommands) {
  struct Case {
    std::string text;
    bool ok;
    // An open without an alias uses the path itself as the alias. Play, stop and close name a
    // device, so their word lands in alias, while path and type stay empty.
    std::string verb, path, type, alias;
  };
  const Case cases[] = {
      {"open /d/a.wav type MPEGVideo Alias PMMain", true, "open", "/d/a.wav", "MPEGVideo", "PMMain"},
      {"OPEN /d/my song.mp3 TYPE MPEGVideo ALIAS x      ", true, "open", "/d/my song.mp3", "MPEGVideo", "x"},
      {"open /d/a.wav alias A", true, "open", "/d/a.wav", "", "A"},
      {"open /d/a.wav", true, "open", "/d/a.wav", "", "/d/a.wav"},
      {"open /d/a.wav type MPEGVideo Ali", false, "", "", "", ""},  // cut by the fixed buffer
      {"play PMMain", true, "play", "", "", "PMMain"},
      {"stop PMMain   ", true, "stop", "", "", "PMMain"},
      {"close x from 0", true, "close", "", "", "x"},
      {"play", false, "", "", "", ""},
      {"open", false, "", "", "", ""},
      {"seek x to 0", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto cmd = forms::ParseMci(c.text);
    ASSERT_EQ(cmd.has_value(), c.ok) << c.text;
    if (!cmd) continue;
    EXPECT_EQ(cmd->verb, c.verb) << c.text;
    EXPECT_EQ(cmd->path, c.path) << c.text;
    EXPECT_EQ(cmd->type, c.type) << c.text;
    EXPECT_EQ(cmd->alias, c.alias) << c.text;
  }
}

namespace {
// A player that makes no sound but writes its creation, calls and destruction to a log shared
// between players, so a test can check the order of calls and the moment a player is released.
struct Recorder : forms::SoundPlayer {
  explicit Recorder(std::vector<std::string>& log, std::string path) : log_(log), path_(std::move(path)) {
    log_.push_back("make " + path_);
  }
  ~Recorder() override { log_.push_back("gone " + path_); }
  bool Play() override {
    log_.push_back("play " + path_);
    return true;
  }
  void Stop() override { log_.push_back("stop " + path_); }
  std::vector<std::string>& log_;
  std::string path_;
};
}  // namespace

TEST(Mci, OnePlayerPerAliasWithTheSystemsErrorNumbers) {
  testsupport::TempDir dir;
  menutest::WriteFile(dir.File("a.wav"), "RIFF");
  menutest::WriteFile(dir.File("b.wav"), "RIFF");
  // Declared before devices and therefore destroyed after it: B is still open when the test ends,
  // and its player writes to the log from its destructor.
  std::vector<std::string> log;
  bool fail = false;
  forms::MciDevices devices([&](const std::string& path) -> std::unique_ptr<forms::SoundPlayer> {
    if (fail) return nullptr;
    return std::make_unique<Recorder>(log, path);
  });
  const std::string a = dir.File("a.wav"), b = dir.File("b.wav");
  EXPECT_EQ(devices.Send("play A"), forms::kMciInvalidDeviceName);
  EXPECT_EQ(devices.Send("open " + a + " type MPEGVideo Alias A"), 0);
  // Refused before a player is made: the final log has a single make entry for b.wav, from the
  // open as B below.
  EXPECT_EQ(devices.Send("open " + b + " type MPEGVideo Alias a"), forms::kMciDuplicateAlias);  // any case
  EXPECT_EQ(devices.Send("open " + b + " type MPEGVideo Alias B"), 0);
  EXPECT_EQ(devices.Send("play A"), 0);
  EXPECT_EQ(devices.Send("play B"), 0);  // different aliases play together
  EXPECT_EQ(devices.Send("stop A"), 0);
  EXPECT_EQ(devices.Send("close A"), 0);
  EXPECT_FALSE(devices.IsOpen("A"));
  EXPECT_TRUE(devices.IsOpen("b"));
  EXPECT_EQ(devices.Send("close A"), forms::kMciInvalidDeviceName);
  EXPECT_EQ(devices.Send("open " + dir.File("c.wav") + " type MPEGVideo Alias C"), forms::kMciFileNotFound);
  EXPECT_EQ(devices.Send("open " + dir.Path().string() + " type MPEGVideo Alias C"), forms::kMciFileNotFound);
  EXPECT_EQ(devices.Send("rewind B"), forms::kMciUnrecognizedCommand);
  fail = true;
  // The file exists and alias C is free, since the two failed opens above did not claim it. What
  // fails is making the player.
  EXPECT_EQ(devices.Send("open " + a + " type MPEGVideo Alias C"), forms::kMciCannotLoadDriver);
  EXPECT_EQ(log, (std::vector<std::string>{"make " + a, "make " + b, "play " + a, "play " + b, "stop " + a,
                                           "gone " + a}));
}

TEST(Mci, CommandsHeldInAFixedBuffer) {
  // The command fills a buffer of 255 characters: 6 for the text plus 249 spaces. Longer text is
  // cut at 255, which is why ParseMci has to accept trailing spaces and refuse a command whose
  // last keyword was cut off.
  EXPECT_EQ(menu::FixedMciCommand("play x"), "play x" + std::string(249, ' '));
  EXPECT_EQ(menu::FixedMciCommand(std::string(300, 'a')), std::string(255, 'a'));
}

// Results up to 32 are failures. Some map to small error numbers such as 53; the others are the
// result added to -2147220456, so 31 becomes -2147220425 and 4 becomes -2147220452.
TEST(Shell, ErrorNumbersAndTexts) {
  struct Case {
    int result;
    int32_t number;
    std::string text;
  };
  const std::string other = "An error occurred occurred whilst trying to open or print the selected file.";
  const Case cases[] = {
      {0, 7, "Out of memory"},
      {2, 53, "File not found"},
      {3, 76, "Path not found"},
      {5, 75, "Path/file access error"},
      {8, 7, "Out of memory"},
      {11, -2147220445, "The executable file is invalid or corrupt"},
      {26, 75, "A sharing violation occurred."},
      {27, -2147220429, "This file type does not have a valid file association."},
      {28, 286, "The file could not be opened due to time out. Please try again in a moment."},
      {29, 285, "The file could not be opened because the DDE transaction failed. Please try again in a moment."},
      {30, 285, "The file could not be opened because the target application is busy. Please try again in a moment."},
      {31, -2147220425, "No application is associated with this file type."},
      {32, 48, "The specified dynamic-link library was not found."},
      {1, -2147220455, other},
      {4, -2147220452, other},
      {25, -2147220431, other},
  };
  for (const Case& c : cases) {
    const menu::ShellError e = menu::ShellErrorOf(c.result);
    EXPECT_EQ(e.number, c.number) << c.result;
    EXPECT_EQ(e.text, c.text) << c.result;
  }
}

// With neither parameters nor a folder, the requested show mode gives way to 1. Either of them is
// enough to keep it: 3 stays with the parameter -x, and 2 stays with the folder /f.
TEST(Shell, ShowModeIsNormalWithoutParametersAndFolder) {
  forms::FakeToolkit tk;
  tk.exe_name = "runtime";
  // The fake answers by file name. A result above 32 counts as success, so 42 is one and 31 is a
  // failure.
  tk.shell_results["ok"] = 42;
  tk.shell_results["bad"] = 31;
  menu::Shell shell(tk);
  EXPECT_TRUE(shell.ShellExec("ok", 0, "", "", "open", nullptr));
  EXPECT_TRUE(shell.ShellExec("ok", 3, "-x", "", "open", nullptr));
  EXPECT_TRUE(shell.ShellExec("ok", 2, "", "/f", "open", nullptr));
  ASSERT_EQ(tk.shell_calls.size(), 3u);
  EXPECT_EQ(tk.shell_calls[0].show_mode, 1);
  EXPECT_EQ(tk.shell_calls[1].show_mode, 3);
  EXPECT_EQ(tk.shell_calls[1].params, "-x");
  EXPECT_EQ(tk.shell_calls[2].show_mode, 2);
  EXPECT_EQ(tk.shell_calls[2].folder, "/f");
  EXPECT_FALSE(shell.ShellExec("bad", 1, "", "", "open", nullptr));
  EXPECT_EQ(shell.LastError().number, -2147220425);
  EXPECT_EQ(shell.LastError().source, "runtime.GShell");
  // A success leaves the last error as it was.
  EXPECT_TRUE(shell.ShellExec("ok", 1, "", "", "open", nullptr));
  EXPECT_EQ(shell.LastError().number, -2147220425);
}

TEST(FakeToolkit, PictureSizesFromTheirHeaders) {
  int w = 0, h = 0;
  EXPECT_TRUE(forms::PictureSizeOf(menutest::BmpBytes(3, 2), w, h));
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // The lengths are given because the text holds zero bytes, at which a plain literal would end.
  // After the signature and the head of the IHDR chunk come width and height as big-endian 32-bit
  // numbers: 0xf0 is 240 and 0x78 is 120.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\0\xf0\0\0\0\x78", 8);
  EXPECT_TRUE(forms::PictureSizeOf(png, w, h));
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 120);
  EXPECT_FALSE(forms::PictureSizeOf("not a picture at all, not at all", w, h));
  EXPECT_FALSE(forms::PictureSizeOf("", w, h));
}

TEST(FakeToolkit, SoundsAreToldByTheirHeadersAndOthersDoNotOpen) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool sound;
  };
  // The s suffix keeps the zero bytes inside the literals. Two literals are split after the bytes
  // 0x10 and 0x20 because the A and the f that follow are hex digits and would be read as part of
  // the escape.
  const Case cases[] = {
      {menutest::WavBytes(), true},
      {"RIFF\x24\0\0\0AVI LIST"s, false},  // a RIFF file that is no WAVE
      {"FORM\0\0\0\x10" "AIFFCOMM"s, true},
      {"ID3\x04\0\0\0\0\0\0"s, true},
      {"\xff\xfb\x90\x64", true},            // an MPEG audio frame
      {"OggS\0\x02"s, true},
      {"fLaC\0\0\0\x22"s, true},
      {"MThd\0\0\0\x06"s, true},
      {"\0\0\0\x20" "ftypM4A "s, true},
      {menutest::BmpBytes(), false},
      {"Read me first.\r\n", false},
      {"", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(forms::IsSoundData(c.bytes), c.sound) << c.bytes;

  testsupport::TempDir dir;
  menutest::WriteFile(dir.File("tone.wav"), menutest::WavBytes());
  menutest::WriteFile(dir.File("readme.txt"), "Read me first.\r\n");
  forms::FakeToolkit tk;
  // The file exists but its content is no sound, which has an error number of its own. The failed
  // open leaves alias A free for tone.wav.
  EXPECT_EQ(tk.MciSendString("open " + dir.File("readme.txt") + " type MPEGVideo Alias A"), forms::kMciInvalidFile);
  EXPECT_FALSE(tk.IsSoundOpen("A"));
  EXPECT_EQ(tk.MciSendString("open " + dir.File("tone.wav") + " type MPEGVideo Alias A"), forms::kMciOk);
  EXPECT_TRUE(tk.IsSoundOpen("A"));
}

TEST(FakeToolkit, ModalWindowsTickTheirTimersUntilHidden) {
  forms::FakeToolkit tk;
  auto window = tk.NewWindow("w", forms::WindowStyle::kBorderless);
  auto timer = tk.NewTimer();
  int ticks = 0;
  timer->onTick = [&] {
    if (++ticks == 3) window->Hide();
  };
  timer->SetInterval(1000);
  timer->SetEnabled(true);
  window->ShowModal(nullptr);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(tk.modal_ticks, std::vector<size_t>{3});
  EXPECT_FALSE(tk.LogHas("stuck w"));
  // Without a timer that hides it, a modal window would wait for ever: the fake says so.
  timer->SetEnabled(false);
  // This call must still return, or the test would hang; the log entry is the sign that no timer
  // was left to end the wait.
  window->ShowModal(nullptr);
  EXPECT_TRUE(tk.LogHas("stuck w"));
}
