#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

// A sound for a plain file is decoded straight into the file: no buffer holds its WAV whole. A stream
// whose header cannot be known in advance is converted whole and written as the write job writes, and
// a size the file list expects is checked either way.
TEST_F(WorkOrdersTest, SoundsForFilesAreDecodedStraightIntoThem) {
  REQUIRE_REFERENCE_TOOLS();
  AddTone("long.ogg", 44100, 2, "20");  // 3.5 MB of WAV from about 0.2 MB of Ogg
  AddTone("first.ogg", 44100, 2, "1.3");
  AddTone("second.ogg", 44100, 2, "0.7");
  // libvorbisfile decodes less of these links than their granule positions promise.
  WriteFileBytes(Source("chained.ogg"), [&] {
    Bytes chained = ReadFileBytes(Source("first.ogg"));
    const Bytes second = ReadFileBytes(Source("second.ogg"));
    chained.insert(chained.end(), second.begin(), second.end());
    return chained;
  }());
  Shell("oggdec -Q -b 16 -e 0 -s 1 -o " + Quoted(Reference("chained.ogg.wav")) + " " + Quoted(Source("chained.ogg")));
  PackSources();
  const auto wavSize = [&](const std::string& name) {
    return static_cast<std::int32_t>(fs::file_size(Reference(name + ".wav")));
  };
  struct Case {
    const char* what;
    const char* source;
    std::int32_t expectedSizeChange;  // added to the WAV's size; 0 with `sized` false: none expected
    bool sized;
    bool streamed;
    StatusLevel level;
  } cases[] = {
      {"a tone", "long.ogg", 0, false, true, StatusOk},
      {"a tone of the expected size", "long.ogg", 0, true, true, StatusOk},
      {"a tone of another size", "long.ogg", 1, true, false, StatusError},
      {"links that cannot be streamed", "chained.ogg", 0, false, false, StatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context_.manager.Clear();
    log_.Clear();
    const std::string output = std::string(c.source) + ".wav";
    RepackTarget* target = StartTarget(TargetKind::Files, {output});
    QueuedByteBudget::ResetPeak();
    const std::int32_t expectedSize = c.sized ? wavSize(c.source) + c.expectedSizeChange : -1;
    EXPECT_EQ(Run({output, &BuildOggWorkOrder, {{0, c.source}}}, expectedSize).GetLevel(), StatusOk);
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    // Streamed, only the Ogg bytes were ever held (read, then checked); the WAV, whole, is far larger.
    EXPECT_EQ(QueuedByteBudget::GetPeakBytesInFlight() < static_cast<std::uint64_t>(wavSize(c.source)) / 4, c.streamed)
        << QueuedByteBudget::GetPeakBytesInFlight();
    if (c.level == StatusOk) {
      EXPECT_TRUE(SameFiles(Reference(c.source + std::string(".wav")), OutputPath(TargetKind::Files, output)));
    } else {
      EXPECT_NE(status.GetMessage().find("Expected size to be " + std::to_string(expectedSize)), std::string::npos)
          << status.GetMessage();
      EXPECT_TRUE(HasNoOutput(TargetKind::Files, output));
    }
    EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  }
}

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
