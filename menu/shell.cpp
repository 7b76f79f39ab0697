/*
 * Opens files through the toolkit's shell call and keeps the error of a failed call. A result
 * above 32 means success; ShellExec turns a lower one into a number and text with ShellErrorOf and
 * stores them for LastError.
 */
#include "menu/shell.h"

namespace menu {

namespace {
constexpr int32_t kShellErrorBase = -2147220456;
}

ShellError ShellErrorOf(int result) {
  switch (result) {
    case 0: return {7, "Out of memory", ""};
    case 2: return {53, "File not found", ""};
    case 3: return {76, "Path not found", ""};
    case 5: return {75, "Path/file access error", ""};
    case 8: return {7, "Out of memory", ""};
    case 11: return {kShellErrorBase + 11, "The executable file is invalid or corrupt", ""};
    case 26: return {75, "A sharing violation occurred.", ""};
    case 27: return {kShellErrorBase + 27, "This file type does not have a valid file association.", ""};
    case 28:
      return {286, "The file could not be opened due to time out. Please try again in a moment.", ""};
    case 29:
      return {285,
              "The file could not be opened because the DDE transaction failed. Please try again in a moment.",
              ""};
    case 30:
      return {285,
              "The file could not be opened because the target application is busy. Please try again in a "
              "moment.",
              ""};
    case 31: return {kShellErrorBase + 31, "No application is associated with this file type.", ""};
    case 32: return {48, "The specified dynamic-link library was not found.", ""};
    // Results without a text of their own keep their value in the number: result 12 gives
    // kShellErrorBase + 12.
    default:
      return {kShellErrorBase + result, "An error occurred occurred whilst trying to open or print the selected file.",
              ""};
  }
}

bool Shell::ShellExec(const std::string& file, int show_cmd, const std::string& params, const std::string& folder,
                      const std::string& verb, forms::Window* owner) {
  // One of the two texts being set is enough to pass both on, together with `show_cmd`.
  const int result = (!params.empty() || !folder.empty())
                         ? tk_.ShellExecute(owner, verb, file, params, folder, show_cmd)
                         : tk_.ShellExecute(owner, verb, file, "", "", 1);
  if (result > 32) return true;
  // Written on failure alone, so after a later success LastError still returns the earlier
  // failure.
  last_ = ShellErrorOf(result);
  // ShellErrorOf leaves the source empty because it does not know the program's name.
  last_.source = tk_.ExeName() + ".GShell";
  return false;
}

bool Shell::HasViewer(const std::string& document) { return tk_.FindExecutable(document) > 32; }

}  // namespace menu
