// The forms toolkit and system services that the menu program runs on: windows with
// labels, command buttons, images and hidden value holders, timers, message boxes,
// pictures, the shell, sound command strings, the application folder and the process.
// Two back ends implement it: GTK (the program) and a scripted fake (the tests).
// Places and sizes are in twips (15 twips a pixel); colours are 32-bit numbers, either
// 0x00BBGGRR or 0x80000000 + a system colour index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace forms {

constexpr int kTwipsPerPixel = 15;
int TwipsToPixels(double twips);

// A property that cannot take the value given.
class PropertyError : public std::runtime_error {
 public:
  explicit PropertyError(const std::string& what) : std::runtime_error(what) {}
};
// A picture file that is missing or cannot be read.
class PictureError : public std::runtime_error {
 public:
  explicit PictureError(const std::string& what) : std::runtime_error(what) {}
};

// Whether a colour number names a colour: 0 to 0xFFFFFF, or a system colour.
bool IsValidColour(uint32_t colour);
bool IsSystemColour(uint32_t colour);

class Picture {
 public:
  virtual ~Picture() = default;
  virtual int PixelWidth() const = 0;
  virtual int PixelHeight() const = 0;
  double WidthTwips() const { return PixelWidth() * double(kTwipsPerPixel); }
  double HeightTwips() const { return PixelHeight() * double(kTwipsPerPixel); }
};
using PicturePtr = std::shared_ptr<const Picture>;

struct Font {
  std::string name = "Arial";
  double size = 10;  // points
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeout = false;
  bool operator==(const Font&) const = default;
};

enum class ControlKind { kLabel, kButton, kImage, kTextBox, kCheckBox };

// One control of a window. The setters check their values and throw PropertyError; the back
// end shows the current properties after each change.
class Control {
 public:
  Control(ControlKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }

  void SetLeft(double twips);
  void SetTop(double twips);
  void SetWidth(double twips);   // negative sizes cannot be set
  void SetHeight(double twips);
  double Left() const { return left_; }
  double Top() const { return top_; }
  double Width() const { return width_; }
  double Height() const { return height_; }

  void SetVisible(bool visible);
  bool Visible() const { return visible_; }

  // Label and button caption; the text of a text box.
  void SetCaption(const std::string& text);
  const std::string& Caption() const { return caption_; }
  // Check box value (0, 1 or 2).
  void SetValue(int value);
  int Value() const { return value_; }

  void SetFontName(const std::string& name);  // an empty name cannot be set
  void SetFontSize(double points);            // sizes below 1 point cannot be set
  void SetFontBold(bool on);
  void SetFontItalic(bool on);
  void SetFontUnderline(bool on);
  void SetFontStrikeout(bool on);
  const forms::Font& Font() const { return font_; }

  void SetBackColor(uint32_t colour);
  void SetForeColor(uint32_t colour);
  uint32_t BackColor() const { return back_colour_; }
  uint32_t ForeColor() const { return fore_colour_; }

  // Image: the picture and whether it is stretched to the control. Without stretching,
  // setting a picture sizes the control to it.
  void SetPicture(PicturePtr picture);
  const PicturePtr& GetPicture() const { return picture_; }
  void SetStretch(bool on);
  bool Stretch() const { return stretch_; }

  std::function<void()> onClick;
  std::function<void()> onMouseMove;

 protected:
  virtual void Refresh() {}

 private:
  ControlKind kind_;
  std::string name_;
  double left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  std::string caption_;
  int value_ = 0;
  forms::Font font_;
  uint32_t back_colour_ = 0x8000000F;  // button face
  uint32_t fore_colour_ = 0x80000012;  // button text
  PicturePtr picture_;
  bool stretch_ = false;
};

enum class WindowStyle {
  kFixedDialog,  // title bar and border, not resizable
  kBorderless,   // no frame: outer and inner size are the same
};

// A top-level window and the controls on it.
class Window {
 public:
  explicit Window(std::string name, WindowStyle style) : name_(std::move(name)), style_(style) {}
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& Name() const { return name_; }
  WindowStyle Style() const { return style_; }

  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  // Outer size; the inner area is the outer size less the frame.
  void SetWidth(double twips);
  void SetHeight(double twips);
  double Width() const { return width_; }
  double Height() const { return height_; }
  double InnerWidth() const { return width_ - FrameWidth(); }
  double InnerHeight() const { return height_ - FrameHeight(); }
  virtual double FrameWidth() const = 0;
  virtual double FrameHeight() const = 0;

  void SetBackColor(uint32_t colour);
  uint32_t BackColor() const { return back_colour_; }

  // The new control belongs to the window; it starts visible, except hidden value holders.
  Control& AddControl(ControlKind kind, const std::string& name);
  const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }

  virtual void Show() = 0;
  // Shows the window above `owner` and returns when it has been hidden.
  virtual void ShowModal(Window* owner) = 0;
  virtual void Hide() = 0;
  bool Visible() const { return visible_; }
  // Keeps the window above all others, or lets it go back among them.
  virtual void SetTopMost(bool on) = 0;

  std::function<void()> onMouseMove;
  // The user asks to close the window.
  std::function<void()> onCloseRequest;

 protected:
  virtual std::unique_ptr<Control> NewControl(ControlKind kind, const std::string& name) = 0;
  virtual void Refresh() {}
  bool visible_ = false;

 private:
  std::string name_;
  WindowStyle style_;
  std::string title_;
  double width_ = 4800, height_ = 3600;
  uint32_t back_colour_ = 0x8000000F;
  std::vector<std::unique_ptr<Control>> controls_;
};

class Timer {
 public:
  virtual ~Timer() = default;
  void SetInterval(int ms);  // a negative interval cannot be set
  int Interval() const { return interval_; }
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  std::function<void()> onTick;

 protected:
  virtual void Refresh() {}

 private:
  int interval_ = 0;
  bool enabled_ = false;
};

// Message-box answers.
enum Answer { kAnswerOk = 1, kAnswerCancel = 2, kAnswerAbort = 3, kAnswerRetry = 4, kAnswerIgnore = 5,
              kAnswerYes = 6, kAnswerNo = 7, kAnswerTryAgain = 10, kAnswerContinue = 11 };

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual void InitCommonControls() = 0;
  virtual std::unique_ptr<Window> NewWindow(const std::string& name, WindowStyle style) = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
  // A picture from a file, or from the bytes of a picture file; PictureError when it fails.
  virtual PicturePtr LoadPicture(const std::string& path) = 0;
  virtual PicturePtr LoadPictureData(const unsigned char* data, size_t size) = 0;
  // A message box of a Windows style number (buttons, icon, default button); the answer.
  virtual int ShowMessageBox(const std::string& text, int32_t style, const std::string& title) = 0;

  // Opens a document or URL with its application, or starts a program with the parameters
  // as its arguments and the folder as its working folder. Above 32: done; otherwise the
  // shell's error number (0 out of resources, 2 file not found, 3 path not found, 5 access
  // denied, 8 out of memory, 11 bad format, 26 sharing violation, 27 incomplete
  // association, 28 to 30 time-out and busy, 31 no application, 32 library not found).
  virtual int ShellExecute(Window* owner, const std::string& verb, const std::string& file,
                           const std::string& params, const std::string& folder, int show_mode) = 0;
  // Above 32 when an application is associated with the document; else an error as above.
  virtual int FindExecutable(const std::string& document) = 0;
  // A sound command string (open ... alias, play, stop, close); 0 on success.
  virtual int MciSendString(const std::string& command) = 0;
  // Short path names are the paths themselves.
  std::string ShortPathName(const std::string& path) const { return path; }

  // The program's folder (no trailing separator except at the root), its name, and the
  // root of the medium that holds the folder.
  virtual std::string AppFolder() = 0;
  virtual std::string ExeName() = 0;
  virtual std::string DiscRoot() = 0;
  virtual bool AnotherInstanceRunning() = 0;

  virtual void RunMainLoop() = 0;
  virtual void QuitMainLoop() = 0;
  // Ends the program at once: no more events are delivered.
  virtual void EndProcess(int code) = 0;
};

}  // namespace forms
