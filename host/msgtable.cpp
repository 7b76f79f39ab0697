#include "host/msgtable.h"

#include <cctype>

namespace host {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::string word;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool Fail(std::string* error, size_t line, const std::string& what) {
  if (error) *error = "line " + std::to_string(line) + ": " + what;
  return false;
}

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const MsgMethod* MsgTable::Find(const std::string& name) const {
  for (const MsgMethod& m : methods) {
    if (SameName(m.name, name)) return &m;
  }
  return nullptr;
}

bool ParseMsgTable(const std::string& text, MsgTable* out, std::string* error) {
  MsgTable table;
  size_t lineNo = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    size_t comment = line.find("--");
    if (comment != std::string::npos) line.erase(comment);
    line = Trim(line);
    if (line.empty()) continue;

    std::vector<std::string> head = Words(line.substr(0, line.find(',')));
    if (SameName(head[0], "xtra")) {
      if (!table.className.empty()) return Fail(error, lineNo, "a second \"xtra\" line");
      if (head.size() != 2) return Fail(error, lineNo, "the \"xtra\" line names no class");
      table.className = head[1];
      continue;
    }
    if (table.className.empty()) return Fail(error, lineNo, "a method before the \"xtra\" line");

    MsgMethod method;
    method.selector = static_cast<uint32_t>(table.methods.size());
    size_t nameEnd = 0;
    while (nameEnd < line.size() && !std::isspace(static_cast<unsigned char>(line[nameEnd])) && line[nameEnd] != ',')
      ++nameEnd;
    method.name = line.substr(0, nameEnd);
    if (method.name[0] == '*') {
      method.global = true;
      method.name.erase(0, 1);
    }
    if (method.name.empty()) return Fail(error, lineNo, "a method without a name");
    if (table.Find(method.name)) return Fail(error, lineNo, "a second method \"" + method.name + "\"");

    std::string rest = Trim(line.substr(nameEnd));
    std::vector<std::string> parts;
    if (!rest.empty()) {
      size_t start = 0;
      while (true) {
        size_t comma = rest.find(',', start);
        parts.push_back(Trim(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "*") {
        if (i + 1 != parts.size()) return Fail(error, lineNo, "\"*\" before the last argument");
        method.varargs = true;
        continue;
      }
      std::vector<std::string> decl = Words(parts[i]);
      if (decl.size() != 2) return Fail(error, lineNo, "an argument that is not \"type name\"");
      method.args.push_back({decl[0], decl[1]});
    }
    if (!method.global) {
      if (method.args.empty() || !SameName(method.args[0].type, "object") || !SameName(method.args[0].name, "me"))
        return Fail(error, lineNo, "an instance method without \"object me\"");
      method.args.erase(method.args.begin());
    }
    table.methods.push_back(std::move(method));
  }
  if (table.className.empty()) return Fail(error, lineNo, "no \"xtra\" line");
  *out = std::move(table);
  return true;
}

}  // namespace host
