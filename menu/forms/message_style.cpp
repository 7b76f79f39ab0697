/*
 * Works out a message box's buttons, icon and default from its style number and prepares its text,
 * without touching a widget. The style is read as separate four-bit fields, so a value unknown in
 * one field does not disturb the others.
 */
#include "menu/forms/message_style.h"

namespace forms {

MessageLayout LayoutOfStyle(int32_t style) {
  const auto bits = static_cast<uint32_t>(style);
  MessageLayout layout;
  const MessageButton ok{1, "OK"}, cancel{2, "Cancel"}, abort{3, "Abort"},
      retry{4, "Retry"}, ignore{5, "Ignore"}, yes{6, "Yes"}, no{7, "No"},
      again{10, "Try Again"}, cont{11, "Continue"};
  // Style 292 is 0x124: group 4 gives Yes and No, icon 2 the question mark, and default 1 makes No
  // the default button. Groups 2 and 4 have no Cancel and keep close_answer at 0.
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

std::string WithBreaksInLongWords(const std::string& text, size_t longest) {
  constexpr size_t kPiece = 4;  // characters between two break opportunities
  static const char kZeroWidthSpace[] = "\xE2\x80\x8B";
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // UTF-8 continuation bytes have the form 10xxxxxx. Counting and breaking only at other bytes
  // keeps a character of several bytes whole.
  auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      out += text[i++];
      continue;
    }
    // A run of characters without a blank, counted in UTF-8 characters.
    size_t end = i, chars = 0;
    while (end < text.size() && !is_blank(text[end])) {
      if (!continues(text[end])) ++chars;
      ++end;
    }
    if (chars <= longest) {
      out.append(text, i, end - i);
    } else {
      size_t in_piece = 0;
      for (size_t k = i; k < end; ++k) {
        // The break goes in before the character that starts a new piece, so none follows the last
        // one. With `longest` 4, "abcdefgh" becomes "abcd" and "efgh" with one zero-width space
        // between them.
        if (!continues(text[k]) && in_piece == kPiece) {
          out += kZeroWidthSpace;
          in_piece = 0;
        }
        if (!continues(text[k])) ++in_piece;
        out += text[k];
      }
    }
    i = end;
  }
  return out;
}

const char* IconNameOf(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kStop: return "dialog-error";
    case MessageIcon::kQuestion: return "dialog-question";
    case MessageIcon::kExclamation: return "dialog-warning";
    case MessageIcon::kInformation: return "dialog-information";
    default: return nullptr;
  }
}

}  // namespace forms
