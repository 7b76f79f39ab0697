// The reader of the menu's data file "pellmark.xml". The file looks like XML but is read
// line by line: each line is classified by the "<", ">", "</" and "/>" that it holds, and a
// lookup walks the section path from the file's first open tag down to the key. Every
// lookup reads the file anew; nothing is cached and nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace menu {

inline constexpr char kDataFileName[] = "pellmark.xml";

enum LineKind { kLineText = 0, kLineOpenTag = 1, kLineElement = 2, kLineParameter = 3, kLineCloseTag = 4 };

int GetLineType(std::string_view line);
std::string GetTagName(std::string_view line);
std::string GetTagValue(std::string_view line);
// Spaces trimmed, one leading double quote dropped, then one trailing double quote.
std::string StripQuotes(std::string_view text);
// The names of a section path separated by "\"; one leading and one trailing "\" ignored.
std::vector<std::string> SplitSectionPath(std::string_view section);

// The lines of a text; a line ends at CR, CR LF or LF.
std::vector<std::string> SplitLines(std::string_view text);

// The value of `key` in `section` of `file`, or `def` when the file, the section or the key
// cannot be found. The file's texts come back as UTF-8.
std::string GetXMLValue(const std::string& key, const std::string& section, const std::string& file,
                        const std::string& def);

}  // namespace menu
