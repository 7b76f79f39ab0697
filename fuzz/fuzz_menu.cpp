// The menu program's readers on arbitrary input: the data file's line reader and
// lookups, and the script interpreter over the recording toolkit (nothing is
// started, shown or played for real).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "menu/app.h"
#include "menu/data_file.h"
#include "menu/forms/fake_toolkit.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-menu-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string dataFile = Folder() + "/pellmark.xml";

  if (data[0] & 1) {
    // The data file.
    WriteFile(dataFile, input);
    for (const char* section : {"Window", "Page1", "Page1/Button1", "Window/Caption", ""}) {
      for (const char* key : {"Caption", "Text", "Script", "Width"}) {
        (void)menu::GetXMLValue(key, section, dataFile, "default");
      }
    }
    for (const std::string& line : menu::SplitLines(input)) {
      (void)menu::GetLineType(line);
      (void)menu::GetTagName(line);
      (void)menu::GetTagValue(line);
    }
    return 0;
  }

  // A script, run as a button's script would be.
  WriteFile(dataFile, "<Window>\r\n<Caption>fuzz</Caption>\r\n</Window>\r\n");
  forms::FakeToolkit tk;
  tk.app_folder = Folder();
  tk.disc_root = Folder();
  tk.max_modal_ticks = 50;
  for (int i = 0; i < 64; ++i) tk.answers.push_back(i % 3 == 0 ? 7 : 6);
  menu::App app(tk, menu::BuiltInSettings());
  app.data_file_path = dataFile;
  app.Dispatch([&] { app.script.RunScript(input); });
  return 0;
}
