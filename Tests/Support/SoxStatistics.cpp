/*
 * Runs sox through the shell and parses its stat report into numbers by field name.
 */
#include "Tests/Support/SoxStatistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Testing {

std::map<std::string, double> SoxStatistics(const std::string& input, const std::string& effects) {
  TemporaryFolder folder;
  const std::string report = folder.Join("stat.txt");
  std::map<std::string, double> fields;
  // stat reports on standard error, hence the 2>; input and effects go in unquoted so that the
  // shell splits them into separate arguments.
  const std::string command = "sox " + input + " -n " + effects + " stat 2> '" + report + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return fields;
  }
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    // atof skips the padding: "Length (seconds):  1.5" is stored as 1.5 under "Length (seconds)";
    // a line without a colon is dropped.
    if (colon != std::string::npos) fields[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1);
  }
  return fields;
}

std::string RawDeviceSamples(const std::string& path) { return "-t raw -r 22050 -e signed -b 16 -c 2 '" + path + "'"; }

}  // namespace Kestrune::Testing
