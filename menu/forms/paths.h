// Paths of the system: the menu's scripts write them with "\" or "/"; the system uses "/".
#pragma once

#include <string>

namespace forms {

// "\" becomes "/" and runs of separators become one; a URL ("scheme://...") stays as it is.
std::string NativePath(const std::string& path);
bool IsUrl(const std::string& text);
// The path that the system opens for a path that the data file or a script names (a URL
// stays as it is): its native form, in which every part that does not exist as written is
// matched without regard to case; an exact match always wins.
std::string SystemPath(const std::string& path);
// What the shell opens as a web address: a URL as it is, a "mailto:" address as it is, and a
// name beginning "www." as an "http://" address; empty for anything else (a file or program).
std::string WebAddressOf(const std::string& target);
// The folder at which the file system holding `path` is mounted; "/" when it cannot be told.
std::string MountPointOf(const std::string& path);

}  // namespace forms
