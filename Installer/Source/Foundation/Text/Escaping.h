// Escaping of texts for the places they are written into: XML attribute values and text (the
// uninstall description, the installation log) and URLs handed to the shell. Both return a new
// text, the whole text escaped (never cut). Reentrant.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::Installer {

// Double quote, ampersand, less-than and greater-than become "&quot;", "&amp;", "&lt;", "&gt;".
std::string EscapeXml(std::string_view text);
// Every byte below 0x21 or above 0x7F and every '%', '<', '>', '{', '}' and double quote becomes '%'
// and two lower-case hex digits. The system code page of this platform is UTF-8, so the bytes are
// those of the UTF-8 text.
std::string EscapeUrl(std::string_view text);

}  // namespace Kestrune::Installer
