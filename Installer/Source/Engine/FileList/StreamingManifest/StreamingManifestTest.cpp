/*
 * Checks the streaming manifest from the reply text to the finished file: splitting the reply,
 * reading the server list, building the text, running the operation that writes it, and
 * downloading over HTTP. The build cases talk to an in-memory service whose answers they alter,
 * while the download case needs a local web server. Because the built text is kept for the whole
 * process, the fixture forgets it before and after a test; otherwise one test would be handed the
 * text of another. The operation tests reuse that fixture and add a sandboxed drive and an install
 * pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/File/CanonicalPath.h"
#include "Tests/Support/NginxTestServer.h"

namespace Kestrune::Installer {
namespace {

// The version service as a test double: the reply it was given, the configuration served by address.
class TestVersionService : public VersionService {
 public:
  bool PostVersionRecords(const std::string& address, const std::vector<Version::ComponentRecord>& records,
                          VersionReplies* replies) override {
    // The request is noted before the answer is decided, so a refused post is counted too.
    ++posts;
    postedAddress = address;
    posted = records;
    if (!answers) return false;
    *replies = reply;
    return true;
  }
  // An address without a configuration fails and leaves *text alone, like a download that did not
  // work.
  bool DownloadText(const std::string& address, std::string* text) override {
    downloaded.push_back(address);
    auto found = configurations.find(address);
    if (found == configurations.end()) return false;
    *text = found->second;
    return true;
  }

  // False makes the post itself fail; an empty reply with answers still true is the different case
  // of a service that answers but knows no record.
  bool answers = true;
  VersionReplies reply;
  std::map<std::string, std::string> configurations;
  int posts = 0;
  std::string postedAddress;
  std::vector<Version::ComponentRecord> posted;
  std::vector<std::string> downloaded;
};

// The first record a build posts, and the key its answer is filed under. The default "1" is the
// version posted when the product data sets no LDAPVersionCode.
Version::ComponentRecord GameRecord(const char* version = "1") {
  return Version::ComponentRecord(Version::FourCharCode::FromString("Ryn"), Version::FourCharCode::FromString("enUS"),
                                  "", version);
}

// The two servers give id and url in opposite order, so reading attributes by position would fail,
// and the last server belongs to another product and must not be picked up.
constexpr char TwoServers[] =
    "<config><version product='Ryn'><server url='http://one.example/data/' id='one'/>"
    "<server id='two' url='https://two.example/'/></version>"
    "<version product='Other'><server url='http://other.example/' id='other'/></version></config>";

class BuildStreamingManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetStreamingManifest();
    InstallerProductData& data = own_.productData;
    data.Set("ProductLocaleCode", "enUS");
    data.Set("LDAP", "http://versions.example/ask");
    // Four pieces: the configuration address, then "a ", "b" and "c". The last two end up in the
    // partial manifest's name, ryn-c-b.mfil; "a " does not appear in the text.
    service_.reply[GameRecord()] = "http://config.example/c.xml; a ;b;c";
    service_.configurations["http://config.example/c.xml"] = TwoServers;
    SetVersionService(&service_);
  }
  void TearDown() override {
    // The registered pointer leads to a member of this fixture, so it is withdrawn before that
    // member is destroyed.
    SetVersionService(nullptr);
    ForgetStreamingManifest();
  }
  TestVersionService service_;
  OperationTesting::OwnOperationObjects own_;
};

// Blanks are dropped in front of a piece but kept behind it, so " a " becomes "a ". Empty pieces
// count: ";;" gives three and an empty text gives one, which lets a caller rely on the number of
// pieces.
TEST(StreamingManifestPiecesTest, ReplyTextsSplitAtSemicolons) {
  EXPECT_EQ(SplitReplyText("http://x/c.xml; a ;b;c"), (std::vector<std::string>{"http://x/c.xml", "a ", "b", "c"}));
  EXPECT_EQ(SplitReplyText(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitReplyText(";;"), (std::vector<std::string>{"", "", ""}));
}

TEST(StreamingManifestPiecesTest, ConfigurationServers) {
  struct Case {
    const char* name;
    std::string xml;
    // Parsing and finding servers are separate results: well-formed XML without a usable server is
    // true with an empty list, and it is the build that turns this into an error.
    bool parsed;
    std::vector<StreamingServer> servers;
  };
  // The manifest consists of name=value lines, which explains the refusals. The character
  // references in the CR LF case decode to a real line break, so writing that id would add a line
  // "server=evil"; the entry is dropped while the good one after it survives.
  const Case cases[] = {
      {"two servers in document order, another product's ignored",
       TwoServers,
       true,
       {{"one", "http://one.example/data/"}, {"two", "https://two.example/"}}},
      {"a server with only a url", "<v><version product='Ryn'><server url='http://a/'/></version></v>", true, {}},
      {"outside the product's element", "<v><server url='http://a/' id='a'/><version product='Ryn'/></v>", true, {}},
      {"names match with case", "<v><Version product='Ryn'><server url='http://a/' id='a'/></Version></v>", true, {}},
      {"an id holding CR LF",
       "<v><version product='Ryn'><server url='http://a/' id='a&#13;&#10;server=evil'/>"
       "<server url='http://b/' id='b'/></version></v>",
       true,
       {{"b", "http://b/"}}},
      {"a location holding '='",
       "<v><version product='Ryn'><server url='http://a/?x=1' id='a'/></version></v>",
       true,
       {}},
      {"a file location", "<v><version product='Ryn'><server url='file:///etc/' id='a'/></version></v>", true, {}},
      {"another scheme", "<v><version product='Ryn'><server url='ftp://a/' id='a'/></version></v>", true, {}},
      {"blanks at the ends", "<v><version product='Ryn'><server url='http://a/ ' id=' a'/></version></v>", true, {}},
      {"not XML", "<v><version product='Ryn'>", false, {}},
      {"an entity declaration", "<!DOCTYPE v [<!ENTITY e 'x'>]><v/>", false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<StreamingServer> servers;
    EXPECT_EQ(ParseStreamingConfiguration(test.xml, "Ryn", &servers), test.parsed);
    // Compared for the unparsable cases as well, so those must leave the list empty.
    EXPECT_EQ(servers, test.servers);
  }
}

TEST_F(BuildStreamingManifestTest, TheTextAsWrittenAndReadBack) {
  std::string text;
  ASSERT_FALSE(BuildStreamingManifest(own_.productData, &text).IsError());
  // Lines end in CR LF except the last, which has no line end. The name joins the program in lower
  // case, the fourth reply piece and the third: "Ryn", "c", "b" give ryn-c-b.mfil.
  EXPECT_EQ(text,
            "version=2\r\nserver=one\r\n\tlocation=http://one.example/data/\r\nserver=two\r\n\tlocation=https://"
            "two.example/\r\n"
            "manifest_partial=ryn-c-b.mfil");
  EXPECT_EQ(service_.postedAddress, "http://versions.example/ask");
  // Two records go out, but the reply holds an entry for the game's alone; the build must succeed
  // without an answer for the second.
  ASSERT_EQ(service_.posted.size(), 2u);
  EXPECT_EQ(service_.posted[0], GameRecord());
  EXPECT_EQ(service_.posted[1].Program().ToString(), "Vdrk");
  EXPECT_EQ(service_.posted[1].Component().ToString(), "Win");

  // The streaming layer reads back exactly the servers written.
  Streaming::ManifestInfo info;
  // This reader reports success without opening anything, so the partial manifest named in the
  // text need not exist.
  info.SetManifestReader([](Streaming::ManifestInfo&, const char*, bool) { return true; });
  ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), text.size()));
  EXPECT_EQ(info.FindServer("one")->location, "http://one.example/data/");
  EXPECT_EQ(info.FindServer("two")->location, "https://two.example/");
  EXPECT_EQ(info.GetVersion(), 2);

  // Built once: a second build asks nobody.
  std::string again;
  ASSERT_FALSE(BuildStreamingManifest(own_.productData, &again).IsError());
  EXPECT_EQ(again, text);
  EXPECT_EQ(service_.posts, 1);
}

TEST_F(BuildStreamingManifestTest, TheServiceVersionFromTheProductData) {
  own_.productData.Set("LDAPVersionCode", "7");
  // Inserting into a std::map leaves references to its other entries valid, so copying from one
  // entry into a new one is sound here.
  service_.reply[GameRecord("7")] = service_.reply[GameRecord()];
  std::string text;
  EXPECT_FALSE(BuildStreamingManifest(own_.productData, &text).IsError());
  EXPECT_EQ(service_.posted[0].VersionText(), "7");
  EXPECT_EQ(service_.posted[1].VersionText(), "7");
}

// Each case breaks one thing in an otherwise working service. The build must then fail, leave the
// caller's string as it was and keep nothing, which the second build with the intact service
// proves.
TEST_F(BuildStreamingManifestTest, NothingUsableFailsAndIsNotKept) {
  struct Case {
    const char* name;
    std::function<void(TestVersionService&)> change;
  };
  // Four reply pieces are needed, so "c.xml;a;b" with three is refused. The name parts go into a
  // file name and a manifest line, so a '/', a line break or an empty part fails the build.
  const Case cases[] = {
      {"the service does not answer", [](TestVersionService& s) { s.answers = false; }},
      {"no entry for the game", [](TestVersionService& s) { s.reply.clear(); }},
      {"three pieces", [](TestVersionService& s) { s.reply[GameRecord()] = "http://config.example/c.xml;a;b"; }},
      {"the download fails", [](TestVersionService& s) { s.configurations.clear(); }},
      {"the configuration is not XML", [](TestVersionService& s) { s.configurations.begin()->second = "<v"; }},
      {"no server for the product",
       [](TestVersionService& s) { s.configurations.begin()->second = "<v><version product='Other'/></v>"; }},
      {"a name part leading elsewhere",
       [](TestVersionService& s) { s.reply[GameRecord()] = "http://config.example/c.xml;a;b;../../x"; }},
      {"a name part with a line break",
       [](TestVersionService& s) { s.reply[GameRecord()] = "http://config.example/c.xml;a;b\r\nmanifest=x;c"; }},
      {"an empty name part", [](TestVersionService& s) { s.reply[GameRecord()] = "http://config.example/c.xml;a;;c"; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A copy, so that one case's damage does not reach the next. The pointer registered below must
    // be replaced before this local goes out of scope.
    TestVersionService service = service_;
    test.change(service);
    SetVersionService(&service);
    std::string text = "untouched";
    InstallerStatus status = BuildStreamingManifest(own_.productData, &text);
    EXPECT_TRUE(status.IsError());
    EXPECT_NE(status.GetMessage().find("(CreateStreamingManifest::Execute)"), std::string::npos) << status.GetMessage();
    EXPECT_EQ(text, "untouched");
    // Nothing was kept: the next build with a good service asks again and succeeds.
    SetVersionService(&service_);
    EXPECT_FALSE(BuildStreamingManifest(own_.productData, &text).IsError());
    EXPECT_NE(text, "untouched");
    // The second build succeeded and kept its text; without this the next case would receive that
    // text and its broken service would not be asked.
    ForgetStreamingManifest();
  }
}

class CreateStreamingManifestTest : public BuildStreamingManifestTest {
 protected:
  void SetUp() override {
    BuildStreamingManifestTest::SetUp();
    context_.targetPath = "C:\\Game\\";
    std::filesystem::create_directories(sandbox_.DriveC("Game"));
  }
  // Attributes are name and value pointers in turn, ended by a null that is added here. The
  // operation keeps a reference to context_, so it must not outlive the fixture.
  CreateStreamingManifest Make(std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    CreateStreamingManifest operation(context_);
    EXPECT_FALSE(operation.ParseAttributes(attributes.data()).IsError());
    return operation;
  }
  // A file that cannot be read and an empty one both give "". The block is the caller's to free
  // once its bytes are copied.
  static std::string ReadWholeFile(const std::string& path) {
    void* block = nullptr;
    std::uint32_t size = 0;
    if (!File::ReadFileToBuffer(path.c_str(), &block, &size)) return {};
    std::string text(static_cast<const char*>(block), size);
    Memory::FreeBlock(block);
    return text;
  }

  Testing::SandboxPrefix sandbox_;
  // The base fixture is constructed first, so own_ exists when the context takes its objects.
  OperationTesting::TestOperationContext context_{own_.Objects()};
};

TEST_F(CreateStreamingManifestTest, Validation) {
  EXPECT_EQ(Make({}).Validate().GetMessage(),
            "Streaming manifest path for \"\" not specified. <ContactTechSupport> (CreateStreamingManifest::Validate)");
  EXPECT_EQ(Make({}).Validate().GetCode(), StatusCodeGeneralError);
  EXPECT_FALSE(Make({"path", "game.mfst"}).Validate().IsError());
  // Clearing removes the service address. Validation then fails although the path is good, with
  // StatusCodeNone where a missing path gives StatusCodeGeneralError.
  own_.productData.Clear();
  const InstallerStatus noService = Make({"path", "game.mfst"}).Validate();
  EXPECT_EQ(noService.GetMessage(),
            "<UnableToInitializeStreaming> <ContactTechSupport> (CreateStreamingManifest::Execute)");
  EXPECT_EQ(noService.GetCode(), StatusCodeNone);
}

// The order matters: ConflictCheck comes first, CreateObjects then prepares the pass, and Execute
// writes into the pass's copy and not to the target path.
TEST_F(CreateStreamingManifestTest, ExecuteWritesThePassFile) {
  CreateStreamingManifest operation = Make({"path", "game.mfst"});
  ASSERT_FALSE(operation.ConflictCheck().IsError());
  InstallerStatusList list;
  ASSERT_TRUE(context_.manager.CreateObjects(context_.pass, list));
  const std::uint64_t before = own_.state.Counters().GetBytesCounter();
  ASSERT_FALSE(operation.Execute().IsError());
  std::string expected;
  ASSERT_FALSE(BuildStreamingManifest(own_.productData, &expected).IsError());
  EXPECT_EQ(ReadWholeFile(context_.manager.GetPathInPass(context_.pass, "C:\\Game\\game.mfst")), expected);
  // The counter moves by a flat 4096, although the text is just 132 characters long.
  EXPECT_EQ(own_.state.Counters().GetBytesCounter() - before, 4096u);
}

TEST_F(CreateStreamingManifestTest, AFailedBuildWritesNothing) {
  CreateStreamingManifest operation = Make({"path", "game.mfst"});
  ASSERT_FALSE(operation.ConflictCheck().IsError());
  InstallerStatusList list;
  ASSERT_TRUE(context_.manager.CreateObjects(context_.pass, list));
  // Switched off only after the pass is prepared, so the failure falls in Execute. Neither text
  // nor counted bytes may result.
  service_.answers = false;
  const std::uint64_t before = own_.state.Counters().GetBytesCounter();
  EXPECT_TRUE(operation.Execute().IsError());
  EXPECT_EQ(ReadWholeFile(context_.manager.GetPathInPass(context_.pass, "C:\\Game\\game.mfst")), "");
  EXPECT_EQ(own_.state.Counters().GetBytesCounter(), before);
}

TEST(StreamingManifestDownloadTest, TheConfigurationComesOverHttp) {
  Testing::NginxTestServer server;
  KESTRUNE_START_NGINX_OR_SKIP(server);
  server.PutFile("c.xml", TwoServers);
  server.PutFile("empty.xml", "");
  std::string text;
  EXPECT_TRUE(DownloadConfigurationText(server.Url("/files/c.xml"), &text));
  EXPECT_EQ(text, TwoServers);
  // Success takes both a 2xx status and a body: an empty file and a 204 fail just like 404 and
  // 503, and the caller's string stays unchanged.
  for (const char* path : {"/files/empty.xml", "/status/404", "/status/204", "/status/503"}) {
    std::string none = "untouched";
    EXPECT_FALSE(DownloadConfigurationText(server.Url(path), &none)) << path;
    EXPECT_EQ(none, "untouched");
  }
  URL::ShutdownWebClient();
}

}  // namespace
}  // namespace Kestrune::Installer
