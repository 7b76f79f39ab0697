#include "menu/forms/message_style.h"

namespace forms {

MessageLayout LayoutOfStyle(int32_t style) {
  const auto bits = static_cast<uint32_t>(style);
  MessageLayout layout;
  const MessageButton ok{1, "OK"}, cancel{2, "Cancel"}, abort{3, "Abort"},
      retry{4, "Retry"}, ignore{5, "Ignore"}, yes{6, "Yes"}, no{7, "No"},
      again{10, "Try Again"}, cont{11, "Continue"};
  switch (bits & 0x0F) {
    case 1: layout.buttons = {ok, cancel}; layout.close_answer = 2; break;
    case 2: layout.buttons = {abort, retry, ignore}; break;
    case 3: layout.buttons = {yes, no, cancel}; layout.close_answer = 2; break;
    case 4: layout.buttons = {yes, no}; break;
    case 5: layout.buttons = {retry, cancel}; layout.close_answer = 2; break;
    case 6: layout.buttons = {cancel, again, cont}; layout.close_answer = 2; break;
    default: layout.buttons = {ok}; layout.close_answer = 1; break;
  }
  switch ((bits >> 4) & 0x0F) {
    case 1: layout.icon = MessageIcon::kStop; break;
    case 2: layout.icon = MessageIcon::kQuestion; break;
    case 3: layout.icon = MessageIcon::kExclamation; break;
    case 4: layout.icon = MessageIcon::kInformation; break;
    default: break;
  }
  const size_t index = (bits >> 8) & 0x0F;
  layout.default_index = index < layout.buttons.size() ? index : 0;
  return layout;
}

}  // namespace forms
