// The reader of the menu's data file "pellmark.xml". The file looks like XML but is read
// line by line: each line is classified by the "<", ">", "</" and "/>" that it holds, and a
// lookup walks the section path from the file's first open tag down to the key. The file is
// read once and its lines indexed; it is read again only after it has changed, so every
// answer is the one that a scan of its current content gives. Nothing is written.
#pragma once

#include <cstdint>
#include <memory>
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

// The content of a data file as it is now, read and indexed once and read again only after
// the file has changed; null when the file cannot be found or read. Lookups in one snapshot
// all answer from the same content.
class DataFileContent;
using DataFileSnapshot = std::shared_ptr<const DataFileContent>;
DataFileSnapshot CurrentDataFile(const std::string& file);
// The value of `key` in `section` of a snapshot; `def` as for the file.
std::string GetXMLValue(const std::string& key, const std::string& section, const DataFileSnapshot& content,
                        const std::string& def);

// How many times a data file has been read from the disk since the program started.
uint64_t DataFileReadCount();

}  // namespace menu
