/*
 * Counts each request that passes the layer and ends the process when the count reaches a set
 * number; other requests go on down. The counters are global because the layer function is given
 * no object.
 */
#include "Tests/Support/KillFileLayer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Testing {
namespace {

std::atomic<int> calls{0};
std::atomic<int> killAt{0};

bool CountAndKill(File::FileSystemLayer* through, File::FileRequest* request) {
  const int call = calls.fetch_add(1) + 1;
  if (call == killAt.load()) kill(getpid(), SIGKILL);
  return Layer::Forward(through, request);
}

constinit const File::FileSystemLayer KillLayerTemplate = Layer::MakeUniformTemplate(&KillLayerTemplate, &CountAndKill);

}  // namespace

KillFileLayer::KillFileLayer() {
  if (!File::PushLayer(KillLayerTemplate)) {
    std::fputs("KillFileLayer: the layer could not be pushed\n", stderr);
    std::abort();
  }
}

void KillFileLayer::KillAtCall(int n) {
  // Disarmed first, so that a call between these stores cannot match the old number.
  killAt.store(0);
  calls.store(0);
  killAt.store(n);
}

int KillFileLayer::Calls() const { return calls.load(); }

}  // namespace Kestrune::Testing
