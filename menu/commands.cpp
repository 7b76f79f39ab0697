#include "menu/commands.h"

#include <cmath>

#include "menu/app.h"
#include "menu/forms/convert.h"
#include "menu/functions.h"
#include "menu/text.h"

namespace menu {

namespace {

// A text of exactly one character counts as empty.
std::string OneCharIsEmpty(std::string text) { return CharCount(text) == 1 ? std::string() : text; }

}  // namespace

bool Commands::Run(const std::string& word, const std::string& params, bool* result) {
  bool r;
  if (word == "STARTFILE") {
    r = CmdStartFile(params);
  } else if (word == "MSGBOX") {
    r = CmdMsgBox(params);
  } else if (word == "SHOWPICTURE") {
    r = CmdShowPicture(params);
  } else if (word == "PLAYSOUND") {
    r = CmdPlaySound(params);
  } else if (word == "WEBEXT") {
    r = CmdWebExt(params);
  } else if (word == "FILEEXT") {
    r = CmdFileExt(params);
  } else if (word == "MENUEXT") {
    r = CmdMenuExt(params);
  } else {
    return false;
  }
  if (result != nullptr) *result = r;
  return true;
}

std::vector<std::string> Commands::Items(const std::string& params, const char* defaults) {
  return Split(MergeParameters(params, defaults), "|");
}

void Commands::Report(const std::string& message, const std::string& params) {
  app_.script.ScriptError(message + "\r\nParameters: " + params, false);
}

bool Commands::CmdStartFile(const std::string& params) {
  const std::vector<std::string> items = Items(params, kStartFileDefaults);
  const double mode = std::floor(forms::LeadingNumber(items[1]));
  const int show = (mode == 1 || mode == 2 || mode == 3) ? static_cast<int>(mode) : 0;
  const std::string args = OneCharIsEmpty(TrimSpaces(app_.script.ExpandVariables(items[3])));
  const std::string folder = OneCharIsEmpty(TrimSpaces(app_.script.ExpandVariables(items[2])));
  const std::string file = app_.script.ExpandVariables(items[0]);
  if (app_.shell.ShellExec(file, show, args, folder, "open", &app_.main.Window())) return true;
  const ShellError& e = app_.shell.LastError();
  Report("7.1." + std::to_string(e.number) + " STARTFILE error: " + e.text, params);
  return false;
}

bool Commands::CmdLoadPage(const std::string& params) {
  const auto number = forms::ParseNumber(params);
  int16_t page;
  try {
    if (!number) throw forms::ConversionError("type mismatch");
    page = forms::FloorToInt16(*number);
  } catch (const forms::ConversionError&) {
    Report("8.1 Invalid parameters in MENUPAGE command", params);
    return false;
  }
  if (page == 0) {
    Report("8.2 Page zero specified in MENUPAGE command", params);
    return false;
  }
  bool shown = false;
  try {
    shown = app_.main.LoadPage(page);
  } catch (const std::exception&) {
    shown = false;
  }
  if (!shown) Report("8.1 Invalid parameters in MENUPAGE command", params);
  return shown;
}

bool Commands::CmdMsgBox(const std::string& params) {
  const std::vector<std::string> items = Items(params, kMsgBoxDefaults);
  int32_t style;
  try {
    style = forms::ToLong(items[2]);
  } catch (const forms::ConversionError&) {
    Report("10.1 Invalid parameters in MSGBOX command", params);
    return false;
  }
  const int answer = app_.MessageBox(items[0], style, items[1]);
  return answer == forms::kAnswerOk || answer == forms::kAnswerYes;
}

bool Commands::CmdShowPicture(const std::string& params) {
  const std::vector<std::string> items = Items(params, kShowPictureDefaults);
  try {
    app_.splash.ShowPicture(app_.script.ExpandVariables(items[0]), items[1], items[2]);
  } catch (const std::exception&) {
    Report("9.1 Invalid parameters in SHOWPICTURE command", params);
  }
  return false;
}

bool Commands::CmdPlaySound(const std::string& params) {
  const std::vector<std::string> items = Items(params, kPlaySoundDefaults);
  try {
    return app_.audio.PlayAudioFile(app_.script.ExpandVariables(items[0]), items[1]);
  } catch (const std::exception&) {
    Report("5.1 Invalid parameters in PLAYSOUND command", params);
    return false;
  }
}

bool Commands::CmdCheckFile(const std::string& params) {
  try {
    return FileExists(app_.script.ExpandVariables(params));
  } catch (const std::exception&) {
    Report("5.1 Invalid parameters in CHECKFILE command", params);
    return false;
  }
}

// ------------------------------------------------------------------ document commands

bool Commands::AskYes(const std::string& question, const std::string& title) {
  return app_.MessageBox(question, 36, title) == forms::kAnswerYes;
}

void Commands::Notice(const std::string& text) { app_.MessageBox(text, 64, "Pellmark"); }

void Commands::CouldNotOpen(const std::string& path) {
  app_.MessageBox(path +
                      "\r\nThis file could not be opened.\r\n"
                      "Please browse to the CD in Windows Explorer and try to open the file.",
                  48, "Pellmark");
}

bool Commands::OpenPlain(const std::string& path) {
  return app_.shell.ShellExec(path, 10, "", "", "open", nullptr);
}

bool Commands::Document(const std::string& params, const std::string& missing, std::string& doc,
                        std::string& other) {
  const std::vector<std::string> items = Items(params, kDocumentDefaults);
  doc = app_.script.ExpandVariables(items[0]);
  other = app_.script.ExpandVariables(items[1]);
  if (FileExists(doc)) return true;
  Report(missing, params);
  return false;
}

void Commands::CloseAndEnd() {
  app_.splash.Close();
  app_.main.Close();
  app_.EndProgram();
}

bool Commands::CmdFileExt(const std::string& params) {
  std::string doc, installer;
  if (!Document(params, "11.2 File not found", doc, installer)) return false;
  if (app_.shell.HasViewer(doc)) return true;
  if (AskYes("The documents on this CD require a viewer application.\r\nWould you like to install it now?",
             "Pellmark")) {
    Notice("The viewer installation will now begin. After it has finished, remove and reinsert the disc to "
           "open the document.");
    OpenPlain(installer);
  }
  CloseAndEnd();
}

bool Commands::CmdMenuExt(const std::string& params) {
  std::string doc, installer;
  if (!Document(params, "12.2 File not found", doc, installer)) return false;
  if (app_.shell.HasViewer(doc)) {
    if (!OpenPlain(doc)) CouldNotOpen(doc);
    return true;
  }
  if (!AskYes("This file requires a viewer application.\r\nWould you like to install it now?",
              "Install Viewer")) {
    return false;
  }
  Notice("After you have installed the viewer, click the button again to open the file.");
  if (!OpenPlain(installer)) CouldNotOpen(installer);
  return true;
}

bool Commands::CmdWebExt(const std::string& params) {
  std::string doc, target;
  if (!Document(params, "13.2 File not found", doc, target)) return false;
  if (app_.shell.HasViewer(doc)) return true;
  if (!AskYes("The documents on this CD require a viewer application.\r\nWould you like to go to the Web site "
              "now?",
              "Pellmark")) {
    CloseAndEnd();
  }
  Notice("After you have installed the viewer application, simply remove and insert this CD again to open the "
         "document.");
  if (!OpenPlain(target)) CouldNotOpen(target);
  app_.no_exit_logo = true;
  app_.EndProgram();
}

}  // namespace menu
