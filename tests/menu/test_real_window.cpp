// The menu program in real windows on a virtual X server: the sample disc's window, its
// pages and the exit logo, a second copy that quits, a start-up that fails, programs
// started by the shell layer, sounds played without an audio device, and message boxes
// with their icons and long texts.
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
#include "menu/forms/message_style.h"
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

// The widget of that name inside a widget (itself included); null when there is none.
GtkWidget* FindNamed(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    const char* name;
    GtkWidget* found;
  } search{name, nullptr};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer p) {
        auto* s = static_cast<Search*>(p);
        if (s->found == nullptr) s->found = FindNamed(child, s->name);
      },
      &search);
  return search.found;
}

// The text that a message box shows, without the break opportunities of its long words.
std::string MessageText(GtkWidget* box) {
  GtkWidget* view = FindNamed(box, forms::GtkToolkit::kMessageTextName);
  if (view == nullptr || !GTK_IS_TEXT_VIEW(view)) return "(no message text)";
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter from, to;
  gtk_text_buffer_get_bounds(buffer, &from, &to);
  gchar* text = gtk_text_buffer_get_text(buffer, &from, &to, FALSE);
  std::string shown = text;
  g_free(text);
  for (size_t at; (at = shown.find("\xE2\x80\x8B")) != std::string::npos;) shown.erase(at, 3);
  return shown;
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
          box_text = MessageText(box);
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

namespace {

// Shows a message box and, once it is on the screen and drawn, hands it to `look`; then
// answers it with its first button.
void LookAtMessageBox(forms::GtkToolkit& tk, const std::string& text, int32_t style,
                      const std::function<void(GtkWidget* box)>& look) {
  int waited = 0;
  Every50ms([&]() -> bool {
    GtkWidget* box = tk.CurrentMessageBox();
    if (box == nullptr || !gtk_widget_get_mapped(box) || ++waited < 6) return false;
    look(box);
    gtk_dialog_response(GTK_DIALOG(box), forms::LayoutOfStyle(style).buttons[0].answer);
    return true;
  });
  tk.ShowMessageBox(text, style, "Pellmark");
}

// The number of colours in a part of a widget's window as it is drawn.
int ColoursIn(GtkWidget* widget, const GdkRectangle& part) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(widget), part.x, part.y, part.width, part.height);
  if (shot == nullptr) return 0;
  std::set<uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < part.height; ++y) {
    for (int x = 0; x < part.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(shot);
  return static_cast<int>(colours.size());
}

// A widget's place on the screen.
GdkRectangle ScreenPlace(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

bool Inside(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

GdkRectangle ScreenWorkArea() {
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  return area;
}

}  // namespace

TEST(RealWindow, MessageBoxesShowTheIconOfTheirKind) {
  InitGtk();
  testsupport::TempDir dir;
  forms::GtkToolkit tk(dir.Path().string(), "runtime");
  Watchdog(60);
  struct Case {
    int32_t style;
    const char* icon;  // null: no icon
  };
  const Case cases[] = {
      {48, "dialog-warning"},      // the error box of scripts
      {308, "dialog-warning"},     // the error box that asks whether to go on
      {36, "dialog-question"},
      {64, "dialog-information"},
      {16, "dialog-error"},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    LookAtMessageBox(tk, "Something to say", c.style, [&](GtkWidget* box) {
      GtkWidget* icon = FindNamed(box, forms::GtkToolkit::kMessageIconName);
      if (c.icon == nullptr) {
        EXPECT_EQ(icon, nullptr) << c.style;
        return;
      }
      ASSERT_NE(icon, nullptr) << c.style;
      ASSERT_TRUE(GTK_IS_IMAGE(icon));
      const gchar* name = nullptr;
      gtk_image_get_icon_name(GTK_IMAGE(icon), &name, nullptr);
      EXPECT_STREQ(name, c.icon);
      EXPECT_TRUE(gtk_widget_get_mapped(icon)) << c.style;
      EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon)) << c.icon;
      // The theme's picture is drawn: its place on the box is not one plain colour.
      GdkRectangle place{};
      gtk_widget_translate_coordinates(icon, box, 0, 0, &place.x, &place.y);
      place.width = gtk_widget_get_allocated_width(icon);
      place.height = gtk_widget_get_allocated_height(icon);
      EXPECT_GE(place.width, 32);
      EXPECT_GE(place.height, 32);
      EXPECT_GT(ColoursIn(box, place), 3) << c.icon;
      if (c.style == 48) SaveScreenshot(box, "menu_message_warning.png");
    });
  }
}

TEST(RealWindow, LongMessagesWrapAndScrollWithinTheWorkArea) {
  InitGtk();
  testsupport::TempDir dir;
  forms::GtkToolkit tk(dir.Path().string(), "runtime");
  Watchdog(60);
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "word ";
  struct Case {
    std::string name, text;
    bool scrolls;
  };
  const Case cases[] = {
      {"one word of 100,000 characters", std::string(100000, 'x'), true},
      {"20,000 words", words, true},
      {"a short text", "The read-me file is there.", false},
  };
  const GdkRectangle area = ScreenWorkArea();
  for (const Case& c : cases) {
    LookAtMessageBox(tk, c.text, 48, [&](GtkWidget* box) {
      EXPECT_EQ(MessageText(box).size(), c.text.size()) << c.name;
      // The whole box, its OK button included, lies on the work area.
      const GdkRectangle place = ScreenPlace(box);
      EXPECT_TRUE(Inside(place, area)) << c.name << ": the box is " << place.width << " x " << place.height
                                       << " at " << place.x << ", " << place.y;
      GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), forms::kAnswerOk);
      ASSERT_NE(ok, nullptr);
      EXPECT_TRUE(gtk_widget_get_mapped(ok)) << c.name;
      EXPECT_TRUE(Inside(ScreenPlace(ok), area)) << c.name;
      // The text wraps to the box's width, and scrolls when it is longer than the box: the
      // text's height is many lines.
      GtkWidget* text = FindNamed(box, forms::GtkToolkit::kMessageTextName);
      ASSERT_NE(text, nullptr);
      EXPECT_LE(gtk_widget_get_allocated_width(text), place.width) << c.name;
      GtkWidget* scroller = FindNamed(box, forms::GtkToolkit::kMessageScrollerName);
      ASSERT_NE(scroller, nullptr);
      GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
      EXPECT_EQ(gtk_adjustment_get_upper(v) > gtk_adjustment_get_page_size(v), c.scrolls) << c.name;
      if (c.scrolls) {
        EXPECT_GT(gtk_adjustment_get_upper(v), 10 * gtk_adjustment_get_page_size(v)) << c.name;
      }
      if (&c == &cases[0]) SaveScreenshot(box, "menu_message_long_word.png");
    });
  }
}

TEST(RealWindow, NamesWrittenWithAnotherCaseFindTheirFiles) {
  InitGtk();
  testsupport::TempDir dir;
  CopySample(dir.Path());
  forms::GtkToolkit tk(dir.Path().string(), "runtime");
  forms::PicturePtr picture;
  EXPECT_NO_THROW(picture = tk.LoadPicture(dir.Path().string() + "\\PICTURE.PNG"));
  EXPECT_NE(picture, nullptr);
  EXPECT_NE(tk.FindExecutable(dir.File("README.TXT")), 2);
  EXPECT_EQ(tk.FindExecutable(dir.File("NONE.TXT")), 2);
  EXPECT_EQ(tk.MciSendString("open " + dir.File("Tone.WAV") + " type MPEGVideo Alias Tone"), 0);
  EXPECT_EQ(tk.MciSendString("close Tone"), 0);
}
