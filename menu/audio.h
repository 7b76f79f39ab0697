// Sounds through sound command strings: one device per alias, opened and played in the
// background; every alias that started playing is remembered so that all can be stopped.
#pragma once

#include <string>
#include <vector>

#include "menu/forms/forms.h"

namespace menu {

// Commands are held in a fixed buffer of 255 characters: longer ones are cut, shorter ones
// padded with spaces.
inline constexpr size_t kMciBufferSize = 255;
std::string FixedMciCommand(const std::string& command);

class Audio {
 public:
  explicit Audio(forms::Toolkit& tk) : tk_(tk) {}

  // False when there is no such file or its device cannot be opened.
  bool PlayAudioFile(const std::string& file, const std::string& alias);
  void StopSound(const std::string& alias);
  void StopAllSounds();
  const std::vector<std::string>& Aliases() const { return aliases_; }

 private:
  forms::Toolkit& tk_;
  std::vector<std::string> aliases_;
};

}  // namespace menu
