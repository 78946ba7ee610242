// Hostile and cut-short commit journals through the reader (a journal cut short by a crash is its normal
// input). Only the reader runs: recovery would act on the host paths a hostile journal names.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Tests/Support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Kestrune::Testing::FuzzInputFile journal(".journal");
  Kestrune::Installer::JournalContents contents;
  (void)Kestrune::Installer::ReadCommitJournal(journal.Write(data, size), &contents);
  return 0;
}
