// The menu window on the scripted toolkit: start-up, pages and their buttons, mouse-over,
// the closing sequence, the logo and a second copy of the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "menu/data_file.h"
#include "menu/main_form.h"
#include "tests/menu/menu_fixture.h"

using menutest::Problem;
using V = std::vector<std::string>;

namespace {

// A data file: the config, the form and two pages; `extra_form` and `config` go into their
// sections.
V Menu(const V& config = {"<ShowLogo>no</ShowLogo>"}, const V& extra_form = {}, const V& pages = {}) {
  // Tests change single lines of the result before writing it. The Creator line is replaced by its
  // index, 3, and other lines by their whole text including the indentation, so a changed layout
  // here would leave those tests running on unaltered data.
  V lines = {"<?xml version=\"1.0\"?>", "<Pellmark>", "  <Config>", "    <Creator>Tests</Creator>"};
  lines.insert(lines.end(), config.begin(), config.end());
  V form = {"  </Config>",
            "  <Form>",
            "    <Caption>Disc{SPACE}menu</Caption>",
            "    <Height>3000</Height>",
            "    <Width>3000</Width>",
            "    <BackColor>255</BackColor>",
            "    <Code>MSGBOX(opening);</Code>",
            "    <CodeUnload>MSGBOX(closing);</CodeUnload>",
            "    <MenuCaption>",
            "      <Param Name=\"Caption\" Value=\"Choose{SPACE}one\"/>",
            "      <Left>60</Left>",
            "      <Top>75</Top>",
            "      <Height>450</Height>",
            "      <Width>2700</Width>",
            "      <Font>",
            "        <Name>Verdana</Name>",
            "        <Bold>True</Bold>",
            "        <Italic>0</Italic>",
            "        <Size>14</Size>",
            "        <Underline>-1</Underline>",
            "        <Color>255</Color>",
            "      </Font>",
            "    </MenuCaption>"};
  lines.insert(lines.end(), form.begin(), form.end());
  lines.insert(lines.end(), extra_form.begin(), extra_form.end());
  // Button 1 gives nearly everything, button 2 a short caption and no code, button 3 code and no
  // caption, button 4 a caption and a page change. Page 2 names just button 1, so the rest of it
  // depends on page 1. The file counts buttons from 1, Button(i) from 0.
  V rest = {"  </Form>", "  <Pages>", "    <Page1>", "      <Button1>", "        <Caption>Start now</Caption>",
            "        <BackColor>65280</BackColor>", "        <Left>100</Left>", "        <Top>200</Top>",
            "        <Height>300</Height>", "        <Width>1500</Width>", "        <FontName>Tahoma</FontName>",
            "        <FontSize>9</FontSize>", "        <FontBold>True</FontBold>",
            "        <Code>MSGBOX(one);</Code>", "        <CodeOver>MSGBOX(over one);</CodeOver>", "      </Button1>",
            "      <Button2>", "        <Caption>Start</Caption>", "        <Top>600</Top>", "      </Button2>",
            "      <Button3>", "        <Code>EXIT();</Code>", "        <CodeOver>MSGBOX(over three);</CodeOver>",
            "      </Button3>", "      <Button4>", "        <Caption>Long caption</Caption>",
            "        <Code>LOADPAGE(2);</Code>", "      </Button4>", "    </Page1>", "    <Page2>",
            "      <Button1>", "        <Caption>Second page</Caption>", "        <Code>MSGBOX(two);</Code>",
            "      </Button1>", "    </Page2>"};
  lines.insert(lines.end(), rest.begin(), rest.end());
  lines.insert(lines.end(), pages.begin(), pages.end());
  lines.insert(lines.end(), {"  </Pages>", "</Pellmark>"});
  return lines;
}

}  // namespace

class Window : public menutest::MenuTest {
 protected:
  // The data file's path is set by the start-up itself.
  Window() { App().data_file_path.clear(); }
  void Start() { App().Start(); }
  forms::FakeWindow& Main() { return *tk.FindWindow("frmMain"); }
  forms::Control& Button(int i) { return App().main.Button(i); }
  // Lists the shown buttons in order. One without a caption appears by its number in the data
  // file, so index 2 becomes #3.
  V VisibleButtons() {
    V names;
    for (int i = 0; i < menu::kButtonCount; ++i) {
      if (Button(i).Visible()) names.push_back(Button(i).Caption().empty() ? "#" + std::to_string(i + 1) : Button(i).Caption());
    }
    return names;
  }
};

TEST_F(Window, StartUpBuildsTheWindowFromTheDataFile) {
  Data(Menu());
  Start();
  ASSERT_FALSE(tk.ended);
  EXPECT_EQ(tk.common_controls, 1);
  EXPECT_EQ(App().data_file_path, folder + "/pellmark.xml");
  EXPECT_TRUE(Main().Visible());
  EXPECT_EQ(Main().Title(), "Disc menu");
  // The data file gives the inner size, whatever the frame.
  EXPECT_EQ(Main().InnerWidth(), 3000);
  EXPECT_EQ(Main().InnerHeight(), 3000);
  EXPECT_EQ(Main().Width(), 3000 + tk.frame_width);
  EXPECT_EQ(Main().BackColor(), 255u);

  forms::Control& label = App().main.Caption();
  EXPECT_EQ(label.Caption(), "Choose one");
  EXPECT_EQ(label.BackColor(), 255u);  // the window's colour
  EXPECT_EQ(label.Left(), 60);
  EXPECT_EQ(label.Top(), 75);
  EXPECT_EQ(label.Height(), 450);
  EXPECT_EQ(label.Width(), 2700);
  EXPECT_EQ(label.Font().name, "Verdana");
  // The data file writes truth values in several ways: True and -1 both count as set, 0 as not
  // set.
  EXPECT_TRUE(label.Font().bold);
  EXPECT_FALSE(label.Font().italic);
  EXPECT_TRUE(label.Font().underline);
  EXPECT_EQ(label.Font().size, 14);
  EXPECT_EQ(label.ForeColor(), 255u);

  // Page 1: "Start now" shows, "Start" (5 characters, no code) does not, button 3 shows for
  // its code of 7 characters although its caption is empty.
  EXPECT_EQ(App().main.CurrentPage(), 1);
  EXPECT_EQ(VisibleButtons(), (V{"Start now", "#3", "Long caption"}));
  forms::Control& b1 = Button(0);
  EXPECT_EQ(b1.Left(), 100);
  EXPECT_EQ(b1.Top(), 200);
  EXPECT_EQ(b1.Height(), 300);
  EXPECT_EQ(b1.Width(), 1500);
  EXPECT_EQ(b1.Font().name, "Tahoma");
  EXPECT_EQ(b1.Font().size, 9);
  EXPECT_TRUE(b1.Font().bold);
  EXPECT_FALSE(b1.Font().italic);
  // Defaults of buttons that name nothing.
  EXPECT_EQ(Button(2).Font().name, "Arial");
  EXPECT_EQ(Button(2).Font().size, 11);
  EXPECT_FALSE(Button(2).Font().bold);
  // Button 2 is hidden, yet its own Top is applied; it gives no Left, which stays 0.
  EXPECT_EQ(Button(1).Top(), 600);
  EXPECT_EQ(Button(1).Left(), 0);
  // Every button takes button 1's colour.
  for (int i = 0; i < menu::kButtonCount; ++i) EXPECT_EQ(Button(i).BackColor(), 65280u) << i;
}

TEST_F(Window, OpeningScriptRunsBeforeTheWindowShows) {
  Data(Menu());
  Start();
  const size_t opening = tk.LogIndex("msgbox Pellmark: opening");
  ASSERT_NE(opening, std::string::npos);
  EXPECT_GT(tk.LogIndex("show frmMain"), opening);
  EXPECT_EQ(tk.LogIndex("init"), 0u);
}

// Page 2 defines button 1 alone. Captions, places and fonts missing there come from page 1, but
// code does not. So button 3, which page 1 shows for its code, disappears, and button 4 remains
// without doing anything.
TEST_F(Window, PagesFallBackToPageOneWithoutItsCode) {
  Data(Menu());
  Start();
  ASSERT_TRUE(tk.Click(Button(3)));  // LOADPAGE(2)
  EXPECT_EQ(App().main.CurrentPage(), 2);
  // Button 4 keeps page 1's caption and place (12 characters), but has no code on page 2.
  EXPECT_EQ(VisibleButtons(), (V{"Second page", "Long caption"}));
  EXPECT_EQ(Button(0).Left(), 100);   // page 1's place
  EXPECT_EQ(Button(0).Font().name, "Tahoma");
  tk.messages.clear();
  tk.Click(Button(0));
  tk.Click(Button(3));  // runs nothing
  EXPECT_EQ(Boxes(), V{"two"});
  EXPECT_FALSE(tk.Click(Button(1)));  // hidden
}

// One flag serves all buttons: running a mouse-over script sets it, and the window or the picture
// clears it. The first move onto button 1 runs its script, and the next four moves run nothing.
// Crossing the window then frees button 3's script, and crossing the picture frees button 1's,
// giving three boxes in all.
TEST_F(Window, MouseOverRunsOnceUntilTheMouseCrossesTheWindowOrPicture) {
  Data(Menu());
  Start();
  tk.messages.clear();
  tk.MouseMove(Button(0));
  tk.MouseMove(Button(0));
  tk.MouseMove(Button(2));  // straight onto another button: nothing
  tk.MouseMove(App().main.Caption());  // the label does not clear the flag
  tk.MouseMove(Button(2));
  EXPECT_EQ(Boxes(), V{"over one"});
  tk.MouseMove(Main());
  tk.MouseMove(Button(2));
  tk.MouseMove(App().main.Picture());
  tk.MouseMove(Button(0));
  EXPECT_EQ(Boxes(), (V{"over one", "over three", "over one"}));
}

TEST_F(Window, ClosingRunsItsSequenceInOrder) {
  Touch("tone.wav", menutest::WavBytes());
  Data(Menu({"<ShowLogo>yes</ShowLogo>"},
            {"    <Code>PLAYSOUND({APP}\\tone.wav);</Code>"}));
  // The first Code of the form is the opening script; a second one is never read.
  Start();
  Run("PLAYSOUND({APP}\\tone.wav|Music);");
  tk.log.clear();
  ASSERT_TRUE(tk.RequestClose(Main()));  // the user closes the window
  // Sounds are stopped before the closing script and again after it, so a sound that script starts
  // on the alias is stopped too. The second round is sent for Music although it is closed by then.
  // The window is hidden first, the logo follows the script, and the end of the program comes
  // last.
  const V expected = {"hide frmMain",
                      "mci stop Music", "mci close Music",
                      "msgbox Pellmark: closing",
                      "mci stop Music", "mci close Music",
                      "topmost frmSplash", "modal frmSplash", "hide frmSplash",
                      "end 0"};
  V seen;
  for (const std::string& e : tk.log) {
    // rfind from position 0 tests for a prefix. The stop and close commands for PMMain are left
    // out of the comparison, whatever follows the alias.
    if (e.rfind("mci stop PMMain", 0) == 0 || e.rfind("mci close PMMain", 0) == 0) continue;
    seen.push_back(e);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(tk.modal_ticks, std::vector<size_t>{4});  // the logo shows for four seconds
  EXPECT_TRUE(tk.ended);
}

TEST_F(Window, LogoRule) {
  struct Case {
    V config;
    bool logo;
  };
  // The logo shows when the element is absent or reads exactly yes. A capital letter or an empty
  // value turns it off just as no does.
  const Case cases[] = {
      {{}, true},
      {{"<ShowLogo>yes</ShowLogo>"}, true},
      {{"<ShowLogo>Yes</ShowLogo>"}, false},
      {{"<ShowLogo>no</ShowLogo>"}, false},
      {{"<ShowLogo></ShowLogo>"}, false},
  };
  for (const Case& c : cases) {
    // EXIT ends the toolkit and its program, so each case gets its own pair, working on the same
    // folder.
    forms::FakeToolkit fresh;
    fresh.app_folder = folder;
    Data(Menu(c.config));
    menu::App app(fresh, menu::BuiltInSettings());
    app.Start();
    app.Dispatch([&] { app.script.RunScript("EXIT();"); });
    EXPECT_EQ(fresh.LogHas("modal frmSplash"), c.logo) << (c.config.empty() ? "none" : c.config[0]);
    EXPECT_TRUE(fresh.ended);
    if (c.logo) {
      // The built-in logo, at the top left, with the form sized to it.
      forms::FakeWindow* splash = fresh.FindWindow("frmSplash");
      EXPECT_EQ(app.splash.Image().GetPicture(), app.splash.Logo());
      ASSERT_NE(app.splash.Logo(), nullptr);
      EXPECT_EQ(splash->Width(), app.splash.Logo()->WidthTwips());
      EXPECT_EQ(splash->Height(), app.splash.Logo()->HeightTwips());
      // The logo's form belongs to the main window, which is already hidden when the logo shows.
      EXPECT_EQ(splash->Owner(), &app.main.Window());
    } else {
      EXPECT_EQ(fresh.LogIndex("end 0"), fresh.log.size() - 1);
    }
  }
}

TEST_F(Window, ClickOnTheLogoOpensTheMakersPageButDoesNotCloseIt) {
  // Menu({}) passes an empty config, unlike Menu(), whose default sets ShowLogo to no. With the
  // element absent, the logo is shown.
  Data(Menu({}));
  Start();
  // The EXIT script below does not return until the logo is gone, so the click has to come from
  // inside the modal show.
  tk.on_modal = [&](forms::FakeWindow& w) {
    EXPECT_TRUE(tk.Click(App().splash.Image()));
    EXPECT_TRUE(w.Visible());
  };
  Run("EXIT();");
  ASSERT_EQ(tk.shell_calls.size(), 1u);
  EXPECT_EQ(tk.shell_calls[0].file, App().settings.logo_link);
  EXPECT_FALSE(App().settings.logo_link.empty());
  EXPECT_EQ(tk.shell_calls[0].verb, "open");
  EXPECT_EQ(tk.shell_calls[0].show_mode, 1);
  EXPECT_EQ(tk.shell_calls[0].owner, nullptr);
  // Four ticks, as without a click: opening the page neither shortens nor lengthens the show.
  EXPECT_EQ(tk.modal_ticks, std::vector<size_t>{4});
}

TEST_F(Window, StartUpFailuresEndTheProgramAtOnce) {
  struct Case {
    std::string name;
    bool write;
    V lines;
    std::string details;
  };
  V no_creator = Menu();
  no_creator[3] = "    <Creator></Creator>";
  // The empty config leaves the logo switched on, so its absence in this case comes from the
  // failed start and not from the data file.
  V bad_page = Menu({}, {}, {});
  for (auto& l : bad_page) {
    // A negative width on page 1's first button makes the whole page fail, unlike a bad value of
    // the form or its caption, which is skipped.
    if (l == "        <Width>1500</Width>") l = "        <Width>-5</Width>";
  }
  const Case cases[] = {
      {"no data file", false, {}, "1.2 Pellmark.xml data file missing"},
      {"no creator", true, no_creator, "1.3 Invalid pellmark.xml"},
      {"page 1 fails", true, bad_page, "1.4 First page cannot be loaded"},
  };
  for (const Case& c : cases) {
    forms::FakeToolkit fresh;
    fresh.app_folder = folder;
    // Removes the file left by the case before, so that a case which writes none really starts
    // without one.
    std::remove(File("pellmark.xml").c_str());
    if (c.write) Data(c.lines);
    menu::App app(fresh, menu::BuiltInSettings());
    // A caller of the program sees the failure in its exit status.
    EXPECT_EQ(app.Run(), menu::kStartUpFailedExitCode) << c.name;
    EXPECT_NE(menu::kStartUpFailedExitCode, 0);
    EXPECT_EQ(fresh.end_code, menu::kStartUpFailedExitCode) << c.name;
    ASSERT_FALSE(fresh.messages.empty()) << c.name;
    EXPECT_EQ(fresh.messages.back().text, Problem(c.details)) << c.name;
    EXPECT_TRUE(fresh.ended) << c.name;
    EXPECT_TRUE(app.no_exit_logo) << c.name;
    EXPECT_EQ(fresh.main_loops, 0) << c.name;
    EXPECT_FALSE(fresh.LogHas("show frmMain")) << c.name;
    EXPECT_FALSE(fresh.LogHas("msgbox Pellmark: closing")) << c.name;  // no closing script
    EXPECT_FALSE(fresh.LogHas("modal frmSplash")) << c.name;           // no logo
  }
}

TEST_F(Window, BadValuesAreSkippedOneByOne) {
  V lines = Menu();
  // The indentation selects the line: with four spaces BackColor is the form's, while button 1's
  // has eight.
  for (auto& l : lines) {
    if (l == "        <Color>255</Color>") l = "        <Color>65535</Color>";  // beyond IntVal
    if (l == "        <Size>14</Size>") l = "        <Size>big</Size>";        // IntVal 0: not a size
    if (l == "    <BackColor>255</BackColor>") l = "    <BackColor>red</BackColor>";
    if (l == "        <Bold>True</Bold>") l = "        <Bold>maybe</Bold>";
  }
  Data(lines);
  Start();
  forms::Control& label = App().main.Caption();
  // A default Font is the designed one, so the expected size follows that type and is not repeated
  // here as a number.
  const forms::Font designed;
  EXPECT_EQ(label.ForeColor(), 0x80000012u);  // as designed
  EXPECT_EQ(label.Font().size, designed.size);
  EXPECT_FALSE(label.Font().bold);
  EXPECT_EQ(Main().BackColor(), 0x8000000Fu);
  // The rest still applies.
  EXPECT_EQ(label.Caption(), "Choose one");
  EXPECT_EQ(label.Font().name, "Verdana");
  EXPECT_TRUE(label.Font().underline);
  EXPECT_TRUE(Main().Visible());
}

TEST_F(Window, PictureFromTheDataFile) {
  menutest::WriteFile(File("pic.bmp"), menutest::BmpBytes(40, 20));
  Data(Menu({}, {"    <Picture>", "      <Filename>{APP}\\pic.bmp</Filename>", "      <Left>15.5</Left>",
                 "      <Top>30</Top>", "      <Width>900</Width>", "      <Stretch>True</Stretch>", "    </Picture>"}));
  Start();
  forms::Control& image = App().main.Picture();
  ASSERT_NE(image.GetPicture(), nullptr);
  EXPECT_FLOAT_EQ(image.Left(), 15.5);
  EXPECT_EQ(image.Top(), 30);
  EXPECT_EQ(image.Width(), 900);
  // 20 pixels at 15 twips each make 300. The picture's own width would be 600 in the same way, but
  // the file's 900 wins.
  EXPECT_EQ(image.Height(), 300);  // the picture's own height: the file gives none
  EXPECT_TRUE(image.Stretch());

  // A missing picture file leaves the image empty; its place is still set.
  forms::FakeToolkit fresh;
  fresh.app_folder = folder;
  Data(Menu({}, {"    <Picture>", "      <Filename>{APP}\\none.bmp</Filename>", "      <Left>15</Left>",
                 "    </Picture>"}));
  menu::App app(fresh, menu::BuiltInSettings());
  app.Start();
  EXPECT_EQ(app.main.Picture().GetPicture(), nullptr);
  EXPECT_EQ(app.main.Picture().Left(), 15);
  EXPECT_TRUE(fresh.FindWindow("frmMain")->Visible());
}

TEST_F(Window, DataFileAndPictureNamesIgnoreCase) {
  // A disc written where names ignore case: the data file and the picture have other cases
  // than the program and the data file give them.
  std::filesystem::create_directory(File("PICS"));
  menutest::WriteFile(File("PICS/pic.BMP"), menutest::BmpBytes(40, 20));
  Data(Menu({}, {"    <Picture>", "      <Filename>{APP}\\pics\\PIC.bmp</Filename>", "    </Picture>"}));
  // Data writes the file under its usual name, so the renaming has to come after it and before the
  // start.
  std::filesystem::rename(File("pellmark.xml"), File("PELLMARK.XML"));
  Start();
  EXPECT_FALSE(tk.ended);
  EXPECT_TRUE(Main().Visible());
  EXPECT_EQ(Main().Title(), "Disc menu");
  ASSERT_NE(App().main.Picture().GetPicture(), nullptr);
  // 40 pixels at 15 twips each: the size shows that the picture was read although its folder and
  // file name are in other cases.
  EXPECT_EQ(App().main.Picture().Width(), 600);
}

TEST_F(Window, StartUpReadsTheDataFileOnceHoweverLargeItIsAndWhateverItsScriptsDo) {
  // An opening script of 2,000 LOADPAGE statements, and pages enough for 5 MB after it.
  std::string code = "    <Code>\r\n";
  // 2 - i % 2 gives 2, 1, 2, 1 and so on. The last round, i = 1999, loads page 1, which is why
  // page 1 is current after the start.
  for (int i = 0; i < 2000; ++i) code += "      LOADPAGE(" + std::to_string(2 - i % 2) + ");\r\n";
  code += "      MSGBOX(opened);\r\n    </Code>";
  V pages;
  // The limit counts lines, not pages. A page takes 8 * 6 + 2 = 50 of them, so 180,000 lines make
  // 3,600 pages, numbered 3 to 3602, and page 3000 below exists.
  for (int page = 3; pages.size() < 180000; ++page) {
    pages.push_back("    <Page" + std::to_string(page) + ">");
    for (int b = 1; b <= 8; ++b) {
      const std::string n = std::to_string(b);
      V button = {"      <Button" + n + ">", "        <Caption>Page " + std::to_string(page) + " button " + n + "</Caption>",
                  "        <Left>240</Left>", "        <Top>" + std::to_string(480 * b) + "</Top>",
                  "        <Code>MSGBOX(page " + std::to_string(page) + ");</Code>", "      </Button" + n + ">"};
      pages.insert(pages.end(), button.begin(), button.end());
    }
    pages.push_back("    </Page" + std::to_string(page) + ">");
  }
  V lines = Menu({}, {}, pages);
  for (auto& l : lines) {
    if (l == "    <Code>MSGBOX(opening);</Code>") l = code;
  }
  Data(lines);
  // The counter may already hold reads from other starts in the same process, so the checks
  // compare differences.
  const uint64_t reads = menu::DataFileReadCount();
  Start();
  EXPECT_EQ(menu::DataFileReadCount() - reads, 1u);
  // The box comes from the script's last statement, so the 2,000 page loads before it have run.
  EXPECT_EQ(Boxes(), V{"opened"});
  EXPECT_TRUE(Main().Visible());
  EXPECT_EQ(App().main.CurrentPage(), 1);
  EXPECT_EQ(VisibleButtons(), (V{"Start now", "#3", "Long caption"}));
  // A page near the end of the file.
  Run("LOADPAGE(3000);");
  EXPECT_EQ(Button(7).Caption(), "Page 3000 button 8");
  EXPECT_GT(std::filesystem::file_size(File("pellmark.xml")), 5000000u);
  // The later LOADPAGE took its page from memory: the count has not moved since the start.
  EXPECT_EQ(menu::DataFileReadCount() - reads, 1u);
}

TEST_F(Window, SecondCopyQuitsWithoutShowingAnything) {
  // The logo is switched on here, so its absence below is due to the second copy.
  Data(Menu({"<ShowLogo>yes</ShowLogo>"}));
  tk.another_instance = true;
  // A second copy is no failure: the exit status is 0, unlike kStartUpFailedExitCode.
  EXPECT_EQ(App().Run(), 0);
  EXPECT_TRUE(tk.ended);
  EXPECT_EQ(tk.end_code, 0);
  EXPECT_EQ(tk.main_loops, 0);
  EXPECT_TRUE(tk.messages.empty());  // not even the opening or closing script
  EXPECT_FALSE(tk.LogHas("show frmMain"));
  EXPECT_FALSE(tk.LogHas("modal frmSplash"));
  EXPECT_TRUE(App().main.Closed());
}

TEST_F(Window, UserCloseEndsTheMainLoop) {
  Data(Menu());
  tk.log.clear();
  // The fake's main loop returns although the window is still open, so the user's close request
  // can be made after Run.
  EXPECT_EQ(App().Run(), 0);
  EXPECT_EQ(tk.main_loops, 1);
  tk.RequestClose(Main());
  EXPECT_TRUE(tk.LogHas("quit"));
  EXPECT_TRUE(App().main.Closed());
  EXPECT_FALSE(tk.ended);  // no logo: the program ends when the loop returns
  EXPECT_FALSE(tk.RequestClose(Main()));
}

TEST_F(Window, ExitInTheClosingScriptDoesNotCloseTwice) {
  V lines = Menu();
  for (auto& l : lines) {
    if (l == "    <CodeUnload>MSGBOX(closing);</CodeUnload>") {
      // EXIT stops the script, so the box after it must not appear. It must not start the closing
      // over again either, which would show the closing box twice; a single box at the end proves
      // both.
      l = "    <CodeUnload>\r\nMSGBOX(closing);\r\nEXIT();\r\nMSGBOX(never);\r\n</CodeUnload>";
    }
  }
  Data(lines);
  Start();
  tk.messages.clear();
  Run("EXIT();");
  EXPECT_EQ(Boxes(), V{"closing"});
  EXPECT_TRUE(tk.ended);
}
