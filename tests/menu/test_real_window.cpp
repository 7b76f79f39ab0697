// The menu program in real windows on a virtual X server: the sample disc's window, its
// pages and the exit logo, a second copy that quits, programs started by the shell layer
// and sounds played without an audio device.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "menu/app.h"
#include "menu/forms/gtk_toolkit.h"
#include "menu/forms/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void InitGtk() {
  static const bool ok = forms::GtkToolkit::Init(nullptr, nullptr);
  ASSERT_TRUE(ok) << "no display";
}

void CopySample(const fs::path& to) {
  fs::copy(MENU_SAMPLE_FOLDER, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The labels of the visible buttons of a window, in their order on the window.
std::vector<std::string> VisibleButtonLabels(menu::App& app) {
  std::vector<std::string> labels;
  for (int i = 0; i < menu::kButtonCount; ++i) {
    GtkWidget* b = forms::GtkToolkit::WidgetOf(app.main.Button(i));
    if (b == nullptr || !gtk_widget_get_visible(b)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(b));
    labels.push_back(child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "?");
  }
  return labels;
}

GtkWidget* VisibleButton(menu::App& app, const std::string& label) {
  for (int i = 0; i < menu::kButtonCount; ++i) {
    GtkWidget* b = forms::GtkToolkit::WidgetOf(app.main.Button(i));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(b));
    if (gtk_widget_get_visible(b) && label == gtk_label_get_text(GTK_LABEL(child))) return b;
  }
  return nullptr;
}

void SaveScreenshot(GtkWidget* window, const std::string& file) {
  GdkWindow* w = gtk_widget_get_window(window);
  ASSERT_NE(w, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

// Runs `step` every 50 ms on the event loop until it gives true.
void Every50ms(std::function<bool()> step) {
  auto* f = new std::function<bool()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer p) -> gboolean { return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
      f, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
}

// Ends a test that hangs, so that the suite never waits for its time-out.
void Watchdog(int seconds) {
  g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer) -> gboolean {
    ADD_FAILURE() << "the window test hung";
    std::fflush(nullptr);
    _exit(3);
  }, nullptr);
}

}  // namespace

TEST(RealWindow, SampleDiscShowsItsPagesAndClosesThroughItsScript) {
  InitGtk();
  testsupport::TempDir disc;
  CopySample(disc.Path());
  forms::GtkToolkit tk(disc.Path().string(), "runtime");
  menu::App app(tk, menu::BuiltInSettings());

  const std::vector<std::string> page1 = {"Read the read-me", "Show the picture", "Play the tone",
                                          "Is the read-me there?", "More...", "Quit"};
  const std::vector<std::string> page2 = {"Open with its viewer", "Check for a viewer, then quit",
                                          "Viewer from the web site", "Back to page 1?", "Back", "Quit quietly"};
  int stage = 0, waited = 0;
  bool saw_logo = false;
  std::string box_text, box_title;
  GtkWidget* main_window = forms::GtkToolkit::WidgetOf(app.main.Window());
  GtkWidget* splash_window = forms::GtkToolkit::WidgetOf(app.splash.Window());
  Watchdog(60);
  Every50ms([&]() -> bool {
    switch (stage) {
      case 0:  // wait until the window is on the screen and drawn
        if (!gtk_widget_get_mapped(main_window) || ++waited < 6) return false;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main_window)), "Sample disc");
        EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(main_window)), 7200 / 15);
        EXPECT_EQ(gdk_window_get_height(gtk_widget_get_window(main_window)), 4800 / 15);
        {
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(forms::GtkToolkit::WidgetOf(app.main.Caption())));
          EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Welcome to the sample disc");
        }
        EXPECT_EQ(VisibleButtonLabels(app), page1);
        SaveScreenshot(main_window, "menu_window.png");
        gtk_button_clicked(GTK_BUTTON(VisibleButton(app, "More...")));
        stage = 1;
        return false;
      case 1:
        EXPECT_EQ(app.main.CurrentPage(), 2);
        EXPECT_EQ(VisibleButtonLabels(app), page2);
        SaveScreenshot(main_window, "menu_window_page2.png");
        gtk_button_clicked(GTK_BUTTON(VisibleButton(app, "Back")));
        EXPECT_EQ(VisibleButtonLabels(app), page1);
        // The button's IF group shows a message box; the box is answered from another source.
        Every50ms([&]() -> bool {
          GtkWidget* box = tk.CurrentMessageBox();
          if (box == nullptr || !gtk_widget_get_mapped(box)) return false;
          gchar* text = nullptr;
          g_object_get(box, "text", &text, nullptr);
          box_text = text ? text : "";
          g_free(text);
          box_title = gtk_window_get_title(GTK_WINDOW(box));
          SaveScreenshot(box, "menu_message.png");
          gtk_dialog_response(GTK_DIALOG(box), forms::kAnswerOk);
          return true;
        });
        gtk_button_clicked(GTK_BUTTON(VisibleButton(app, "Is the read-me there?")));
        EXPECT_EQ(box_text, "The read-me file is there.");
        EXPECT_EQ(box_title, "Sample disc");
        stage = 2;
        return false;
      case 2:
        // The Quit button's script closes the window; the logo then shows for four seconds.
        stage = 3;
        waited = 0;
        gtk_button_clicked(GTK_BUTTON(VisibleButton(app, "Quit")));
        return true;
      default:
        return true;
    }
  });
  Every50ms([&]() -> bool {
    if (stage < 3 || !gtk_widget_get_mapped(splash_window)) return false;
    if (++waited < 6) return false;
    saw_logo = true;
    EXPECT_FALSE(gtk_widget_get_visible(main_window));
    EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(splash_window)), 240);
    SaveScreenshot(splash_window, "menu_logo.png");
    return true;
  });
  EXPECT_EQ(app.Run(), 0);
  EXPECT_TRUE(app.Ended());
  EXPECT_TRUE(saw_logo);
  EXPECT_GE(stage, 3);
}

namespace {

// Top-level X windows whose name is `title`; the last one found goes to `found`.
int XWindowsNamed(const std::string& title, Window* found = nullptr) {
  Display* d = gdk_x11_get_default_xdisplay();
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (title == name) {
        ++count;
        if (found != nullptr) *found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return count;
}

bool WaitFor(const std::function<bool()>& ready, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t Start(const std::string& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Asks a window to close, as the close button of its frame would.
void AskToClose(Window window) {
  Display* d = gdk_x11_get_default_xdisplay();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &close);
  XFlush(d);
}

// The wait status of a started program once it has ended; it is killed when it has not
// ended within 30 seconds.
int ExitStatus(pid_t pid) {
  int status = -1;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the program did not end";
  return status;
}

}  // namespace

TEST(RealWindow, SecondCopyOfTheProgramQuitsWithoutAWindow) {
  InitGtk();
  testsupport::TempDir disc;
  CopySample(disc.Path());
  const std::string program = (disc.Path() / "runtime").string();
  fs::copy_file(MENU_RUNTIME_PROGRAM, program);
  // The logo would keep the first copy four seconds longer when it is closed.
  {
    std::ifstream in(disc.File("pellmark.xml"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string xml = s.str();
    xml.replace(xml.find("<ShowLogo>yes</ShowLogo>"), 24, "<ShowLogo>no</ShowLogo>");
    std::ofstream(disc.File("pellmark.xml"), std::ios::binary) << xml;
  }
  const std::string folder = fs::canonical(disc.Path()).string();

  const pid_t first = Start(program);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return XWindowsNamed("Sample disc") == 1; }, 30)) << "the first copy shows no window";
  {
    forms::InstanceLock probe(folder, forms::InstanceLock::DefaultLockFolder());
    EXPECT_TRUE(probe.Busy());
  }

  const pid_t second = Start(program);
  ASSERT_GT(second, 0);
  int status = ExitStatus(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(XWindowsNamed("Sample disc"), 1);

  // Closed as a user would close it: its closing sequence runs and it ends by itself.
  Window shown = 0;
  ASSERT_EQ(XWindowsNamed("Sample disc", &shown), 1);
  AskToClose(shown);
  status = ExitStatus(first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Once the first copy has gone, the folder's lock is free again.
  forms::InstanceLock after(folder, forms::InstanceLock::DefaultLockFolder());
  EXPECT_TRUE(after.Held());
}

TEST(RealWindow, ShellStartsProgramsWithAnArgumentVectorInTheirFolder) {
  InitGtk();
  testsupport::TempDir dir;
  const std::string script = dir.File("prog.sh");
  std::ofstream(script) << "#!/bin/sh\npwd > out.tmp\nfor a in \"$@\"; do echo \"[$a]\" >> out.tmp; done\n"
                           "mv out.tmp out.txt\n";
  chmod(script.c_str(), 0755);
  forms::GtkToolkit tk(dir.Path().string(), "runtime");

  EXPECT_GT(tk.FindExecutable(script), 32);
  EXPECT_GT(tk.ShellExecute(nullptr, "open", "prog.sh", "one \"two words\" ;touch${IFS}hacked", dir.Path().string(), 1),
            32);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir.File("out.txt")); }, 20));
  std::ifstream in(dir.File("out.txt"));
  std::stringstream out;
  out << in.rdbuf();
  EXPECT_EQ(out.str(), fs::canonical(dir.Path()).string() + "\n[one]\n[two words]\n[;touch${IFS}hacked]\n");
  EXPECT_FALSE(fs::exists(dir.File("hacked")));

  struct Case {
    std::string file, folder;
    int result;
  };
  const Case cases[] = {
      {dir.File("missing.txt"), "", 2},
      {dir.File("no-folder/missing.txt"), "", 3},
      {"prog.sh", dir.File("no-folder"), 3},
      {"", "", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tk.ShellExecute(nullptr, "open", c.file, "", c.folder, 1), c.result) << c.file << " in " << c.folder;
  }
  EXPECT_EQ(tk.FindExecutable(dir.File("missing.txt")), 2);
}

TEST(RealWindow, SoundsPlayWithoutAnAudioDeviceAndCloseByAlias) {
  InitGtk();
  testsupport::TempDir dir;
  CopySample(dir.Path());
  forms::GtkToolkit tk(dir.Path().string(), "runtime");
  const std::string tone = dir.File("tone.wav");
  EXPECT_EQ(tk.MciSendString("open " + tone + " type MPEGVideo Alias Tone"), 0);
  EXPECT_EQ(tk.MciSendString("open " + tone + " type MPEGVideo Alias Tone"), forms::kMciDuplicateAlias);
  tk.MciSendString("play Tone");  // no audio output here: the sound plays silently or fails, quietly
  GMainContext* ctx = g_main_context_default();
  for (int i = 0; i < 20; ++i) {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tk.MciSendString("stop Tone"), 0);
  EXPECT_EQ(tk.MciSendString("close Tone"), 0);
  EXPECT_EQ(tk.MciSendString("play Tone"), forms::kMciInvalidDeviceName);
  EXPECT_EQ(tk.MciSendString("open " + dir.File("none.wav") + " type MPEGVideo Alias Tone"), forms::kMciFileNotFound);
  // Files that hold no sound do not open as one: a text, a picture, an empty file.
  std::ofstream(dir.File("empty.wav")).flush();
  for (const char* name : {"readme.txt", "picture.png", "empty.wav"}) {
    EXPECT_EQ(tk.MciSendString("open " + dir.File(name) + " type MPEGVideo Alias Tone"), forms::kMciInvalidFile) << name;
    EXPECT_EQ(tk.MciSendString("play Tone"), forms::kMciInvalidDeviceName) << name;
  }
  EXPECT_EQ(tk.MciSendString("open " + tone + " type MPEGVideo Alias Tone"), 0);
}

TEST(RealWindow, FailedStartUpEndsWithAFailureStatus) {
  InitGtk();
  struct Case {
    std::string name;
    std::string data_file;  // empty: none
  };
  const Case cases[] = {
      {"no data file", ""},
      {"no creator", "<Pellmark>\r\n<Config>\r\n<Creator></Creator>\r\n</Config>\r\n</Pellmark>\r\n"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir disc;
    const std::string program = (disc.Path() / "runtime").string();
    fs::copy_file(MENU_RUNTIME_PROGRAM, program);
    if (!c.data_file.empty()) std::ofstream(disc.File("pellmark.xml"), std::ios::binary) << c.data_file;
    const pid_t pid = Start(program);
    ASSERT_GT(pid, 0);
    // The error box comes first; once it is closed the program ends.
    Window box = 0;
    EXPECT_TRUE(WaitFor([&] { return XWindowsNamed("Pellmark", &box) == 1; }, 30)) << c.name << ": no error box";
    if (box != 0) AskToClose(box);
    const int status = ExitStatus(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == menu::kStartUpFailedExitCode)
        << c.name << ": status " << status;
  }
}
