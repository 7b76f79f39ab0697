/*
 * Carries the program from startup to its exit code: Run calls Start, enters the main loop if
 * there is still something to run, and returns the code that Ended stored.
 */
#include "menu/app.h"

#include "menu/data_file.h"
#include "menu/logo.h"
#include "menu/menu_build.h"

namespace menu {

AppSettings BuiltInSettings() {
  AppSettings s;
  s.logo_link = kLogoLink;
  s.logo_png = kLogoPng;
  s.logo_png_size = kLogoPngSize;
  return s;
}

App::App(forms::Toolkit& toolkit, AppSettings app_settings)
    : tk(toolkit),
      settings(std::move(app_settings)),
      shell(toolkit),
      audio(toolkit),
      script(*this),
      commands(*this),
      main(*this),
      splash(*this) {}

void App::Start() {
  Dispatch([&] {
    main.Initialize();
    main.Load();
  });
}

int App::Run() {
  Start();
  if (!ended_ && !main.Closed()) tk.RunMainLoop();
  return exit_code_;
}

void App::Ended(int code) {
  // The first code wins: after Ended(2), a later or nested Ended(0) returns here and Run still
  // returns 2.
  if (ended_) return;
  ended_ = true;
  exit_code_ = code;
  tk.EndProcess(code);
}

void App::ThrowIfEnded() const {
  if (ended_) throw ProgramEnd{exit_code_};
}

std::string App::GetXMLValue(const std::string& key, const std::string& section, const std::string& file,
                             const std::string& def) const {
  return menu::GetXMLValue(key, section, file.empty() ? data_file_path : file, def);
}

int App::MessageBox(const std::string& text, int32_t style, const std::string& title) {
  const int answer = tk.ShowMessageBox(text, style, title);
  // If the program ended while the box was open, this throws ProgramEnd so the caller never acts
  // on the answer.
  ThrowIfEnded();
  return answer;
}

}  // namespace menu
