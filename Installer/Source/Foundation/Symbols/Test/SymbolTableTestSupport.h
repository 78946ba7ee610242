// A line writer for the tests of SymbolTable::Dump and of what reads a dump back: it records every
// line and can be told to answer one of them with an error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer::Testing {

struct RecordingLineWriter {
  InstallerStatus WriteLine(const char* line) {
    lines.push_back(line);
    return lines.size() == failingLine ? ErrorStatus("write failed") : InstallerStatus();
  }

  // The lines, each ended by CR LF, as the uninstall description writer stores them.
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
  }

  std::vector<std::string> lines;
  std::size_t failingLine = 0;  // counted from 1; 0 fails none
};

}  // namespace Kestrune::Installer::Testing
