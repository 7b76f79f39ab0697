#include "menu/data_file.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "menu/forms/file_watch.h"
#include "menu/forms/paths.h"
#include "menu/functions.h"
#include "menu/text.h"

namespace menu {

namespace {

constexpr size_t npos = std::string_view::npos;

// Mid(text, start, length) with 1-based start; out-of-range pieces give what is there.
std::string_view Mid(std::string_view text, size_t start, long length) {
  if (start < 1 || start > text.size() || length <= 0) return {};
  return text.substr(start - 1, static_cast<size_t>(length));
}

constexpr std::string_view kNoTag = "bad, no tag";

// The tag name of a line of the given kind, as a piece of the line (or kNoTag).
std::string_view TagNameOf(std::string_view line, int kind) {
  switch (kind) {
    case kLineText:
      return kNoTag;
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
      return line.substr(q + 1, end - q - 1);
    }
    default: {  // close tag
      const size_t at = line.find("</");
      const size_t gt = line.find('>', at + 2);
      if (gt == npos) return {};
      return line.substr(at + 2, gt - at - 2);
    }
  }
}

}  // namespace

int GetLineType(std::string_view line) {
  if (line.find('<') == npos || line.find('>') == npos) return kLineText;
  if (line.find("</") == npos && line.find("/>") == npos) return kLineOpenTag;
  if (StartsWith(line, "</")) return kLineCloseTag;
  if (line.find("/>") != npos) return kLineParameter;
  return kLineElement;
}

std::string GetTagName(std::string_view line) { return std::string(TagNameOf(line, GetLineType(line))); }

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

namespace {

// Calls `part(name)` for each name of a section path (one leading and one trailing "\"
// ignored) until it gives false; false then.
template <class F>
bool ForEachSectionPart(std::string_view section, F&& part) {
  if (StartsWith(section, "\\")) section.remove_prefix(1);
  if (!section.empty() && section.back() == '\\') section.remove_suffix(1);
  if (section.empty()) return true;
  for (;;) {
    const size_t at = section.find('\\');
    if (!part(section.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    section.remove_prefix(at + 1);
  }
}

}  // namespace

std::vector<std::string> SplitSectionPath(std::string_view section) {
  std::vector<std::string> parts;
  ForEachSectionPart(section, [&](std::string_view part) {
    parts.emplace_back(part);
    return true;
  });
  return parts;
}

namespace {

// Calls `line(start, length)` for each line of a text; a line ends at CR, CR LF or LF.
template <class F>
void ForEachLine(std::string_view text, F&& line) {
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      line(start, i - start);
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) line(start, text.size() - start);
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](size_t start, size_t length) { lines.emplace_back(text.substr(start, length)); });
  return lines;
}

namespace {

char UpperAsciiChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Names compared without regard to ASCII case, looked up as pieces of text.
struct NoCaseHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : s) h = (h ^ static_cast<unsigned char>(UpperAsciiChar(c))) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (UpperAsciiChar(a[i]) != UpperAsciiChar(b[i])) return false;
    }
    return true;
  }
};

}  // namespace

// The lines of a data file, each trimmed and classified once, with the indexes through
// which a lookup takes the same steps as a scan from the top of the file without reading
// the lines in between. For line i: its kind, the depth of tags before it, and the first
// line from i on whose close tag ends the block that line i lies in. For each tag name
// (names compared without regard to case): the lines that bear it, in all and at each
// depth.
class DataFileContent {
 public:
  explicit DataFileContent(std::string text) : text_(std::move(text)) {
    ForEachLine(text_, [&](size_t start, size_t length) {
      std::string_view line(text_.data() + start, length);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      const auto i = static_cast<uint32_t>(lines_.size());
      const int kind = GetLineType(line);
      lines_.push_back(line);
      kinds_.push_back(static_cast<uint8_t>(kind));
      const int32_t depth = depth_.back();
      depth_.push_back(depth + (kind == kLineOpenTag) - (kind == kLineCloseTag));
      const std::string_view name = TagNameOf(line, kind);
      auto it = ids_.find(name);
      if (it == ids_.end()) {
        it = ids_.emplace(std::string(name), static_cast<uint32_t>(named_.size())).first;
        named_.emplace_back();
      }
      named_[it->second].push_back(i);
      named_at_[Key(it->second, depth)].push_back(i);
      if (kind == kLineOpenTag && first_open_ == kNone) first_open_ = i;
    });
    // Scanning backwards: next[d] is the first line from i on after which the depth is d.
    const auto n = static_cast<uint32_t>(lines_.size());
    const auto [lowest, highest] = std::minmax_element(depth_.begin(), depth_.end());
    std::vector<uint32_t> next(static_cast<size_t>(*highest - *lowest) + 1, n);
    ends_.assign(n, n);
    for (uint32_t i = n; i-- > 0;) {
      next[static_cast<size_t>(depth_[i + 1] - *lowest)] = i;
      if (depth_[i] - 1 >= *lowest) ends_[i] = next[static_cast<size_t>(depth_[i] - 1 - *lowest)];
    }
  }

  // The value of `key` in `section`; nothing where the scan from the top gives the default.
  std::optional<std::string> Lookup(const std::string& key, const std::string& section) const {
    const auto n = static_cast<uint32_t>(lines_.size());
    if (first_open_ == kNone) return std::nullopt;
    uint32_t at = first_open_ + 1;  // the next line to read
    // Each part of the section is the first line bearing its name, at any depth, before the
    // block that the search starts in closes.
    const bool found_section = ForEachSectionPart(section, [&](std::string_view part) {
      if (at >= n) return false;
      const uint32_t found = FirstFrom(Named(part), at);
      if (found >= ends_[at]) return false;
      at = found + 1;
      return true;
    });
    if (!found_section) return std::nullopt;
    // The key is the first line bearing its name at the section's own depth.
    if (at >= n) return std::nullopt;
    const uint32_t found = FirstFrom(NamedAt(key, depth_[at]), at);
    if (found >= ends_[at]) return std::nullopt;
    switch (kinds_[found]) {
      case kLineElement:
      case kLineParameter:
        return GetTagValue(lines_[found]);
      case kLineOpenTag:
        return BlockValue(found + 1);
      default:
        return std::nullopt;
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static uint64_t Key(uint32_t name, int32_t depth) { return uint64_t{name} << 32 | static_cast<uint32_t>(depth); }

  const std::vector<uint32_t>* Named(std::string_view name) const {
    auto it = ids_.find(name);
    return it == ids_.end() ? nullptr : &named_[it->second];
  }
  const std::vector<uint32_t>* NamedAt(std::string_view name, int32_t depth) const {
    auto it = ids_.find(name);
    if (it == ids_.end()) return nullptr;
    auto at = named_at_.find(Key(it->second, depth));
    return at == named_at_.end() ? nullptr : &at->second;
  }
  // The first of the lines at or after `from`; kNone when there is none.
  static uint32_t FirstFrom(const std::vector<uint32_t>* lines, uint32_t from) {
    if (lines == nullptr) return kNone;
    auto it = std::lower_bound(lines->begin(), lines->end(), from);
    return it == lines->end() ? kNone : *it;
  }
  // The text lines directly inside the block that starts at line `from`, each followed by
  // CR LF; nothing when the file ends before the block does.
  std::optional<std::string> BlockValue(uint32_t from) const {
    if (from >= lines_.size() || ends_[from] >= lines_.size()) return std::nullopt;
    std::string value;
    for (uint32_t i = from; i < ends_[from]; ++i) {
      if (kinds_[i] == kLineText && depth_[i] == depth_[from]) {
        value.append(lines_[i]);
        value += "\r\n";
      }
    }
    return value;
  }

  std::string text_;
  std::vector<std::string_view> lines_;  // trimmed, into text_
  std::vector<uint8_t> kinds_;
  std::vector<int32_t> depth_{0};  // before each line, and after the last
  std::vector<uint32_t> ends_;
  std::unordered_map<std::string, uint32_t, NoCaseHash, NoCaseEqual> ids_;  // by tag name
  std::vector<std::vector<uint32_t>> named_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> named_at_;
  uint32_t first_open_ = kNone;
};

namespace {

std::atomic<uint64_t> g_reads{0};

// The data file as last read, read again only when it may have changed.
class DataFileCache {
 public:
  DataFileSnapshot Get(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (content_ && file == file_ && !watch_.Changed()) return content_;
    content_.reset();
    file_ = file;
    if (!FileExists(file)) return nullptr;
    const std::string path = forms::SystemPath(file);
    watch_.Start(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return nullptr;
    ++g_reads;
    content_ = std::make_shared<const DataFileContent>(DecodeDataText(bytes.str()));
    return content_;
  }

 private:
  std::mutex mutex_;
  std::string file_;
  DataFileSnapshot content_;
  forms::FileWatch watch_;
};

DataFileCache& Cache() {
  static DataFileCache cache;
  return cache;
}

}  // namespace

uint64_t DataFileReadCount() { return g_reads.load(); }

DataFileSnapshot CurrentDataFile(const std::string& file) { return Cache().Get(file); }

std::string GetXMLValue(const std::string& key, const std::string& section, const DataFileSnapshot& content,
                        const std::string& def) {
  if (!content) return def;
  std::optional<std::string> value = content->Lookup(key, section);
  return value ? std::move(*value) : def;
}

std::string GetXMLValue(const std::string& key, const std::string& section, const std::string& file,
                        const std::string& def) {
  return GetXMLValue(key, section, CurrentDataFile(file), def);
}

}  // namespace menu
