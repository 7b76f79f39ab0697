// Small file and folder routines of the menu program. Their paths reach the system through
// forms::SystemPath: a name that does not exist as written is found without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace menu {

// True when the file can be opened for reading (it is closed again at once); a folder is
// not a file.
bool FileExists(const std::string& path);
// True when the name exists, as a folder or as a file.
bool FolderExists(const std::string& path);
// True when a file (not a folder) of that name exists.
bool PlainFileExists(const std::string& path);

// The text with a path separator appended when it is not empty and does not end in one.
std::string AddBackslash(const std::string& text);
// An empty text for texts shorter than 2 characters; otherwise one trailing separator removed.
std::string RemoveBackslash(const std::string& text);

// Whether a file can be made in the folder: a probe file of its own, uniquely named, is
// created, written, closed and removed. Files already in the folder are never touched.
bool IsFolderWritable(const std::string& folder);

// 1-based position of the last `find` in `text`, 0 when there is none; the search runs over
// the reversed texts from `start`, with case ignored when `text_compare` is set.
int InStrReverse(std::string_view text, std::string_view find, int start = 1, bool text_compare = false);

}  // namespace menu
