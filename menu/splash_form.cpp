/*
 * Shows a borderless picture window modally and hides it after a number of timer ticks or on a
 * click. ShowPicture and ShowLogo fill the same image, counter text and check box, start the
 * one-second timer and wait in ShowModal; Tick and Click, which run meanwhile, read those controls
 * and hide the window. Hiding does not unload the form: Close does that.
 */
#include <cmath>

#include "menu/app.h"
#include "menu/forms/convert.h"
#include "menu/main_form.h"

namespace menu {

SplashForm::SplashForm(App& app) : app_(app) {
  window_ = app_.tk.NewWindow("frmSplash", forms::WindowStyle::kBorderless);
  img_splash_ = &window_->AddControl(forms::ControlKind::kImage, "imgSplash");
  img_logo_ = &window_->AddControl(forms::ControlKind::kImage, "imgLogo");
  img_logo_->SetVisible(false);
  txt_count_ = &window_->AddControl(forms::ControlKind::kTextBox, "txtCount");
  chk_click_ = &window_->AddControl(forms::ControlKind::kCheckBox, "chkClick");
  tim_count_ = app_.tk.NewTimer();
  if (app_.settings.logo_png != nullptr) {
    try {
      img_logo_->SetPicture(app_.tk.LoadPictureData(app_.settings.logo_png, app_.settings.logo_png_size));
    } catch (const forms::PictureError&) {
    }
  }
  img_splash_->onClick = [this] { app_.Dispatch([&] { Click(); }); };
  tim_count_->onTick = [this] { app_.Dispatch([&] { Tick(); }); };
}

void SplashForm::EnsureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  window_->SetTopMost(true);
}

void SplashForm::Close() {
  if (!loaded_) return;
  window_->Hide();
  window_->SetTopMost(false);
  loaded_ = false;
}

void SplashForm::ShowPicture(const std::string& file, const std::string& seconds, const std::string& click) {
  EnsureLoaded();
  forms::PicturePtr picture = app_.tk.LoadPicture(file);
  img_splash_->SetPicture(picture);
  img_splash_->SetLeft(0);
  img_splash_->SetTop(0);
  window_->SetWidth(picture->WidthTwips());
  window_->SetHeight(picture->HeightTwips());
  txt_count_->SetCaption(seconds);
  const auto number = forms::ParseNumber(click);
  // The click value is checked before the timer starts, so a text that is no number throws with
  // the form not yet shown.
  if (!number) throw forms::ConversionError("type mismatch");
  chk_click_->SetValue(forms::FloorToInt16(*number));
  tim_count_->SetInterval(1000);
  tim_count_->SetEnabled(true);
  window_->ShowModal(&app_.main.Window());
  // Handlers run while ShowModal waits, so the end of the program is checked for once it returns.
  app_.ThrowIfEnded();
}

void SplashForm::ShowLogo() {
  EnsureLoaded();
  img_splash_->SetPicture(img_logo_->GetPicture());
  img_splash_->SetLeft(0);
  img_splash_->SetTop(0);
  window_->SetWidth(img_splash_->Width());
  window_->SetHeight(img_splash_->Height());
  txt_count_->SetCaption("4");
  chk_click_->SetValue(0);
  tim_count_->SetInterval(1000);
  tim_count_->SetEnabled(true);
  window_->ShowModal(&app_.main.Window());
  app_.ThrowIfEnded();
}

void SplashForm::Tick() {
  if (seconds_ < 32767) ++seconds_;
  // A count that is not a number reads as its leading number, 0 when it has none.
  const double limit = std::floor(forms::LeadingNumber(txt_count_->Caption()));
  // "2.5" gives a limit of 2, so the second tick hides the window; a limit of 0 or less hides it
  // at the first tick. The count returns to 0 for the next picture.
  if (seconds_ >= limit) {
    seconds_ = 0;
    tim_count_->SetEnabled(false);
    window_->Hide();
  }
}

void SplashForm::Click() {
  const forms::PicturePtr& shown = img_splash_->GetPicture();
  // The null test keeps two missing pictures from counting as the logo. ShowLogo clears the check
  // box, so a click on the logo opens the link and leaves the window up.
  if (shown && shown == img_logo_->GetPicture()) {
    app_.shell.ShellExec(app_.settings.logo_link, 10, "", "", "open", nullptr);
  }
  if (chk_click_->Value() == 1) window_->Hide();
}

}  // namespace menu
