// Short texts for display made through the message table (FormatLocalized): byte sizes and the
// pretty names of identifiers such as locale codes. Safe on any thread while the message table is
// only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::Installer {

class LocalizationTable;

// "--" for 0 when dashForZero is set; else the localized "{%.1fGB}" of bytes / 1e9 from
// 1,000,000,000 bytes up, and "{%.1fMB}" of bytes / 1e6 below; of the process's message table, or of `messages`.
std::string FormatByteSize(std::uint64_t bytes, bool dashForZero);
std::string FormatByteSize(const LocalizationTable& messages, std::uint64_t bytes, bool dashForZero);
// "{Pretty_%s}" of the message table, formatted with the identifier.
std::string GetPrettyName(const LocalizationTable& messages, std::string_view identifier);

}  // namespace Kestrune::Installer
