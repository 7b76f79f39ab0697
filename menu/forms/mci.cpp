/*
 * Parses sound command strings and applies them to a table of players. Send() runs ParseMci()
 * first and then looks the alias up in lower case, so "Snd" and "snd" name one device. An open
 * adds an entry, while play, stop and close need an existing one; a failure comes back as an error
 * number.
 */
#include "menu/forms/mci.h"

#include <sys/stat.h>

#include <cctype>

#include "menu/forms/paths.h"

namespace forms {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Position of the last " word " (any case) in `s`, or npos.
size_t FindLastWord(std::string_view s, std::string_view word) {
  // Lowering works byte for byte, so a position found in the copy also fits the original text.
  const std::string low = Lower(s);
  const std::string key = " " + std::string(word) + " ";
  return low.rfind(key);
}

}  // namespace

std::optional<MciCommand> ParseMci(std::string_view command) {
  std::string_view s = TrimWhite(command);
  const size_t sp = s.find(' ');
  MciCommand cmd;
  cmd.verb = Lower(s.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimWhite(s.substr(sp + 1));
  if (cmd.verb == "open") {
    std::string_view target = rest;
    // The alias is cut off before the type is sought, so it must come last: "open a b.wav type
    // waveaudio alias snd" gives the alias "snd", then the type "waveaudio", and the path "a
    // b.wav" keeps its blank. The offsets 7 and 6 skip the words with the blanks around them.
    const size_t a = FindLastWord(target, "alias");
    if (a != std::string::npos) {
      cmd.alias = std::string(TrimWhite(target.substr(a + 7)));
      target = target.substr(0, a);
    }
    const size_t t = FindLastWord(target, "type");
    if (t != std::string::npos) {
      cmd.type = std::string(TrimWhite(target.substr(t + 6)));
      target = target.substr(0, t);
    }
    target = TrimWhite(target);
    cmd.path = std::string(target);
    if (cmd.path.empty()) return std::nullopt;
    if (cmd.alias.empty()) cmd.alias = cmd.path;
    // A device type or name of more than one word is a command cut short or a wrong one.
    if (cmd.alias.find(' ') != std::string::npos || cmd.type.find(' ') != std::string::npos) return std::nullopt;
    return cmd;
  }
  if (cmd.verb == "play" || cmd.verb == "stop" || cmd.verb == "close") {
    // Words after the name are dropped: "play snd from 0" gives the alias "snd".
    cmd.alias = std::string(rest.substr(0, rest.find(' ')));
    if (cmd.alias.empty()) return std::nullopt;
    return cmd;
  }
  return std::nullopt;
}

std::string MciDevices::Key(const std::string& alias) { return Lower(alias); }

bool MciDevices::IsOpen(const std::string& alias) const { return devices_.count(Key(alias)) != 0; }

void MciDevices::CloseAll() { devices_.clear(); }

int MciDevices::Send(std::string_view command) {
  auto cmd = ParseMci(command);
  if (!cmd) return kMciUnrecognizedCommand;
  const std::string key = Key(cmd->alias);
  if (cmd->verb == "open") {
    if (devices_.count(key)) return kMciDuplicateAlias;
    const std::string path = SystemPath(cmd->path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kMciFileNotFound;
    auto player = factory_(path);
    if (!player) return kMciCannotLoadDriver;
    // The player enters the table only after it has loaded, so a file that cannot be played leaves
    // its alias free for another open.
    if (const int error = player->Load(); error != kMciOk) return error;
    devices_[key] = std::move(player);
    return kMciOk;
  }
  auto it = devices_.find(key);
  if (it == devices_.end()) return kMciInvalidDeviceName;
  if (cmd->verb == "play") return it->second->Play() ? kMciOk : kMciCannotLoadDriver;
  if (cmd->verb == "stop") {
    it->second->Stop();
    return kMciOk;
  }
  devices_.erase(it);  // close
  return kMciOk;
}

}  // namespace forms
