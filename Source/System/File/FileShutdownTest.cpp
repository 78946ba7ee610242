// The process stack's own life: pushing on it, the streaming slot and shutdown. Its own executable,
// because after shutdown the process has no file system.
#include <gtest/gtest.h>

#include <vector>

#include "Source/System/File/File.h"

namespace {

using namespace Kestrune::File;

std::vector<std::uint32_t> traced;

bool Trace(FileSystemLayer* through, FileRequest* request) {
  traced.push_back(request->operation);
  return Kestrune::Layer::Forward(through, request);
}
constinit const FileSystemLayer TraceLayer = Kestrune::Layer::MakeUniformTemplate(&TraceLayer, &Trace);
constinit const FileSystemLayer StreamingStandIn = Kestrune::Layer::MakeUniformTemplate(&StreamingStandIn, &Trace);

TEST(FileShutdown, PushStreamingAndShutDown) {
  // Before anything was built, pushing builds the standard stack first.
  ASSERT_TRUE(PushLayer(TraceLayer));
  FileSystemLayer* top = GetFileSystemStack().Top();
  ASSERT_NE(top->next, nullptr);
  EXPECT_EQ(top->identity, &TraceLayer);

  // Streaming is not present until the streaming package registers its layer.
  EXPECT_FALSE(PushStreamingLayer());
  EXPECT_EQ(GetFileSystemStack().Top(), top);
  RegisterStreamingLayer(&StreamingStandIn);
  ASSERT_TRUE(PushStreamingLayer());
  EXPECT_EQ(GetFileSystemStack().Top()->identity, &StreamingStandIn);
  EXPECT_EQ(GetFileSystemStack().Top()->next, top);

  traced.clear();
  EXPECT_EQ(GetType("/"), FileTypeDirectory);
  EXPECT_EQ(traced, (std::vector<std::uint32_t>{OperationGetType, OperationGetType}));

  traced.clear();
  ShutdownFileSystemStack();
  EXPECT_EQ(traced, (std::vector<std::uint32_t>{OperationShutdown, OperationShutdown}));
  EXPECT_TRUE(GetFileSystemStack().Empty());

  // No stack: every entry point gives its failure value and nothing is rebuilt.
  FileHandle file = nullptr;
  EXPECT_FALSE(OpenPath("/", OpenRead, &file));
  EXPECT_EQ(GetType("/"), FileTypeMissing);
  EXPECT_EQ(GetFreeSpace("/"), 0u);
  EXPECT_EQ(GetCachedFileInfo(nullptr).size, ~std::uint64_t{0});
  EXPECT_FALSE(PushLayer(TraceLayer));
  EXPECT_TRUE(GetFileSystemStack().Empty());
  ShutdownFileSystemStack();  // a second shutdown does nothing
}

}  // namespace
