// A flow-sounds seam for tests that records what the flows and pages play, in order.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"

namespace Kestrune::Testing {

class RecordedFlowSounds : public Installer::FlowSounds {
 public:
  // Each sound as "name@volume".
  Installer::InstallerStatus Play(const std::string& name, int volume) override {
    played.push_back(name + "@" + std::to_string(volume));
    return {};
  }
  std::vector<std::string> played;
};

}  // namespace Kestrune::Testing
