/*
 * Checks and stores the properties of controls, windows and timers. Setters with a restricted
 * range check first, then store, then call the virtual Refresh through which a back end shows the
 * change. A refused value therefore throws with the old property intact and nothing refreshed.
 */
#include "menu/forms/forms.h"

#include <cmath>

namespace forms {

// lround takes halves away from zero: 22.5 twips are 1.5 pixels and give 2, and -22.5 give -2.
int TwipsToPixels(double twips) { return static_cast<int>(std::lround(twips / kTwipsPerPixel)); }

bool IsSystemColour(uint32_t colour) { return colour >= 0x80000000u && colour <= 0x80000018u; }
bool IsValidColour(uint32_t colour) { return colour <= 0x00FFFFFFu || IsSystemColour(colour); }

static void CheckSize(double twips) {
  // The negated comparison also catches NaN, which a plain test for below zero would let through;
  // infinity needs the second test.
  if (!(twips >= 0) || !std::isfinite(twips)) throw PropertyError("invalid property value");
}
// Unlike sizes, places may be negative.
static void CheckPlace(double twips) {
  if (!std::isfinite(twips)) throw PropertyError("invalid property value");
}
static void CheckColour(uint32_t colour) {
  if (!IsValidColour(colour)) throw PropertyError("invalid property value");
}

void Control::SetLeft(double twips) { CheckPlace(twips); left_ = twips; Refresh(); }
void Control::SetTop(double twips) { CheckPlace(twips); top_ = twips; Refresh(); }
void Control::SetWidth(double twips) { CheckSize(twips); width_ = twips; Refresh(); }
void Control::SetHeight(double twips) { CheckSize(twips); height_ = twips; Refresh(); }
void Control::SetVisible(bool visible) { visible_ = visible; Refresh(); }
void Control::SetCaption(const std::string& text) { caption_ = text; Refresh(); }
void Control::SetValue(int value) {
  if (value < 0 || value > 2) throw PropertyError("invalid property value");
  value_ = value;
  Refresh();
}
void Control::SetFontName(const std::string& name) {
  if (name.empty()) throw PropertyError("invalid property value");
  font_.name = name;
  Refresh();
}
void Control::SetFontSize(double points) {
  if (!(points >= 1) || points > 2160) throw PropertyError("invalid property value");
  font_.size = points;
  Refresh();
}
void Control::SetFontBold(bool on) { font_.bold = on; Refresh(); }
void Control::SetFontItalic(bool on) { font_.italic = on; Refresh(); }
void Control::SetFontUnderline(bool on) { font_.underline = on; Refresh(); }
void Control::SetFontStrikeout(bool on) { font_.strikeout = on; Refresh(); }
void Control::SetBackColor(uint32_t colour) { CheckColour(colour); back_colour_ = colour; Refresh(); }
void Control::SetForeColor(uint32_t colour) { CheckColour(colour); fore_colour_ = colour; Refresh(); }
void Control::SetPicture(PicturePtr picture) {
  picture_ = std::move(picture);
  // The size is written directly, so one Refresh covers picture and size; 320 pixels give 4800
  // twips. A null picture leaves the size alone.
  if (picture_ && !stretch_) {
    width_ = picture_->WidthTwips();
    height_ = picture_->HeightTwips();
  }
  Refresh();
}
// Switching stretching off does not resize the control; that happens at the next SetPicture.
void Control::SetStretch(bool on) { stretch_ = on; Refresh(); }

void Window::SetTitle(const std::string& title) { title_ = title; Refresh(); }
void Window::SetWidth(double twips) { CheckSize(twips); width_ = twips; Refresh(); }
void Window::SetHeight(double twips) { CheckSize(twips); height_ = twips; Refresh(); }
void Window::SetBackColor(uint32_t colour) { CheckColour(colour); back_colour_ = colour; Refresh(); }

Control& Window::AddControl(ControlKind kind, const std::string& name) {
  controls_.push_back(NewControl(kind, name));
  Control& c = *controls_.back();
  // These two kinds only hold values and start hidden. The returned reference stays valid as more
  // controls are added, because the vector holds pointers to them.
  if (kind == ControlKind::kTextBox || kind == ControlKind::kCheckBox) c.SetVisible(false);
  return c;
}

void Timer::SetInterval(int ms) {
  if (ms < 0) throw PropertyError("invalid property value");
  interval_ = ms;
  Refresh();
}
void Timer::SetEnabled(bool on) { enabled_ = on; Refresh(); }

}  // namespace forms
