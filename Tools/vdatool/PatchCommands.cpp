// patch apply / patch wrap: see PatchCommands.h.
#include "Tools/vdatool/PatchCommands.h"

#include <cstring>
#include <memory>
#include <new>

#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/util/Patch/PatchWriter.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

namespace Patch = Kestrune::Patch;

// Main.cpp prints these after the group's name and UsageError puts "patch" before them, so the
// entries start at the subcommand. The nullptr ends both loops.
const char* const UsageLines[] = {"apply PATCH SOURCE OUT", "wrap --bsdiff BSDIFF_PATCH SOURCE TARGET OUT", nullptr};

int UsageError() {
  std::string text = "usage:";
  for (const char* const* line = UsageLines; *line != nullptr; ++line)
    text += std::string("\n  vdatool patch ") + *line;
  return Fail(text);
}

// Spells a tag as four characters, lowest byte first: 0x30445342 gives "BSD0". The cast keeps the
// low eight bits of each shift.
std::string TagText(std::uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += static_cast<char>(tag >> (8 * i));
  return text;
}

// Applies `patch` to `source` into a new buffer of the patch's target size; on failure returns false with
// the reason in `error`.
bool ApplyPatch(Patch::Patch* patch, const std::vector<std::uint8_t>& source, std::unique_ptr<std::uint8_t[]>* target,
                std::string* error) {
  // The target size comes from the patch, so a huge one must end in an error message and not an
  // exception, hence nothrow. The size_t one makes the sum in size_t and gives an empty target a
  // buffer of one byte.
  target->reset(new (std::nothrow) std::uint8_t[patch->GetTargetSize() + std::size_t{1}]);
  if (*target == nullptr) {
    *error = "not enough memory for a target of " + std::to_string(patch->GetTargetSize()) + " bytes";
    return false;
  }
  // Drops errors left by earlier calls, so that the text below can only come from this Apply.
  Kestrune::Debug::SetErrorChain(nullptr);
  if (!patch->Apply(source.data(), static_cast<std::uint32_t>(source.size()), target->get(), patch->GetTargetSize())) {
    *error = "applying the patch failed: " +
             LastErrorText("transform " + TagText(patch->GetTransformType()) + " is not applied by vdatool");
    return false;
  }
  return true;
}

int ApplyCommand(const Arguments& arguments) {
  if (arguments.size() != 3) return UsageError();
  const std::string& patchPath = arguments[0];
  const std::string& sourcePath = arguments[1];
  std::vector<std::uint8_t> bytes, source;
  std::unique_ptr<std::uint8_t[]> target;
  std::string error;
  // The || stops at the first file that fails, so `error` describes that one.
  if (!ReadWholeFile(patchPath, &bytes, &error) || !ReadWholeFile(sourcePath, &source, &error)) return Fail(error);

  // The buffer only points into `bytes`, which must stay unchanged while the patch is in use;
  // being declared earlier, it is also destroyed later. Setting `present` to `total` says that the
  // whole patch is already there.
  auto buffer = std::make_unique<Patch::PatchBuffer>();
  buffer->data = bytes.data();
  buffer->present = buffer->total = static_cast<std::uint32_t>(bytes.size());
  std::string text;
  std::unique_ptr<Patch::Patch> patch = Patch::CreatePatch(std::move(buffer), &text);
  if (patch == nullptr) return Fail(patchPath + " is not a usable patch: " + text);
  // Runs before any transform, since a patch applied to another source would at best produce
  // garbage.
  if (!patch->VerifySource(source.data(), static_cast<std::uint32_t>(source.size()), &text))
    return Fail(sourcePath + " is not the source of this patch " + text);
  if (!ApplyPatch(patch.get(), source, &target, &error)) return Fail(error);

  // A new-style patch knows its result, so a damaged transform cannot pass unnoticed.
  Patch::NewStyleHeader header;
  // Other patch types skip this check, as there is no target MD5 to compare with. The header is
  // read again from the raw bytes.
  if (std::strcmp(patch->GetTypeName(), "v2patch") == 0 &&
      Patch::ReadNewStyleHeader(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &header)) {
    std::uint8_t digest[Kestrune::Hash::MD5DigestSize];
    Kestrune::Hash::MD5Digest(patch->GetTargetSize(), target.get(), digest);
    if (!Kestrune::Hash::MD5Equal(digest, header.targetMD5))
      return Fail("the patched result is not the patch's target " + Patch::MD5MismatchText(header.targetMD5, digest));
  }
  // Reached only after the checks above, so a rejected patch or result leaves OUT untouched.
  if (!WriteWholeFile(arguments[2], target.get(), patch->GetTargetSize(), &error)) return Fail(error);
  return 0;
}

int WrapCommand(const Arguments& arguments) {
  // "wrap" itself is already gone: 0 is the option, 1 the bsdiff patch, 2 the source, 3 the target
  // and 4 the output.
  if (arguments.size() != 5 || arguments[0] != "--bsdiff") return UsageError();
  const std::string& sourcePath = arguments[2];
  const std::string& targetPath = arguments[3];
  std::vector<std::uint8_t> toolPatch, source, target;
  std::string error;
  if (!ReadWholeFile(arguments[1], &toolPatch, &error) || !ReadWholeFile(sourcePath, &source, &error) ||
      !ReadWholeFile(targetPath, &target, &error))
    return Fail(error);

  // The three stages of the patch: the tool's file converted, then packed as transform data, then
  // complete with its header.
  std::vector<std::uint8_t> bsdiff40, packed, patch;
  if (!Patch::ConvertBsdiffToolPatch(toolPatch.data(), toolPatch.size(), &bsdiff40))
    return Fail(arguments[1] + " is not a usable bsdiff patch: " + LastErrorText("unknown error"));
  // The sizes are set here and the digests start as zeros; both MD5s must be filled in before
  // BuildNewStylePatch takes the header.
  Patch::NewStyleHeader header{
      static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(target.size()), {}, {}};
  Kestrune::Hash::MD5Digest(source.size(), source.data(), header.sourceMD5);
  Kestrune::Hash::MD5Digest(target.size(), target.data(), header.targetMD5);
  if (!Patch::PackBsdiff40(bsdiff40, 0, &packed) ||
      !Patch::BuildNewStylePatch(header, Patch::TransformPackedBsdiff, packed, &patch))
    return Fail("cannot build the patch: " + LastErrorText("unknown error"));

  // Never write a patch that does not do its job.
  std::unique_ptr<Patch::Patch> parsed =
      Patch::CreateFromBuffer(patch.data(), static_cast<std::uint32_t>(patch.size()));
  std::unique_ptr<std::uint8_t[]> result;
  if (parsed == nullptr) return Fail("the built patch does not read back: " + LastErrorText("unknown error"));
  // The header took its target size from `target`, so the result is long enough for memcmp. An
  // empty target skips the comparison because its data() may be null. When only the bytes differ,
  // `error` stays empty and the message ends without a reason in brackets.
  if (!ApplyPatch(parsed.get(), source, &result, &error) ||
      (!target.empty() && std::memcmp(result.get(), target.data(), target.size()) != 0))
    return Fail("the bsdiff patch does not turn " + sourcePath + " into " + targetPath +
                (error.empty() ? std::string() : " (" + error + ")"));
  if (!WriteWholeFile(arguments[4], patch.data(), patch.size(), &error)) return Fail(error);
  return 0;
}

int RunPatchCommand(const Arguments& arguments) {
  // Has to come first: begin() + 1 and arguments[0] both need at least one argument.
  if (arguments.empty()) return UsageError();
  const Arguments rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "apply") return ApplyCommand(rest);
  if (arguments[0] == "wrap") return WrapCommand(rest);
  return UsageError();
}

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in
// PatchCommands.h is what lets Main.cpp link to it.
const CommandGroup PatchCommands = {"patch", UsageLines, RunPatchCommand};

}  // namespace VdaTool
