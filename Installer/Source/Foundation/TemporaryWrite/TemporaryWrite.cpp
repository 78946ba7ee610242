/*
 * Puts a complete file under a name by way of a temporary neighbour. WriteThroughTemporaryFile
 * creates the neighbour, writes the pieces into it, closes it and only then moves it to the final
 * name, deleting it again when a step fails. RemoveStaleTemporaryFiles deals with neighbours left
 * by writes that never got that far, and recognises them purely by their names. The code that
 * makes those names and the code that matches them therefore have to agree.
 */
#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Replacements/Replacements.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

namespace File = Kestrune::File;

// A name taken by someone else is passed over; a few tries make a clash all but impossible.
constexpr int TemporaryNameAttempts = 3;
// 104 stands for a file not written as well as for a folder not made.
constexpr std::int32_t StatusCodeWriteFailed = StatusCodeFolderNotCreated;

// The method name is appended in parentheses after the localized text, and the code travels in the
// status detail, where callers read it with GetCode.
InstallerStatus Failure(const char* key, const std::string& path, std::int32_t code, const char* method) {
  return ErrorStatusWithDetail(FormatLocalized(key, ToShownPath(path)) + " (" + method + ")", StatusDetail(code, ""));
}

bool WriteAll(File::FileHandle file, std::string_view bytes) {
  while (!bytes.empty()) {
    // Write takes a 32-bit length, so a larger piece goes out in several calls: 5 GiB is sent as
    // 4294967295 bytes and then 1073741825. The same variable brings back how much was written,
    // which may be less than asked.
    std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<std::uint32_t>::max()));
    // A write that succeeds with zero bytes counts as a failure, as the loop would otherwise never
    // end.
    if (!File::Write(file, bytes.data(), &length) || length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// Opens a new file beside `path` that nothing else has; its name goes to `temporary`.
File::FileHandle CreateTemporaryFile(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt) {
    // The number is padded with zeros to eight lower-case digits, so 0x1a2b gives
    // ".00001a2b.temp".
    temporary = path + FormatString(".%08x.temp", Kestrune::Process::GetHostProcessPlatform().UnpredictableNumber());
    // A refusal here ends the attempts at once; only a failed open is tried again under a new
    // number.
    if (!Replacements::KeepBeforeWriting(path, temporary)) return nullptr;
    File::FileHandle file = nullptr;
    if (File::OpenPath(temporary.c_str(), File::OpenWrite | File::OpenCreateNew, &file)) return file;
  }
  return nullptr;
}

constexpr std::string_view TemporarySuffix = ".temp";
// The suffix and digit count repeat the format string in CreateTemporaryFile. If either side
// changes alone, leftovers are no longer found.
constexpr std::size_t TemporaryDigits = 8;

// `name` is `target` followed by ".<8 lower-case hex digits>.temp", the form CreateTemporaryFile makes.
bool IsTemporaryName(std::string_view name, std::string_view target) {
  // For the target "log.html" this is 8 + 1 + 8 + 5 = 22. Checking the length first keeps the
  // index and the substring below within the name.
  const std::size_t length = target.size() + 1 + TemporaryDigits + TemporarySuffix.size();
  if (name.size() != length || !name.ends_with(TemporarySuffix) || name[target.size()] != '.') return false;
  if (String::CompareNoCaseN(name.data(), std::string(target).c_str(), target.size()) != 0) return false;
  const std::string_view digits = name.substr(target.size() + 1, TemporaryDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Handed to CollectStaleFile through the entry's user value. `target` only views the caller's
// path, which must outlive the search.
struct StaleSearch {
  std::string_view target;
  std::vector<std::string> found;
};

bool CollectStaleFile(const File::FileEnumerateEntry& entry) {
  auto& search = *static_cast<StaleSearch*>(entry.userValue);
  if (!entry.isDirectory && IsTemporaryName(entry.name, search.target)) search.found.push_back(entry.name);
  return true;
}

}  // namespace

void RemoveStaleTemporaryFiles(const std::string& path) {
  // Without a separator the search gives npos, and adding 1 wraps it to 0, so the whole path is
  // the name and the folder is empty.
  const std::size_t nameStart = path.find_last_of("\\/") + 1;  // 0 without a separator
  const std::string folder = path.substr(0, nameStart);
  StaleSearch search{std::string_view(path).substr(nameStart), {}};
  // With an empty target, a file called just ".0123abcd.temp" would match, though it belongs to no
  // path given here.
  if (search.target.empty()) return;
  Kestrune::Debug::IgnoreFailure(
      File::Enumerate(folder.empty() ? "." : folder.c_str(), &search, &CollectStaleFile, false),
      "a folder that cannot be read holds no stale temporary");
  // Deleting starts after the enumeration has ended, so the folder does not change while it is
  // being walked.
  for (const std::string& name : search.found)
    Kestrune::Debug::IgnoreFailure(File::Delete((folder + name).c_str()), "a stale temporary left only takes room");
}

InstallerStatus WriteThroughTemporaryFile(const std::string& path, std::initializer_list<std::string_view> pieces,
                                          FilePlacement placement, const char* method) {
  std::string temporary;
  File::FileHandle file = CreateTemporaryFile(path, temporary);
  if (file == nullptr)
    return Failure("{CouldntCreateFile%s} {ContactTechSupport}", path, StatusCodeFileNotOpened, method);
  bool written =
      std::all_of(pieces.begin(), pieces.end(), [file](std::string_view piece) { return WriteAll(file, piece); });
  if (written && placement == FilePlacement::ReplaceDurably) written = File::Flush(file);
  // Close stands first so that it also runs after a failed write; the other way round, the handle
  // would stay open while the file is deleted below.
  written = File::Close(file) && written;
  if (!written) {
    Kestrune::Debug::IgnoreFailure(File::Delete(temporary.c_str()), "the failed write is what is reported");
    return Failure("{ErrorWriting%s} {ContactTechSupport}", path, StatusCodeWriteFailed, method);
  }
  // A durable replacement is not attempted unless KeepBeforeReplacing agrees, and a refusal is
  // reported like a failed rename.
  const bool named = placement == FilePlacement::ReplaceDurably
                         ? Replacements::KeepBeforeReplacing(path) && File::Replace(temporary.c_str(), path.c_str())
                         : File::Move(temporary.c_str(), path.c_str());
  if (named) return InstallerStatus();
  // Deleted before the outcome is decided, because the temporary is unwanted both on an error and
  // when an existing file is kept.
  Kestrune::Debug::IgnoreFailure(File::Delete(temporary.c_str()), "the failed placement is what is reported");
  if (placement == FilePlacement::KeepExisting && File::IsFile(path.c_str())) return InstallerStatus();
  return Failure("{CouldntCreateFile%s} {ContactTechSupport}", path, StatusCodeFileNotOpened, method);
}

}  // namespace Kestrune::Installer
