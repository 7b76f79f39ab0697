/*
 * Carries arbitrary bytes through XML text and attributes. The two tests tell a writer whether a
 * string would survive as characters; if so AppendEscaped writes it, otherwise one of the hex
 * writers does, and FromHex turns digits back into bytes. Choosing the form and marking it in the
 * output is left to the caller.
 */
#include "objects/dump/xmltext.h"

#include <memory>

#include "kernel/base/hex.h"

namespace ent_xml {

namespace {

// XML 1.0 allows no other characters below 0x20, not even as references. The byte must be
// unsigned: as a signed char, 0xE9 would be negative and pass for a control character.
bool Uncarried(uint8_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

bool NeedsHexForm(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (Uncarried(static_cast<uint8_t>(text[i]))) return true;
  }
  return false;
}

bool NameNeedsHexForm(const char* text, uint32_t length) {
  if (NeedsHexForm(text, length)) return true;
  // A reader trims and collapses spaces in attributes of type ID, so such names would come back
  // changed.
  if (length && (text[0] == ' ' || text[length - 1] == ' ')) return true;
  for (uint32_t i = 1; i < length; ++i) {
    if (text[i] == ' ' && text[i - 1] == ' ') return true;
  }
  return false;
}

void AppendEscaped(KNL_String* out, const char* text, uint32_t length, bool attribute) {
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out->AppendCString("&amp;"); break;
      case '<': out->AppendCString("&lt;"); break;
      case '>': out->AppendCString("&gt;"); break;
      // Left raw, a carriage return would be read back as a newline.
      case '\r': out->AppendCString("&#13;"); break;
      case '"':
        if (attribute) out->AppendCString("&quot;");
        else out->AppendChar(c);
        break;
      // In attributes, raw tabs and newlines are read as spaces.
      case '\t':
        if (attribute) out->AppendCString("&#9;");
        else out->AppendChar(c);
        break;
      case '\n':
        if (attribute) out->AppendCString("&#10;");
        else out->AppendChar(c);
        break;
      default: out->AppendChar(c); break;
    }
  }
}

void AppendHexText(KNL_String* out, const char* text, uint32_t length, uint32_t depth) {
  out->AppendChar('\n');
  KNL_String hex = HexDump(reinterpret_cast<const uint8_t*>(text), length, depth);
  out->Append(hex.c_str(), hex.Length());
  out->AppendChar('\n');
  for (uint32_t i = 0; i < depth; ++i) out->AppendChar('\t');
}

void AppendHexName(KNL_String* out, const char* text, uint32_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < length; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    out->AppendChar(kDigits[byte >> 4]);
    out->AppendChar(kDigits[byte & 15]);
  }
}

KNL_String FromHex(const char* text, uint32_t length) {
  uint32_t count = 0;
  std::unique_ptr<uint8_t[]> bytes(HexParse(text, length, &count));
  KNL_String out;
  // The parsed count sets the length, so zero bytes inside the value are kept.
  if (count) out.AssignChars(reinterpret_cast<const char*>(bytes.get()), count);
  else out = "";
  return out;
}

}  // namespace ent_xml
