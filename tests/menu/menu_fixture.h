// A menu program on the scripted toolkit, with its folder in a fresh temp folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "menu/app.h"
#include "menu/forms/fake_toolkit.h"
#include "tests/support/temp_dir.h"

namespace menutest {

// Lines joined with CR LF, the data file's line end.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A 2 x 1 pixel BMP picture file.
inline std::string BmpBytes(int width = 2, int height = 1) {
  std::string b(54, '\0');
  b[0] = 'B';
  b[1] = 'M';
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  return b + std::string(static_cast<size_t>(width * height * 4), '\0');
}

// The header of a WAVE sound file without samples: enough for a sound device to open it.
inline std::string WavBytes() {
  return std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\0\0\0\0",
                     44);
}

// The error box texts.
inline std::string Problem(const std::string& details) {
  return "There is a problem with the script.\r\n"
         "Please contact your vendor for an updated version, quoting the error details below.\r\n\r\n"
         "Error Details: \r\n" +
         details;
}
inline std::string ProblemAsking(const std::string& details) {
  return "There is a problem with the script.\r\n"
         "Please contact your vendor for an updated version, quoting the error details below.\r\n\r\n"
         "Continue running script?\r\n\r\n"
         "Error Details: \r\n" +
         details;
}

class MenuTest : public ::testing::Test {
 protected:
  MenuTest() {
    folder = dir.Path().string();
    tk.app_folder = folder;
    tk.disc_root = "/media/disc";
  }

  // The program, made on first use; its data file is the folder's pellmark.xml.
  menu::App& App() {
    if (!app_) {
      app_ = std::make_unique<menu::App>(tk, menu::BuiltInSettings());
      app_->data_file_path = File("pellmark.xml");
    }
    return *app_;
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  void Data(const std::vector<std::string>& lines) { WriteFile(File("pellmark.xml"), Lines(lines)); }
  void Touch(const std::string& name, const std::string& bytes = "x") { WriteFile(File(name), bytes); }

  // Runs a script as an event would.
  void Run(const std::string& script) {
    App().Dispatch([&] { App().script.RunScript(script); });
  }
  // The texts of the message boxes shown so far.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (auto& m : tk.messages) texts.push_back(m.text);
    return texts;
  }

  testsupport::TempDir dir;
  std::string folder;
  forms::FakeToolkit tk;

 private:
  std::unique_ptr<menu::App> app_;
};

}  // namespace menutest
