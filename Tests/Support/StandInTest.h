// For tests of the stand-ins that keep what they were asked in the prefix, and of the file-list
// operations that use them: the text a stand-in left, an operation made from an attribute list, and the
// check that uninstall records are well-formed XML.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Testing {

// The text of <prefix>/<name>; empty when there is no such file.
inline std::string PrefixFileText(const SandboxPrefix& sandbox, const std::string& name) {
  const std::string path = sandbox.Prefix() + "/" + name;
  return std::filesystem::exists(path) ? ReadFileText(path) : std::string();
}

// An Operation made with `context` whose ParseAttributes took the (name, value, ...) list; the test fails
// unless parsing gave `expectedLevel`.
template <typename Operation, typename Context>
Operation ParsedOperation(Context& context, std::vector<const char*> attributes, int expectedLevel = 0) {
  attributes.push_back(nullptr);
  Operation operation(context);
  EXPECT_EQ(static_cast<int>(operation.ParseAttributes(attributes.data()).GetLevel()), expectedLevel);
  return operation;
}

// Fails the test unless xmllint reads the records, inside a root element, as well-formed XML.
inline void ExpectWellFormedRecords(const TemporaryFolder& folder, const std::vector<std::string>& records) {
  std::string document = "<uninstall>\n";
  for (const std::string& record : records) document += record + "\n";
  const std::string path = folder.Join("records.xml");
  WriteFileText(path, document + "</uninstall>\n");
  int exitCode = -1;
  const std::string output = RunCommand("xmllint --noout '" + path + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << output << document;
}

}  // namespace Kestrune::Testing
