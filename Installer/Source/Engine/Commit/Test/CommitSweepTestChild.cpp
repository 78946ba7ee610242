// The child program of the commit kill sweep. It works on C:\Game of the installer prefix it inherits.
//   CommitSweepTestChild commit N   makes the journal's folder and registers the sweep's change set,
//                                   then makes its placeholders, writes its files and commits it (undoing
//                                   the placeholders when the commit fails) with the kill layer set to
//                                   kill the process at the Nth file-system call of all that (0: never). Exit 0 when the
//                                   run ended by itself; it prints "calls=C committed=B".
//   CommitSweepTestChild recover    runs the recovery of an interrupted commit; exit 0 when it succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/Commit/Test/CommitSweepTestChanges.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Tests/Support/KillFileLayer.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace {

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::ConflictTesting;

class StderrLog : public LogLineSink {
 public:
  void AddLine(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
};

int Commit(int killAt) {
  Kestrune::Testing::KillFileLayer killer;
  const InstallerProductData product;
  ConflictManager manager(product);
  InstallerStatusList list;
  killer.KillAtCall(killAt);
  if (!CheckChanges(manager, SweepChanges(), list)) {
    std::fprintf(stderr, "the change set does not check: %s\n", list.empty() ? "" : list.back().GetMessage().c_str());
    return 2;
  }
  if (!MakeAndWrite(manager, SweepChanges(), list)) {
    std::fprintf(stderr, "cannot make and write the files: %s\n", list.empty() ? "" : list.back().GetMessage().c_str());
    return 2;
  }
  TestCommitContext context;
  const bool committed = manager.ResolveConflicts(list, context);
  if (!committed) manager.UncreateAllObjects(list);
  std::fprintf(stderr, "calls=%d committed=%d\n", killer.Calls(), committed ? 1 : 0);
  for (const InstallerStatus& status : list) std::fprintf(stderr, "%s\n", status.GetMessage().c_str());
  return committed ? 0 : 3;
}

int Recover() {
  StderrLog log;
  const InstallerStatus status = RecoverInterruptedCommit(JournalPath(), log, StagingFolder);
  if (status.IsError()) std::fprintf(stderr, "%s\n", status.GetMessage().c_str());
  return status.IsError() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "commit" && argc > 2) return Commit(std::atoi(argv[2]));
  if (mode == "recover") return Recover();
  std::fputs("usage: CommitSweepTestChild commit N | recover\n", stderr);
  return 2;
}
