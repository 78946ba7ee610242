// The words of the file objects' errors: through the message table a file was given, else (null) through
// the process's.
#pragma once

#include <string>

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

template <typename... Args>
std::string FileMessage(const LocalizationTable* messages, const char* format, const Args&... args) {
  return messages != nullptr ? FormatLocalized(*messages, format, args...) : FormatLocalized(format, args...);
}

}  // namespace Kestrune::Installer
