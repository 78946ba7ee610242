/*
 * Runs the `base`, `archive` and `disc` elements against archives and disc folders made in a
 * sandbox, and checks statuses, messages and what is left in the install's state. A test gives an
 * element its attributes, validates it in most cases, executes it, then looks at the channels, the
 * source path or the current disc. An archive element leaves an entry behind, so most of these
 * tests pop as an end tag would and then ask that no archive is open. The installer's folder, disc
 * prompt, status line poster and command line options are set outside the operations, so tests
 * that replace them put them back or keep them in a scope.
 */
#include "Installer/Source/Engine/FileList/Archives/Archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/DataArchive/Test/DiscPromptTestDouble.h"
#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Archives/Test/ArchiveTestContext.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/System/Log/Log.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::WriteFileBytes;
using Kestrune::Testing::WriteFileText;
using Testing::MakeArchive;
using Testing::RunArchiveTool;
using Testing::ScopedCommandLine;

using ArchiveTesting::DefineDamagedArchiveTexts;
using ArchiveTesting::Parse;
using ArchiveTesting::StateContext;

// Parsing and validation are checked apart because they refuse different things. Channel 8 parses
// without complaint and stays stored as 8, and Validate is the one that turns it down. An unknown
// attribute or origin word fails in ParseAttributes, while Validate still passes because a path
// was stored.
TEST(ArchiveAttributesTest, ParsedAndValidated) {
  StateContext context;
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel parsed;
    const char* validation;  // the message Validate gives, "" for none
    std::int32_t channel;
    OpenArchive::Origin origin;
  };
  // The order of the attributes matters here: `channel` 2 then `input` 5 ends as 5, and the
  // reverse order ends as 2. "3x" gives channel 3, since reading stops at the first character that
  // is not a digit. "Target" with a capital is refused, so the earlier "root" stays.
  const std::vector<Case> cases = {
      {{"path", "a.vda"}, StatusOk, "", 0, OpenArchive::OriginSource},
      {{"path", "a.vda", "channel", "7", "origin", "target"}, StatusOk, "", 7, OpenArchive::OriginTarget},
      {{"path", "a.vda", "channel", "2", "input", "5"}, StatusOk, "", 5, OpenArchive::OriginSource},
      {{"path", "a.vda", "input", "5", "channel", "2"}, StatusOk, "", 2, OpenArchive::OriginSource},
      {{"path", "a.vda", "channel", "8"},
       StatusOk,
       "Invalid channel 8. <ContactTechSupport> (OpenArchive::Validate)",
       8,
       OpenArchive::OriginSource},
      {{"path", "a.vda", "channel", "-1"},
       StatusOk,
       "Invalid channel -1. <ContactTechSupport> (OpenArchive::Validate)",
       -1,
       OpenArchive::OriginSource},
      {{"path", "a.vda", "channel", "3x", "origin", "disc"}, StatusOk, "", 3, OpenArchive::OriginSource},
      {{"path", "a.vda", "origin", "installer"}, StatusOk, "", 0, OpenArchive::OriginInstaller},
      {{"path", "a.vda", "origin", "bundle"}, StatusOk, "", 0, OpenArchive::OriginBundle},
      {{"path", "a.vda", "origin", "root"}, StatusOk, "", 0, OpenArchive::OriginRoot},
      {{"path", "a.vda", "origin", "root", "origin", "Target"}, StatusError, "", 0, OpenArchive::OriginRoot},
      {{"channel", "1"},
       StatusOk,
       "Path left unspecified. <ContactTechSupport> (OpenArchive::Validate)",
       1,
       OpenArchive::OriginSource},
      {{"path", "a.vda", "size", "1"}, StatusError, "", 0, OpenArchive::OriginSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.attributes.begin(), c.attributes.end())));
    OpenArchive operation(context);
    // ParseAttributes reads name and value pairs up to a null pointer. The list is copied so that
    // the terminator can be added without touching the constant case.
    std::vector<const char*> list = c.attributes;
    list.push_back(nullptr);
    EXPECT_EQ(operation.ParseAttributes(list.data()).GetLevel(), c.parsed);
    const InstallerStatus validated = operation.Validate();
    EXPECT_EQ(validated.GetMessage(), c.validation);
    // A message is expected exactly when the level is an error, so the expected level is derived
    // from the message and a case cannot state the two inconsistently.
    EXPECT_EQ(validated.GetLevel(), c.validation[0] != '\0' ? StatusError : StatusOk);
    EXPECT_EQ(operation.channel, c.channel);
    EXPECT_EQ(operation.origin, c.origin);
  }

  const InstallerStatus unknown = OpenArchive(context).SetOrigin("cloud");
  EXPECT_EQ(unknown.GetMessage(), "Unrecognized origin \"cloud\". <ContactTechSupport> (OpenArchive::SetOrigin)");
  EXPECT_EQ(unknown.GetCode(), StatusCodeGeneralError);
}

// Shows how the three parts of the signature attribute depend on each other: without an exponent
// neither modulus nor text is kept, and a bad digit in either key part discards both parts and the
// text.
TEST(ArchiveAttributesTest, SignatureKeys) {
  StateContext context;
  struct Case {
    const char* signature;
    StatusLevel level;
    std::vector<std::uint8_t> modulus, exponent;
    const char* text;
  };
  // "a0B1c" is read in pairs as a0 and b1; the last digit has no partner and is dropped without an
  // error. "010001" gives the bytes 01, 00, 01 in the order written. In "0x03" the x is not a
  // hexadecimal digit, so a prefixed number is refused.
  const std::vector<Case> cases = {
      {"a0B1c/010001/maker text", StatusOk, {0xa0, 0xb1}, {0x01, 0x00, 0x01}, "maker text"},
      {"a0b1/03", StatusOk, {0xa0, 0xb1}, {0x03}, ""},
      // No exponent: the built-in key is used, and no text.
      {"a0b1//maker text", StatusOk, {}, {}, ""},
      {"", StatusOk, {}, {}, ""},
      {"a0g1/03/text", StatusError, {}, {}, ""},
      {"a0b1/0x03/text", StatusError, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    OpenArchive operation(context);
    EXPECT_EQ(operation.SetSignature(c.signature).GetLevel(), c.level);
    // Holds for the error cases too: a signature attribute that cannot be read must still ask for
    // a check, or a mistyped key would let the archive through unchecked.
    EXPECT_TRUE(operation.signatureGiven);
    EXPECT_EQ(operation.keyModulus, c.modulus);
    EXPECT_EQ(operation.keyExponent, c.exponent);
    EXPECT_EQ(operation.extraText, c.text);
  }
}

TEST(ArchiveAttributesTest, DiscAndBaseElements) {
  StateContext context;
  struct Case {
    std::vector<const char*> attributes;
    const char* validation;
  };
  // A title or a check file is enough alone, but the name is needed even when both are there,
  // because it is what the user is shown.
  const std::vector<Case> cases = {
      {{"name", "Disc 2", "with_title", "RynDisc2"}, ""},
      {{"name", "Disc 2", "with_file", "Data2.vda"}, ""},
      {{"name", "Disc 2"}, "CD title and check file left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
      {{"with_title", "RynDisc2", "with_file", "Data2.vda"},
       "CD name left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
  };
  for (const Case& c : cases) {
    RequestCD operation(context);
    std::vector<const char*> list = c.attributes;
    list.push_back(nullptr);
    EXPECT_EQ(operation.ParseAttributes(list.data()).GetLevel(), StatusOk);
    EXPECT_EQ(operation.Validate().GetMessage(), c.validation);
  }
  // `label` is not an attribute of this element, although the title it compares is a volume label;
  // the attribute for that is `with_title`.
  RequestCD disc(context);
  Parse(disc, {"label", "x"}, StatusError);

  OpenBasePath base(context);
  Parse(base, {"path", "Data\\Base\\"});
  EXPECT_EQ(base.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(context.basePath, "Data\\Base\\");
  // The same operation is parsed again, so the empty value must overwrite the stored path and then
  // the base path set a moment ago, rather than count as no value.
  Parse(base, {"path", ""});
  EXPECT_EQ(base.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(context.basePath, "");
  Parse(base, {"folder", "x"}, StatusError);
  // No element of this test pushes an archive, and closing all of them must still not be an error.
  EXPECT_FALSE(context.State().CloseAllArchives().IsError());
}

// A sandbox prefix with the installer's folder, archives made by the archive tool, and a context with
// a fresh state for each case.
class ArchiveOperationsTest : public ::testing::Test {
 protected:
  ArchiveOperationsTest() {
    // The folder has to exist before tests write archives into it. The path is turned to
    // backslashes and given a trailing one because file names are appended to it directly, both
    // here and in the expected messages.
    fs::create_directories(sandbox_.Join("bin"));
    bootstrap_ = EnsureTrailingChar(ToBackslashes(sandbox_.Join("bin")), '\\');
    SetBootstrapPath(bootstrap_);
  }
  // Test bodies register a prompt that is one of their local variables. It is gone by the time the
  // fixture is destroyed, so the pointer is cleared before another test could ask through it.
  ~ArchiveOperationsTest() override { SetDiscPrompt(nullptr); }

  // Makes an operation ready to execute, as the phase runner would have it after the earlier
  // phases. The attribute pointers need to live only for this call, since the operation keeps the
  // values as strings of its own; callers may therefore pass the c_str() of a temporary. The
  // operation refers to context_ and must not outlive the fixture.
  std::unique_ptr<OpenArchive> Archive(const std::vector<const char*>& attributes) {
    auto operation = std::make_unique<OpenArchive>(context_);
    Parse(*operation, attributes);
    EXPECT_EQ(operation->Validate().GetLevel(), StatusOk);
    return operation;
  }
  InstallerState& State() { return context_.State(); }
  // Whether `name` is found in the newest entry of the top channel.
  bool TopHolds(const char* name) {
    // Both pointers are tested because a failed element leaves an entry whose archive is null. The
    // lookup must answer "in archive"; a name found in some other way does not count.
    const ArchiveEntry* top = State().Archives().GetTopArchive();
    return top != nullptr && top->archive != nullptr &&
           TFileFindFile(top->archive, name, 0, nullptr) == TFILE_LOOKUP_IN_ARCHIVE;
  }
  // The channel's entries, oldest first (no reuse or patch archives are open here).
  std::vector<ArchiveEntry> Channel(int channel) { return State().Archives().GetArchiveSearchList(channel); }

  // Declared first, so it is destroyed last: context_ and the state it holds go away while the
  // sandbox folder is still there.
  Kestrune::Testing::SandboxPrefix sandbox_;
  std::string bootstrap_;
  StateContext context_;
};

// Four elements on three channels draw their priorities from one rising counter, whatever their
// channel. The first two take 1 and 2 above the base; the view's archive takes 3 and the view
// itself 4, which is why no entry of the channel lists shows 3; the last takes 5.
TEST_F(ArchiveOperationsTest, ChannelsPrioritiesAndViews) {
  MakeArchive(sandbox_.Join("bin/Data1.vda"), {{"one.txt", "1"}, {"Sub/inner.txt", "i"}});
  MakeArchive(sandbox_.DriveC("Source/Data2.vda"), {{"two.txt", "2"}});
  State().Paths().SetSourcePath("C:\\Source\\");

  auto first = Archive({"path", "Data1.vda", "origin", "installer"});
  auto second = Archive({"path", "Data2.vda", "channel", "3"});
  // The view reads the same file as the first element, but opens it for itself. Closing one entry
  // must leave the other usable, which the pops below confirm.
  auto view = Archive({"path", "Data1.vda", "origin", "bundle", "view", "Sub", "channel", "3"});
  // With origin "root" no folder is put in front, so the path has to be complete.
  auto root = Archive({"path", (bootstrap_ + "Data1.vda").c_str(), "origin", "root", "channel", "1"});
  EXPECT_EQ(first->Execute().GetLevel(), StatusOk);
  EXPECT_EQ(second->Execute().GetLevel(), StatusOk);
  EXPECT_EQ(view->Execute().GetLevel(), StatusOk);
  EXPECT_EQ(root->Execute().GetLevel(), StatusOk);

  ASSERT_EQ(Channel(0).size(), 1u);
  EXPECT_EQ(Channel(0)[0].priority, BaseArchivePriority + 1);
  ASSERT_EQ(Channel(3).size(), 2u);
  EXPECT_EQ(Channel(3)[0].priority, BaseArchivePriority + 2);
  // The view is pushed at a priority one above its archive's.
  EXPECT_EQ(Channel(3)[1].priority, BaseArchivePriority + 4);
  ASSERT_EQ(Channel(1).size(), 1u);
  EXPECT_EQ(Channel(1)[0].priority, BaseArchivePriority + 5);

  // End tags pop the newest first; each entry is its own element's archive.
  EXPECT_EQ(State().Archives().GetTopChannel(), 1);
  EXPECT_TRUE(TopHolds("one.txt"));
  EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
  // The top channel is the one with the newest entry, not the one with the highest number: channel
  // 1 was on top while channel 3 still held two entries.
  EXPECT_EQ(State().Archives().GetTopChannel(), 3);
  EXPECT_TRUE(TopHolds("inner.txt"));
  // Names in a view are relative to its folder: Sub/inner.txt is found as inner.txt, and a file
  // outside Sub is not found at all.
  EXPECT_FALSE(TopHolds("one.txt"));
  EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
  EXPECT_TRUE(TopHolds("two.txt"));
  EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
  EXPECT_TRUE(TopHolds("one.txt"));
  EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
  EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);  // the parent of the view went with it
}

// Each kind of failure is run on top of a good archive on channel 0. If a failing element pushed
// nothing, its end tag would pop that good archive and later operations would lose their input.
TEST_F(ArchiveOperationsTest, FailuresPushAnEmptyEntryOfTheirOwn) {
  MakeArchive(sandbox_.Join("bin/Data1.vda"), {{"one.txt", "1"}, {"Sub/inner.txt", "i"}});
  WriteFileText(sandbox_.Join("bin/broken.vda"), "not an archive at all");
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    // Text in angle brackets is the name of a message table entry that has no text in this
    // context, with the arguments filled in.
    std::string message;
  };
  // Messages name a host path as the folder dialog shows it.
  const std::string missing = ToShownPath(bootstrap_ + "missing.vda");
  const std::string broken = ToShownPath(bootstrap_ + "broken.vda");
  const std::string data = ToShownPath(bootstrap_ + "Data1.vda");
  const std::string tooLong(TFILE_MAX_PATH, 'v');  // a view's folder must fit a name
  // `optional` silences a damaged archive as well as a missing one, and both still push their
  // empty entry. In the last case the archive opens and only its view fails, so the operation has
  // an open archive to close again.
  const std::vector<Case> cases = {
      {{"path", "missing.vda", "origin", "installer", "channel", "4"},
       StatusError,
       "<File" + missing + "NotFound> <ContactTechSupport> (OpenArchive::Execute)"},
      {{"path", "missing.vda", "origin", "installer", "channel", "4", "optional", "1"}, StatusOk, ""},
      {{"path", "broken.vda", "origin", "installer", "channel", "4"},
       StatusError,
       "The archive " + broken +
           " is damaged: no archive header was found in it. Please download the installer again. "
           "(OpenArchive::Execute)"},
      {{"path", "broken.vda", "origin", "installer", "channel", "4", "optional", "1"}, StatusOk, ""},
      {{"path", "Data1.vda", "origin", "installer", "channel", "4", "view", tooLong.c_str()},
       StatusError,
       "<Error" + std::to_string(TFILE_ERROR_BAD_PATHNAME) + "Opening" + data +
           "> <ContactTechSupport> (OpenArchive::Execute/TFileOpenArchiveView)"},
  };
  // One operation serves all the cases: it is executed anew in each round, after the round before
  // popped its entry.
  auto earlier = Archive({"path", "Data1.vda", "origin", "installer"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.attributes.begin(), c.attributes.end())));
    ASSERT_EQ(earlier->Execute().GetLevel(), StatusOk);
    auto operation = Archive(c.attributes);
    const InstallerStatus status = operation->Execute();
    EXPECT_EQ(status.GetLevel(), c.level);
    EXPECT_EQ(status.GetMessage(), c.message);
    EXPECT_EQ(status.GetCode(), status.IsError() ? StatusCodeFileNotOpened : StatusCodeNone);
    // The failed element's end pops its own empty entry, not the archive pushed before it on a lower channel.
    ASSERT_EQ(State().Archives().GetTopChannel(), 4);
    EXPECT_EQ(State().Archives().GetTopArchive()->archive, nullptr);
    EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
    EXPECT_TRUE(TopHolds("one.txt"));
    EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
    // In the view case this shows that the archive opened for the view was closed when the view
    // failed.
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
  }
}

// Two files stand for one path: the one on disk before the install, and the one the first pass
// wrote under another name. An archive element of the second pass must open the latter.
TEST_F(ArchiveOperationsTest, AnArchiveWrittenByAnEarlierPassIsReadWhereThatPassLeftIt) {
  MakeArchive(sandbox_.DriveC("Game/Data.vda"), {{"old.txt", "o"}});
  ConflictManager& manager = context_.manager;
  ASSERT_FALSE(
      manager.AddFileOrWarn(1, "C:\\Game\\Data.vda", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  const std::string written = manager.GetPathInPass(1, "C:\\Game\\Data.vda");
  // If both names were equal, the next archive would overwrite the old one and the test would pass
  // whatever path was opened.
  ASSERT_NE(written, "C:\\Game\\Data.vda");
  // Only the file name is taken from the path of the pass, the part after the last backslash, and
  // is placed in the same Game folder through the sandbox's host path.
  MakeArchive(sandbox_.DriveC("Game/" + written.substr(written.rfind('\\') + 1)), {{"new.txt", "n"}});
  State().Paths().SetTargetPath("C:\\Game\\");
  // The pass decides which name the conflict manager gives, so it must be set before Execute
  // resolves the path.
  context_.pass = 2;
  auto operation = Archive({"path", "Data.vda", "origin", "target"});
  ASSERT_EQ(operation->Execute().GetLevel(), StatusOk);
  EXPECT_TRUE(TopHolds("new.txt"));
  EXPECT_FALSE(TopHolds("old.txt"));
}

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
using Testing::CanSignArchives;
using Testing::MakeSignedArchive;
using Testing::SignArchive;

// A 2048-bit weak-signature key of its own: the private key file, and the signature attribute's key
// (little-endian hexadecimal) read from what `openssl rsa` prints.
struct MakerKey {
  std::string privatePem;
  std::string attributeKey;
};

MakerKey MakeMakerKey(const Kestrune::Testing::TemporaryFolder& folder) {
  MakerKey key{folder.Join("maker.pem"), ""};
  int exitCode = -1;
  RunCommand("openssl genrsa -out '" + key.privatePem + "' 2048 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0);
  std::string modulus = RunCommand("openssl rsa -in '" + key.privatePem + "' -noout -modulus", &exitCode);
  EXPECT_EQ(exitCode, 0);
  // openssl prints one line, "Modulus=" and the digits with the highest byte first. The name up to
  // the equals sign and the line end are cut off, leaving digits alone.
  modulus = modulus.substr(modulus.find('=') + 1);
  modulus.erase(modulus.find_last_not_of("\r\n") + 1);
  std::string littleEndian;
  // Reverses the order of the bytes, not of the digits: "A1B2C3" is taken at 4, 2 and 0 and
  // becomes "C3B2A1". The exponent 010001 needs no reversing, as its three bytes read the same
  // both ways.
  for (std::size_t at = modulus.size(); at >= 2; at -= 2) littleEndian += modulus.substr(at - 2, 2);
  key.attributeKey = littleEndian + "/010001";  // 65537, the exponent genrsa gives
  return key;
}

// Takes archives that are signed, changed, unsigned, weakly signed or signed with another key
// through the same steps, three times: as usual, with the `weaksignaturecheck` option, and without
// message texts.
TEST_F(ArchiveOperationsTest, SignatureChecks) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  const std::map<std::string, std::string> files = {{"Data/Payload.txt", "the payload of the archive"}};
  const std::string payload = files.at("Data/Payload.txt");
  // Stored without compression, so that the payload's bytes can be found in the archive file and
  // changed there.
  MakeSignedArchive(sandbox_.Join("bin/signed.vda"), files, "--default-compression none");
  MakeArchive(sandbox_.Join("bin/unsigned.vda"), files, "--default-compression none");
  std::vector<std::uint8_t> bytes = ReadFileBytes(sandbox_.Join("bin/signed.vda"));
  // One bit of the payload's first byte is flipped, making 't' (0x74) into 'T' (0x54). The archive
  // still opens and lists its files, so only the signature check can notice.
  auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x20;
  WriteFileBytes(sandbox_.Join("bin/tampered.vda"), bytes);

  // A "(signature)" stored compressed cannot be checked at all: it proves nothing, and only a weak
  // signature can pass such an archive.
  // (The archive tool never stores a "(signature)" compressed, so the store's test writer makes it.)
  System_Vardo::Testing::WriteSignableArchive(sandbox_, "bin/compressed.vda", 0,
                                              System_Vardo::BlockFlagExists | System_Vardo::BlockFlagCompressed);
  // The copy is made before signing, so the two archives differ in the weak signature alone: one
  // must fail and the other pass.
  fs::copy_file(sandbox_.Join("bin/compressed.vda"), sandbox_.Join("bin/compressed-weak.vda"));
  RunArchiveTool("sign '" + sandbox_.Join("bin/compressed-weak.vda") + "' --weak '" KESTRUNE_TEST_WEAK_SIGNING_KEY "'");

  const MakerKey maker = MakeMakerKey(sandbox_);
  MakeArchive(sandbox_.Join("bin/maker.vda"), files);
  // The weak text is hashed along with the archive, so the element has to give exactly this text;
  // "Demo Game 1.1" with the right key fails.
  RunArchiveTool("sign '" + sandbox_.Join("bin/maker.vda") + "' --weak '" + maker.privatePem +
                 "' --weak-text 'Demo Game 1.0'");

  {  // the fixture is what it claims: the strong check does not run on it
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(sandbox_.Join("bin/compressed-weak.vda").c_str(), 0, 0, &archive));
    std::int32_t outcome = -1;
    EXPECT_FALSE(TFileAuthenticateArchiveCrypto(archive, &outcome));
    EXPECT_EQ(outcome, TFILE_AUTH_NOT_CHECKED);
    EXPECT_TRUE(TFileCloseArchive(archive));
  }

  struct Case {
    const char* name;
    std::string signature;
    bool authentic;
    const char* holds = "Data\\Payload.txt";  // a file of the archive
  };
  const std::string makerKey = maker.attributeKey;
  // An empty signature value still asks for a check, with the built-in key. So does "//ignored
  // without a key", whose text is dropped for want of an exponent. The maker's archive passes only
  // with both the maker's key and the right text.
  const std::vector<Case> cases = {
      {"signed.vda", "", true},
      {"signed.vda", "//ignored without a key", true},
      {"tampered.vda", "", false},
      {"unsigned.vda", "", false},
      {"compressed.vda", "", false, "readme.txt"},
      {"compressed-weak.vda", "", true, "readme.txt"},
      {"maker.vda", makerKey + "/Demo Game 1.0", true},
      {"maker.vda", makerKey + "/Demo Game 1.1", false},
      {"maker.vda", "", false},
      {"signed.vda", makerKey + "/Demo Game 1.0", true},  // the strong signature passes it first
  };
  // What the errors log gained since it held `from` bytes.
  const auto errorsLogAfter = [](std::size_t from) {
    // The logs are closed before the file is read, so that lines just written are in it. The file
    // may not exist while nothing has been logged, which counts as empty.
    Kestrune::Log::CloseAll();
    const std::string path = GetInstallerErrorsLogPath();
    const std::string log = fs::exists(path) ? ReadFileText(path) : "";
    // substr throws when the start lies beyond the end, so the start is held to the size of the
    // log.
    return log.substr(std::min(from, log.size()));
  };
  struct Run {
    bool weakCheckOption;
    bool messageTable;  // the texts of the message table are there
  };
  for (const Run run : {Run{false, true}, Run{true, true}, Run{false, false}}) {
    const bool weakCheckOption = run.weakCheckOption;
    // Lives until the end of this run. The third run expects errors again, so the option must be
    // gone by then.
    std::unique_ptr<ScopedCommandLine> option;
    if (weakCheckOption)
      option = std::make_unique<ScopedCommandLine>(std::vector<const char*>{"--weaksignaturecheck=1"});
    // Texts defined for an earlier run would otherwise remain, and the third run needs the table
    // without them.
    context_.Messages().Clear();
    if (run.messageTable) DefineDamagedArchiveTexts(context_.Messages());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + c.signature + (weakCheckOption ? " weaksignaturecheck" : "") +
                   (run.messageTable ? "" : " no message table"));
      auto operation = Archive({"path", c.name, "origin", "installer", "signature", c.signature.c_str()});
      const std::size_t logged = errorsLogAfter(0).size();
      // Inside a nonfatal block, where the runner lets the install go on after an error.
      State().Counters().BeginNonfatal();
      const InstallerStatus status = operation->Execute();
      State().Counters().EndNonfatal();
      const ArchiveEntry* top = State().Archives().GetTopArchive();
      ASSERT_NE(top, nullptr);
      if (c.authentic) {
        EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
        EXPECT_FALSE(operation->signatureGiven);  // not checked again
        EXPECT_TRUE(TopHolds(c.holds));
        EXPECT_EQ(errorsLogAfter(logged), "");
      } else {
        // The person installing is told, in the message table's words, that the file is damaged and to
        // download it again; nothing of signing.
        const std::string name = c.name;
        const std::string shown = ToShownPath(bootstrap_ + c.name);
        EXPECT_EQ(status.GetMessage(), run.messageTable
                                           ? "The file " + shown + " is damaged. Please download the installer again."
                                           : "<File" + shown + "IsCorrupt> <TryDownloadingAgain>");
        // The errors log tells the author why: never signed (or with no usable signature), changed after
        // signing, or signed with another key, told apart. The maker's weak signature opens under the
        // maker's key whatever the text.
        const std::string changed =
            "The file " + shown +
            " is damaged: it was changed after it was signed. Please download the installer again.";
        const std::string otherKey = "The archive " + shown +
                                     " is signed with a key this installer does not accept: it must be signed with the "
                                     "keys this installer was built with (vdatool sign).";
        const std::string notSigned =
            "The archive " + shown + " is not signed: it must be signed (vdatool sign) before it is shipped.";
        // Order matters in this choice: the maker's archive without a key fails because its
        // signature belongs to another key, while with the key given only the text is wrong, which
        // looks like a changed file. Both compressed and unsigned archives count as not signed, as
        // neither has a signature that can be used.
        const std::string why = name == "tampered.vda"                       ? changed
                                : name == "maker.vda" && c.signature.empty() ? otherKey
                                : name == "maker.vda"                        ? changed
                                                                             : notSigned;
        const std::string newLines = errorsLogAfter(logged);
        // The space before and the line end after tie the text to a whole message at the end of a
        // log line, so a longer message that merely contains it does not match.
        EXPECT_NE(newLines.find(" " + why + "\n"), std::string::npos) << newLines;
        EXPECT_TRUE(operation->signatureGiven);
        // The option changes the level and what is pushed, not the finding: the message and the
        // log line are the same, and signatureGiven stays set, so a later run would check again.
        if (weakCheckOption) {
          EXPECT_EQ(status.GetLevel(), StatusWarning);
          EXPECT_TRUE(TopHolds(c.holds));
        } else {
          EXPECT_EQ(status.GetLevel(), StatusError);
          EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
          EXPECT_EQ(top->archive, nullptr);  // never searched unproved
        }
      }
      // Popping is right for passed and failed archives alike, since both pushed one entry; the
      // next case then starts with empty channels.
      EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
      EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
    }
  }
}

// The poster is a plain function pointer and cannot carry a test's local variable, so the lines
// are gathered at namespace scope and cleared by the test before use.
std::vector<std::pair<std::string, std::string>> postedStatusLines;
void RecordStatusLine(const std::string& text, const char* format, bool) {
  postedStatusLines.emplace_back(text, format);
}

// While the signature is checked the status line says which archive is read; an archive opened without a
// check posts no line.
TEST_F(ArchiveOperationsTest, TheSignatureCheckNamesItsArchiveOnTheStatusLine) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  MakeSignedArchive(sandbox_.Join("bin/Keep Data.vda"), {{"Data/Payload.txt", "payload"}},
                    "--default-compression none");
  postedStatusLines.clear();
  SetStatusLinePoster(&RecordStatusLine);
  for (const bool checked : {true, false}) {
    std::vector<const char*> attributes = {"path", "Keep Data.vda", "origin", "installer"};
    // The empty value is enough to ask for the check, so the two rounds differ only in whether the
    // attribute is there.
    if (checked) attributes.insert(attributes.end(), {"signature", ""});
    auto operation = Archive(attributes);
    EXPECT_EQ(operation->Execute().GetLevel(), StatusOk);
    EXPECT_EQ(State().Archives().PopArchive().GetLevel(), StatusOk);
  }
  SetStatusLinePoster(nullptr);
  // One line for two rounds: the first posts it and the second adds none. The text is the file
  // name without its folder, and the format is still the message's name, not yet looked up.
  EXPECT_EQ(postedStatusLines,
            (std::vector<std::pair<std::string, std::string>>{{"Keep Data.vda", "{CheckingSignatureOf%s}"}}));
}
#endif

// Drive `letter` in the drive table: a CD-ROM drive with a volume label, holding the files.
void PlantDisc(const Kestrune::Testing::SandboxPrefix& sandbox, char letter, const std::string& label,
               const std::map<std::string, std::string>& files) {
  const std::string disc = sandbox.Join(std::string("disc-") + letter);
  fs::create_directories(disc);
  fs::create_directories(sandbox.Prefix() + "/dosdevices");
  // The drive is a link named after the letter that leads to the disc's folder. The drive's type
  // and label cannot come from a folder, so they are read from the .volume file next to the link.
  fs::create_directory_symlink(disc, sandbox.Prefix() + "/dosdevices/" + letter + ":");
  WriteFileText(sandbox.Prefix() + "/dosdevices/" + letter + ":.volume", "type = cdrom\nlabel = " + label + "\n");
  Testing::WriteSourceTree(disc, files);
}

using DiscPromptTesting::RecordingDiscPrompt;

// Drive E holds a file of the right name under the wrong label, and comes first in the alphabet. A
// search by file alone would stop there, so reaching F shows that label and file must both match.
TEST_F(ArchiveOperationsTest, DiscsFoundByTheirLabels) {
  PlantDisc(sandbox_, 'e', "OTHER DISC", {{"Data2.vda", "not this one"}});
  PlantDisc(sandbox_, 'f', "RynDisc2", {{"Readme.txt", "disc 2"}});
  MakeArchive(sandbox_.Join("disc-f/Data2.vda"), {{"two.txt", "2"}});
  RecordingDiscPrompt prompt;
  // Registered although nobody should be asked: a wrong request is recorded and fails the check at
  // the end of the test.
  SetDiscPrompt(&prompt);

  RequestCD disc(context_);
  // The label is compared without regard to case. The current disc keeps the title as the element
  // spells it, not as the drive reports it.
  Parse(disc, {"with_title", "rYNdISC2", "with_file", "Data2.vda", "name", "Disc 2"});
  ASSERT_EQ(disc.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(State().Paths().GetSourcePath(), "F:\\");
  EXPECT_EQ(State().Archives().GetCurrentDisc().title, "rYNdISC2");
  EXPECT_EQ(State().Archives().GetCurrentDisc().checkFile, "Data2.vda");
  EXPECT_EQ(State().Archives().GetCurrentDisc().name, "Disc 2");
  // The archive element after it reads from the disc.
  auto archive = Archive({"path", "Data2.vda", "origin", "disc"});
  ASSERT_EQ(archive->Execute().GetLevel(), StatusOk);
  EXPECT_TRUE(TopHolds("two.txt"));

  // A title alone: any disc of that label.
  RequestCD byTitle(context_);
  Parse(byTitle, {"with_title", "OTHER DISC", "name", "Other"});
  State().Paths().SetSourcePath({});
  ASSERT_EQ(byTitle.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(State().Paths().GetSourcePath(), "E:\\");
  EXPECT_TRUE(prompt.requests.empty());
  EXPECT_FALSE(context_.run.cancelRequested);
}

// No drive holds this disc, but its check file is in the installer's folder, as when the discs
// were copied into one folder. The title plays no part there, since a folder has no label.
TEST_F(ArchiveOperationsTest, DiscFilesBesideTheInstaller) {
  WriteFileText(sandbox_.Join("bin/Data3.vda"), "beside the installer");
  RecordingDiscPrompt prompt;
  SetDiscPrompt(&prompt);
  // A current disc is set beforehand so that leaving it alone can be told from never having had
  // one.
  State().Archives().SetCurrentDisc(DiscRequest{"RynDisc1", "Data1.vda", "Disc 1"});
  RequestCD disc(context_);
  Parse(disc, {"with_title", "RynDisc3", "with_file", "Data3.vda", "name", "Disc 3"});
  ASSERT_EQ(disc.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(State().Paths().GetSourcePath(), bootstrap_);
  EXPECT_EQ(State().Archives().GetCurrentDisc().title, "RynDisc1");  // no dialog, the disc unchanged
  EXPECT_TRUE(prompt.requests.empty());
}

// One operation is executed three times with different answers, and the count of requests runs on:
// one, then two, and still two after the unattended run.
TEST_F(ArchiveOperationsTest, DiscRequests) {
  RecordingDiscPrompt prompt;
  SetDiscPrompt(&prompt);
  RequestCD disc(context_);
  Parse(disc, {"with_title", "RynDisc4", "with_file", "Data4.vda", "name", "Disc 4"});

  // The user inserts the disc.
  prompt.answer = "G:\\";
  // No drive G is set up, so the source path can only be the prompt's answer.
  ASSERT_EQ(disc.Execute().GetLevel(), StatusOk);
  EXPECT_EQ(prompt.requests, std::vector<std::string>{"RynDisc4|Data4.vda|Disc 4"});
  EXPECT_EQ(State().Paths().GetSourcePath(), "G:\\");
  EXPECT_EQ(State().Archives().GetCurrentDisc().name, "Disc 4");
  EXPECT_FALSE(context_.run.cancelRequested);

  // The user gives up.
  prompt.answer = "";
  InstallerStatus status = disc.Execute();
  EXPECT_EQ(status.GetLevel(), StatusCancelled);
  EXPECT_EQ(status.GetMessage(), "<InstallCanceled>");
  EXPECT_TRUE(context_.run.cancelRequested);
  EXPECT_EQ(prompt.requests.size(), 2u);

  // Unattended: nobody is asked; the request is logged and the install cancelled at once.
  context_.run.cancelRequested = false;
  // Declared outside the block because the command line is given a pointer into it. The option
  // ends with the block.
  const std::string errors = sandbox_.Join("errors.log");
  {
    const ScopedCommandLine unattended({"--errors", errors.c_str()});
    status = disc.Execute();
  }
  EXPECT_EQ(status.GetLevel(), StatusCancelled);
  EXPECT_TRUE(context_.run.cancelRequested);
  EXPECT_EQ(prompt.requests.size(), 2u);
  const std::string log = ReadFileText(errors);
  // The log has to show both what was asked for, with the disc's name, and the answer taken for
  // the absent user, so that someone reading it later can see why the install stopped.
  EXPECT_NE(log.find("<PleaseInsertCDDisc 4>"), std::string::npos) << log;
  EXPECT_NE(log.find("CLICKED: <Cancel>"), std::string::npos) << log;
}

}  // namespace
}  // namespace Kestrune::Installer
