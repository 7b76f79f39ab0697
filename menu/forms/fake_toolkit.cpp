/*
 * Runs the forms toolkit without a display: windows, timers and sound players are plain objects,
 * and calls from the program are noted in a shared log and in typed records. Windows and timers
 * enter the toolkit's pointer lists when constructed and leave them when destroyed, so the toolkit
 * has to outlive them. Simulated input passes one reachability check before a handler runs. A
 * modal showing is a loop that ticks timers until the window hides, the process ends or nothing
 * fires.
 */
#include "menu/forms/fake_toolkit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "menu/forms/message_style.h"
#include "menu/forms/paths.h"

namespace forms {

namespace {

class FakeControl : public Control {
 public:
  using Control::Control;
};

// The first bytes of a file; empty when it cannot be read.
std::string FileHead(const std::string& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string head(size, '\0');
  in.read(head.data(), static_cast<std::streamsize>(size));
  // A short file leaves gcount below the size asked for, so the head shrinks to the bytes really
  // read; a file that did not open gives 0 and so an empty string.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

class FakeSoundPlayer : public SoundPlayer {
 public:
  explicit FakeSoundPlayer(std::string path) : path_(std::move(path)) {}
  // The file is read here, not at construction. Sixteen bytes are enough because the furthest
  // check in IsSoundData ends with the twelfth.
  int Load() override { return IsSoundData(FileHead(path_, 16)) ? kMciOk : kMciInvalidFile; }
  bool Play() override { return true; }
  void Stop() override {}

 private:
  std::string path_;
};

// The caller must have checked that four bytes exist from `at`. Each goes through uint8_t because
// a negative char would sign-extend over the higher bytes.
uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
uint32_t Le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) |
         (uint32_t(uint8_t(b[at + 2])) << 16) | (uint32_t(uint8_t(b[at + 3])) << 24);
}
uint32_t Le16(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8);
}

std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

bool PictureSizeOf(const std::string& b, int& width, int& height) {
  // The size fields end at byte 23, hence the minimum of 24; the bytes 00 00 01 40 at 16 give a
  // width of 320.
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
    width = static_cast<int>(Be32(b, 16));
    height = static_cast<int>(Be32(b, 20));
  } else if (b.size() >= 26 && b.compare(0, 2, "BM") == 0) {
    width = static_cast<int32_t>(Le32(b, 18));
    // A BMP stores a negative height when its rows run from the top down, so -200 means 200 rows.
    height = std::abs(static_cast<int32_t>(Le32(b, 22)));
  } else if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    width = static_cast<int>(Le16(b, 6));
    height = static_cast<int>(Le16(b, 8));
  } else {
    return false;
  }
  // Zero sides, and widths or heights that came out negative as signed numbers, are refused; the
  // outputs have been written by then, so callers must go by the result.
  return width > 0 && height > 0;
}

bool IsSoundData(const std::string& b) {
  // compare throws when pos lies past the end, so the length checks come before the offsets 4 and
  // 8 are used. A mark cut off by the end of the data compares unequal.
  auto at = [&](size_t pos, const char* magic) { return b.compare(pos, std::strlen(magic), magic) == 0; };
  if (b.size() < 4) return false;
  if (at(0, "RIFF")) return b.size() >= 12 && at(8, "WAVE");
  if (at(0, "FORM")) return b.size() >= 12 && (at(8, "AIFF") || at(8, "AIFC"));
  if (at(0, "ID3") || at(0, "OggS") || at(0, "fLaC") || at(0, "MThd") || at(0, ".snd")) return true;
  if (at(0, "\x30\x26\xB2\x75")) return true;                         // ASF (WMA)
  if (b.size() >= 8 && at(4, "ftyp")) return true;                      // MP4 (M4A)
  // Eleven set bits open a frame: FF FB passes, as FB & E0 is E0, while FF D8, the start of a
  // JPEG, leaves C0 and fails.
  return uint8_t(b[0]) == 0xFF && (uint8_t(b[1]) & 0xE0) == 0xE0;       // an MPEG or AAC frame
}

// ------------------------------------------------------------------ windows

FakeWindow::FakeWindow(FakeToolkit& tk, std::string name, WindowStyle style)
    : Window(std::move(name), style), tk_(tk) {
  tk_.windows_.push_back(this);
}

FakeWindow::~FakeWindow() {
  auto& w = tk_.windows_;
  w.erase(std::remove(w.begin(), w.end(), this), w.end());
}

double FakeWindow::FrameWidth() const { return Style() == WindowStyle::kBorderless ? 0 : tk_.frame_width; }
double FakeWindow::FrameHeight() const { return Style() == WindowStyle::kBorderless ? 0 : tk_.frame_height; }

void FakeWindow::Show() {
  // Only a change from hidden to visible is logged, so repeated calls leave one entry.
  if (!visible_) tk_.log.push_back("show " + Name());
  visible_ = true;
}

void FakeWindow::ShowModal(Window* owner) {
  owner_ = owner;
  // This has to precede RunModal, whose loop runs only while the window is visible.
  visible_ = true;
  tk_.log.push_back("modal " + Name());
  tk_.RunModal(*this);
}

void FakeWindow::Hide() {
  if (visible_) tk_.log.push_back("hide " + Name());
  visible_ = false;
}

void FakeWindow::SetTopMost(bool on) {
  top_most_ = on;
  tk_.log.push_back((on ? "topmost " : "normal ") + Name());
}

Control* FakeWindow::Find(const std::string& control_name) const {
  for (auto& c : Controls()) {
    if (c->Name() == control_name) return c.get();
  }
  return nullptr;
}

std::unique_ptr<Control> FakeWindow::NewControl(ControlKind kind, const std::string& name) {
  return std::make_unique<FakeControl>(kind, name);
}

FakeTimer::FakeTimer(FakeToolkit& tk) : tk_(tk) { tk_.timers_.push_back(this); }

FakeTimer::~FakeTimer() {
  auto& t = tk_.timers_;
  t.erase(std::remove(t.begin(), t.end(), this), t.end());
}

// ------------------------------------------------------------------ toolkit

FakeToolkit::FakeToolkit()
    : devices_([this](const std::string& path) -> std::unique_ptr<SoundPlayer> {
        // The flag is read through the captured toolkit each time a player is asked for, so a test
        // can switch failure on and off between sounds.
        if (sound_devices_fail) return nullptr;
        return std::make_unique<FakeSoundPlayer>(path);
      }) {}

FakeToolkit::~FakeToolkit() = default;

void FakeToolkit::RunModal(FakeWindow& window) {
  // Showings nest: a handler run below may show another window modally, which goes on top of the
  // stack and finishes its own loop before this one resumes.
  modal_stack_.push_back(&window);
  if (on_modal) on_modal(window);
  size_t ticks = 0;
  while (window.Visible() && !ended && ticks < max_modal_ticks) {
    // When no timer fires, further passes would not hide the window either, so waiting ends; the
    // empty pass is not counted.
    if (TickTimers() == 0) break;
    ++ticks;
  }
  // With nested showings the inner count is recorded before the outer one.
  modal_ticks.push_back(ticks);
  if (window.Visible() && !ended) {
    // A real modal window would wait here for ever.
    log.push_back("stuck " + window.Name());
    // Hiding by force keeps the promise that ShowModal returns with the window hidden. The log
    // then holds "stuck" followed by "hide" for this window.
    window.Hide();
  }
  modal_stack_.pop_back();
}

bool FakeToolkit::Reachable(const Window& window) const {
  if (ended || !window.Visible()) return false;
  // While a modal window is up, only the topmost one takes input; other windows may be visible but
  // are blocked.
  return modal_stack_.empty() || modal_stack_.back() == &window;
}

static const Window* WindowOf(const std::vector<FakeWindow*>& windows, const Control& control) {
  for (auto* w : windows) {
    for (auto& c : w->Controls()) {
      if (c.get() == &control) return w;
    }
  }
  return nullptr;
}

bool FakeToolkit::Click(Control& control) {
  const Window* w = WindowOf(windows_, control);
  // A control that belongs to no live window is refused like a hidden one; true means that the
  // handler ran.
  if (w == nullptr || !Reachable(*w) || !control.Visible() || !control.onClick) return false;
  control.onClick();
  return true;
}

bool FakeToolkit::MouseMove(Control& control) {
  const Window* w = WindowOf(windows_, control);
  if (w == nullptr || !Reachable(*w) || !control.Visible() || !control.onMouseMove) return false;
  control.onMouseMove();
  return true;
}

bool FakeToolkit::MouseMove(Window& window) {
  if (!Reachable(window) || !window.onMouseMove) return false;
  window.onMouseMove();
  return true;
}

bool FakeToolkit::RequestClose(Window& window) {
  if (!Reachable(window) || !window.onCloseRequest) return false;
  window.onCloseRequest();
  return true;
}

int FakeToolkit::TickTimers() {
  int fired = 0;
  // Handlers may create or destroy timers, which changes timers_, so the walk uses a copy. The
  // look-up below skips a timer destroyed in this pass before its pointer is used. Intervals play
  // no part: timers of 10 and 5000 ms both fire once a pass.
  const std::vector<FakeTimer*> now = timers_;
  for (FakeTimer* t : now) {
    // A handler that ends the process silences the timers after it.
    if (ended) break;
    if (std::find(timers_.begin(), timers_.end(), t) == timers_.end()) continue;
    if (t->Enabled() && t->onTick) {
      t->onTick();
      ++fired;
    }
  }
  return fired;
}

FakeWindow* FakeToolkit::FindWindow(const std::string& name) const {
  for (auto* w : windows_) {
    if (w->Name() == name) return w;
  }
  return nullptr;
}

Control* FakeToolkit::FindControl(const std::string& window, const std::string& control) const {
  FakeWindow* w = FindWindow(window);
  return w ? w->Find(control) : nullptr;
}

bool FakeToolkit::LogHas(const std::string& entry) const { return LogIndex(entry) != std::string::npos; }

size_t FakeToolkit::LogIndex(const std::string& entry, size_t from) const {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i] == entry) return i;
  }
  return std::string::npos;
}

void FakeToolkit::InitCommonControls() {
  ++common_controls;
  log.push_back("init");
}

std::unique_ptr<Window> FakeToolkit::NewWindow(const std::string& name, WindowStyle style) {
  return std::make_unique<FakeWindow>(*this, name, style);
}

std::unique_ptr<Timer> FakeToolkit::NewTimer() { return std::make_unique<FakeTimer>(*this); }

PicturePtr FakeToolkit::LoadPicture(const std::string& path) {
  const std::string native = SystemPath(path);
  struct stat st {};
  // stat also succeeds for a folder, so the regular-file test is needed to report one as not
  // found.
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw PictureError("file not found");
  std::ifstream in(native, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  int w = 0, h = 0;
  if (!PictureSizeOf(bytes.str(), w, h)) throw PictureError("invalid picture");
  return std::make_shared<FakePicture>(native, w, h);
}

PicturePtr FakeToolkit::LoadPictureData(const unsigned char* data, size_t size) {
  int w = 0, h = 0;
  if (!PictureSizeOf(std::string(reinterpret_cast<const char*>(data), size), w, h)) {
    throw PictureError("invalid picture");
  }
  return std::make_shared<FakePicture>("", w, h);
}

int FakeToolkit::ShowMessageBox(const std::string& text, int32_t style, const std::string& title) {
  const MessageLayout layout = LayoutOfStyle(style);
  // With no queued answer the box acts as if its default button were pressed. A queued answer is
  // used as it stands, whether or not the box has that button.
  int answer = layout.buttons[layout.default_index].answer;
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  messages.push_back({text, style, title, answer});
  log.push_back("msgbox " + title + ": " + text);
  // The answer is settled before the hook runs, so answers queued by the hook serve later boxes.
  if (on_message) on_message(messages.back());
  return answer;
}

int FakeToolkit::ShellExecute(Window* owner, const std::string& verb, const std::string& file,
                              const std::string& params, const std::string& folder, int show_mode) {
  shell_calls.push_back({owner, verb, file, params, folder, show_mode});
  log.push_back("shell " + file);
  // A scripted result comes before the web address and disk checks, but the call has already been
  // recorded.
  auto it = shell_results.find(file);
  if (it != shell_results.end()) return it->second;
  if (!WebAddressOf(file).empty()) return 42;
  std::string path = NativePath(file);
  // A relative file is looked up in the working folder: "a.pdf" with "/disc" is joined as
  // "/disc/a.pdf".
  if (!path.empty() && path[0] != '/' && !folder.empty()) path = NativePath(folder + "/" + path);
  path = SystemPath(path);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 42 : 2;
}

int FakeToolkit::FindExecutable(const std::string& document) {
  finds.push_back(document);
  log.push_back("find " + document);
  const std::string path = SystemPath(document);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 2;
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder: in "/disc.v1/readme" the dot is at 5 and the
  // slash at 8, so there is no extension and the result is 31.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 31;
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return viewer_extensions.count(ext) ? 42 : 31;
}

int FakeToolkit::MciSendString(const std::string& command) {
  raw_mci.push_back(command);
  // Only the recorded copy is trimmed; the devices get the command with its padding.
  mci.push_back(RightTrimmed(command));
  log.push_back("mci " + mci.back());
  return devices_.Send(command);
}

// Returns at once, since a test delivers the events itself.
void FakeToolkit::RunMainLoop() { ++main_loops; }

void FakeToolkit::QuitMainLoop() { log.push_back("quit"); }

void FakeToolkit::EndProcess(int code) {
  // The first exit code stands. The real process goes on, and the flag stops input, timers and
  // modal loops instead.
  if (ended) return;
  ended = true;
  end_code = code;
  log.push_back("end " + std::to_string(code));
}

}  // namespace forms
