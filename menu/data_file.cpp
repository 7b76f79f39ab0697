#include "menu/data_file.h"

#include <fstream>
#include <sstream>

#include "menu/forms/paths.h"
#include "menu/functions.h"
#include "menu/text.h"

namespace menu {

namespace {

constexpr size_t npos = std::string_view::npos;

// Mid(text, start, length) with 1-based start; out-of-range pieces give what is there.
std::string Mid(std::string_view text, size_t start, long length) {
  if (start < 1 || start > text.size() || length <= 0) return {};
  return std::string(text.substr(start - 1, static_cast<size_t>(length)));
}

}  // namespace

int GetLineType(std::string_view line) {
  if (line.find('<') == npos || line.find('>') == npos) return kLineText;
  if (line.find("</") == npos && line.find("/>") == npos) return kLineOpenTag;
  if (StartsWith(line, "</")) return kLineCloseTag;
  if (line.find("/>") != npos) return kLineParameter;
  return kLineElement;
}

std::string GetTagName(std::string_view line) {
  switch (GetLineType(line)) {
    case kLineText:
      return "bad, no tag";
    case kLineOpenTag:
    case kLineElement: {
      const size_t lt = line.find('<') + 1;  // 1-based positions
      const size_t gt = line.find('>') + 1;
      return Mid(line, lt + 1, static_cast<long>(gt) - 2);
    }
    case kLineParameter: {
      const size_t q = line.find('"');
      if (q == npos) return {};
      const size_t end = line.find("\" ", q + 1);
      if (end == npos) return {};
      return std::string(line.substr(q + 1, end - q - 1));
    }
    default: {  // close tag
      const size_t at = line.find("</");
      const size_t gt = line.find('>', at + 2);
      if (gt == npos) return {};
      return std::string(line.substr(at + 2, gt - at - 2));
    }
  }
}

std::string StripQuotes(std::string_view text) {
  std::string s = TrimSpaces(text);
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

static std::string ParameterValue(std::string_view line) {
  const size_t found = UpperAscii(line).find("VALUE");
  const size_t match = found == npos ? 0 : found + 1;  // 1-based, 0 when missing
  const size_t from = match + 6;                       // 1-based start of the rest
  std::string s = from <= line.size() ? std::string(line.substr(from - 1)) : std::string();
  s = StripQuotes(s);
  if (!s.empty() && s.front() == '=') s = StripQuotes(s.substr(1));
  const size_t last = s.rfind('"');
  s = last == std::string::npos ? std::string() : s.substr(0, last + 1);
  return StripQuotes(s);
}

std::string GetTagValue(std::string_view line) {
  switch (GetLineType(line)) {
    case kLineText:
      return std::string(line);
    case kLineElement: {
      const size_t gt = line.find('>');
      const size_t end = line.find("</", gt + 1);
      if (end == npos) return {};
      return std::string(line.substr(gt + 1, end - gt - 1));
    }
    case kLineParameter:
      return ParameterValue(line);
    default:
      return {};
  }
}

std::vector<std::string> SplitSectionPath(std::string_view section) {
  if (StartsWith(section, "\\")) section.remove_prefix(1);
  if (!section.empty() && section.back() == '\\') section.remove_suffix(1);
  if (section.empty()) return {};
  return Split(section, "\\");
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

// One pass over the lines of the data file, every line trimmed as it is read.
class LineCursor {
 public:
  explicit LineCursor(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool Next(std::string& line) {
    if (at_ >= lines_.size()) return false;
    line = TrimSpaces(lines_[at_++]);
    return true;
  }

 private:
  std::vector<std::string> lines_;
  size_t at_ = 0;
};

bool ReadDataFile(const std::string& file, std::vector<std::string>& lines) {
  if (!FileExists(file)) return false;
  std::ifstream in(forms::SystemPath(file), std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return false;
  lines = SplitLines(DecodeDataText(bytes.str()));
  return true;
}

// Follows one name of the section path; false at the end of the file or when the section
// closes first.
bool FindPart(LineCursor& cur, const std::string& part) {
  int depth = 0;
  std::string line;
  while (cur.Next(line)) {
    const int kind = GetLineType(line);
    if (kind == kLineOpenTag) ++depth;
    if (kind == kLineCloseTag) --depth;
    if (depth < 0) return false;
    if (EqualsIgnoreCase(GetTagName(line), part)) return true;
  }
  return false;
}

// The text lines directly inside the block that an open tag starts, each followed by CR LF.
bool BlockValue(LineCursor& cur, std::string& value) {
  int depth = 0;
  std::string line;
  value.clear();
  while (cur.Next(line)) {
    const int kind = GetLineType(line);
    if (kind == kLineText && depth == 0) {
      value += line + "\r\n";
    } else if (kind == kLineOpenTag) {
      ++depth;
    } else if (kind == kLineCloseTag) {
      if (--depth < 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string GetXMLValue(const std::string& key, const std::string& section, const std::string& file,
                        const std::string& def) {
  std::vector<std::string> lines;
  if (!ReadDataFile(file, lines)) return def;
  LineCursor cur(std::move(lines));
  std::string line;
  do {
    if (!cur.Next(line)) return def;
  } while (GetLineType(line) != kLineOpenTag);
  for (const std::string& part : SplitSectionPath(section)) {
    if (!FindPart(cur, part)) return def;
  }
  int depth = 0;
  for (;;) {
    if (!cur.Next(line)) return def;
    const int kind = GetLineType(line);
    if (depth == 0 && EqualsIgnoreCase(GetTagName(line), key)) {
      if (kind == kLineElement || kind == kLineParameter) return GetTagValue(line);
      if (kind == kLineOpenTag) {
        std::string value;
        return BlockValue(cur, value) ? value : def;
      }
      return def;
    }
    if (kind == kLineOpenTag) ++depth;
    if (kind == kLineCloseTag) --depth;
    if (depth < 0) return def;
  }
}

}  // namespace menu
