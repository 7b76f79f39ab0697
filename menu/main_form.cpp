/*
 * Builds the menu window and drives it through start-up, page changes and closing. The constructor
 * makes the controls and connects their events; Load() then fills them from the data file, runs
 * the form's script and shows the window once page 1 is loaded. LoadPage() sets current_page_,
 * from which the button handlers find the script to run. Close() goes through the unload steps
 * once and then stops the main loop.
 */
#include "menu/main_form.h"

#include <cmath>

#include "menu/app.h"
#include "menu/data_file.h"
#include "menu/forms/convert.h"
#include "menu/functions.h"
#include "menu/text.h"

namespace menu {

namespace {

// Runs one step of the start-up; a value that cannot be read or converted, or a property
// that cannot be set, skips it.
template <class F>
void Step(F&& step) {
  // Each setting gets a Step of its own, so one bad value does not keep the later ones from being
  // applied. Exceptions other than these three pass on to the caller.
  try {
    step();
  } catch (const forms::ConversionError&) {
  } catch (const forms::PropertyError&) {
  } catch (const forms::PictureError&) {
  }
}

uint32_t Colour(const std::string& text) { return static_cast<uint32_t>(forms::ToLong(text)); }

}  // namespace

// Pages and buttons count from 1 here, while cmd_button_ counts from 0: page 2 and button 3 give
// "Pages\Page2\Button3", whose control is cmd_button_[2].
std::string ButtonSection(int page, int button) {
  return "Pages\\Page" + std::to_string(page) + "\\Button" + std::to_string(button);
}

MainForm::MainForm(App& app) : app_(app) {
  window_ = app_.tk.NewWindow("frmMain", forms::WindowStyle::kFixedDialog);
  window_->SetTitle("Pellmark Runtime");
  lbl_caption_ = &window_->AddControl(forms::ControlKind::kLabel, "lblCaption");
  img_picture_ = &window_->AddControl(forms::ControlKind::kImage, "imgPicture");
  for (int i = 0; i < kButtonCount; ++i) {
    forms::Control& b = window_->AddControl(forms::ControlKind::kButton, "cmdButton(" + std::to_string(i) + ")");
    b.SetWidth(1935);
    b.SetHeight(495);
    b.SetVisible(false);
    // `i` is captured by value, since the handler runs after the loop has ended.
    b.onClick = [this, i] { app_.Dispatch([&] { ButtonClick(i); }); };
    b.onMouseMove = [this, i] { app_.Dispatch([&] { ButtonMouseMove(i); }); };
    cmd_button_[i] = &b;
  }
  // Moving over the bare window or the picture arms the hover scripts again; ButtonMouseMove()
  // runs one and then stays quiet until this happens.
  window_->onMouseMove = [this] { over_done_ = false; };
  img_picture_->onMouseMove = [this] { over_done_ = false; };
  window_->onCloseRequest = [this] { app_.Dispatch([&] { Close(); }); };
}

void MainForm::Initialize() { app_.tk.InitCommonControls(); }

void MainForm::Load() {
  // The data file gives the size of the inner area, so the frame is measured first and added
  // later: a Height of 5000 with a frame of 400 sets 5400.
  const double frame_width = window_->Width() - window_->InnerWidth();
  const double frame_height = window_->Height() - window_->InnerHeight();

  if (app_.tk.AnotherInstanceRunning()) {
    // Must be set before Close(), because Unload() reads it to decide whether to show the logo.
    app_.no_exit_logo = true;
    app_.splash.Close();
    Close();
    app_.EndProgram();
  }

  app_.data_file_path = AddBackslash(app_.tk.AppFolder()) + kDataFileName;
  if (!FileExists(app_.data_file_path)) StartUpFailed("1.2 Pellmark.xml data file missing");
  if (app_.Value("Creator", "Config").empty()) StartUpFailed("1.3 Invalid pellmark.xml");

  Interpreter& script = app_.script;
  Step([&] { window_->SetTitle(script.ExpandVariables(app_.Value("Caption", "Form"))); });
  Step([&] { window_->SetHeight(forms::IntVal(app_.Value("Height", "Form")) + frame_height); });
  Step([&] { window_->SetWidth(forms::IntVal(app_.Value("Width", "Form")) + frame_width); });

  // The script runs when the title and size are set but before the colours, caption and picture.
  // Those are applied afterwards and win over anything the script did to the same properties.
  script.RunScript(app_.Value("Code", "Form"));

  Step([&] { window_->SetBackColor(Colour(app_.Value("BackColor", "Form"))); });
  Step([&] { lbl_caption_->SetBackColor(window_->BackColor()); });
  // Only button 1 of page 1 gives a button colour; the loop below copies it to the others, and
  // LoadPage() does not change it.
  Step([&] { cmd_button_[0]->SetBackColor(Colour(app_.Value("BackColor", ButtonSection(1, 1)))); });
  for (int i = 1; i < kButtonCount; ++i) {
    Step([&] { cmd_button_[i]->SetBackColor(cmd_button_[0]->BackColor()); });
  }

  const std::string caption = "Form\\MenuCaption";
  const std::string font = "Form\\MenuCaption\\Font";
  forms::Control& label = *lbl_caption_;
  Step([&] { label.SetCaption(script.ExpandVariables(app_.Value("Caption", caption))); });
  Step([&] { label.SetLeft(forms::IntVal(app_.Value("Left", caption))); });
  Step([&] { label.SetTop(forms::IntVal(app_.Value("Top", caption))); });
  Step([&] { label.SetHeight(forms::IntVal(app_.Value("Height", caption))); });
  Step([&] { label.SetWidth(forms::IntVal(app_.Value("Width", caption))); });
  Step([&] { label.SetFontName(app_.Value("Name", font)); });
  Step([&] { label.SetFontBold(forms::ToBool(app_.Value("Bold", font))); });
  Step([&] { label.SetFontItalic(forms::ToBool(app_.Value("Italic", font))); });
  Step([&] { label.SetFontSize(forms::IntVal(app_.Value("Size", font))); });
  Step([&] { label.SetFontUnderline(forms::ToBool(app_.Value("Underline", font))); });
  Step([&] { label.SetForeColor(static_cast<uint32_t>(int32_t{forms::IntVal(app_.Value("Color", font))})); });

  const std::string picture = "Form\\Picture";
  forms::Control& image = *img_picture_;
  Step([&] {
    const std::string file = app_.Value("Filename", picture);
    if (!file.empty()) image.SetPicture(app_.tk.LoadPicture(script.ExpandVariables(file)));
  });
  Step([&] { image.SetLeft(forms::ToSingle(app_.Value("Left", picture))); });
  Step([&] { image.SetTop(forms::ToSingle(app_.Value("Top", picture))); });
  Step([&] { image.SetWidth(forms::ToSingle(app_.Value("Width", picture))); });
  Step([&] { image.SetHeight(forms::ToSingle(app_.Value("Height", picture))); });
  Step([&] { image.SetStretch(forms::ToBool(app_.Value("Stretch", picture))); });

  bool shown = false;
  try {
    // Here a bad value is not skipped as in the Steps above: a std::exception from the first page
    // ends the start-up.
    shown = LoadPage(1);
  } catch (const std::exception&) {
    shown = false;
  }
  if (!shown) StartUpFailed("1.4 First page cannot be loaded");
  window_->Show();
}

// Reports the failure first, then turns the closing logo off and ends the program with the exit
// code for a failed start-up.
void MainForm::StartUpFailed(const std::string& details) {
  app_.script.ScriptError(details, false);
  app_.no_exit_logo = true;
  app_.EndProgram(kStartUpFailedExitCode);
}

std::string MainForm::PageValue(const DataFileSnapshot& data, const std::string& key, int button,
                                const std::string& def) {
  // A value missing on the current page falls back to the same button of page 1, and then to
  // `def`. If page 3 gives button 2 no FontSize, page 1's "14" is used, or "11" when page 1 has
  // none either.
  const std::string first = GetXMLValue(key, ButtonSection(1, button), data, def);
  return GetXMLValue(key, ButtonSection(current_page_, button), data, first);
}

bool MainForm::LoadPage(int16_t page) {
  const DataFileSnapshot data = app_.DataFile();  // every value of the page from one reading
  // Set before the loop, because PageValue() builds its section names from it.
  current_page_ = page;
  // Each button is shown or hidden once its settings are made; nothing is drawn in between,
  // so a button that stays shown is not hidden and shown again.
  int i = 1;
  // `i` lives outside the try block so that the handler knows where the loop stopped. If button 3
  // throws, buttons 1 and 2 keep the new page's settings, and those from 3 on are hidden.
  try {
    for (; i <= kButtonCount; ++i) {
      forms::Control& b = *cmd_button_[i - 1];
      b.SetCaption(app_.script.ExpandVariables(PageValue(data, "Caption", i, "")));
      b.SetLeft(forms::IntVal(PageValue(data, "Left", i, "")));
      b.SetTop(forms::IntVal(PageValue(data, "Top", i, "")));
      b.SetHeight(forms::IntVal(PageValue(data, "Height", i, "")));
      b.SetWidth(forms::IntVal(PageValue(data, "Width", i, "")));
      b.SetFontName(PageValue(data, "FontName", i, "Arial"));
      b.SetFontSize(forms::IntVal(PageValue(data, "FontSize", i, "11")));
      b.SetFontBold(forms::ToBool(PageValue(data, "FontBold", i, "False")));
      b.SetFontItalic(forms::ToBool(PageValue(data, "FontItalic", i, "False")));
      b.SetFontUnderline(forms::ToBool(PageValue(data, "FontUnderline", i, "False")));
      b.SetFontStrikeout(forms::ToBool(PageValue(data, "FontStrikeout", i, "False")));
      // Read without the fallback to page 1, so a button never takes over the action of another
      // page.
      const std::string code = GetXMLValue("Code", ButtonSection(page, i), data, "");
      // Either text needs at least 6 characters to show the button: with no code, the caption
      // "Install" shows it and "Exit" does not. The caption is measured after its variables are
      // expanded.
      b.SetVisible(CharCount(code) >= 6 || CharCount(b.Caption()) >= 6);
    }
  } catch (...) {
    // The button being set and the later ones stay hidden.
    for (; i <= kButtonCount; ++i) cmd_button_[i - 1]->SetVisible(false);
    throw;
  }
  return true;
}

void MainForm::ButtonClick(int index) {
  app_.script.RunScript(app_.Value("Code", ButtonSection(current_page_, index + 1)));
}

void MainForm::ButtonMouseMove(int index) {
  if (over_done_) return;
  app_.script.RunScript(app_.Value("CodeOver", ButtonSection(current_page_, index + 1)));
  over_done_ = true;
}

void MainForm::Close() {
  if (closing_) return;  // the closing sequence is already running
  // Set before Unload(), so that a close request arriving during its script or logo returns at
  // once instead of starting the sequence again.
  closing_ = true;
  Unload();
  closed_ = true;
  window_->Hide();
  app_.tk.QuitMainLoop();
}

void MainForm::Unload() {
  window_->Hide();
  app_.audio.StopAllSounds();
  app_.script.RunScript(app_.Value("CodeUnload", "Form"));
  // Stops the sounds a second time, for those that the unload script itself may have started.
  app_.audio.StopAllSounds();
  // A missing ShowLogo counts as "yes". The comparison is exact, so "Yes" shows no logo.
  if (!app_.no_exit_logo && app_.Value("ShowLogo", "Config", "yes") == "yes") {
    app_.splash.ShowLogo();
    app_.EndProgram();
  }
}

}  // namespace menu
