// A scripted stand-in for the toolkit: it keeps every window, control and timer, records
// message boxes, shell calls, viewer look-ups and sound commands, answers message boxes
// from a queue, and lets a test click, move the mouse, close windows and tick timers.
// Modal windows return at once after the test's hook has run and the enabled timers have
// ticked until the window is hidden.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "menu/forms/forms.h"
#include "menu/forms/mci.h"

namespace forms {

class FakeToolkit;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeToolkit& tk, std::string name, WindowStyle style);
  ~FakeWindow() override;
  double FrameWidth() const override;
  double FrameHeight() const override;
  void Show() override;
  void ShowModal(Window* owner) override;
  void Hide() override;
  void SetTopMost(bool on) override;
  bool TopMost() const { return top_most_; }
  Window* Owner() const { return owner_; }
  Control* Find(const std::string& control_name) const;

 protected:
  std::unique_ptr<Control> NewControl(ControlKind kind, const std::string& name) override;

 private:
  FakeToolkit& tk_;
  bool top_most_ = false;
  Window* owner_ = nullptr;
};

class FakeTimer : public Timer {
 public:
  explicit FakeTimer(FakeToolkit& tk);
  ~FakeTimer() override;

 private:
  FakeToolkit& tk_;
};

class FakePicture : public Picture {
 public:
  FakePicture(std::string source, int width, int height)
      : source_(std::move(source)), width_(width), height_(height) {}
  int PixelWidth() const override { return width_; }
  int PixelHeight() const override { return height_; }
  const std::string& Source() const { return source_; }

 private:
  std::string source_;
  int width_, height_;
};

// The pixel size of a PNG, BMP or GIF picture from its header; false for other data.
bool PictureSizeOf(const std::string& bytes, int& width, int& height);
// Whether the bytes begin as a sound file does (WAVE, AIFF, MP3, AAC, Ogg, FLAC, MIDI, AU,
// ASF or MP4); only such files open as sound devices.
bool IsSoundData(const std::string& bytes);

class FakeToolkit : public Toolkit {
 public:
  struct MessageRecord {
    std::string text;
    int32_t style;
    std::string title;
    int answer;
  };
  struct ShellRecord {
    const Window* owner;
    std::string verb, file, params, folder;
    int show_mode;
  };

  FakeToolkit();
  ~FakeToolkit() override;

  // ---- settings a test may change
  std::string app_folder = "/disc/menu";
  std::string exe_name = "runtime";
  std::string disc_root = "/disc";
  bool another_instance = false;
  double frame_width = 120, frame_height = 450;  // twips, windows with a frame
  std::deque<int> answers;                       // message-box answers, in order
  std::map<std::string, int> shell_results;      // by file as passed
  std::set<std::string> viewer_extensions;       // ".pdf" and the like, lower case
  bool sound_devices_fail = false;               // opening a sound device fails
  std::function<void(FakeWindow&)> on_modal;     // runs when a window is shown modally
  std::function<void(const MessageRecord&)> on_message;  // runs when a box is shown
  size_t max_modal_ticks = 10000;

  // ---- what happened
  std::vector<std::string> log;
  std::vector<MessageRecord> messages;
  std::vector<ShellRecord> shell_calls;
  std::vector<std::string> finds;
  std::vector<std::string> mci;       // commands with their padding removed
  std::vector<std::string> raw_mci;   // commands as sent
  std::vector<size_t> modal_ticks;    // ticks that each modal showing lasted
  bool ended = false;
  int end_code = 0;
  int main_loops = 0;
  int common_controls = 0;

  // ---- a test's actions; each gives false when the event cannot reach its target
  bool Click(Control& control);
  bool MouseMove(Control& control);
  bool MouseMove(Window& window);
  bool RequestClose(Window& window);
  // Fires every enabled timer once; the number fired.
  int TickTimers();

  FakeWindow* FindWindow(const std::string& name) const;
  Control* FindControl(const std::string& window, const std::string& control) const;
  bool IsSoundOpen(const std::string& alias) const { return devices_.IsOpen(alias); }
  bool LogHas(const std::string& entry) const;
  // Position of the first log entry at or after `from` equal to `entry`; npos when none.
  size_t LogIndex(const std::string& entry, size_t from = 0) const;

  // ---- Toolkit
  void InitCommonControls() override;
  std::unique_ptr<Window> NewWindow(const std::string& name, WindowStyle style) override;
  std::unique_ptr<Timer> NewTimer() override;
  PicturePtr LoadPicture(const std::string& path) override;
  PicturePtr LoadPictureData(const unsigned char* data, size_t size) override;
  int ShowMessageBox(const std::string& text, int32_t style, const std::string& title) override;
  int ShellExecute(Window* owner, const std::string& verb, const std::string& file,
                   const std::string& params, const std::string& folder, int show_mode) override;
  int FindExecutable(const std::string& document) override;
  int MciSendString(const std::string& command) override;
  std::string AppFolder() override { return app_folder; }
  std::string ExeName() override { return exe_name; }
  std::string DiscRoot() override { return disc_root; }
  bool AnotherInstanceRunning() override { return another_instance; }
  void RunMainLoop() override;
  void QuitMainLoop() override;
  void EndProcess(int code) override;

 private:
  friend class FakeWindow;
  friend class FakeTimer;
  bool Reachable(const Window& window) const;
  void RunModal(FakeWindow& window);

  std::vector<FakeWindow*> windows_;
  std::vector<FakeTimer*> timers_;
  std::vector<FakeWindow*> modal_stack_;
  MciDevices devices_;
};

}  // namespace forms
