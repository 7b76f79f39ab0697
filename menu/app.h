// The menu program: its modules, its two windows, and how it starts and ends.
#pragma once

#include <string>

#include "menu/audio.h"
#include "menu/commands.h"
#include "menu/data_file.h"
#include "menu/forms/forms.h"
#include "menu/main_form.h"
#include "menu/script.h"
#include "menu/shell.h"

namespace menu {

// Thrown to end the program at once; it passes every error handler up to the event that
// started it.
struct ProgramEnd {
  int code = 0;
};

struct AppSettings {
  std::string logo_link;                  // the maker's web page, opened by a click on the logo
  const unsigned char* logo_png = nullptr;  // the built-in logo picture
  size_t logo_png_size = 0;
};
// The settings the program is built with.
AppSettings BuiltInSettings();

class App {
 public:
  App(forms::Toolkit& toolkit, AppSettings settings);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the program and runs it until it ends; the exit code.
  int Run();
  // Initialize and Load of the main window; the program may already have ended after it.
  void Start();
  bool Ended() const { return ended_; }

  // Runs an event's handler; a ProgramEnd thrown inside it ends the program.
  template <class F>
  void Dispatch(F&& handler) {
    if (ended_) return;
    try {
      handler();
    } catch (const ProgramEnd& e) {
      Ended(e.code);
    } catch (const std::exception&) {
      // Script errors are reported where they happen; nothing else may end the program.
    }
  }
  [[noreturn]] void EndProgram(int code = 0) { throw ProgramEnd{code}; }
  // After a nested event loop: continues an end that an event inside it asked for.
  void ThrowIfEnded() const;

  // A value of the data file; an empty file name means the data file.
  std::string GetXMLValue(const std::string& key, const std::string& section, const std::string& file = "",
                          const std::string& def = "") const;
  std::string Value(const std::string& key, const std::string& section, const std::string& def = "") const {
    return GetXMLValue(key, section, "", def);
  }
  // The data file's content as it is now, for many lookups that belong together.
  DataFileSnapshot DataFile() const { return CurrentDataFile(data_file_path); }
  int MessageBox(const std::string& text, int32_t style, const std::string& title);

  forms::Toolkit& tk;
  AppSettings settings;
  std::string data_file_path;  // set during start-up
  bool no_exit_logo = false;   // the quiet-quit flag: no logo when the program ends
  Shell shell;
  Audio audio;
  Interpreter script;
  Commands commands;
  MainForm main;
  SplashForm splash;

 private:
  void Ended(int code);
  bool ended_ = false;
  int exit_code_ = 0;
};

}  // namespace menu
