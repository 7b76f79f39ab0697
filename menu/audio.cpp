#include "menu/audio.h"

#include "menu/forms/paths.h"
#include "menu/functions.h"

namespace menu {

std::string FixedMciCommand(const std::string& command) {
  std::string fixed = command.substr(0, kMciBufferSize);
  fixed.resize(kMciBufferSize, ' ');
  return fixed;
}

bool Audio::PlayAudioFile(const std::string& file, const std::string& alias) {
  if (!PlainFileExists(file)) return false;
  const std::string short_path = tk_.ShortPathName(forms::SystemPath(file));
  StopSound(alias);
  if (tk_.MciSendString(FixedMciCommand("open " + short_path + " type MPEGVideo Alias " + alias)) != 0) {
    return false;
  }
  tk_.MciSendString("play " + alias);
  aliases_.push_back(alias);
  return true;
}

void Audio::StopSound(const std::string& alias) {
  tk_.MciSendString("stop " + alias);
  tk_.MciSendString("close " + alias);
}

void Audio::StopAllSounds() {
  for (const std::string& alias : aliases_) StopSound(alias);
}

}  // namespace menu
