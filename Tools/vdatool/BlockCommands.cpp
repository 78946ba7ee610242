// block compress / block decompress: one file as one block of the compression dispatcher, as the
// archive store compresses a sector.
#include <limits>
#include <memory>
#include <new>

#include "Source/System/Compression/Compression.h"
#include "Tools/vdatool/CommandGroups.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

// The closing nullptr ends the loop in UsageError; the command group at the end of the file hands
// out the same array.
const char* const UsageLines[] = {"compress --type TYPE [--type TYPE ...] [--level LEVEL] IN OUT",
                                  "decompress IN OUT SIZE", nullptr};

int UsageError() {
  std::string text = "usage:";
  for (const char* const* line = UsageLines; *line != nullptr; ++line)
    text += std::string("\n  vdatool block ") + *line;
  return Fail(text);
}

// Collects one request per --type, in the order given, and takes what is not an option as a path,
// so options may stand before, between or after IN and OUT.
int CompressCommand(const Arguments& arguments) {
  std::vector<System_TComp::CompressionRequest> requests;
  std::uint64_t level = 0;
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--type" || argument == "--level") {
      std::uint64_t value;
      // The limit of 0xFF is what lets the casts to one byte below keep the whole value: 255
      // passes, 256 is refused here.
      if (index + 1 == arguments.size() || !ParseNumber(arguments[index + 1], 0xFF, &value))
        return Fail(argument + " needs a number from 0 to 255 (decimal or 0x hexadecimal)");
      ++index;
      if (argument == "--type")
        requests.push_back({static_cast<std::uint8_t>(value), 0});
      else
        level = value;
    } else if (argument.size() > 1 && argument[0] == '-') {
      // A lone "-" does not get here: it is taken as a path.
      return Fail("unknown option " + argument);
    } else {
      paths.push_back(argument);
    }
  }
  if (requests.empty() || paths.size() != 2) return UsageError();
  // Set only after all arguments are read, so one --level holds for every type, also those named
  // before it; of several --level options the last one counts.
  for (auto& request : requests) request.level = static_cast<std::uint8_t>(level);

  std::vector<std::uint8_t> data;
  std::string error;
  if (!ReadWholeFile(paths[0], &data, &error)) return Fail(error);
  // In place, as the archive store does: the block never grows past the input.
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  bool needsChecksum;
  if (!System_TComp::Compress(data.data(), &length, &needsChecksum, data.data(), length,
                              static_cast<std::uint32_t>(requests.size()), requests.data()))
    return Fail("compression failed: " + LastErrorText("unknown error"));
  // Compress has set length to the size of the block, so only that front part of the buffer is
  // written.
  if (!WriteWholeFile(paths[1], data.data(), length, &error)) return Fail(error);
  return 0;
}

// The caller has to give SIZE, and it must match exactly: a block that unpacks to any other length
// is an error and OUT is not written.
int DecompressCommand(const Arguments& arguments) {
  std::uint64_t size;
  if (arguments.size() != 3) return UsageError();
  if (!ParseNumber(arguments[2], std::numeric_limits<std::uint32_t>::max(), &size))
    return Fail("SIZE must be a number below 4 GiB: " + arguments[2]);

  std::vector<std::uint8_t> block;
  std::string error;
  if (!ReadWholeFile(arguments[0], &block, &error)) return Fail(error);
  // Allocated without throwing, so that a huge SIZE ends in an error message instead of an
  // exception. SIZE 0 still gets one byte of real storage.
  std::unique_ptr<std::uint8_t[]> output(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (output == nullptr) return Fail("not enough memory for " + arguments[2] + " bytes");
  std::uint32_t length = static_cast<std::uint32_t>(size);
  if (!System_TComp::Decompress(output.get(), &length, block.data(), static_cast<std::uint32_t>(block.size())))
    return Fail("decompression failed: " + LastErrorText("the block is damaged or not of this size"));
  // Decompress takes length as the room in output and gives back the bytes it produced. Success
  // with fewer, such as 60 for a SIZE of 100, is refused here.
  if (length != size)
    return Fail("decompression failed: the block holds " + std::to_string(length) + " bytes, not " + arguments[2]);
  if (!WriteWholeFile(arguments[1], output.get(), length, &error)) return Fail(error);
  return 0;
}

// Drops the command's own name, so that both commands count their arguments from 0.
int RunBlockCommand(const Arguments& arguments) {
  if (arguments.empty()) return UsageError();
  const Arguments rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "compress") return CompressCommand(rest);
  if (arguments[0] == "decompress") return DecompressCommand(rest);
  return UsageError();
}

}  // namespace

// The extern declaration in CommandGroups.h gives this constant external linkage; without it a
// const at namespace scope would be visible in this file only.
const CommandGroup BlockCommands = {"block", UsageLines, RunBlockCommand};

}  // namespace VdaTool
