// Opening documents and programs with the shell, the viewer check, and the error number and
// text that a failed opening leaves for the caller's report.
#pragma once

#include <cstdint>
#include <string>

#include "menu/forms/forms.h"

namespace menu {

struct ShellError {
  int32_t number = 0;
  std::string text;
  std::string source;  // the program's name followed by ".GShell"
};

// The error number and text of a shell result from 0 to 32.
ShellError ShellErrorOf(int result);

class Shell {
 public:
  explicit Shell(forms::Toolkit& tk) : tk_(tk) {}

  // True when the shell opened the file. Without parameters and folder the file is opened
  // in the normal show mode, whatever `show_cmd` says.
  bool ShellExec(const std::string& file, int show_cmd, const std::string& params, const std::string& folder,
                 const std::string& verb, forms::Window* owner);
  // Whether an application is associated with the document.
  bool HasViewer(const std::string& document);
  const ShellError& LastError() const { return last_; }

 private:
  forms::Toolkit& tk_;
  ShellError last_;
};

}  // namespace menu
