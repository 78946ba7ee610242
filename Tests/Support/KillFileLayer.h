// A file-system layer for whole-process crash tests: a child program pushes it, and the layer kills the
// process with SIGKILL at its nth call, before the call reaches the layers below, as a crash at that
// point would. Every call counts (Close included), so a sweep over n = 1, 2, ... crashes the program at
// every step of what it does; a run that ends before the nth call tells the sweep it is complete.
//
// Thread safety: the count is atomic; pushing REQUIRES that no other thread uses files at the time. Only
// one kill layer may exist in a process, and it stays on the stack until the process ends.
#pragma once

namespace Kestrune::Testing {

class KillFileLayer {
 public:
  // Pushes the layer on the process's file-system stack; it kills nothing until KillAtCall.
  KillFileLayer();
  KillFileLayer(const KillFileLayer&) = delete;
  KillFileLayer& operator=(const KillFileLayer&) = delete;

  // The nth call from now (1 = the next one) kills the process; 0 never does. Counting starts again.
  void KillAtCall(int n);
  // Calls since the last KillAtCall (or the push).
  int Calls() const;
};

}  // namespace Kestrune::Testing
