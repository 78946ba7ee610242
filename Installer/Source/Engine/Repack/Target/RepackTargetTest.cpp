/*
 * Checks two building blocks of repack targets without any real archive. The first test feeds
 * slash-separated attribute texts to the pair reader and compares what its callback saw, in order.
 * The second calls the archive operations on a test target that is no archive and expects an error
 * naming the operation.
 */
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"

namespace Kestrune::Installer {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(AttributePairs, AreReadUpToThePairWithAnEmptyPart) {
  struct Case {
    const char* text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"type_and_creator/TEXTKSTR", {{"type_and_creator", "TEXTKSTR"}}},
      {"a/1/b/2", {{"a", "1"}, {"b", "2"}}},
      {"a/1/b/2/", {{"a", "1"}, {"b", "2"}}},
      {"a//type_and_creator/TEXTKSTR", {}},  // the first value is empty: nothing after it counts
      {"/1/a/2", {}},
      {"a/1/b", {{"a", "1"}}},
      {"a/1//2/c/3", {{"a", "1"}}},
  };
  // Reading stops at the first bad pair but keeps what came before: "a/1//2/c/3" yields a=1, then
  // meets an empty name, so c=3 is never reported. In "a/1/b" the name b has no value and is
  // dropped.
  for (const Case& c : cases) {
    Pairs seen;
    ForEachAttributePair(c.text, [&](std::string_view name, std::string_view value) {
      seen.emplace_back(std::string(name), std::string(value));
    });
    EXPECT_EQ(seen, c.pairs) << c.text;
  }
}

// The four calls run while the table is built, so the pointer checks after the loop see their
// effects: a refused call must leave its output pointer as it was. Flags have no such error and
// come back unchanged.
TEST(RepackTargetBase, ArchiveOperationsFailOnTargetsThatAreNoArchive) {
  OperationTesting::TestOperationContext context;
  TargetTesting::ReleaseCountingTarget target(context);
  HTFILE* handle = nullptr;
  HTARCHIVE archive = nullptr;
  VDAFile source;
  const struct {
    InstallerStatus status;
    const char* message;
  } cases[] = {
      {target.OpenCompressor(10, 0, &handle), "Current target is not an VDA archive. (RepackTarget::OpenCompressor)"},
      {target.DoVDACopy(source, "x"), "Current target is not an VDA archive. (RepackTarget::DoVDACopy)"},
      {target.GetVDAArchive(&archive), "Current target is not an VDA archive. (RepackTarget::GetVDAArchive)"},
      {target.SetBitField(1, 2, 3, 4), "Current target does not support BitFields. (RepackTarget::SetBitField)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.GetLevel(), StatusError);
    EXPECT_EQ(c.status.GetCode(), StatusCodeGeneralError);
    EXPECT_EQ(c.status.GetMessage(), c.message);
  }
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(archive, nullptr);
  EXPECT_EQ(target.AdjustFileFlags("x.txt", 0x401), 0x401u);
}

}  // namespace
}  // namespace Kestrune::Installer
