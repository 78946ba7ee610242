// SymbolTable::Expand on typical installer texts against a plain std::string and std::unordered_map
// expansion of the same texts, printed as time ratios (ours / baseline). Run it from a quiet machine;
// it is a measurement, not a test.
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Kestrune::Installer::SymbolTable;

// A table the size of a localization file: names of message keys with short values.
constexpr int TableSize = 600;

std::string NameOf(int index) { return "Message" + std::to_string(index) + "Key%s"; }

struct TextKind {
  const char* label;
  std::string text;
};

const std::vector<TextKind>& TextKinds() {
  static const std::vector<TextKind> kinds = {
      {"message", "{" + NameOf(17) + "} {ContactTechSupport} (VDAArchive::Open)"},
      {"path-template", "{InstallPath}Data\\{LocCode}\\locale-{LocCode}.vda"},
      {"no-reference", "C:\\Program Files\\Ryn Online\\Data\\common-2.vda"},
      {"missing-name", "{UnknownPageText} and {" + NameOf(420) + "}"},
      {"long-page-text", std::string(400, 'x') + "{" + NameOf(3) + "}" + std::string(400, 'y') + "{ProductName}"},
  };
  return kinds;
}

std::vector<std::pair<std::string, std::string>> TableEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < TableSize; ++i)
    entries.emplace_back(NameOf(i), "Localized text number " + std::to_string(i) + " %s");
  entries.emplace_back("ContactTechSupport", "Please contact technical support.");
  entries.emplace_back("InstallPath", "C:\\Program Files\\Ryn Online\\");
  entries.emplace_back("LocCode", "enUS");
  entries.emplace_back("ProductName", "Ryn Online");
  return entries;
}

// The baseline: the same expansion rule written the obvious way with standard containers.
std::string BaselineExpand(const std::unordered_map<std::string, std::string>& table, const std::string& text) {
  std::string result;
  std::size_t scan = 0;
  for (;;) {
    std::size_t open = text.find('{', scan);
    if (open == std::string::npos) break;
    std::size_t close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    result += text.substr(scan, open - scan);
    const std::string name = text.substr(open + 1, close - open - 1);
    auto entry = table.find(name);
    result += entry != table.end() ? entry->second : "{" + name + "}";
    scan = close + 1;
  }
  result += text.substr(scan);
  return result;
}

void ExpandOurs(benchmark::State& state, const std::string& text) {
  SymbolTable table;
  for (const auto& [name, value] : TableEntries()) table.Define(name, value);
  for (auto _ : state) benchmark::DoNotOptimize(table.Expand(text));
}

void ExpandBaseline(benchmark::State& state, const std::string& text) {
  std::unordered_map<std::string, std::string> table;
  for (const auto& [name, value] : TableEntries()) table.emplace(name, value);
  for (auto _ : state) benchmark::DoNotOptimize(BaselineExpand(table, text));
}

// The console output as usual, and the time per iteration of every run kept by benchmark name.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  for (const TextKind& kind : TextKinds()) {
    benchmark::RegisterBenchmark((std::string("Expand/") + kind.label).c_str(), ExpandOurs, kind.text);
    benchmark::RegisterBenchmark((std::string("Baseline/") + kind.label).c_str(), ExpandBaseline, kind.text);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSymbolTable::Expand against std::string + std::unordered_map (time ratio, below 1 is faster):\n");
  for (const TextKind& kind : TextKinds()) {
    auto ours = reporter.nanoseconds.find(std::string("Expand/") + kind.label);
    auto baseline = reporter.nanoseconds.find(std::string("Baseline/") + kind.label);
    if (ours == reporter.nanoseconds.end() || baseline == reporter.nanoseconds.end()) continue;  // filtered out
    std::printf("%-15s ours %8.1f ns, baseline %8.1f ns, ratio %.2f\n", kind.label, ours->second, baseline->second,
                ours->second / baseline->second);
  }
  return 0;
}
