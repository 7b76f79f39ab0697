// The menu window: a caption label, a picture and eight buttons placed, sized, coloured
// and labelled by the data file; pages reconfigure the same eight buttons.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "menu/data_file.h"
#include "menu/forms/forms.h"

namespace menu {

class App;

inline constexpr int kButtonCount = 8;
// The exit status of a program whose start-up failed (no data file, no creator, no first
// page); a normal end gives 0.
inline constexpr int kStartUpFailedExitCode = 1;

// "Pages\PageN\ButtonI".
std::string ButtonSection(int page, int button);

class MainForm {
 public:
  explicit MainForm(App& app);

  void Initialize();
  // Start-up: reads the data file, runs the opening script and shows page 1.
  void Load();
  // Shows a page; a value that cannot be converted or set throws, leaving the button being
  // set and the later ones hidden.
  bool LoadPage(int16_t page);
  // Closes the window: its closing sequence runs once.
  void Close();
  bool Closed() const { return closed_; }

  forms::Window& Window() { return *window_; }
  forms::Control& Caption() { return *lbl_caption_; }
  forms::Control& Picture() { return *img_picture_; }
  forms::Control& Button(int index) { return *cmd_button_[index]; }
  int16_t CurrentPage() const { return current_page_; }

 private:
  void Unload();
  // Reports a start-up failure and ends the program at once with a failure status.
  [[noreturn]] void StartUpFailed(const std::string& details);
  void ButtonClick(int index);
  void ButtonMouseMove(int index);
  // A button's value on the current page, with the value on page 1 as its default.
  std::string PageValue(const DataFileSnapshot& data, const std::string& key, int button, const std::string& def);

  App& app_;
  std::unique_ptr<forms::Window> window_;
  forms::Control* lbl_caption_;
  forms::Control* img_picture_;
  std::array<forms::Control*, kButtonCount> cmd_button_{};
  int16_t current_page_ = 0;
  bool over_done_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// The picture form: a picture shown above all windows for a number of seconds, for
// SHOWPICTURE and as the maker's logo when the program closes.
class SplashForm {
 public:
  explicit SplashForm(App& app);

  // Shows the picture file modally above the main window; returns when the form is hidden.
  // `seconds` is kept as given; `click` is read as a number (1: a click closes the form).
  void ShowPicture(const std::string& file, const std::string& seconds, const std::string& click);
  // Shows the built-in logo for four seconds; a click on it opens the maker's web page.
  void ShowLogo();
  // Unloads the form when it is loaded.
  void Close();

  forms::Window& Window() { return *window_; }
  forms::Timer& Timer() { return *tim_count_; }
  forms::Control& Image() { return *img_splash_; }
  const forms::PicturePtr& Logo() const { return img_logo_->GetPicture(); }
  int16_t SecondsCounted() const { return seconds_; }

 private:
  void EnsureLoaded();
  void Tick();
  void Click();

  App& app_;
  std::unique_ptr<forms::Window> window_;
  std::unique_ptr<forms::Timer> tim_count_;
  forms::Control* img_splash_;
  forms::Control* img_logo_;
  forms::Control* txt_count_;
  forms::Control* chk_click_;
  int16_t seconds_ = 0;
  bool loaded_ = false;
};

}  // namespace menu
