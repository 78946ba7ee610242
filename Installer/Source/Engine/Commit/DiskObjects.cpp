#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"

#include <atomic>
#include <functional>

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

namespace {

constexpr int MaxAttempts = 50;
constexpr std::uint32_t FirstDelay = 100;
constexpr std::uint32_t DelayStep = 100;

bool DeleteAs(const std::string& path, const DiskObject& object) {
  if (object.kind == File::FileTypeDirectory && !object.link) return File::RemoveDirectory(path.c_str());
  return File::Delete(path.c_str());
}

// The budget kept in `kept` (0 = not yet computed); the first caller's bytes decide it.
std::uint32_t KeptBudget(std::atomic<std::uint32_t>& kept, std::uint64_t processedBytes) {
  std::uint32_t budget = kept.load();
  if (budget != 0) return budget;
  std::uint32_t expected = 0;
  budget = RetryBudgetFor(processedBytes);
  return kept.compare_exchange_strong(expected, budget) ? budget : expected;
}

// Tries `attempt` until it succeeds, 50 tries were made, the budget ran out or the object is gone (no
// try can succeed then), logging every failure but a first one that `quietly` (when given) explains.
// `doing` and `toDo` name the action in the lines: "moving a to b" and "move a to b".
bool Retry(const std::function<bool()>& attempt, const std::string& object, std::uint32_t budget, LogLineSink& log,
           const std::string& doing, const std::string& toDo, const std::function<bool()>& quietly = nullptr) {
  const std::uint64_t start = Time::GetMilliseconds();
  std::uint32_t delay = FirstDelay;
  for (int failures = 1;; ++failures) {
    if (attempt()) return true;
    if (failures == 1 && quietly && quietly()) return false;
    const int elapsed = static_cast<int>(Time::GetMilliseconds() - start);
    if (failures >= MaxAttempts || static_cast<std::uint64_t>(elapsed) > budget ||
        ProbeObject(object).kind == File::FileTypeMissing) {
      log.AddLine(FormatString("Failed to %s.  (%d attempt(s) in %dms)", toDo, failures, elapsed));
      return false;
    }
    log.AddLine(FormatString("Error %s.  Will retry.  (%d attempt(s) in %dms)", doing, failures, elapsed));
    Thread::Sleep(delay);
    delay += DelayStep;
  }
}

}  // namespace

DiskObject ProbeObject(const std::string& path) {
  DiskObject object;
  File::FileInfo info{};
  if (!File::GetPathInfo(path.c_str(), &info)) return object;
  object.link = (info.attributes & File::FileAttributeSymbolicLink) != 0;
  object.kind = info.type;
  object.readOnly = !object.link && (info.attributes & File::FileAttributeReadOnly) != 0;
  return object;
}

bool DeleteObject(const std::string& path) {
  DiskObject object = ProbeObject(path);
  return object.kind != File::FileTypeMissing && DeleteAs(path, object);
}

std::uint32_t RetryBudgetFor(std::uint64_t processedBytes) {
  const double budget = static_cast<double>(processedBytes) * 0.00006;
  if (budget < MinimumRetryBudget) return MinimumRetryBudget;
  if (budget > MaximumRetryBudget) return MaximumRetryBudget;
  return static_cast<std::uint32_t>(budget);
}

std::uint32_t GetMoveRetryBudget(std::uint64_t processedBytes) {
  static std::atomic<std::uint32_t> kept{0};
  return KeptBudget(kept, processedBytes);
}

std::uint32_t GetDeleteRetryBudget(std::uint64_t processedBytes) {
  static std::atomic<std::uint32_t> kept{0};
  return KeptBudget(kept, processedBytes);
}

bool MoveWithRetry(const std::string& from, const std::string& to, std::uint32_t budget, LogLineSink& log,
                   MoveNames names) {
  if (from.empty() || to.empty()) return false;
  const std::uint32_t mode = names.asWritten ? HostFile::OpenNamedAsWritten : 0u;
  // Only a failed first try looks at the names: a move that succeeds needs no look before it.
  const auto hopeless = [&] {
    return ProbeObject(from).kind == File::FileTypeMissing ||
           (names.toFree && ProbeObject(to).kind != File::FileTypeMissing);
  };
  return Retry([&] { return File::Move(from.c_str(), to.c_str(), mode); }, from, budget, log,
               "moving " + from + " to " + to, "move " + from + " to " + to, hopeless);
}

bool DeleteWithRetry(const std::string& path, std::uint32_t budget, LogLineSink& log) {
  if (path.empty()) return false;
  const DiskObject object = ProbeObject(path);
  if (object.kind == File::FileTypeMissing) return false;
  return Retry([&] { return DeleteAs(path, object); }, path, budget, log, "deleting " + path, "delete " + path);
}

}  // namespace Kestrune::Installer
