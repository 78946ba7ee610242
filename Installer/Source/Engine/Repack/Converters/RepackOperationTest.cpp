/*
 * Drives single repack operations through parsing, validation, cost calculation and the per-path
 * phases, and checks the records, messages and numbers that each step leaves. Each operation
 * starts as a list of attribute names and values, which the fixture parses against the context it
 * shares with the current target. Order matters: Validate fills in the output name and the
 * converter that the later phases rely on, and those phases also need a target set beforehand.
 * Execute is called only where no target is current, so no job is queued and no output is written.
 */
#include "Installer/Source/Engine/Repack/Converters/RepackOperation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/String/HexText.h"

namespace Kestrune::Installer {
namespace {

// Has 32 digits, the only length that is accepted, with the second half in capitals. The expected
// texts are all lower case, so a match also shows that both cases of a digit give the same byte.
constexpr char SomeMD5[] = "0123456789abcdef0123456789ABCDEF";

// Puts the building of operations and the choice of target on top of the shared fixture. No target
// is current until a test calls one of the two Use methods; the tests of parsing, validation and
// missing targets rely on that.
class RepackOperationTest : public TargetTesting::TargetTest {
 protected:
  // An operation made from attributes, as the file-list parser makes it; *status gets the parse's.
  std::unique_ptr<Repack> Make(std::vector<const char*> attributes, InstallerStatus* status = nullptr) {
    // ParseAttributes gets a bare pointer with no length, so the null entry is what ends the list.
    // The vector is taken by value, so a caller's table row is not changed by it.
    attributes.push_back(nullptr);
    // The operation keeps a reference to the context, so it must not outlive the fixture.
    auto operation = std::make_unique<Repack>(context_);
    const InstallerStatus parsed = operation->ParseAttributes(attributes.data());
    // Without a status pointer the parse result is dropped and the test goes on with whatever was
    // stored. A mistyped attribute in such a test shows up only in its later checks.
    if (status != nullptr) *status = parsed;
    return operation;
  }
  void UseFileTarget() {
    state_.Archives().SetRepackTarget(FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo));
  }
  // The archive lies in the game folder. Its factors for disk space and duration differ from the
  // file target's, which the cost table relies on.
  void UseArchiveTarget() {
    state_.Archives().SetRepackTarget(
        VDATarget::Create(context_, "C:\\Game\\data.vda", 0, ReplaceResolution, DefaultUninstallInfo, ""));
  }
};

std::string MD5Text(const std::array<std::uint8_t, 16>& digest) {
  return String::HexText(digest.data(), digest.size());
}
// The text of 16 zero bytes, the digest an input has when none was given or its text had the wrong
// length.
const std::string NoMD5(32, '0');

TEST_F(RepackOperationTest, AttributesAreReadIntoTheRecords) {
  // Must be set before an operation is made: values are expanded while the attributes are parsed,
  // so a later change would not reach the stored names.
  own_.symbols.Set("Folder", "Maps");
  struct Case {
    const char* name;
    std::vector<const char*> attributes;
    StatusLevel level;
    const char* message;                                         // null: not checked
    const char* converter;                                       // type word, or null for none
    std::map<int, std::pair<std::string, std::int32_t>> inputs;  // the inputs given: name and channel
    std::map<int, std::string> md5s;                             // the digests that are not all zero
    std::string output;
    bool sizeGiven;
    std::uint64_t size;
    bool estimate;
  } cases[] = {
      // clang-format off
      {"every attribute",
       {"type", "ogg", "from", "{Folder}\\theme.ogg", "to", "{Folder}\\theme.wav", "size", "1234", "options",
        "type_and_creator/{Folder}", "md5", SomeMD5},
       StatusOk, nullptr, "ogg", {{0, {"Maps\\theme.ogg", 0}}}, {{0, "0123456789abcdef0123456789abcdef"}},
       "Maps\\theme.wav", true, 1234, false},
      {"unknown type word", {"type", "zip"}, StatusError, "Unrecognized attribute \"zip\". (AttributeParser::Parse)",
       nullptr, {}, {}, "", false, 0, false},
      {"type words match as written", {"type", "RAW"}, StatusError,
       "Unrecognized attribute \"RAW\". (AttributeParser::Parse)", nullptr, {}, {}, "", false, 0, false},
      {"a second converter keeps the first", {"type", "patch", "type", "raw"}, StatusError,
       "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)", "patch", {}, {}, "",
       false, 0, false},
      {"md5 of 31 digits selects any version", {"from", "a", "md5", "0123456789abcdef0123456789abcde"}, StatusOk,
       nullptr, nullptr, {{0, {"a", 0}}}, {}, "", false, 0, false},
      {"the last md5 of an input counts", {"md5_input3", SomeMD5, "md5_input3", "00"}, StatusOk, nullptr, nullptr,
       {}, {}, "", false, 0, false},
      {"md5 of each input", {"md5_input0", SomeMD5, "md5_input7", SomeMD5}, StatusOk, nullptr, nullptr, {},
       {{0, "0123456789abcdef0123456789abcdef"}, {7, "0123456789abcdef0123456789abcdef"}}, "", false, 0, false},
      {"size with ?", {"size", "1234?"}, StatusOk, nullptr, nullptr, {}, {}, "", true, 1234, true},
      {"size beyond 32 bits is kept", {"size", "8589934592"}, StatusOk, nullptr, nullptr, {}, {}, "", true,
       8589934592u, false},
      // A size that is not a number is refused: it would install as 0.
      {"size without digits", {"size", "big"}, StatusError,
       "Size \"big\" is not a number. <ContactTechSupport> (Repack::SetSize)", nullptr, {}, {}, "", false, 0, false},
      {"size with more after its digits", {"size", "12kB"}, StatusError,
       "Size \"12kB\" is not a number. <ContactTechSupport> (Repack::SetSize)", nullptr, {}, {}, "", false, 0, false},
      {"size with ? twice", {"size", "12??"}, StatusError,
       "Size \"12??\" is not a number. <ContactTechSupport> (Repack::SetSize)", nullptr, {}, {}, "", false, 0, false},
      {"size beyond 64 bits", {"size", "18446744073709551616"}, StatusError,
       "Size \"18446744073709551616\" is too large. <ContactTechSupport> (Repack::SetSize)", nullptr, {}, {}, "",
       false, 0, false},
      {"input1 alone", {"input1", "{Folder}\\one.patch"}, StatusOk, nullptr, nullptr,
       {{1, {"Maps\\one.patch", 1}}}, {}, "", false, 0, false},
      {"input2_channel3", {"input2_channel3", "two"}, StatusOk, nullptr, nullptr, {{2, {"two", 3}}}, {}, "", false,
       0, false},
      {"a later attribute replaces name and channel", {"from", "a", "input0_channel5", "b", "input7_channel7", "c"},
       StatusOk, nullptr, nullptr, {{0, {"b", 5}}, {7, {"c", 7}}}, {}, "", false, 0, false},
      {"no ninth input", {"input8", "a"}, StatusError, "Unrecognized attribute \"input8\". (AttributeParser::Parse)",
       nullptr, {}, {}, "", false, 0, false},
      {"no ninth channel", {"input1_channel8", "a"}, StatusError,
       "Unrecognized attribute \"input1_channel8\". (AttributeParser::Parse)", nullptr, {}, {}, "", false, 0, false},
      // clang-format on
  };
  // Rows with an error still check every field. That pins down what a refused attribute leaves
  // behind: after the size "12kB", for example, sizeGiven is false and the size is 0, not 12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerStatus status;
    const auto operation = Make(c.attributes, &status);
    EXPECT_EQ(status.GetLevel(), c.level);
    if (c.message != nullptr) {
      EXPECT_EQ(status.GetMessage(), c.message);
    }
    if (c.converter == nullptr) {
      EXPECT_EQ(operation->GetConverter(), nullptr);
    } else {
      // Asserted, because the next line dereferences the pointer. A failure here ends the whole
      // test, so the rows after it are not run.
      ASSERT_NE(operation->GetConverter(), nullptr);
      EXPECT_STREQ(operation->GetConverter()->GetTypeWord(), c.converter);
    }
    // Walks all eight inputs, not just those in the row, so a value stored under the wrong index
    // fails too. An input that was not given must read as an empty name, channel 0 and a zero
    // digest.
    for (int input = 0; input < RepackInputCount; ++input) {
      const auto given = c.inputs.find(input);
      EXPECT_EQ(operation->Source().names[input], given == c.inputs.end() ? "" : given->second.first) << input;
      EXPECT_EQ(operation->Source().channels[input], given == c.inputs.end() ? 0 : given->second.second) << input;
      const auto md5 = c.md5s.find(input);
      EXPECT_EQ(MD5Text(operation->Source().md5s[input]), md5 == c.md5s.end() ? NoMD5 : md5->second) << input;
    }
    EXPECT_EQ(operation->outputName, c.output);
    EXPECT_EQ(operation->sizeGiven, c.sizeGiven);
    EXPECT_EQ(operation->declaredSize, c.size);
    EXPECT_EQ(operation->sizeIsEstimate, c.estimate);
  }
  // Options have no column in the table. The symbol is replaced, but the forward slash stays as
  // written.
  EXPECT_EQ(Make({"options", "{Folder}/x"})->options, "Maps/x");
}

TEST_F(RepackOperationTest, ValidationCompletesTheOperationAndCountsInputsZeroAndOne) {
  struct Case {
    std::vector<const char*> attributes;
    bool accepted;
  } cases[] = {
      {{"from", "a", "size", "1"}, true},  // raw by default
      {{"type", "raw", "from", "a", "input1", "b", "size", "1"}, false},
      {{"type", "raw", "to", "a", "size", "1"}, false},
      {{"type", "raw", "input1", "b", "to", "a", "size", "1"}, true},  // input 1 alone counts as one
      {{"type", "vdacopy", "from", "a", "size", "1"}, true},
      {{"type", "ogg", "from", "a", "size", "1"}, true},
      {{"type", "ogg", "from", "a", "input1", "b", "size", "1"}, false},
      {{"type", "copypatch", "from", "a", "size", "1"}, true},
      {{"type", "patch", "from", "a", "size", "1"}, false},
      {{"type", "patch", "from", "a", "input1", "b", "size", "1"}, true},
      {{"type", "patch", "from", "a", "input2_channel3", "b", "size", "1"}, false},  // inputs 2 to 7 are not counted
      {{"type", "emptyfile", "to", "a", "size", "0"}, true},
      {{"type", "emptyfile", "from", "a", "size", "0"}, false},
      {{"type", "deletemarker", "to", "a", "size", "0"}, true},
      {{"type", "deletemarker", "from", "a", "size", "0"}, false},
      // The output must be named and stay inside the target.
      {{"type", "emptyfile", "size", "0"}, false},
      {{"input1", "b", "size", "1"}, false},
      {{"from", "..\\a", "size", "1"}, false},
      {{"from", "a", "to", "C:\\Windows\\a", "size", "1"}, false},
      // An install writes files below 4 GiB; an estimate of more is refused as well.
      {{"from", "a", "size", "4294967295"}, true},
      {{"from", "a", "size", "4294967296"}, false},
      {{"from", "a", "size", "4294967296?"}, false},
      {{"type", "emptyfile", "to", "a", "size", "6000000000"}, false},
  };
  // The rows set no target, so "inside the target" is judged from the output name alone: "..\a"
  // and a full path are refused before any target exists.
  for (const Case& c : cases) {
    const auto operation = Make(c.attributes);
    const InstallerStatus status = operation->Validate();
    // A warning would count as accepted, since only errors are looked at. The message reads
    // entries 1 and 3, so a new row needs at least two name and value pairs.
    EXPECT_EQ(status.IsError(), !c.accepted)
        << c.attributes[1] << " " << c.attributes[3] << ": " << status.GetMessage();
  }

  auto defaulted = Make({"from", "Maps/a.map"});
  // Has to be asked before Validate, which sets the raw converter and so changes the answer to 1.
  EXPECT_EQ(defaulted->SyncFlags(), FileOperation::SyncBeforeExecute);  // no converter yet
  const InstallerStatus warning = defaulted->Validate();
  EXPECT_EQ(warning.GetLevel(), StatusWarning);
  // The message shows the name with a backslash, while the output name checked next keeps the
  // forward slash of the attribute.
  EXPECT_EQ(warning.GetMessage(), "No size was given for \"Maps\\a.map\". (Repack::Validate)");
  EXPECT_EQ(defaulted->outputName, "Maps/a.map");
  EXPECT_STREQ(defaulted->GetConverter()->GetTypeWord(), "raw");
  EXPECT_EQ(defaulted->SyncFlags(), 1);  // its jobs keep running while the next operations build theirs

  // Only "from" is given, so the count is 1, and a patch needs more than one. The message names
  // the input, not the output "b".
  EXPECT_EQ(Make({"type", "patch", "from", "Maps/a.map", "to", "b", "size", "1"})->Validate().GetMessage(),
            "Converter for \"Maps\\a.map\" cannot take 1 input(s). (Repack::Validate)");
  // Gives the same value as an operation without a converter, but here it comes from the
  // converter: one that writes directly must wait until the queued jobs are done.
  EXPECT_EQ(Make({"type", "emptyfile", "to", "b"})->SyncFlags(), FileOperation::SyncBeforeExecute);
  // 4294967296 is 2 to the power 32, one more than the largest size accepted in the table. With an
  // input present, its name is reported rather than "b".
  EXPECT_EQ(Make({"from", "Maps/huge.map", "to", "b", "size", "4294967296"})->Validate().GetMessage(),
            "The size given for Maps\\huge.map, 4294967296 bytes, is too large: a file of 4 GiB or more cannot be "
            "installed. <ContactTechSupport> (Repack::Validate)");
  // There is no input to name here, so the message falls back to the output.
  EXPECT_EQ(Make({"type", "emptyfile", "to", "Maps/huge.map", "size", "4294967296"})->Validate().GetMessage(),
            "The size given for Maps\\huge.map, 4294967296 bytes, is too large: a file of 4 GiB or more cannot be "
            "installed. <ContactTechSupport> (Repack::Validate)");
}

TEST_F(RepackOperationTest, DiskSpaceAndDurationScaleTheDeclaredSize) {
  // Expected values are size x converter factor x target factor, with bytes cut to a whole number.
  // For ogg in an archive, 1000 x 1.9f x 0.5 is just below 950 and gives 949, and the weight is
  // 1000 x 18 x 6 = 108000. A given size of 0 yields 0 and 0, whereas a missing size yields 1 and
  // 1 whatever the factors.
  struct Case {
    bool archive;
    const char* type;
    const char* size;  // null: not given
    std::uint64_t bytes;
    float weight;
  } cases[] = {
      {false, "raw", "1000", 1000, 1000.0f},
      {false, "ogg", "1000", 1899, 18000.0f},  // the factor 1.9f is just below 1.9
      {false, "vdacopy", "1000", 1000, 200.0f},
      {false, "patch", "1000", 1000, 1500.0f},
      {false, "emptyfile", "0", 0, 0.0f},
      {true, "raw", "1000", 500, 6000.0f},
      {true, "ogg", "1000", 949, 108000.0f},
      {true, "vdacopy", "1000", 500, 1200.0f},
      {true, "copypatch", "1000", 500, 6000.0f},
      {false, "ogg", "4000000000?", 7599999904u, 7.2e10f},  // never cut to 32 bits
      {false, "raw", nullptr, 1, 1.0f},
      {true, "ogg", nullptr, 1, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive ? "archive " : "file ") + c.type + " " + (c.size ? c.size : "-"));
    c.archive ? UseArchiveTarget() : UseFileTarget();
    std::vector<const char*> attributes{"type", c.type, "to", "out.dat"};
    // An empty file takes no input, so Validate would refuse the operation if "from" were added.
    if (std::string(c.type) != "emptyfile") attributes.insert(attributes.end(), {"from", "in.dat"});
    // Only patch needs the second input; copypatch takes exactly one.
    if (std::string(c.type) == "patch") attributes.insert(attributes.end(), {"input1", "in.patch"});
    if (c.size != nullptr) attributes.insert(attributes.end(), {"size", c.size});
    auto operation = Make(attributes);
    // Rows without a size give a warning, so anything below an error passes. Validate must come
    // first because the calculation uses the converter's factors.
    ASSERT_LT(operation->Validate().GetLevel(), StatusError);
    EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().GetLevel(), StatusOk);
    EXPECT_EQ(operation->GetRequiredBytes(), c.bytes);
    // Weights are floats and compared with a small tolerance; the byte counts above must match
    // exactly.
    EXPECT_FLOAT_EQ(operation->GetWeight(), c.weight);
    // Closes this row's target before the next row sets its own, so that no factors carry over.
    EXPECT_EQ(state_.Archives().CloseRepackTarget().GetLevel(), StatusOk);
  }
}

// Outside a repack_into block every phase that needs the target stops.
TEST_F(RepackOperationTest, EveryPhaseNeedsACurrentTarget) {
  auto operation = Make({"from", "a", "size", "1"});
  // Succeeds without a target and completes the operation, which leaves the missing target as the
  // only reason for the failures below.
  ASSERT_EQ(operation->Validate().GetLevel(), StatusOk);
  struct Case {
    // The pointers name the base class methods, but the calls are virtual and reach the overrides
    // in Repack.
    InstallerStatus (FileOperation::*phase)();
    const char* method;
  } cases[] = {
      {&FileOperation::CalculateDiskSpaceAndInstallDuration, "CalculateDiskSpaceAndInstallDuration"},
      {&FileOperation::ConflictCheck, "ConflictCheck"},
      {&FileOperation::Preflight, "Preflight"},
      {&FileOperation::Execute, "Execute"},
      {&FileOperation::Postflight, "Postflight"},
  };
  for (const Case& c : cases) {
    const InstallerStatus status = ((*operation).*c.phase)();
    EXPECT_EQ(status.GetLevel(), StatusError) << c.method;
    // The method name is part of the message, so a phase that passes another phase's name to
    // GetTarget fails here.
    EXPECT_EQ(status.GetMessage(), std::string("Repack target was unspecified. (Repack::") + c.method + ")");
  }
}

TEST_F(RepackOperationTest, PathPhasesGoToTheTarget) {
  UseFileTarget();
  auto operation = Make({"from", "Maps\\a.map", "size", "1"});
  ASSERT_EQ(operation->Validate().GetLevel(), StatusOk);
  // Runs before the node is looked up, because the planned file is recorded in the path tree
  // during this phase. The relative output name appears there below the target's folder, C:\Game.
  EXPECT_EQ(operation->ConflictCheck().GetLevel(), StatusOk);
  const PathNode* node = context_.manager.FindNode("C:\\Game\\Maps\\a.map");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->entries[1].state, ObjectState::FileCreated);
  EXPECT_EQ(operation->Preflight().GetLevel(), StatusOk);  // nobody holds the file
  EXPECT_EQ(operation->Postflight().GetLevel(), StatusOk);
  // The progress comes from the jobs: the operation takes no slice of it.
  bool pushed = true;
  // The flag starts as true, so the check passes only if the call really writes false.
  operation->BeginProgress(context_, &pushed);
  EXPECT_FALSE(pushed);
}

}  // namespace
}  // namespace Kestrune::Installer
