// The menu program's start-up over large data files, on the scripted toolkit: a data file
// whose opening script holds many LOADPAGE statements, and a data file of many megabytes.
// Prints the seconds each takes, and the seconds that reading the file alone takes.
//   bench_menu [statements] [megabytes] [statements to time one by one]
// With a count to time one by one, only that many LOADPAGE commands are timed and the
// time of the whole script is worked out from them (for builds that are too slow to run it).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "menu/app.h"
#include "menu/data_file.h"
#include "menu/forms/fake_toolkit.h"

namespace fs = std::filesystem;

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One page of eight buttons, each with its place, font and scripts.
std::string Page(int page) {
  std::string s = "    <Page" + std::to_string(page) + ">\r\n";
  for (int b = 1; b <= 8; ++b) {
    const std::string n = std::to_string(b);
    s += "      <Button" + n + ">\r\n";
    s += "        <Caption>Page " + std::to_string(page) + " button " + n + "</Caption>\r\n";
    s += "        <Left>240</Left>\r\n        <Top>" + std::to_string(240 + 480 * b) + "</Top>\r\n";
    s += "        <Width>3000</Width>\r\n        <Height>420</Height>\r\n";
    s += "        <FontName>Arial</FontName>\r\n        <FontSize>11</FontSize>\r\n";
    s += "        <Code>MSGBOX(Button " + n + ");</Code>\r\n";
    s += "        <CodeOver>PLAYSOUND({APP}\\over.wav|Over);</CodeOver>\r\n";
    s += "      </Button" + n + ">\r\n";
  }
  return s + "    </Page" + std::to_string(page) + ">\r\n";
}

// A data file with `statements` LOADPAGE statements in its opening script and pages up to
// about `bytes` bytes.
std::string DataFile(int statements, size_t bytes) {
  std::string s = "<?xml version=\"1.0\"?>\r\n<Pellmark>\r\n  <Config>\r\n    <Creator>Bench</Creator>\r\n"
                  "    <ShowLogo>no</ShowLogo>\r\n  </Config>\r\n  <Form>\r\n    <Caption>Bench</Caption>\r\n"
                  "    <Width>7200</Width>\r\n    <Height>4800</Height>\r\n    <Code>\r\n";
  for (int i = 0; i < statements; ++i) s += "      LOADPAGE(" + std::to_string(1 + i % 2) + ");\r\n";
  s += "    </Code>\r\n    <MenuCaption>\r\n      <Param Name=\"Caption\" Value=\"Bench\"/>\r\n"
       "    </MenuCaption>\r\n  </Form>\r\n  <Pages>\r\n";
  for (int page = 1; page <= 2 || s.size() < bytes; ++page) s += Page(page);
  return s + "  </Pages>\r\n</Pellmark>\r\n";
}

struct Folder {
  Folder() : path(fs::temp_directory_path() / ("holx-bench-menu-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// Reading the file's bytes and nothing more.
double ReadSeconds(const std::string& file) {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  volatile size_t size = bytes.str().size();
  (void)size;
  return Since(start);
}

// The start-up of the program over the data file: opening script, page 1, window shown.
void StartUp(const char* name, const std::string& text, int time_one_by_one) {
  Folder folder;
  const std::string file = (folder.path / menu::kDataFileName).string();
  std::ofstream(file, std::ios::binary) << text;
  forms::FakeToolkit tk;
  tk.app_folder = folder.path.string();
  menu::App app(tk, menu::BuiltInSettings());
  std::printf("%s: %.1f MB, %zu lines\n", name, text.size() / 1e6, menu::SplitLines(text).size());
  std::printf("  reading the file's bytes: %.3f s\n", ReadSeconds(file));
  if (time_one_by_one > 0) {
    app.data_file_path = file;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < time_one_by_one; ++i) app.commands.CmdLoadPage(std::to_string(1 + i % 2));
    const double each = Since(start) / time_one_by_one;
    std::printf("  one LOADPAGE: %.4f s (%d timed)\n", each, time_one_by_one);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  app.Start();
  std::printf("  start-up until the window shows: %.3f s (window %s)\n", Since(start),
              tk.LogHas("show frmMain") ? "shown" : "NOT shown");
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 50;
  const int one_by_one = argc > 3 ? std::atoi(argv[3]) : 0;
  StartUp("opening script of LOADPAGE statements", DataFile(statements, 0), one_by_one);
  StartUp("large data file", DataFile(0, static_cast<size_t>(megabytes * 1e6)), 0);
  return 0;
}
