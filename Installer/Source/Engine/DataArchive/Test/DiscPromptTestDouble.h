// A disc prompt for tests: records every request as "label|file|display name" and gives the answer the
// test sets (empty: the user cancelled). Header-only; for tests.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"

namespace Kestrune::Installer::DiscPromptTesting {

class RecordingDiscPrompt : public DiscPrompt {
 public:
  std::string RequestDisc(const std::string& label, const std::string& fileName,
                          const std::string& displayName) override {
    requests.push_back(label + "|" + fileName + "|" + displayName);
    return answer;
  }
  std::vector<std::string> requests;
  std::string answer;
};

}  // namespace Kestrune::Installer::DiscPromptTesting
