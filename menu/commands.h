// The commands that scripts run. Each takes the statement's parameter text and gives the
// Boolean that an IF condition sees; failures are reported with their numbered error box.
#pragma once

#include <string>
#include <vector>

namespace menu {

class App;

inline constexpr char kStartFileDefaults[] = "{SPACE}|1|{CD}|{NULL}";
inline constexpr char kMsgBoxDefaults[] = "(No Message)|Pellmark|64";
inline constexpr char kShowPictureDefaults[] = "{space}|10|1";
inline constexpr char kPlaySoundDefaults[] = "{space}|PMMain";
inline constexpr char kDocumentDefaults[] = "NA|NA|1";

class Commands {
 public:
  explicit Commands(App& app) : app_(app) {}

  // Runs STARTFILE, MSGBOX, SHOWPICTURE, PLAYSOUND, WEBEXT, FILEEXT or MENUEXT; false for
  // any other word. The command's result goes to `result` when given.
  bool Run(const std::string& word, const std::string& params, bool* result = nullptr);

  bool CmdStartFile(const std::string& params);
  bool CmdLoadPage(const std::string& params);
  bool CmdMsgBox(const std::string& params);
  bool CmdShowPicture(const std::string& params);
  bool CmdPlaySound(const std::string& params);
  bool CmdCheckFile(const std::string& params);
  bool CmdFileExt(const std::string& params);
  bool CmdMenuExt(const std::string& params);
  bool CmdWebExt(const std::string& params);

 private:
  std::vector<std::string> Items(const std::string& params, const char* defaults);
  void Report(const std::string& message, const std::string& params);
  bool AskYes(const std::string& question, const std::string& title);
  void Notice(const std::string& text);
  void CouldNotOpen(const std::string& path);
  bool OpenPlain(const std::string& path);
  // The document and the installer or target, expanded; false (after its report) when the
  // document is missing.
  bool Document(const std::string& params, const std::string& missing, std::string& doc, std::string& other);
  [[noreturn]] void CloseAndEnd();

  App& app_;
};

}  // namespace menu
