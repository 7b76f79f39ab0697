// The text forms of the XML dump, shared by the writer and the loader.
//
// Element text and attribute values are written in the document's
// ISO-8859-1 with "&", "<" and ">" as entity references and a carriage
// return as a character reference (XML reads a bare one as a line feed);
// attribute values also escape the double quote, the tab and the line feed,
// which XML would read as blanks. A text holding a byte that XML 1.0 cannot
// carry at all (the control bytes other than tab, line feed and carriage
// return) is written instead in the hexadecimal form and marked: an element
// text by the attribute form="hex", a name by nameform="hex". A name whose
// blanks XML would fold (leading, trailing or doubled blanks: the document
// type declares names as IDs) takes the hexadecimal form as well. Readers of
// the plain form ignore the marks.
//
// Hexadecimal form of an element text at depth d: a line feed, lines of up
// to 16 bytes (two upper-case digits a byte, one blank between bytes, each
// line indented by d + 1 tabs, none at depth 0) joined by line feeds, then a
// line feed and d tabs; the same form the binary values take. A name's form
// is the digits alone. The reader skips white space between the pairs, so
// either form reads back.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"

namespace ent_xml {

constexpr const char* kFormAttribute = "form";
constexpr const char* kNameFormAttribute = "nameform";
constexpr const char* kHexForm = "hex";

// The text holds a byte that XML cannot carry.
bool NeedsHexForm(const char* text, uint32_t length);
// As NeedsHexForm, or its blanks would be folded as those of an ID.
bool NameNeedsHexForm(const char* text, uint32_t length);
// Appends the text escaped for element text (attribute: for a value in
// double quotes).
void AppendEscaped(KNL_String* out, const char* text, uint32_t length, bool attribute);
// Appends the hexadecimal form of an element text at the depth.
void AppendHexText(KNL_String* out, const char* text, uint32_t length, uint32_t depth);
// Appends the hexadecimal digits of a name.
void AppendHexName(KNL_String* out, const char* text, uint32_t length);
// The bytes of a hexadecimal form (either kind); empty for none.
KNL_String FromHex(const char* text, uint32_t length);

}  // namespace ent_xml
