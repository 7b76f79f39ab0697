// The buttons, icon and default button that a Windows message-box style number asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace forms {

enum class MessageIcon { kNone, kStop, kQuestion, kExclamation, kInformation };

struct MessageButton {
  int answer;         // the answer the button gives (1 OK, 2 Cancel, ... 6 Yes, 7 No)
  std::string label;
};

struct MessageLayout {
  std::vector<MessageButton> buttons;
  MessageIcon icon = MessageIcon::kNone;
  size_t default_index = 0;  // the button that Enter presses
  int close_answer = 0;      // the answer when the box is closed without a button; 0: it cannot be
};

// Style bits: 0x0F button group (0 OK, 1 OK Cancel, 2 Abort Retry Ignore, 3 Yes No Cancel,
// 4 Yes No, 5 Retry Cancel, 6 Cancel Try-again Continue; others show OK), 0xF0 icon
// (16 stop, 32 question, 48 exclamation, 64 information), 0xF00 default button (0, 256, 512,
// 768; one beyond the buttons falls back to the first).
MessageLayout LayoutOfStyle(int32_t style);

// The characters that a line of a message box holds at most.
inline constexpr size_t kMessageLineChars = 60;

// The text of a message box with a break opportunity (a zero-width space) after every few
// characters of a run of more than `longest` characters without a blank: lines then break
// inside a word that no line can hold, and laying out such a word stays quick.
std::string WithBreaksInLongWords(const std::string& text, size_t longest = kMessageLineChars);

// The name of the icon theme's picture for a message-box icon ("dialog-error",
// "dialog-question", "dialog-warning", "dialog-information"); null for none.
const char* IconNameOf(MessageIcon icon);

}  // namespace forms
