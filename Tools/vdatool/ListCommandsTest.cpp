// Runs the built vdatool's list and cat on generated archives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tools/vdatool/ArchiveCommandsTestSupport.h"

namespace VdaTool::Testing {
namespace {

// A delta entry reads as the patched file once the archive with its source is below it.
TEST(VdaToolArchive, DeltaEntryReadsAsThePatchedFile) {
  DeltaArchives archives;
  ASSERT_FALSE(testing::Test::HasFailure());
  const TemporaryFolder& folder = archives.folder;
  const std::string& top = archives.top;
  std::string errors, output;
  ASSERT_EQ(RunTool("cat " + top + " 'Data\\f.bin' --below " + archives.base, &errors, &output, &folder), 0) << errors;
  EXPECT_EQ(output, std::string(archives.target.begin(), archives.target.end()));
  // Without its source the delta cannot be read.
  EXPECT_EQ(RunTool("cat " + top + " 'Data\\f.bin'"), 1);

  // What is not a patch is refused before anything is written.
  const std::vector<std::uint8_t> stored = ReadFileBytes(top);
  EXPECT_EQ(RunTool("add " + top + " --delta other.bin " + folder.Join("f.bsdiff"), &errors, nullptr, &folder), 1);
  EXPECT_EQ(errors.rfind("vdatool: ", 0), 0u) << errors;
  EXPECT_EQ(RunTool("add " + top + " --delta other.bin"), 1);
  EXPECT_EQ(ReadFileBytes(top), stored);
}

}  // namespace
}  // namespace VdaTool::Testing
