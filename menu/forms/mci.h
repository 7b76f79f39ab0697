// Sound command strings ("open PATH type TYPE alias NAME", "play NAME", "stop NAME",
// "close NAME") and the table of open sound devices, one player per alias. Both back ends
// share it; they differ only in the player they make.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace forms {

// Error numbers of the sound command interface.
enum MciError {
  kMciOk = 0,
  kMciUnrecognizedCommand = 261,
  kMciInvalidDeviceName = 263,
  kMciCannotLoadDriver = 266,
  kMciFileNotFound = 275,
  kMciDuplicateAlias = 289,
  kMciInvalidFile = 296,  // the file cannot be played: it is no sound, or a damaged one
};

struct MciCommand {
  std::string verb;   // lower case: open, play, stop, close
  std::string path;   // open: the file
  std::string type;   // open: the device type, as given
  std::string alias;  // the device's name
};

// Trailing spaces (the fixed command buffer pads with them) are ignored. Nothing for a text
// that is not one of the four commands or lacks its name.
std::optional<MciCommand> ParseMci(std::string_view command);

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Opens the file as a sound: 0 when it can be played, else an error number (a file that
  // holds no sound gives kMciInvalidFile).
  virtual int Load() { return kMciOk; }
  virtual bool Play() = 0;
  virtual void Stop() = 0;
};

class MciDevices {
 public:
  // Makes the player of a file; nothing when it cannot be made.
  using PlayerFactory = std::function<std::unique_ptr<SoundPlayer>(const std::string& path)>;
  explicit MciDevices(PlayerFactory factory) : factory_(std::move(factory)) {}

  int Send(std::string_view command);
  bool IsOpen(const std::string& alias) const;
  void CloseAll();

 private:
  static std::string Key(const std::string& alias);
  PlayerFactory factory_;
  std::map<std::string, std::unique_ptr<SoundPlayer>> devices_;
};

}  // namespace forms
