// The toolkit on GTK 3: windows, controls, timers and message boxes of GTK, documents and
// web addresses opened with GIO's default applications, programs started with an argument
// vector and a working folder, sounds played by GStreamer (one player per alias).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "menu/forms/forms.h"
#include "menu/forms/instance_lock.h"
#include "menu/forms/mci.h"

namespace forms {

class GtkWindowImpl;

class GtkToolkit : public Toolkit {
 public:
  // The program's folder and name come from its executable unless given.
  explicit GtkToolkit(std::string app_folder = "", std::string exe_name = "");
  ~GtkToolkit() override;
  // False when GTK cannot reach a display.
  static bool Init(int* argc, char*** argv);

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
  std::string AppFolder() override { return app_folder_; }
  std::string ExeName() override { return exe_name_; }
  std::string DiscRoot() override;
  bool AnotherInstanceRunning() override;
  void RunMainLoop() override;
  void QuitMainLoop() override;
  void EndProcess(int code) override;

  // The names of a message box's widgets: its icon, its text and the scrolled area that
  // holds the text.
  static constexpr const char* kMessageIconName = "pellmark-message-icon";
  static constexpr const char* kMessageTextName = "pellmark-message-text";
  static constexpr const char* kMessageScrollerName = "pellmark-message-scroller";

  // For tests: the widgets behind a window and a control, and the message box on screen.
  static GtkWidget* WidgetOf(Window& window);
  static GtkWidget* WidgetOf(Control& control);
  GtkWidget* CurrentMessageBox() const { return message_box_; }

  // Nested event loops that run now (modal windows and message boxes).
  int ModalDepth() const { return static_cast<int>(modal_windows_.size()) + (message_box_ ? 1 : 0); }
  bool IsTopModal(const GtkWindowImpl* window) const;
  void PushModal(GtkWindowImpl* window) { modal_windows_.push_back(window); }
  void PopModal() { modal_windows_.pop_back(); }

 private:
  std::string app_folder_;
  std::string exe_name_;
  std::unique_ptr<InstanceLock> lock_;
  MciDevices devices_;
  GMainLoop* main_loop_ = nullptr;
  bool quit_requested_ = false;
  std::vector<GtkWindowImpl*> modal_windows_;
  GtkWidget* message_box_ = nullptr;
};

}  // namespace forms
