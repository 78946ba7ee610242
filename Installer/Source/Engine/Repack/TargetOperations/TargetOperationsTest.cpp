#include "Installer/Source/Engine/Repack/TargetOperations/TargetOperations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"
#include "Installer/Source/Engine/Repack/Target/Test/StreamedContainerTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/System/File/CanonicalPath.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RunCommand;

class TargetOperationsTest : public TargetTesting::TargetTest {
 protected:
  // An opening operation made from attributes, as the file-list parser makes it; *status gets the parse's.
  std::unique_ptr<OpenRepackTarget> Make(std::vector<const char*> attributes, InstallerStatus* status = nullptr) {
    attributes.push_back(nullptr);
    std::unique_ptr<FileOperation> made;
    const InstallerStatus parsed = OpenRepackTarget::Create(context_, attributes.data(), &made);
    if (status != nullptr) *status = parsed;
    return std::unique_ptr<OpenRepackTarget>(static_cast<OpenRepackTarget*>(made.release()));
  }
  std::unique_ptr<FileOperation> MakeClose() {
    std::unique_ptr<FileOperation> made;
    EXPECT_EQ(CloseRepackTarget::Create(context_, &made).GetLevel(), StatusOk);
    return made;
  }
  // An archive made by the tool at C:\Game\data.vda.
  void MakeExistingArchive() {
    fs::create_directories(sandbox_.Join("old"));
    Testing::WriteFileText(sandbox_.Join("old/old.txt"), "kept");
    int exitCode = -1;
    RunCommand("'" + Testing::BuiltProgram("vdatool") + "' create '" + sandbox_.DriveC("Game/data.vda") + "' '" +
                   sandbox_.Join("old") + "'",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
  }
};

TEST_F(TargetOperationsTest, AttributesAreExpandedAndRead) {
  own_.symbols.Set("Folder", "Maps");
  InstallerStatus status;
  auto operation =
      Make({"type", "vda", "container", "{Folder}\\data.vda", "size", "1234?", "vdaversion", "3", "streamingoptional",
            "1", "options", "{Folder}", "vdacopy", "true", "conflict", "replace", "uninstall", "skip"},
           &status);
  EXPECT_EQ(status.GetLevel(), StatusOk);
  EXPECT_EQ(operation->type, OpenRepackTarget::TypeVDA);
  EXPECT_EQ(operation->container, "Maps\\data.vda");
  EXPECT_EQ(operation->options, "Maps");
  EXPECT_EQ(operation->vdacopy, "true");
  EXPECT_EQ(operation->declaredSize, 1234u);
  EXPECT_TRUE(operation->sizeIsEstimate);
  EXPECT_EQ(operation->archiveVersion, 3);
  EXPECT_TRUE(operation->streamingOptional);
  EXPECT_EQ(operation->conflict.GetStrategy(), ConflictReplace);
  EXPECT_EQ(operation->uninstall.GetType(), UninstallSkip);

  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    std::uint64_t size;
    bool estimate;
    const char* message;
  } cases[] = {
      {{"size", "abc"}, StatusOk, 0, false, nullptr},
      {{"size", "12x"}, StatusOk, 12, false, nullptr},
      {{"size", "8589934592"}, StatusOk, 8589934592u, false, nullptr},  // 64-bit, never cut to 32
      {{"size", "18446744073709551616"}, StatusError, 0, false, nullptr},
      {{"type", "VDA"},
       StatusError,
       0,
       false,
       "Unrecognized repack type \"VDA\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)"},
      {{"colour", "red"}, StatusError, 0, false, "Unrecognized attribute \"colour\". (AttributeParser::Parse)"},
  };
  for (const Case& c : cases) {
    auto made = Make(c.attributes, &status);
    EXPECT_EQ(status.GetLevel(), c.level) << c.attributes[1];
    EXPECT_EQ(made->declaredSize, c.size) << c.attributes[1];
    EXPECT_EQ(made->sizeIsEstimate, c.estimate) << c.attributes[1];
    if (c.message != nullptr) {
      EXPECT_EQ(status.GetMessage(), c.message);
    }
  }
}

TEST_F(TargetOperationsTest, ValidationRefusesWhatCannotBeInstalled) {
  struct Case {
    std::vector<const char*> attributes;
    bool accepted;
  } cases[] = {
      {{"type", "vda", "container", "data.vda"}, true},
      {{"type", "vda", "container", "Maps/data.vda"}, true},
      {{"type", "file"}, true},
      {{"type", "fork"}, true},
      {{}, false},                                                            // no type
      {{"type", "streamvda", "container", "data.vda", "size", "10"}, false},  // streaming not started
      {{"type", "vda"}, false},                                               // no container
      {{"type", "vda", "container", "..\\data.vda"}, false},
      {{"type", "vda", "container", "Maps\\..\\..\\data.vda"}, false},
      {{"type", "vda", "container", "C:\\Windows\\data.vda"}, false},
      {{"type", "vda", "container", "\\data.vda"}, false},
      {{"type", "vda", "container", "/tmp/data.vda"}, false},
      {{"type", "file", "uninstall", "recursive"}, false},
  };
  for (const Case& c : cases) {
    auto operation = Make(c.attributes);
    const InstallerStatus status = operation->Validate();
    EXPECT_EQ(status.IsError(), !c.accepted) << (c.attributes.size() > 3 ? c.attributes[3] : "") << status.GetMessage();
  }
  EXPECT_EQ(
      Make({"type", "streamvda", "container", "data.vda", "size", "10"})->Validate().GetMessage(),
      "Stream tag for \"data.vda\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)");
}

TEST_F(TargetOperationsTest, StreamedContainersNeedAManifestEntryUnlessOptional) {
  Storage::Testing::TestStreamingStorage storage;  // streaming is started while it lives
  // The manifest names the container by the canonical form of its full path.
  Streaming::Manifests::FileItem item;
  item.size = 1000;
  Streaming::ManifestInfo::Instance().SetFileItem(File::GetCanonicalPath("C:\\Game\\Maps\\listed.vda"), item);
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    bool streaming;
    const char* message;  // null: not compared
  } cases[] = {
      {{"type", "streamvda", "container", "Maps\\listed.vda", "size", "10"}, StatusOk, true, nullptr},
      {{"type", "streamvda", "container", "maps/LISTED.vda", "size", "10"}, StatusOk, true, nullptr},
      {{"type", "streamvda", "container", "listed.vda", "size", "10"},
       StatusError,
       false,
       "<UnableToFindStreamingInfoForlisted.vda> (OpenRepackTarget::Validate)"},
      {{"type", "streamvda", "container", "listed.vda", "size", "10", "streamingoptional", "1"},
       StatusOk,
       false,
       nullptr},
      {{"type", "streamvda", "container", "Maps\\listed.vda"},
       StatusWarning,
       true,
       "No size was given for \"Maps\\listed.vda\". (OpenRepackTarget::Validate)"},
      {{"type", "streamvda", "container", "..\\listed.vda", "size", "10"}, StatusError, true, nullptr},
  };
  for (const Case& c : cases) {
    auto operation = Make(c.attributes);
    const InstallerStatus status = operation->Validate();
    EXPECT_EQ(status.GetLevel(), c.level) << c.attributes[3] << " " << status.GetMessage();
    EXPECT_EQ(operation->streaming, c.streaming) << c.attributes[3];
    if (c.message != nullptr) {
      EXPECT_EQ(status.GetMessage(), c.message);
    }
  }
  Streaming::ManifestInfo::Destroy();
}

TEST_F(TargetOperationsTest, AnOptionalStreamedContainerWithoutEntryRegistersNothing) {
  Storage::Testing::TestStreamingStorage storage;
  auto operation = Make({"type", "streamvda", "container", "absent.vda", "size", "10", "streamingoptional", "1"});
  ASSERT_EQ(operation->Validate().GetLevel(), StatusOk);
  ASSERT_EQ(operation->ConflictCheck().GetLevel(), StatusOk);
  RepackTarget* target = state_.Archives().GetRepackTarget();
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(target->IsStreaming());
  EXPECT_EQ(context_.manager.GetPathInPass(context_.pass, "C:\\Game\\absent.vda"), "C:\\Game\\absent.vda");
  // Execute makes the target and prepares nothing.
  EXPECT_EQ(operation->Execute().GetLevel(), StatusOk);
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/absent.vda")));
  EXPECT_EQ(MakeClose()->Execute().GetLevel(), StatusOk);
}

// The host layer reserves the disk space of a file it grows (a full disk shows there, not at a later
// write). The zero fill's test sizes the file sparsely instead, so its 4 GB need no free space.
std::string sparselySizedFile;

bool SizeSparsely(File::FileSystemLayer*, File::FileRequest* request) {
  std::error_code error;
  std::filesystem::resize_file(sparselySizedFile, request->value, error);
  return !error;
}

constexpr File::FileSystemLayer SparseSizeLayer =
    Layer::MakeTemplate(&SparseSizeLayer, {{File::OperationSetSize, &SizeSparsely}});

TEST_F(TargetOperationsTest, TheZeroFillSizesTheFileWithoutWritingItsData) {
  const std::string path = sandbox_.DriveC("Game/data.vda");
  Testing::WriteFileText(path, "");
  // Beyond 32 bits, so every size on the way must be 64-bit.
  const std::uint64_t size = (4ull << 30) + 12345;
  const std::uint64_t blocks = (size + Storage::DefaultPartialBlockSize - 1) / Storage::DefaultPartialBlockSize;
  const std::uint64_t bitmap = (blocks + 7) / 8;
  {
    Testing::ScopedFileSystemStack stack;
    sparselySizedFile = path;
    ASSERT_TRUE(stack.Push(SparseSizeLayer));
    Testing::RecordingFileLayer recorder(stack);
    ASSERT_TRUE(ZeroFillFile(path, size, 7));
    // The space is reserved by sizing the file; the only bytes written are the trailer's.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;
    for (const auto& call : recorder.Calls()) {
      if (call.operation == File::OperationWrite || call.operation == File::OperationWriteAt) {
        writes.emplace_back(call.value, call.length);
      }
    }
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{size + bitmap, 24}}));
    const auto sizings = recorder.CallsOf(File::OperationSetSize);
    ASSERT_EQ(sizings.size(), 1u);
    EXPECT_EQ(sizings[0].value, size + bitmap + 24);
  }
  EXPECT_EQ(fs::file_size(path), size + bitmap + 24);
  // The trailer, read by an independent reader: magic, format 3, version, data size, block size.
  EXPECT_EQ(RunCommand("python3 -c \"import struct,sys; f=open(sys.argv[1],'rb'); f.seek(-24,2); "
                       "m,k,v,s,b=struct.unpack('<4sIIQI',f.read()); print(m.decode(),k,v,s,b)\" '" +
                       path + "'"),
            "ptv3 3 7 " + std::to_string(size) + " " + std::to_string(Storage::DefaultPartialBlockSize) + "\n");
  // The storage takes the file as its partial file: every block missing, the block size from the trailer.
  auto partial = Storage::DiskPartialFile::Open(path, size, 7);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->GetAvailableBytes(), 0u);
  EXPECT_EQ(partial->GetBlockSize(), Storage::DefaultPartialBlockSize);
  partial.reset();
  fs::remove(path);
  EXPECT_FALSE(ZeroFillFile(sandbox_.DriveC("Game/missing.vda"), 100, 0));  // never creates the file
}

TEST_F(TargetOperationsTest, EveryPhaseMakesTheTargetOfItsTypeAndTheCloseReleasesIt) {
  struct Case {
    const char* type;
    bool flat;
    bool archive;
  } cases[] = {{"file", true, false}, {"fork", false, false}, {"vda", true, true}};
  auto close = MakeClose();
  for (const Case& c : cases) {
    auto operation = Make({"type", c.type, "container", "data.vda"});
    for (auto phase : {&FileOperation::Preflight, &FileOperation::Execute, &FileOperation::Postflight}) {
      EXPECT_EQ(((*operation).*phase)().GetLevel(), StatusOk) << c.type;
      RepackTarget* target = state_.Archives().GetRepackTarget();
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(target->IsFlatTarget(), c.flat);
      EXPECT_EQ(target->IsVDAArchive(), c.archive);
      EXPECT_EQ(((*close).*phase)().GetLevel(), StatusOk);
      EXPECT_EQ(state_.Archives().GetRepackTarget(), nullptr);
    }
  }
}

TEST_F(TargetOperationsTest, ATargetStillCurrentIsReleasedBeforeTheNextOneIsMade) {
  TargetTesting::ReleaseCountingTarget previous(context_);
  state_.Archives().SetRepackTarget(&previous);
  auto operation = Make({"type", "file"});
  EXPECT_EQ(operation->Execute().GetLevel(), StatusOk);
  EXPECT_EQ(previous.releases, 1);
  EXPECT_NE(state_.Archives().GetRepackTarget(), &previous);
}

TEST_F(TargetOperationsTest, DeclaredSizesCountUnlessTheContainerIsThereAlready) {
  MakeExistingArchive();
  struct Case {
    const char* container;
    const char* size;  // null: not given
    bool cleanInstall;
    std::uint64_t required;
    float weight;
  } cases[] = {
      {"new.vda", "1000", false, 1000, 9000.0f},
      {"data.vda", "1000", false, 0, 9000.0f},  // extended in place
      {"data.vda", "1000", true, 1000, 9000.0f},
      {"new.vda", nullptr, false, 0, 0.0f},  // no size: nothing is counted, never all ones
      {"new.vda", "5000000000", false, 5000000000u, 5e9f * 9.0f},
  };
  // A streamed container of unknown size still takes a byte and a weight of 1.
  auto streamed = Make({"type", "streamvda", "container", "streamed.vda"});
  EXPECT_EQ(streamed->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
  EXPECT_EQ(streamed->GetRequiredBytes(), 1u);
  EXPECT_FLOAT_EQ(streamed->GetWeight(), 1.0f);
  for (const Case& c : cases) {
    own_.conditions.SetForRound("CleanInstall", c.cleanInstall);
    std::vector<const char*> attributes{"type", "vda", "container", c.container};
    if (c.size != nullptr) {
      attributes.push_back("size");
      attributes.push_back(c.size);
    }
    auto operation = Make(attributes);
    EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
    EXPECT_EQ(operation->GetRequiredBytes(), c.required) << c.container << " " << (c.size ? c.size : "-");
    EXPECT_FLOAT_EQ(operation->GetWeight(), c.weight);
    auto close = MakeClose();
    close->SetWeight(1.0f);
    EXPECT_EQ(close->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
    EXPECT_EQ(close->GetWeight(), 0.0f);
  }
}

// The leftover file an undo deletes is the archive this run creates, never the archive that was there.
TEST_F(TargetOperationsTest, AnUndoDeletesOnlyTheArchiveThisRunCreated) {
  MakeExistingArchive();
  const std::string archive = sandbox_.DriveC("Game/data.vda");
  const std::string before = Md5(archive);
  InstallerState& state = state_;
  auto open = Make({"type", "vda", "container", "data.vda", "conflict", "replace"});
  auto close = MakeClose();

  // The conflict check makes the target before the archive is registered: its name is still the old one.
  ASSERT_EQ(open->ConflictCheck().GetLevel(), StatusOk);
  EXPECT_EQ(state.Archives().GetCurrentTargetFilePath(), "");
  InstallerStatusList list;
  context_.manager.UncreateAllObjects(list, state.Archives().GetCurrentTargetFilePath());  // a check that failed here
  EXPECT_EQ(Md5(archive), before);
  ASSERT_EQ(close->ConflictCheck().GetLevel(), StatusOk);

  ASSERT_TRUE(CreatePlaceholders());
  ASSERT_EQ(open->Execute().GetLevel(), StatusOk);
  const std::string inPass = context_.manager.GetPathInPass(context_.pass, "C:\\Game\\data.vda");
  EXPECT_EQ(state.Archives().GetCurrentTargetFilePath(), inPass);
  EXPECT_NE(inPass, "C:\\Game\\data.vda");
  RepackTarget* target = state.Archives().GetRepackTarget();
  RepackTargetOpenResult opened = target->Open("new.txt", "new.txt", 3, "", 1024);
  ASSERT_EQ(opened.status.GetLevel(), StatusOk);
  EXPECT_EQ(target->Write(opened.handle, "new", 3, -1).GetLevel(), StatusOk);
  EXPECT_EQ(target->Close(opened.handle).GetLevel(), StatusOk);

  // The run fails before the block ends: the phase's end releases the target, and the undo follows.
  context_.run.waitStatus = ErrorStatus("a job failed");
  const std::string leftover = state.Archives().GetCurrentTargetFilePath();
  IgnoreStatus(state.CloseAllArchives(), "the failed run's target is undone below");
  EXPECT_EQ(state.Archives().GetCurrentTargetFilePath(), "");  // cleared by the release
  context_.manager.UncreateAllObjects(list, leftover);
  EXPECT_FALSE(fs::exists(HostPath(inPass)));
  EXPECT_EQ(Md5(archive), before);
}

// The operations of a phase run with the install's own engine: jobs run on the pools and are waited for.
class EngineContext : public OperationTesting::TestOperationContext {
 public:
  EngineContext(const OperationObjects& objects, InstallerEngine& engine)
      : TestOperationContext(objects), engine_(engine) {}
  InstallRun& GetRun() override { return engine_; }

 private:
  InstallerEngine& engine_;
};

class StreamedContainerTest : public TargetOperationsTest {
 protected:
  void SetUp() override {
    TargetOperationsTest::SetUp();
    ASSERT_TRUE(state_.SetupQueues());
    ArchiveBitSetMap::Clear();
    engineContext_.repackObjects = &repack_;
    engineContext_.pass = context_.pass;
    engineContext_.targetPath = context_.targetPath;
  }
  void TearDown() override {
    EXPECT_FALSE(engine_.WaitForJobs(false).IsError());
    if (other_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(other_));
    }
    ArchiveBitSetMap::Clear();
    Streaming::ManifestInfo::Destroy();
    TargetOperationsTest::TearDown();
  }
  std::unique_ptr<OpenRepackTarget> MakeStreamed(std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    std::unique_ptr<FileOperation> made;
    EXPECT_EQ(OpenRepackTarget::Create(engineContext_, attributes.data(), &made).GetLevel(), StatusOk);
    return std::unique_ptr<OpenRepackTarget>(static_cast<OpenRepackTarget*>(made.release()));
  }
  std::string Tool() const { return Testing::BuiltProgram("vdatool"); }

  EngineContext engineContext_{own_.Objects(), engine_};
  HTARCHIVE other_ = nullptr;
};

// The servers hold the container; the install has another archive open that holds all of its files but
// one. The execute phase writes every entry that archive can give into the container in place; only the
// last entry's bytes are left for the servers.
TEST_F(StreamedContainerTest, EntriesOtherArchivesHoldAreWrittenInPlaceNotDownloaded) {
  // Stored entries copied whole, and entries decompressed and compressed again: both give the bytes the
  // servers hold.
  for (const char* vdacopy : {"true", "false"}) {
    SCOPED_TRACE(std::string("vdacopy ") + vdacopy);
    for (const char* made : {"server-src", "other-src", "server.vda", "other.vda", "extracted"}) {
      fs::remove_all(sandbox_.Join(made));
    }
    ArchiveBitSetMap::Clear();
    auto sources = TargetTesting::ContainerSources();
    TargetTesting::MakeToolArchive(sandbox_.Join("server-src"), sandbox_.Join("server.vda"), sources);
    const std::string streamedOnly = "readme.txt";
    auto reusable = sources;
    reusable.erase(streamedOnly);
    TargetTesting::MakeToolArchive(sandbox_.Join("other-src"), sandbox_.Join("other.vda"), reusable);
    ASSERT_TRUE(TFileOpenArchive(sandbox_.Join("other.vda").c_str(), 7000, 0, &other_));

    std::vector<std::string> names;
    for (const auto& [name, bytes] : sources) names.push_back(TargetTesting::StoredName(name));
    const auto stored = TargetTesting::ReadStoredEntries(sandbox_.Join("server.vda"), names);
    const std::vector<std::uint8_t> server = Testing::ReadFileBytes(sandbox_.Join("server.vda"));
    const std::string container = sandbox_.DriveC("Game/data.vda");
    Testing::WriteFileBytes(container, server);
    TargetTesting::ZeroRanges(container, stored);

    // The container as the streaming layer serves it: the entries' bytes missing, one block per byte.
    Testing::ScopedFileSystemStack stack;
    Storage::Testing::TestStreamingStorage storage;
    Storage::Testing::TestPartialFile* partial = storage.AddFile("C:\\Game\\data.vda", server, 1);
    for (const auto& [name, entry] : stored) partial->MarkRangeMissing(entry.range.offset, entry.range.size);
    stack.Push(Storage::Testing::TestStreamingLayer);
    Streaming::Manifests::FileItem item;
    item.name = "data.vda";
    item.size = static_cast<std::int64_t>(server.size());
    Streaming::ManifestInfo::Instance().SetFileItem(File::GetCanonicalPath("C:\\Game\\data.vda"), item);

    const std::string size = std::to_string(server.size());
    auto open = MakeStreamed({"type", "streamvda", "container", "data.vda", "size", size.c_str(), "vdacopy", vdacopy});
    std::unique_ptr<FileOperation> close;
    ASSERT_EQ(CloseRepackTarget::Create(engineContext_, &close).GetLevel(), StatusOk);
    ASSERT_EQ(open->Validate().GetLevel(), StatusOk);
    ASSERT_EQ(open->ConflictCheck().GetLevel(), StatusOk);
    ASSERT_EQ(close->ConflictCheck().GetLevel(), StatusOk);
    // Opening the archive reads its header and tables, and with them whatever else shares their reads.
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive("C:\\Game\\data.vda", 0, TFILE_OPEN_LOAD_TABLES, &archive));
    EXPECT_TRUE(TFileCloseArchive(archive));
    const std::uint32_t fetchedByOpen = partial->FetchedBlocks();
    const InstallerStatus executed = open->Execute();
    ASSERT_EQ(executed.GetLevel(), StatusOk) << executed.GetMessage();
    EXPECT_TRUE(Streaming::ManifestInfo::Instance().FindFileItem(File::GetCanonicalPath("C:\\Game\\data.vda")));
    const InstallerStatus released = close->Execute();
    EXPECT_EQ(released.GetLevel(), StatusOk) << released.GetMessage();
    EXPECT_FALSE(Streaming::ManifestInfo::Instance().FindFileItem(File::GetCanonicalPath("C:\\Game\\data.vda")));
    EXPECT_EQ(partial->FetchedBlocks(), fetchedByOpen);  // nothing of the reused entries came from the servers

    // Every reused entry is in the container as the servers have it; the streamed-only one is still zeros.
    const std::vector<std::uint8_t> local = Testing::ReadFileBytes(container);
    ASSERT_EQ(local.size(), server.size());
    for (const auto& [name, entry] : stored) {
      const auto begin = static_cast<std::ptrdiff_t>(entry.range.offset);
      const auto end = static_cast<std::ptrdiff_t>(entry.range.offset + entry.range.size);
      const bool reused = name != streamedOnly;
      EXPECT_EQ(std::equal(local.begin() + begin, local.begin() + end, server.begin() + begin), reused) << name;
    }
    // The entries come out whole with the archive tool.
    const std::string extracted = sandbox_.Join("extracted");
    int exitCode = -1;
    std::string list;
    for (const auto& [name, bytes] : reusable) list += " '" + name + "'";
    RunCommand("'" + Tool() + "' extract '" + container + "' '" + extracted + "'" + list, &exitCode);
    ASSERT_EQ(exitCode, 0);
    for (const auto& [name, bytes] : reusable) {
      RunCommand("cmp '" + sandbox_.Join("server-src/" + name) + "' '" + extracted + "/" + name + "'", &exitCode);
      EXPECT_EQ(exitCode, 0) << name;
    }
    // Reading the last entry through the streaming layer fetches exactly its bytes.
    ASSERT_TRUE(TFileOpenArchive("C:\\Game\\data.vda", 0, 0, &archive));
    HTFILE* file = nullptr;
    ASSERT_EQ(TFileOpenFileEx(archive, streamedOnly.c_str(), nullptr, 0, &file), 1);
    std::vector<std::uint8_t> bytes(sources.at(streamedOnly).size() + 1);
    std::uint32_t length = 0;
    EXPECT_TRUE(TFileReadFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &length));
    bytes.resize(length);
    EXPECT_EQ(bytes, sources.at(streamedOnly));
    EXPECT_TRUE(TFileCloseFile(file));
    EXPECT_TRUE(TFileCloseArchive(archive));
    EXPECT_EQ(partial->FetchedBlocks(), fetchedByOpen + stored.at(streamedOnly).range.size);
    EXPECT_TRUE(TFileCloseArchive(other_));
    other_ = nullptr;
  }
}

// A streamed container reports its own progress from the progress position: the phase opens no slice
// for it. Its allocation (passed over here: the file holds data already) takes 0.8 of its weight; a web
// install's two opens of the tables take 0.1 each, and otherwise the reuse run takes what is left, passed
// over at once when there is nothing to reuse. Either way the container ends at the end of its weight.
TEST_F(StreamedContainerTest, TheContainerTakesItsWeightInItsOwnShares) {
  TargetTesting::MakeToolArchive(sandbox_.Join("server-src"), sandbox_.Join("server.vda"),
                                 TargetTesting::ContainerSources());
  const std::vector<std::uint8_t> server = Testing::ReadFileBytes(sandbox_.Join("server.vda"));
  Testing::WriteFileBytes(sandbox_.DriveC("Game/data.vda"), server);
  // Streaming serves the container, every byte of it present.
  Testing::ScopedFileSystemStack stack;
  Storage::Testing::TestStreamingStorage storage;
  storage.AddFile("C:\\Game\\data.vda", server, 1);
  stack.Push(Storage::Testing::TestStreamingLayer);
  Streaming::Manifests::FileItem item;
  item.name = "data.vda";
  item.size = static_cast<std::int64_t>(server.size());

  struct Case {
    bool webInstall;
    std::vector<float> shareEnds;  // the last values reported, in the whole's terms
  };
  for (const Case& c : {Case{false, {0.65f, 0.75f}}, Case{true, {0.65f, 0.70f, 0.75f}}}) {
    SCOPED_TRACE(c.webInstall ? "web install" : "reuse run");
    if (c.webInstall) own_.productData.Define("Web_Install", "1");
    // Releasing a container's target takes its entry out of the manifest.
    Streaming::ManifestInfo::Instance().SetFileItem(File::GetCanonicalPath("C:\\Game\\data.vda"), item);
    const std::string size = std::to_string(server.size());
    auto open = MakeStreamed({"type", "streamvda", "container", "data.vda", "size", size.c_str()});
    const InstallerStatus valid = open->Validate();
    ASSERT_EQ(valid.GetLevel(), StatusOk) << valid.GetMessage();
    ASSERT_EQ(open->ConflictCheck().GetLevel(), StatusOk);
    open->SetWeight(0.5f);
    ProgressRangeStack& progress = engineContext_.progress;
    progress.Reset();
    std::vector<float> reported;
    progress.SetReporter([&](float overall) { reported.push_back(overall); });
    progress.SetPosition(0.25f);
    bool pushed = true;
    open->BeginProgress(engineContext_, &pushed);
    EXPECT_FALSE(pushed);

    const InstallerStatus executed = open->Execute();
    ASSERT_EQ(executed.GetLevel(), StatusOk) << executed.GetMessage();
    EXPECT_FLOAT_EQ(progress.GetPosition(), 0.75f);
    ASSERT_GE(reported.size(), c.shareEnds.size());
    const std::vector<float> ends(reported.end() - static_cast<std::ptrdiff_t>(c.shareEnds.size()), reported.end());
    for (std::size_t i = 0; i < ends.size(); ++i)
      EXPECT_NEAR(ends[i], c.shareEnds[i] + ProgressRangeStack::Step, 1e-4f) << i;
    EXPECT_FALSE(state_.CloseAllArchives().IsError());
  }
}

}  // namespace
}  // namespace Kestrune::Installer
