/*
 * Runs the operations that open and close a repack target against a sandboxed drive C and the
 * process's installer state. An open operation is made from attribute names and values, can be
 * validated, and then runs phase by phase. Each phase leaves its target in the installer state,
 * where the matching close operation finds it and releases it. The tests follow this path from
 * attribute parsing to the disk space counted and to an undo after a failed run.
 */
#include "Installer/Source/Repack/TargetOperations/TargetOperations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/App/Conditions.h"
#include "Installer/Source/Repack/Target/DiskTargets.h"
#include "Installer/Source/Repack/Target/RepackTargetTestDouble.h"
#include "Installer/Source/Repack/Target/RepackTargetTestSupport.h"
#include "Installer/Source/Repack/Target/VDATarget.h"
#include "Installer/Source/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RunCommand;

class TargetOperationsTest : public TargetTesting::TargetTest {
 protected:
  void TearDown() override {
    // The condition is reached through a global accessor, so a value set by the disk-space test
    // could otherwise carry over into a later test.
    GetConditions().SetForRound("CleanInstall", false);
    TargetTest::TearDown();
  }

  // An opening operation made from attributes, as the file-list parser makes it; *status gets the parse's.
  std::unique_ptr<OpenRepackTarget> Make(std::vector<const char*> attributes, InstallerStatus* status = nullptr) {
    // Create gets a bare pointer without a length, so a null has to end the list. The vector is a
    // copy, which leaves the caller's case table as it was.
    attributes.push_back(nullptr);
    std::unique_ptr<FileOperation> made;
    const InstallerStatus parsed = OpenRepackTarget::Create(context_, attributes.data(), &made);
    if (status != nullptr) *status = parsed;
    // The cast is unchecked and relies on Create making an OpenRepackTarget. The operation is
    // handed back even when parsing failed, because the error cases read its size afterwards.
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
    // Starts as a failure, so a command that never reports an exit code does not pass for a
    // success.
    int exitCode = -1;
    RunCommand("'" + Testing::BuiltProgram("vdatool") + "' create '" + sandbox_.DriveC("Game/data.vda") + "' '" +
                   sandbox_.Join("old") + "'",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
  }
};

TEST_F(TargetOperationsTest, AttributesAreExpandedAndRead) {
  // Gives {Folder} its value and so has to come before Make, which returns the operation with its
  // texts already expanded.
  GetSymbols().Set("Folder", "Maps");
  InstallerStatus status;
  auto operation = Make({"type", "vda", "container", "{Folder}\\data.vda", "size", "1234?", "vdaversion", "3",
                         "streamingoptional", "1", "options", "{Folder}", "vdacopy", "true", "conflict", "replace",
                         "uninstall", "skip"},
                        &status);
  EXPECT_EQ(status.GetLevel(), StatusOk);
  EXPECT_EQ(operation->type, OpenRepackTarget::TypeVDA);
  EXPECT_EQ(operation->container, "Maps\\data.vda");
  EXPECT_EQ(operation->options, "Maps");
  EXPECT_EQ(operation->vdacopy, "true");
  EXPECT_EQ(operation->declaredSize, 1234u);
  // The '?' after the digits sets this flag and is not part of the number: "1234?" gives 1234
  // bytes, marked as an estimate.
  EXPECT_TRUE(operation->sizeIsEstimate);
  EXPECT_EQ(operation->archiveVersion, 3);
  EXPECT_TRUE(operation->streamingOptional);
  EXPECT_EQ(operation->conflict.GetStrategy(), ConflictReplace);
  EXPECT_EQ(operation->uninstall.GetType(), UninstallSkip);

  // A size with no leading digits reads as 0 and one with letters behind keeps its digits, both
  // with an ok status: "12x" gives 12. The value 18446744073709551616 is 2 to the power of 64, one
  // more than 64 bits hold, so it is an error and the size stays 0. Type names are case-sensitive:
  // "vda" is known, "VDA" is not.
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    std::uint64_t size;
    bool estimate;
    // Null where the wording of the status is not checked.
    const char* message;
  } cases[] = {
      {{"size", "abc"}, StatusOk, 0, false, nullptr},
      {{"size", "12x"}, StatusOk, 12, false, nullptr},
      {{"size", "8589934592"}, StatusOk, 8589934592u, false, nullptr},  // 64-bit, never cut to 32
      {{"size", "18446744073709551616"}, StatusError, 0, false, nullptr},
      {{"type", "VDA"}, StatusError, 0, false,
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
  // A container has to be a relative path, with either kind of slash. A drive, a leading slash and
  // ".." steps that climb out are refused: Maps\..\..\data.vda goes down one folder and up two, so
  // it ends above its starting point.
  struct Case {
    std::vector<const char*> attributes;
    bool accepted;
  } cases[] = {
      {{"type", "vda", "container", "data.vda"}, true},
      {{"type", "vda", "container", "Maps/data.vda"}, true},
      {{"type", "file"}, true},
      {{"type", "fork"}, true},
      {{}, false},                                    // no type
      {{"type", "streamvda", "container", "data.vda", "size", "10"}, false},  // no streaming here
      {{"type", "vda"}, false},                       // no container
      {{"type", "vda", "container", "..\\data.vda"}, false},
      {{"type", "vda", "container", "Maps\\..\\..\\data.vda"}, false},
      {{"type", "vda", "container", "C:\\Windows\\data.vda"}, false},
      {{"type", "vda", "container", "\\data.vda"}, false},
      {{"type", "vda", "container", "/tmp/data.vda"}, false},
      {{"type", "file", "uninstall", "recursive"}, false},
  };
  for (const Case& c : cases) {
    // The parse status is not looked at here, so a refusal has to come from Validate itself.
    auto operation = Make(c.attributes);
    const InstallerStatus status = operation->Validate();
    // Index 3 exists from two attribute pairs on; the cases with fewer print an empty label
    // instead of reading past the end.
    EXPECT_EQ(status.IsError(), !c.accepted) << (c.attributes.size() > 3 ? c.attributes[3] : "") << status.GetMessage();
  }
  EXPECT_EQ(Make({"type", "streamvda", "container", "data.vda"})->Validate().GetMessage(),
            "Streamed archive containers are not supported; \"data.vda\" cannot be installed. <ContactTechSupport> "
            "(OpenRepackTarget::Validate)");
}

TEST_F(TargetOperationsTest, EveryPhaseMakesTheTargetOfItsTypeAndTheCloseReleasesIt) {
  struct Case {
    const char* type;
    bool flat;
    bool archive;
  } cases[] = {{"file", true, false}, {"fork", false, false}, {"vda", true, true}};
  // One close operation serves every type and phase, because it takes the target from the
  // installer state and not from the operation that opened it.
  auto close = MakeClose();
  for (const Case& c : cases) {
    auto operation = Make({"type", c.type, "container", "data.vda"});
    // Pointers to the base class methods let the same checks run for all three phases, in the
    // order listed.
    for (auto phase : {&FileOperation::Preflight, &FileOperation::Execute, &FileOperation::Postflight}) {
      EXPECT_EQ(((*operation).*phase)().GetLevel(), StatusOk) << c.type;
      RepackTarget* target = GetInstallerState().GetRepackTarget();
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(target->IsFlatTarget(), c.flat);
      EXPECT_EQ(target->IsVDAArchive(), c.archive);
      EXPECT_EQ(((*close).*phase)().GetLevel(), StatusOk);
      // With the state empty again, the next phase cannot pass by finding the target of the phase
      // before.
      EXPECT_EQ(GetInstallerState().GetRepackTarget(), nullptr);
    }
  }
}

TEST_F(TargetOperationsTest, ATargetStillCurrentIsReleasedBeforeTheNextOneIsMade) {
  TargetTesting::ReleaseCountingTarget previous(context_);
  // The state gets just the address of this local object, so Execute has to let go of it and put
  // another target in its place.
  GetInstallerState().SetRepackTarget(&previous);
  auto operation = Make({"type", "file"});
  EXPECT_EQ(operation->Execute().GetLevel(), StatusOk);
  // Exactly one release: the old target is neither dropped unreleased nor released twice.
  EXPECT_EQ(previous.releases, 1);
  EXPECT_NE(GetInstallerState().GetRepackTarget(), &previous);
}

TEST_F(TargetOperationsTest, DeclaredSizesCountUnlessTheContainerIsThereAlready) {
  MakeExistingArchive();
  // The weight is nine times the declared size whether or not the container exists: 1000 bytes
  // give 9000. The required bytes drop to 0 when the archive is already there, unless the install
  // is a clean one, which counts the full size again.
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
  for (const Case& c : cases) {
    // Set for every case, false included, since the value from the case before would otherwise
    // still hold.
    GetConditions().SetForRound("CleanInstall", c.cleanInstall);
    std::vector<const char*> attributes{"type", "vda", "container", c.container};
    // A missing size is left out altogether; a null pushed as its value would end the attribute
    // list early.
    if (c.size != nullptr) {
      attributes.push_back("size");
      attributes.push_back(c.size);
    }
    auto operation = Make(attributes);
    EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
    EXPECT_EQ(operation->GetRequiredBytes(), c.required) << c.container << " " << (c.size ? c.size : "-");
    EXPECT_FLOAT_EQ(operation->GetWeight(), c.weight);
    auto close = MakeClose();
    // A weight other than 0 first, so that the 0 below proves the calculation wrote it.
    close->SetWeight(1.0f);
    EXPECT_EQ(close->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
    EXPECT_EQ(close->GetWeight(), 0.0f);
  }
}

// The leftover file an undo deletes is the archive this run creates, never the archive that was there.
TEST_F(TargetOperationsTest, AnUndoDeletesOnlyTheArchiveThisRunCreated) {
  MakeExistingArchive();
  const std::string archive = sandbox_.DriveC("Game/data.vda");
  // The digest taken here is the reference for both undo steps below: the old archive must keep
  // its content although the conflict attribute says replace.
  const std::string before = Md5(archive);
  InstallerState& state = GetInstallerState();
  auto open = Make({"type", "vda", "container", "data.vda", "conflict", "replace"});
  auto close = MakeClose();

  // The conflict check makes the target before the archive is registered: its name is still the old one.
  ASSERT_EQ(open->ConflictCheck().GetLevel(), StatusOk);
  EXPECT_EQ(state.CurrentTargetFilePath(), "");
  InstallerStatusList list;
  context_.manager.UncreateAllObjects(list, state.CurrentTargetFilePath());  // a check that failed here
  EXPECT_EQ(Md5(archive), before);
  ASSERT_EQ(close->ConflictCheck().GetLevel(), StatusOk);

  ASSERT_TRUE(CreatePlaceholders());
  ASSERT_EQ(open->Execute().GetLevel(), StatusOk);
  // During the pass the archive is written under a name other than its final one, and that name is
  // what the state records for an undo.
  const std::string inPass = context_.manager.GetPathInPass(context_.pass, "C:\\Game\\data.vda");
  EXPECT_EQ(state.CurrentTargetFilePath(), inPass);
  EXPECT_NE(inPass, "C:\\Game\\data.vda");
  RepackTarget* target = state.GetRepackTarget();
  RepackTargetOpenResult opened = target->Open("new.txt", "new.txt", 3, "", 1024);
  ASSERT_EQ(opened.status.GetLevel(), StatusOk);
  EXPECT_EQ(target->Write(opened.handle, "new", 3, -1).GetLevel(), StatusOk);
  EXPECT_EQ(target->Close(opened.handle).GetLevel(), StatusOk);

  // The run fails before the block ends: the phase's end releases the target, and the undo follows.
  context_.run.waitStatus = ErrorStatus("a job failed");
  // Has to be read before CloseAllArchives, which clears it; read afterwards, it would give the
  // undo an empty name and the new file would stay.
  const std::string leftover = state.CurrentTargetFilePath();
  state.CloseAllArchives();
  EXPECT_EQ(state.CurrentTargetFilePath(), "");  // cleared by the release
  context_.manager.UncreateAllObjects(list, leftover);
  EXPECT_FALSE(fs::exists(HostPath(inPass)));
  EXPECT_EQ(Md5(archive), before);
}

}  // namespace
}  // namespace Kestrune::Installer
