/*
 * Maps windows, controls, timers, pictures, sound and program starts onto GTK, GStreamer and GIO.
 * Base classes hold a form's values and Refresh overrides push them to the widgets; events return
 * through static callbacks that take the object as a raw pointer and call handlers such as
 * onClick. Modal windows and message boxes run nested event loops, and the toolkit knows which is
 * on top, so OnDelete can refuse the others. Init has to succeed before a window is made. Program
 * starts answer with a number, 42 for success and a smaller one for an error.
 */
#include "menu/forms/gtk_toolkit.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "menu/forms/message_style.h"
#include "menu/forms/paths.h"

namespace forms {

namespace {

// ------------------------------------------------------------------ helpers

std::string CssColour(uint32_t colour) {
  char buf[16];
  // The low byte is red and the third byte blue, the reverse of the CSS order: 0x336699 becomes
  // "#996633". The top byte is ignored.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  return buf;
}

// Replaces the one style provider of a widget with the given CSS.
void SetWidgetCss(GtkWidget* widget, const std::string& css) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(widget);
  auto* old = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "pellmark-css"));
  // The old provider must leave the style context before its pointer is replaced below; otherwise
  // its rules would pile up under the new ones.
  if (old != nullptr) gtk_style_context_remove_provider(ctx, GTK_STYLE_PROVIDER(old));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // One step above the screen-wide provider that Init installs, so a widget's own colours win over
  // it.
  gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  // Passes the creation reference to the widget, which drops it when the entry is replaced or the
  // widget is finalized. Storing the new provider therefore also releases the old one.
  g_object_set_data_full(G_OBJECT(widget), "pellmark-css", provider, g_object_unref);
}

void ApplyFont(GtkWidget* label, const Font& font) {
  PangoAttrList* attrs = pango_attr_list_new();
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.name.c_str());
  // Pango counts sizes in 1/1024 of a point, so fractions survive: 8.25 points become 8448.
  pango_font_description_set_size(desc, static_cast<gint>(font.size * PANGO_SCALE));
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_attr_list_insert(attrs, pango_attr_font_desc_new(desc));
  // The attribute made above holds its own copy of the description, so this one can be freed at
  // once.
  pango_font_description_free(desc);
  if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (font.strikeout) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

// Texts of the data file end their lines with CR LF; GTK wants LF.
std::string DisplayText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Drops the CR of a CR LF pair and lets the LF through on the next turn; a lone CR becomes
      // an LF. Both "a\r\nb" and "a\rb" come out as "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Owns one reference to the pixbuf: the constructor takes over the caller's without adding one,
// and the destructor gives it back. The pixbuf must not be null, as the size methods use it
// unchecked.
class GtkPicture : public Picture {
 public:
  explicit GtkPicture(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
  ~GtkPicture() override { g_object_unref(pixbuf_); }
  int PixelWidth() const override { return gdk_pixbuf_get_width(pixbuf_); }
  int PixelHeight() const override { return gdk_pixbuf_get_height(pixbuf_); }
  GdkPixbuf* Pixbuf() const { return pixbuf_; }

 private:
  GdkPixbuf* pixbuf_;
};

// ------------------------------------------------------------------ controls

class GtkControlImpl : public Control {
 public:
  GtkControlImpl(ControlKind kind, const std::string& name, GtkWidget* layout) : Control(kind, name), layout_(layout) {
    switch (kind) {
      case ControlKind::kLabel: Build(gtk_event_box_new(), gtk_label_new("")); break;
      case ControlKind::kButton: Build(gtk_button_new(), gtk_label_new("")); break;
      case ControlKind::kImage: Build(gtk_drawing_area_new(), nullptr); break;
      default: break;  // hidden value holders have no widget
    }
    // The widget was put at 0,0 with default looks; this first Refresh brings it in line with the
    // base class's values. For kinds without a widget it returns at once.
    Refresh();
  }
  ~GtkControlImpl() override {
    // Gives back the reference taken in Build. That reference keeps the pointer valid even if the
    // window's widget tree has been destroyed before the control.
    if (outer_ != nullptr) g_object_unref(outer_);
  }
  GtkWidget* Outer() const { return outer_; }

 protected:
  // Hands GTK only the properties that changed since the last time: a page sets a dozen
  // properties of each of its buttons, most of them as they were.
  void Refresh() override {
    if (outer_ == nullptr) return;
    // The comparison is made in whole pixels, so a change in twips too small to reach another
    // pixel causes no GTK call.
    const Shown now{TwipsToPixels(Left()), TwipsToPixels(Top()), TwipsToPixels(Width()), TwipsToPixels(Height()),
                    Visible()};
    if (!shown_ || now.left != shown_->left || now.top != shown_->top) {
      gtk_layout_move(GTK_LAYOUT(layout_), outer_, now.left, now.top);
    }
    if (!shown_ || now.width != shown_->width || now.height != shown_->height) {
      gtk_widget_set_size_request(outer_, now.width, now.height);
    }
    if (!shown_ || now.visible != shown_->visible) gtk_widget_set_visible(outer_, now.visible);
    shown_ = now;
    if (label_ != nullptr) {
      // Compares the raw caption, before line ends are converted. Both caption_ and the label
      // start empty, so a control without a caption needs no call.
      if (Caption() != caption_) {
        caption_ = Caption();
        gtk_label_set_text(GTK_LABEL(label_), DisplayText(caption_).c_str());
      }
      if (!font_ || Font() != *font_) {
        font_ = Font();
        ApplyFont(label_, *font_);
      }
    }
    // The shortest result is "* { }", which already differs from the empty css_ at the start, so
    // the first Refresh always installs a provider. System colours add no rule and leave the look
    // to the theme.
    std::string css = "* {";
    if (!IsSystemColour(BackColor()) && Kind() != ControlKind::kImage) {
      // The theme may paint a button with a background image, which would cover the plain colour,
      // so it is switched off along with it.
      css += " background-color: " + CssColour(BackColor()) + "; background-image: none;";
    }
    if (!IsSystemColour(ForeColor())) css += " color: " + CssColour(ForeColor()) + ";";
    css += " }";
    if (css != css_) {
      css_ = css;
      SetWidgetCss(outer_, css);
    }
    // A new picture or Stretch value is not among the remembered properties, so an image is
    // redrawn on every Refresh.
    if (Kind() == ControlKind::kImage) gtk_widget_queue_draw(outer_);
  }

 private:
  void Build(GtkWidget* outer, GtkWidget* label) {
    outer_ = outer;
    // Turns the floating reference of the new widget into one that this object owns. The layout
    // adds its own in gtk_layout_put.
    g_object_ref_sink(outer_);
    label_ = label;
    // A drawing area does not ask for pointer events by itself; without this mask the motion and
    // release handlers of an image would not be called.
    gtk_widget_add_events(outer_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    if (label_ != nullptr) {
      gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);  // the control's width decides, not the text's
      if (Kind() == ControlKind::kLabel) {
        gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
        gtk_label_set_yalign(GTK_LABEL(label_), 0.0f);
        gtk_widget_set_halign(label_, GTK_ALIGN_FILL);
        gtk_widget_set_valign(label_, GTK_ALIGN_FILL);
      } else {
        gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
        gtk_style_context_add_class(gtk_widget_get_style_context(outer_), "pellmark-button");
      }
      gtk_container_add(GTK_CONTAINER(outer_), label_);
      gtk_widget_show(label_);
    }
    g_signal_connect(outer_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    // A button reports "clicked", which also covers activation by keyboard. Labels and images have
    // no such signal and use the release of the mouse button instead.
    if (Kind() == ControlKind::kButton) {
      g_signal_connect(outer_, "clicked", G_CALLBACK(OnClicked), this);
    } else {
      g_signal_connect(outer_, "button-release-event", G_CALLBACK(OnRelease), this);
    }
    if (Kind() == ControlKind::kImage) g_signal_connect(outer_, "draw", G_CALLBACK(OnDraw), this);
    gtk_layout_put(GTK_LAYOUT(layout_), outer_, 0, 0);
  }

  // Motion over a control is the control's: it never reaches the window's own handler.
  static gboolean OnMotion(GtkWidget*, GdkEventMotion*, gpointer self) {
    auto* c = static_cast<GtkControlImpl*>(self);
    if (c->onMouseMove) c->onMouseMove();
    return TRUE;
  }
  static void OnClicked(GtkButton*, gpointer self) {
    auto* c = static_cast<GtkControlImpl*>(self);
    if (c->onClick) c->onClick();
  }
  static gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* c = static_cast<GtkControlImpl*>(self);
    // Only the left button counts as a click, but the release of other buttons is swallowed here
    // too.
    if (event->button == 1 && c->onClick) c->onClick();
    return TRUE;
  }
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* c = static_cast<GtkControlImpl*>(self);
    // The cast gives null both for a control without a picture and for a picture of another class;
    // nothing is drawn then.
    auto* picture = dynamic_cast<const GtkPicture*>(c->GetPicture().get());
    if (picture == nullptr) return FALSE;
    GdkPixbuf* pixbuf = picture->Pixbuf();
    if (c->Stretch()) {
      const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
      if (w <= 0 || h <= 0) return FALSE;
      // The scale has to be set before the source, because cairo fixes a source to the coordinates
      // in force when it is set. A 100 by 50 picture in a 200 by 100 control gets the factors 2
      // and 2. Without Stretch the picture keeps its own size, starting at the top left corner.
      cairo_scale(cr, double(w) / gdk_pixbuf_get_width(pixbuf), double(h) / gdk_pixbuf_get_height(pixbuf));
    }
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
    return FALSE;
  }

  struct Shown {
    int left, top, width, height;
    bool visible;
  };
  GtkWidget* layout_;
  GtkWidget* outer_ = nullptr;
  GtkWidget* label_ = nullptr;
  // The geometry last handed to GTK; empty until the first Refresh, which makes that one send
  // everything.
  std::optional<Shown> shown_;
  std::string caption_;
  std::optional<forms::Font> font_;
  std::string css_;
};

}  // namespace

// ------------------------------------------------------------------ windows

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(GtkToolkit& tk, const std::string& name, WindowStyle style) : Window(name, style), tk_(tk) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps its own reference to a toplevel window. This second one keeps window_ valid until
    // the destructor has finished with it.
    g_object_ref_sink(window_);
    gtk_widget_set_name(window_, name.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    if (style == WindowStyle::kBorderless) {
      gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    // A layout keeps the inner size it is given: controls beyond it are cut off.
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    gtk_widget_show(layout_);
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    Refresh();
  }
  ~GtkWindowImpl() override {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    // Destroying makes GTK let go of the window and its children; the unref after it returns the
    // constructor's reference. In the other order the destroy call could no longer count on that
    // reference.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  GtkWidget* Widget() const { return window_; }
  // Width and Height are given to the layout, the inner area, in Refresh, so no share of them
  // belongs to a frame.
  double FrameWidth() const override { return 0; }
  double FrameHeight() const override { return 0; }

  void Show() override {
    visible_ = true;
    gtk_widget_show(window_);
  }

  void ShowModal(Window* owner) override {
    // A null owner, or one of another class, gives a null parent; the window is then modal without
    // being tied to a parent window.
    auto* parent = dynamic_cast<GtkWindowImpl*>(owner);
    gtk_window_set_transient_for(GTK_WINDOW(window_), parent ? GTK_WINDOW(parent->window_) : nullptr);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    Show();
    // Showing a window can run handlers, and one of them may already have called Hide. Hide then
    // found no loop to quit, so starting the loop now would wait for an end that has already
    // passed.
    if (!visible_) return;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Has to be set before the loop runs, since Hide, called from a handler inside the loop, ends
    // the modal state through this field.
    loop_ = loop;
    // Makes this the top modal window, so OnDelete accepts its close button and refuses those of
    // the windows beneath.
    tk_.PushModal(this);
    g_main_loop_run(loop);
    tk_.PopModal();
    loop_ = nullptr;
    g_main_loop_unref(loop);
    gtk_window_set_modal(GTK_WINDOW(window_), FALSE);
  }

  void Hide() override {
    visible_ = false;
    gtk_widget_hide(window_);
    // Only asks the loop to end; ShowModal goes on once control is back in that loop. If another
    // modal loop is running inside it, that one has to finish first.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void SetTopMost(bool on) override { gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE); }

 protected:
  std::unique_ptr<Control> NewControl(ControlKind kind, const std::string& name) override {
    return std::make_unique<GtkControlImpl>(kind, name, layout_);
  }
  void Refresh() override {
    gtk_window_set_title(GTK_WINDOW(window_), Title().c_str());
    // The window is not resizable and takes its size from its content, so the size request of the
    // layout decides the size of the window.
    gtk_widget_set_size_request(layout_, TwipsToPixels(Width()), TwipsToPixels(Height()));
    // Unlike a control, a window that returns to a system colour gets an explicit empty rule, "* {
    // }", which replaces the coloured one.
    std::string css = IsSystemColour(BackColor()) ? "* { }" : "* { background-color: " + CssColour(BackColor()) + "; }";
    if (css != css_) {
      css_ = css;
      SetWidgetCss(window_, css);
    }
  }

 private:
  static gboolean OnMotion(GtkWidget*, GdkEventMotion*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->onMouseMove) w->onMouseMove();
    // Lets GTK go on with the event, whereas a control's handler stops it.
    return FALSE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // While a modal window or box is up, only it may go.
    if (w->tk_.ModalDepth() > 0 && !w->tk_.IsTopModal(w)) return TRUE;
    if (w->onCloseRequest) w->onCloseRequest();
    return TRUE;  // the program hides or destroys its windows itself
  }

  // Used by ShowModal and OnDelete, so the toolkit has to outlive its windows.
  GtkToolkit& tk_;
  GtkWidget* window_;
  GtkWidget* layout_;
  // Set only while ShowModal runs its nested loop; null means there is no loop to quit.
  GMainLoop* loop_ = nullptr;
  std::string css_;
};

namespace {

// Wraps one GLib timeout source, whose callback holds a raw pointer to this object; the destructor
// therefore removes the source. source_ is 0 when no source is running.
class GtkTimerImpl : public Timer {
 public:
  ~GtkTimerImpl() override { Stop(); }

 protected:
  void Refresh() override {
    // Any change of a property starts the wait afresh, and stopping first keeps two sources from
    // running side by side. A disabled timer or an interval of 0 or less gets no source.
    Stop();
    if (Enabled() && Interval() > 0) source_ = g_timeout_add(static_cast<guint>(Interval()), OnTick, this);
  }

 private:
  void Stop() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  static gboolean OnTick(gpointer self) {
    auto* t = static_cast<GtkTimerImpl*>(self);
    // Remembers the id before the handler runs. If source 7 is ticking and the handler changes the
    // interval, Refresh removes 7 and stores a new id, say 9; the comparison then ends 7 and
    // leaves 9 running.
    const guint mine = t->source_;
    if (t->onTick) t->onTick();
    // The handler may have stopped or restarted the timer; then this source is gone.
    return t->source_ == mine ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  guint source_ = 0;
};

// ------------------------------------------------------------------ sound

void EnsureGstreamer() {
  static bool done = false;
  if (!done) {
    gst_init(nullptr, nullptr);
    done = true;
  }
}

// Plays one file through a playbin: Make creates it, Load opens the file and attaches the bus
// watch, then Play and Stop change the state. The watch is served by the default main context, so
// the end of a sound is noticed only while an event loop runs.
class GstSoundPlayer : public SoundPlayer {
 public:
  static std::unique_ptr<SoundPlayer> Make(const std::string& path) {
    EnsureGstreamer();
    GstElement* bin = gst_element_factory_make("playbin", nullptr);
    // Without the plug-in that provides playbin there is no player, and the caller gets null.
    if (bin == nullptr) return nullptr;
    return std::unique_ptr<SoundPlayer>(new GstSoundPlayer(bin, path));
  }
  ~GstSoundPlayer() override {
    // The watch carries a raw pointer to this object, so it goes first. The pipeline must then be
    // in the NULL state before its last reference is dropped.
    if (watch_ != 0) g_source_remove(watch_);
    gst_element_set_state(bin_, GST_STATE_NULL);
    gst_object_unref(bin_);
  }
  // The file is read up to its first sound before the open returns, as a sound device's
  // open does: a file that holds no sound (a text, a picture, a damaged file) cannot be
  // opened.
  int Load() override {
    GstStateChangeReturn change = gst_element_set_state(bin_, GST_STATE_PAUSED);
    GstBus* bus = gst_element_get_bus(bin_);
    if (change == GST_STATE_CHANGE_ASYNC) {
      // Blocks the caller until the file is ready, an error arrives or the time is up. No message
      // means a timeout and counts as failure. Other messages are thrown away while waiting.
      GstMessage* message = gst_bus_timed_pop_filtered(
          bus, kLoadTimeout, static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
      change = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE ? GST_STATE_CHANGE_SUCCESS
                                                                                          : GST_STATE_CHANGE_FAILURE;
      if (message != nullptr) gst_message_unref(message);
    }
    gint sounds = 0;
    // A file can open well and still hold no sound, such as a video without an audio track; the
    // number of audio streams settles it. After a failure the count stays 0.
    if (change != GST_STATE_CHANGE_FAILURE) g_object_get(bin_, "n-audio", &sounds, nullptr);
    if (sounds <= 0) {
      gst_element_set_state(bin_, GST_STATE_NULL);
      gst_object_unref(bus);
      return kMciInvalidFile;
    }
    // Attached only after the wait above, which takes its messages straight from the bus. The
    // watch holds its own reference to the bus, so the local one can go.
    watch_ = gst_bus_add_watch(bus, OnBus, this);
    gst_object_unref(bus);
    return kMciOk;
  }
  // True means that the start was not refused; the change may still be under way. After Stop or
  // the end of a sound the bin is in the NULL state but keeps its URI, so playing starts again
  // from the beginning.
  bool Play() override { return gst_element_set_state(bin_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }
  void Stop() override { gst_element_set_state(bin_, GST_STATE_NULL); }

 private:
  GstSoundPlayer(GstElement* bin, const std::string& path) : bin_(bin) {
    // The conversion needs an absolute path and gives null otherwise. The bin then has no URI, and
    // Load answers with kMciInvalidFile.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_object_set(bin_, "uri", uri, nullptr);
    g_free(uri);
    // Sounds only: pictures of a video file go nowhere. Without a usable audio output the
    // automatic sink falls back to a silent one; failing that, a silent sink plays.
    if (GstElement* video = gst_element_factory_make("fakesink", nullptr)) g_object_set(bin_, "video-sink", video, nullptr);
    GstElement* audio = gst_element_factory_make("autoaudiosink", nullptr);
    if (audio == nullptr) audio = gst_element_factory_make("fakesink", nullptr);
    if (audio != nullptr) g_object_set(bin_, "audio-sink", audio, nullptr);
  }
  // How long opening a file may take (a disc drive may have to spin up first).
  static constexpr GstClockTime kLoadTimeout = 15 * GST_SECOND;
  // Errors are silent; a sound that ends or fails gives its output back.
  static gboolean OnBus(GstBus*, GstMessage* message, gpointer self) {
    auto* p = static_cast<GstSoundPlayer*>(self);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      gst_element_set_state(p->bin_, GST_STATE_NULL);
    }
    // The watch stays after an end or an error, because the same player may be started again.
    return G_SOURCE_CONTINUE;
  }
  GstElement* bin_;
  guint watch_ = 0;
};

// ------------------------------------------------------------------ shell

std::string ExecutablePath() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. An empty
  // result means that the link could not be read.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// A program is an executable file that starts as one: an ELF image or a "#!" script.
bool IsProgram(const std::string& path) {
  // The execute bit alone proves little, as some mounted file systems set it for all files; the
  // first bytes decide. A directory passes this test too, but yields no bytes to read.
  if (::access(path.c_str(), X_OK) != 0) return false;
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape. A script needs just two bytes, so a shorter check applies to it.
  return (in.gcount() == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) ||
         (in.gcount() >= 2 && head[0] == '#' && head[1] == '!');
}

// The error number for a file that cannot be looked at: 2 file, 3 path, 5 access.
int StatError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 0;
  // errno has to be examined before the second stat call below can overwrite it.
  if (errno == EACCES) return 5;
  if (errno == ENOTDIR) return 3;
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  struct stat pst {};
  // The parent folder tells 2 from 3: for a missing /a/b/c.txt the answer is 2 if /a/b is a
  // directory and 3 if it is not. A file directly under the root has "/" as its parent.
  return ::stat(parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode) ? 2 : 3;
}

// A relative path is taken from the given folder, or from the working directory if the folder is
// empty. If the working directory cannot be found, the path comes back as it was.
std::string Absolute(const std::string& path, const std::string& folder) {
  if (!path.empty() && path[0] == '/') return path;
  if (!folder.empty()) return NativePath(folder + "/" + path);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return NativePath(std::string(cwd) + "/" + path);
}

// Each result is 32 or less, the range in which ShellExecute reports failure. A missing error, or
// one from outside GIO's own domain, counts as 31.
int GioErrorNumber(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return 31;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND: return 2;
    case G_IO_ERROR_PERMISSION_DENIED: return 5;
    case G_IO_ERROR_TIMED_OUT: return 28;
    case G_IO_ERROR_BUSY: return 30;
    case G_IO_ERROR_NOT_SUPPORTED: return 31;
    default: return 27;
  }
}

int SpawnErrorNumber(const GError* error) {
  if (error == nullptr || error->domain != G_SPAWN_ERROR) return 11;
  switch (error->code) {
    case G_SPAWN_ERROR_ACCES:
    case G_SPAWN_ERROR_PERM: return 5;
    case G_SPAWN_ERROR_NOENT: return 2;
    case G_SPAWN_ERROR_NOTDIR:
    // The folder to start in could not be entered, which is reported like a bad path.
    case G_SPAWN_ERROR_CHDIR: return 3;
    case G_SPAWN_ERROR_NOMEM: return 8;
    case G_SPAWN_ERROR_LIBBAD: return 32;
    default: return 11;
  }
}

// Starts a program: the parameters are split into arguments the way a command line is,
// without a shell seeing them.
int StartProgram(const std::string& path, const std::string& params, const std::string& folder) {
  std::vector<std::string> args{path};
  // g_shell_parse_argv treats an empty string as an error, and the fallback below would then pass
  // the program an empty argument.
  if (!params.empty()) {
    gint argc = 0;
    gchar** argv = nullptr;
    // Quotes group words: the parameters a "b c" become two arguments, a and b c. Variables and
    // wildcards are not expanded.
    if (g_shell_parse_argv(params.c_str(), &argc, &argv, nullptr)) {
      for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
      g_strfreev(argv);
    } else {
      args.push_back(params);  // unbalanced quotes: one argument
    }
  }
  std::vector<gchar*> argv;
  // The pointers are gathered only after args is complete, since adding a string could move the
  // others and leave these pointers dangling. GLib wants the list to end with null.
  for (auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Does not wait for the program to end, but a failure to execute it is reported in error. With
  // the default flags GLib does not search PATH and collects the ended child itself.
  const gboolean ok = g_spawn_async(folder.empty() ? nullptr : folder.c_str(), argv.data(), nullptr,
                                    G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  const int result = ok ? 42 : SpawnErrorNumber(error);
  if (error != nullptr) g_error_free(error);
  return result;
}

bool HasDefaultApp(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  bool found = false;
  if (info != nullptr) {
    // The type string belongs to info, so info is released only after the lookup.
    const char* type = g_file_info_get_content_type(info);
    if (type != nullptr) {
      GAppInfo* app = g_app_info_get_default_for_type(type, FALSE);
      found = app != nullptr;
      if (app != nullptr) g_object_unref(app);
    }
    g_object_unref(info);
  }
  g_object_unref(file);
  return found;
}

int LaunchUri(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  const int result = ok ? 42 : GioErrorNumber(error);
  if (error != nullptr) g_error_free(error);
  return result;
}

// ------------------------------------------------------------------ message boxes

// The width in pixels of a line of that many characters of a widget's font.
int LineWidth(GtkWidget* widget, size_t chars) {
  PangoContext* context = gtk_widget_get_pango_context(widget);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, pango_context_get_font_description(context),
                                                        pango_context_get_language(context));
  const int char_width = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                  pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  // Rounds to pixels after multiplying, so the rounding error does not grow with the line: 60
  // characters of 7578 units, about 7.4 pixels each, give 444 pixels, where rounding first would
  // give 420.
  return PANGO_PIXELS(char_width * static_cast<int>(chars));
}

// The work area of the screen (the screen less its panels).
GdkRectangle WorkArea() {
  // These values stay in place if there is no display or monitor. With no primary monitor the
  // first one is used.
  GdkRectangle area{0, 0, 1024, 768};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

// ------------------------------------------------------------------ toolkit

GtkToolkit::GtkToolkit(std::string app_folder, std::string exe_name)
    : app_folder_(std::move(app_folder)), exe_name_(std::move(exe_name)), devices_(GstSoundPlayer::Make) {
  const std::string exe = ExecutablePath();
  const size_t slash = exe.find_last_of('/');
  // An unreadable link leaves exe empty, and the folder then becomes "/". For /opt/app/menu.bin
  // the folder is /opt/app and the name below is menu.
  if (app_folder_.empty()) app_folder_ = slash == std::string::npos || slash == 0 ? "/" : exe.substr(0, slash);
  if (exe_name_.empty()) {
    exe_name_ = slash == std::string::npos ? exe : exe.substr(slash + 1);
    const size_t dot = exe_name_.find_last_of('.');
    // A dot in front is part of the name and not an extension, so ".menu" stays whole.
    if (dot != std::string::npos && dot > 0) exe_name_.resize(dot);
  }
}

GtkToolkit::~GtkToolkit() {
  devices_.CloseAll();
  if (main_loop_ != nullptr) g_main_loop_unref(main_loop_);
}

bool GtkToolkit::Init(int* argc, char*** argv) {
  // Returns false without a display, where gtk_init would end the program. The screen used below
  // exists only after this call.
  if (!gtk_init_check(argc, argv)) return false;
  GtkCssProvider* provider = gtk_css_provider_new();
  // Themes give buttons a minimum size and padding, which would make a small button larger than
  // the size its control asks for.
  gtk_css_provider_load_from_data(provider,
                                  ".pellmark-button { min-height: 0; min-width: 0; padding: 0 2px; }", -1,
                                  nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  return true;
}

bool GtkToolkit::IsTopModal(const GtkWindowImpl* window) const {
  // An open message box lies above every modal window, so while one is up no window counts as the
  // top.
  return message_box_ == nullptr && !modal_windows_.empty() && modal_windows_.back() == window;
}

void GtkToolkit::InitCommonControls() {}

std::unique_ptr<Window> GtkToolkit::NewWindow(const std::string& name, WindowStyle style) {
  return std::make_unique<GtkWindowImpl>(*this, name, style);
}

std::unique_ptr<Timer> GtkToolkit::NewTimer() { return std::make_unique<GtkTimerImpl>(); }

PicturePtr GtkToolkit::LoadPicture(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(SystemPath(path).c_str(), &error);
  if (pixbuf == nullptr) {
    // The message belongs to the error, so it is copied before the error is freed. Callers get a
    // picture or an exception, not null.
    const std::string what = error ? error->message : "cannot read the picture";
    if (error != nullptr) g_error_free(error);
    throw PictureError(what);
  }
  return std::make_shared<GtkPicture>(pixbuf);
}

PicturePtr GtkToolkit::LoadPictureData(const unsigned char* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader and would go with it, so a reference is taken before the
  // loader is released. GtkPicture takes that reference over.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  // A loader must be closed before it is released, even after a failure; closing it twice does no
  // harm.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (pixbuf == nullptr) throw PictureError("cannot read the picture");
  return std::make_shared<GtkPicture>(pixbuf);
}

// A message box: the icon of its kind beside the text, the buttons below. The text wraps,
// inside a word that is longer than a line too, and scrolls when it is taller than the
// screen allows: the box never grows beyond the screen's work area.
int GtkToolkit::ShowMessageBox(const std::string& text, int32_t style, const std::string& title) {
  const MessageLayout layout = LayoutOfStyle(style);
  GtkWidget* box = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);

  constexpr int kBorder = 12, kSpacing = 12;
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing);
  gtk_container_set_border_width(GTK_CONTAINER(row), kBorder);
  if (const char* icon = IconNameOf(layout.icon)) {
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_name(image, kMessageIconName);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  }
  // The text lies in a read-only text view, which lays out a long text once and only as far
  // as it is shown; the box is sized to the text up to the work area.
  const std::string shown = WithBreaksInLongWords(DisplayText(text));
  GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
  gtk_text_buffer_set_text(buffer, shown.c_str(), -1);
  GtkWidget* view = gtk_text_view_new_with_buffer(buffer);
  g_object_unref(buffer);
  gtk_widget_set_name(view, kMessageTextName);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_widget_set_can_focus(view, FALSE);  // Enter presses the default button
  SetWidgetCss(view, "textview, textview text { background-color: transparent; }");
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_name(scroller, kMessageScrollerName);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  // Room for the icon, the borders, the scroll bar, the buttons and the title bar.
  const GdkRectangle area = WorkArea();
  // The text may be as wide as a line of kMessageLineChars characters, less on a narrow screen but
  // at least 80 pixels. With a work area 1024 wide the screen's limit is 884; with one 200 wide,
  // 60 is raised to 80.
  const int max_width = std::max(std::min(LineWidth(view, kMessageLineChars), area.width - 140), 80);
  const int max_height = std::max(area.height - 180, 40);
  int width = 0, height = 0;
  // Measures the text with the same wrapping and greatest width as the view, so the measured
  // height matches the lines it will show.
  PangoLayout* measure = gtk_widget_create_pango_layout(view, shown.c_str());
  pango_layout_set_wrap(measure, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(measure, max_width * PANGO_SCALE);
  pango_layout_get_pixel_size(measure, &width, &height);
  g_object_unref(measure);
  gtk_widget_set_size_request(view, std::min(width + 2, max_width), -1);
  // A short text gets its full height and no scroll bar. With a work area 768 high the limit is
  // 588, so a text 900 high shows 588 and scrolls.
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), std::min(height, max_height));
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_box_pack_start(GTK_BOX(row), scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), row, TRUE, TRUE, 0);
  gtk_widget_show_all(row);

  // The answers must be above 0: GTK uses negative numbers for its own responses, and the loop
  // below takes 0 and less as closing without a button.
  for (const MessageButton& b : layout.buttons) gtk_dialog_add_button(GTK_DIALOG(box), b.label.c_str(), b.answer);
  gtk_dialog_set_default_response(GTK_DIALOG(box), layout.buttons[layout.default_index].answer);
  // A handler running inside this box's loop may open another box, so the previous one is
  // remembered and put back afterwards.
  GtkWidget* outer_box = message_box_;
  message_box_ = box;
  int answer = 0;
  while (answer <= 0) {
    answer = gtk_dialog_run(GTK_DIALOG(box));
    // If the layout's close answer is 0 or less, the loop runs the dialog again, so such a box
    // stays up until a button is pressed.
    if (answer <= 0) answer = layout.close_answer;  // closed without a button
  }
  message_box_ = outer_box;
  gtk_widget_destroy(box);
  return answer;
}

int GtkToolkit::ShellExecute(Window*, const std::string& verb, const std::string& file, const std::string& params,
                             const std::string& folder, int) {
  if (g_ascii_strcasecmp(verb.c_str(), "open") != 0) return 31;
  // Web addresses come before the path checks, which would report them as missing files. The
  // folder and parameters play no part for them.
  if (const std::string address = WebAddressOf(file); !address.empty()) return LaunchUri(address);
  const std::string dir = folder.empty() ? std::string() : SystemPath(folder);
  if (!dir.empty()) {
    // A bad folder is reported before the file is looked at, so it gives 3 even if the file is
    // missing as well.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
  }
  if (file.empty()) return 2;
  const std::string path = SystemPath(Absolute(NativePath(file), dir));
  if (const int error = StatError(path)) return error;
  // Only programs receive the parameters and the folder; a document goes to its application as a
  // URI alone. A directory is not a program and takes the document's way.
  if (IsProgram(path)) return StartProgram(path, params, dir);
  // Asked beforehand so that a file type without an application gives 31, whatever error a launch
  // would have reported.
  if (!HasDefaultApp(path)) return 31;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return 2;
  const int result = LaunchUri(uri);
  g_free(uri);
  return result;
}

// Takes the same steps as ShellExecute but starts nothing: 42 says that the document could be
// opened, without naming the program. Relative paths are taken from the working directory.
int GtkToolkit::FindExecutable(const std::string& document) {
  if (document.empty()) return 2;
  const std::string path = SystemPath(Absolute(NativePath(document), ""));
  if (const int error = StatError(path)) return error;
  if (IsProgram(path) || HasDefaultApp(path)) return 42;
  return 31;
}

int GtkToolkit::MciSendString(const std::string& command) { return devices_.Send(command); }

std::string GtkToolkit::DiscRoot() { return MountPointOf(app_folder_); }

bool GtkToolkit::AnotherInstanceRunning() {
  // Made at the first call and kept, so later calls ask the same lock.
  if (!lock_) lock_ = std::make_unique<InstanceLock>(app_folder_, InstanceLock::DefaultLockFolder());
  return lock_->Busy();
}

void GtkToolkit::RunMainLoop() {
  // A quit requested before the loop starts would be lost, since running a GLib loop marks it as
  // running again. The flag is not reset here, so a later call returns at once too.
  if (quit_requested_) return;
  if (main_loop_ == nullptr) main_loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(main_loop_);
}

void GtkToolkit::QuitMainLoop() {
  quit_requested_ = true;
  if (main_loop_ != nullptr) g_main_loop_quit(main_loop_);
}

void GtkToolkit::EndProcess(int code) {
  // With no modal loop open this function returns to its caller, and the main loop ends once the
  // current handler is done; code is not used on that path.
  if (ModalDepth() > 0) {
    // Inside a nested event loop the program cannot unwind back to its start.
    std::fflush(nullptr);
    std::exit(code);
  }
  QuitMainLoop();
}

GtkWidget* GtkToolkit::WidgetOf(Window& window) {
  auto* w = dynamic_cast<GtkWindowImpl*>(&window);
  return w ? w->Widget() : nullptr;
}

// Null also for a hidden value holder, which has no widget. The pointer is borrowed: the control
// keeps its reference, and the caller must not release it.
GtkWidget* GtkToolkit::WidgetOf(Control& control) {
  auto* c = dynamic_cast<GtkControlImpl*>(&control);
  return c ? c->Outer() : nullptr;
}

}  // namespace forms
