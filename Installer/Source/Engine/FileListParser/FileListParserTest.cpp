/*
 * Feeds small XML documents through the parser and compares the operations that come out, written
 * as short strings, together with the load's final status. The fixture's Parse builds a fresh list
 * and parser for each document, keeps the status in the fixture and returns one description per
 * operation, in list order. Conditions, symbols and product data live in the fixture instead, so
 * what one document or test line sets is still there for the next Parse of the same test. A
 * changed copy of the operation table records the repack elements, which shows what the parser
 * hands to them when it expands the old copy and move. The last two tests load whole sample lists
 * from disk and take them through validation, and one of them also through the disk space and
 * conflict checks.
 */
#include "Installer/Source/Engine/FileListParser/FileListParser.h"
#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Engine/FileList/Archives/Archives.h"
#include "Installer/Source/Engine/FileList/Messages/MessageOperations.h"
#include "Installer/Source/Engine/FileList/Operations/FolderOperations.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileList/Scopes/ScopeOperations.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"
#include "Installer/Source/Engine/Repack/Converters/RepackOperation.h"
#include "Installer/Source/Engine/Repack/TargetOperations/TargetOperations.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;

// Stands in for an operation this installer does not make yet: it keeps its element and attributes.
class RecordedElement : public FileOperation {
 public:
  // The text is the label followed by " name=value" for each attribute, in the order given, so a
  // test sees exactly what the factory received, for example "repack input0=a to=b size=1?".
  RecordedElement(std::string label, const char* const* attributes) : text(std::move(label)) {
    // The list is flat, names and values in turn with a null name at the end, hence the step of
    // two. An end tag's empty list stops at once and leaves the bare label.
    for (; attributes[0] != nullptr; attributes += 2) text += std::string(" ") + attributes[0] + "=" + attributes[1];
  }
  // Succeeds without doing anything, since the tests here only look at the text.
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }
  std::string text;
};

// The label is a template argument because an OperationFactory is a plain function pointer with no
// room for data of its own. Each label thus gives a separate function that fits the table.
template <const char* Label>
InstallerStatus Record(OperationContext&, const char* const* attributes, std::unique_ptr<FileOperation>* operation) {
  *operation = std::make_unique<RecordedElement>(Label, attributes);
  // A recorded element accepts any attributes, so a warning or error in a test using it comes from
  // the parser's own handling.
  return InstallerStatus();
}
// A string literal cannot be a template argument, but a named array with static storage can, so
// each label gets one.
constexpr char RepackInto[] = "repack_into";
constexpr char RepackLabel[] = "repack";
constexpr char RepackIntoEnd[] = "/repack_into";

// The installer's table with the repack elements recorded, so the expansions of copy and move show.
std::vector<ElementOperations> TableWithRepack() {
  // A copy, so the installer's own table stays as it is for the other tests. Both calls must give
  // views of the same storage for the two iterators to form a range.
  std::vector<ElementOperations> table(FileListOperations().begin(), FileListOperations().end());
  for (ElementOperations& entry : table) {
    // The std::string makes this compare the characters of the name; two const char pointers would
    // compare their addresses.
    if (std::string(entry.element) == "repack_into")
      entry = {entry.element, &Record<RepackInto>, &Record<RepackIntoEnd>};
    // A repack makes its one operation at the start tag; the null end keeps the end tag from
    // adding another.
    if (std::string(entry.element) == "repack") entry = {entry.element, &Record<RepackLabel>, nullptr};
  }
  // The parser is handed a span, which does not own the entries, so the caller must keep this
  // vector alive through its parses.
  return table;
}

// An operation as the tests write it: its class, and what matters of its fields.
std::string Describe(const FileOperation& operation) {
  // Recorded elements already carry their text. The remaining branches pick the class by
  // dynamic_cast and add just the fields the expected lists compare.
  if (auto* recorded = dynamic_cast<const RecordedElement*>(&operation)) return recorded->text;
  // A repack without a converter shows "-", and an empty output name leaves the text ending in ">
  // ". The copy of one.map to b thus reads "Repack - one.map > b".
  if (auto* repack = dynamic_cast<const Repack*>(&operation)) {
    const Converter* converter = repack->GetConverter();
    return std::string("Repack ") + (converter != nullptr ? converter->GetTypeWord() : "-") + " " +
           repack->Source().names[0] + " > " + repack->outputName;
  }
  if (auto* deletion = dynamic_cast<const DeleteFile*>(&operation))
    return "DeleteFile " + deletion->path + (deletion->optional ? " optional" : "") +
           (deletion->useSourcePath ? " in-source" : "");
  if (auto* folder = dynamic_cast<const CreateFolder*>(&operation)) return "CreateFolder " + folder->path;
  if (auto* manifest = dynamic_cast<const CreateStreamingManifest*>(&operation))
    return "CreateStreamingManifest " + manifest->path + (manifest->optional ? " optional" : "");
  if (auto* uninstall = dynamic_cast<const CreateUninstallData*>(&operation))
    return "CreateUninstallData " + uninstall->path;
  if (auto* uninstall = dynamic_cast<const UpdateUninstallData*>(&operation))
    return "UpdateUninstallData " + uninstall->path;
  if (auto* message = dynamic_cast<const Message*>(&operation)) {
    // Flunk and Warn are told apart from within Message, and a message that is neither is written
    // as Log.
    const std::string kind = dynamic_cast<const Flunk*>(message)  ? "Flunk"
                             : dynamic_cast<const Warn*>(message) ? "Warn"
                                                                  : "Log";
    // The message text is read from the status Validate returns. Validate is not const, so the
    // const of the parameter has to be cast away.
    return kind + " " + const_cast<Message*>(message)->Validate().GetMessage();
  }
  if (auto* pad = dynamic_cast<const PadInstallSize*>(&operation))
    return "PadInstallSize " + std::to_string(pad->megabytes);
  if (dynamic_cast<const OpenTargetPath*>(&operation)) return "OpenTargetPath";
  if (dynamic_cast<const OpenSourcePath*>(&operation)) return "OpenSourcePath";
  if (dynamic_cast<const CloseTargetPath*>(&operation)) return "CloseTargetPath";
  if (dynamic_cast<const CloseSourcePath*>(&operation)) return "CloseSourcePath";
  if (dynamic_cast<const OpenPass*>(&operation)) return "OpenPass";
  if (dynamic_cast<const BeginInstall*>(&operation)) return "BeginInstall";
  if (dynamic_cast<const FinishInstall*>(&operation)) return "FinishInstall";
  if (dynamic_cast<const BeginNonfatal*>(&operation)) return "BeginNonfatal";
  if (dynamic_cast<const EndNonfatal*>(&operation)) return "EndNonfatal";
  if (dynamic_cast<const CloseArchive*>(&operation)) return "CloseArchive";
  if (dynamic_cast<const CloseCD*>(&operation)) return "CloseCD";
  if (dynamic_cast<const CloseBasePath*>(&operation)) return "CloseBasePath";
  if (dynamic_cast<const OpenRepackTarget*>(&operation)) return "OpenRepackTarget";
  if (dynamic_cast<const OpenArchive*>(&operation)) return "OpenArchive";
  if (dynamic_cast<const OpenBasePath*>(&operation)) return "OpenBasePath";
  if (dynamic_cast<const RequestCD*>(&operation)) return "RequestCD";
  if (auto* shortcut = dynamic_cast<const CreateShortcut*>(&operation))
    return "CreateShortcut " + shortcut->shortcutName;
  if (auto* entry = dynamic_cast<const CreateAddRemoveProgramsEntry*>(&operation))
    return "CreateAddRemoveProgramsEntry " + entry->product;
  if (dynamic_cast<const UpdateAddRemoveProgramsVersion*>(&operation)) return "UpdateAddRemoveProgramsVersion";
  if (dynamic_cast<const CloseRepackTarget*>(&operation)) return "CloseRepackTarget";
  if (dynamic_cast<const MustExist*>(&operation)) return "MustExist";
  if (dynamic_cast<const ProgressMessage*>(&operation)) return "ProgressMessage";
  if (dynamic_cast<const LaunchOnShutdown*>(&operation)) return "LaunchOnShutdown";
  // No expected list has "?" as an entry, so an operation of a class missing above makes the
  // comparison fail at its place. A new operation class needs its own branch before a test can
  // expect it.
  return "?";
}

// Holds everything the operations are built over and the status of the latest Parse. GoogleTest
// makes a new fixture object for each test, so nothing set here leaks from one test into another.
class FileListParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closing tag of an install makes the uninstall description under this condition, so the
    // expected lists with the uninstall trio rely on it.
    own_.conditions.Set("Win32", true);
    // The context cannot get this at its own construction, because repack_ is declared after it
    // and is built from the context's manager.
    context_.repackObjects = &repack_;
    context_.namedFolders[NamedLocation::AppDataCommon] = "C:\\ProgramData\\";
  }

  // Parses the document; the operations made, described.
  std::vector<std::string> Parse(const std::string& document,
                                 std::span<const ElementOperations> table = FileListOperations()) {
    // A new list and parser each time, so operations do not pile up over several calls. The load
    // functions are bypassed on purpose: they would bring the Symbols table back to its defaults
    // and drop what a test set beforehand.
    FileOperationList list;
    FileListParser parser(list, context_, table);
    MemoryXMLInput input(document.data(), document.size());
    status_ = parser.InternalLoad(input, "InstallerFileList.xml");
    std::vector<std::string> described;
    // The descriptions are strings of their own, so they outlive the list, which is destroyed with
    // its operations on return.
    for (const auto& operation : list.GetOperations()) described.push_back(Describe(*operation));
    return described;
  }

  // Members are built in the order they are declared: context_ takes its objects from own_, and
  // repack_ refers to both. Moving one above what it uses would hand it objects not yet
  // constructed.
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
  const RepackObjects repack_{own_.state,       GetInstallerEngine(), GetInstallLog(), own_.productData,
                              context_.manager, own_.conditions,      own_.symbols,    own_.installerLocalization};
  // Each Parse overwrites this, so check it before parsing the next document.
  InstallerStatus status_;
};

using List = std::vector<std::string>;
// What the end of an install adds between its content and FinishInstall while Win32 is set and the
// product data has no BaseUninstallRegistryKey.
const List UninstallTrio = {"OpenTargetPath", "CreateUninstallData Uninstall.xml", "CloseTargetPath"};

// Joins the parts in order, so an expected list can name the uninstall trio instead of spelling it
// out.
List Concat(std::initializer_list<List> parts) {
  List joined;
  for (const List& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

TEST_F(FileListParserTest, DocumentsBecomeOperationLists) {
  // Only Yes is set. The condition No used below is left unset, and the else branch case shows
  // that an unset condition counts as false.
  own_.conditions.Set("Yes", true);
  // The last case changes Folder to Maps and the change stays in the fixture, so every case that
  // expects Saves must stand before it.
  own_.symbols.Set("Folder", "Saves");
  struct Case {
    const char* name;
    const char* document;
    List operations;
  };
  // An install opens its pass itself and closes with the uninstall trio, while multipass_install
  // makes just BeginInstall and FinishInstall and takes its passes from pass elements. In the
  // replace case, Copy is expanded while Folder is still Saves and keeps "Saves!"; Folder then
  // becomes Maps, so the warning reads "Saves! Maps".
  const Case cases[] = {
      {"install with scopes",
       "<install><target location='user'><create_folder path='{Folder}'/><delete path='old.txt' optional='1'/>"
       "</target></install>",
       Concat({{"BeginInstall", "OpenPass", "OpenTargetPath", "CreateFolder Saves", "DeleteFile old.txt optional",
                "CloseTargetPath"},
               UninstallTrio,
               {"FinishInstall"}})},
      {"streaming manifest",
       "<log message='a'><create_streaming_manifest path='{Folder}/game.mfst' optional='1'/></log>",
       {"Log a", "CreateStreamingManifest Saves/game.mfst optional"}},
      {"passes",
       "<multipass_install><pass/><source location='root'/><pass/></multipass_install>",
       {"BeginInstall", "OpenPass", "OpenSourcePath", "CloseSourcePath", "OpenPass", "FinishInstall"}},
      {"then branch",
       "<log message='a'><if true_condition='Yes'><then><warn message='on'/></then>"
       "<else><flunk message='off'/></else></if></log>",
       {"Log a", "Warn on"}},
      {"else branch",
       "<log message='a'><if true_condition='No'><then><warn message='on'/></then>"
       "<else><flunk message='off'/></else></if></log>",
       {"Log a", "Flunk off"}},
      // Inside an off branch nothing is made, scope ends and the install trio included; the region
      // after it is on again.
      {"nested off",
       "<log message='a'><if true_condition='No'><install><if true_condition='Yes'><target location='user'>"
       "<create_folder path='x'/></target></if></install><pad_install_size megabytes='5'/></if>"
       "<pad_install_size megabytes='6'/></log>",
       {"Log a", "PadInstallSize 6"}},
      {"datasets",
       "<log message='a'><dataset name='deDE'><warn message='german'/></dataset>"
       "<dataset name='common'><warn message='all'/></dataset>"
       "<dataset name='Classic'><dataset name='Expansion1'><warn message='never'/></dataset></dataset></log>",
       {"Log a", "Warn all"}},
      {"nonfatal",
       "<nonfatal><delete path='x'/><must_exist path='y' type='file'/></nonfatal>",
       {"BeginNonfatal", "DeleteFile x", "MustExist", "EndNonfatal"}},
      {"messages and markers",
       "<log message='{Folder}'><progress message='p'/><launch_on_shutdown path='Tower.exe'/>"
       "<pad_install_size megabytes='4000'/><preallocate/></log>",
       {"Log Saves", "ProgressMessage", "LaunchOnShutdown", "PadInstallSize 4000"}},
      {"replace expands at once",
       "<log message='start'><replace symbol='Copy' with='{Folder}!'/><replace symbol='Folder' with='Maps'/>"
       "<warn message='{Copy} {Folder}'/></log>",
       {"Log start", "Warn Saves! Maps"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Parse(test.document), test.operations);
    // The level is checked as well as the list, so a region that is off must not leave an error
    // behind either.
    EXPECT_EQ(status_.GetLevel(), StatusOk) << status_.GetMessage();
  }
}

// Parses one document three times while the product data and conditions change step by step; each
// step builds on the one before, so their order matters.
TEST_F(FileListParserTest, TheEndOfAnInstallWritesOrUpdatesTheUninstallDescription) {
  const char* document = "<install></install>";
  EXPECT_EQ(Parse(document), Concat({{"BeginInstall", "OpenPass"}, UninstallTrio, {"FinishInstall"}}));
  // With this key in the product data the end of the install updates the existing description
  // instead of creating one, under the same file name.
  own_.productData.Set("BaseUninstallRegistryKey", "Software\\Tower");
  EXPECT_EQ(Parse(document), (List{"BeginInstall", "OpenPass", "OpenTargetPath", "UpdateUninstallData Uninstall.xml",
                                   "CloseTargetPath", "FinishInstall"}));
  // The registry key is still set here, so this shows that without Win32 neither the create nor
  // the update is made.
  own_.conditions.Set("Win32", false);
  EXPECT_EQ(Parse(document), (List{"BeginInstall", "OpenPass", "FinishInstall"}));
}

// With the repack elements recorded, the expected lists show the attributes the parser puts
// together: symbols already expanded, type_and_creator folded into options, and a move's size
// given as "1?". An optional move marks its delete optional and wraps its repack in a nonfatal
// pair.
TEST_F(FileListParserTest, CopyAndMoveExpandIntoRepackOperations) {
  // Kept in a local for the whole test because each parser only views it through a span.
  const std::vector<ElementOperations> table = TableWithRepack();
  own_.symbols.Set("Map", "one.map");
  struct Case {
    const char* name;
    const char* document;
    List operations;
    const char* warning;  // the deprecation warning's start
  };
  const Case cases[] = {
      {"copy",
       "<copy from='Maps\\{Map}' to='Data\\{Map}' size='10' type_and_creator='MAP ' conflict='replace' "
       "uninstall='skip'/>",
       {"repack_into type=file conflict=replace uninstall=skip options=type_and_creator/MAP ",
        "repack input0=Maps\\one.map to=Data\\one.map size=10", "/repack_into"},
       "The <copy> and <extract> tags are deprecated. (Used on line 1 "},
      {"extract",
       "<extract input0='a'/>",
       {"repack_into type=file", "repack input0=a", "/repack_into"},
       "The <copy> and <extract> tags are deprecated."},
      {"move",
       "<move from='{Map}' to='Maps\\{Map}'/>",
       {"DeleteFile one.map in-source", "repack_into type=file", "repack input0=one.map to=Maps\\one.map size=1?",
        "/repack_into"},
       "The <move> tag is deprecated. (Used on line 1 "},
      {"optional move",
       "<move from='a' to='b' optional='1'/>",
       {"DeleteFile a optional in-source", "repack_into type=file", "BeginNonfatal", "repack input0=a to=b size=1?",
        "EndNonfatal", "/repack_into"},
       "The <move> tag is deprecated."},
      {"optional 0 is not optional",
       "<move from='a' to='b' optional='0'/>",
       {"DeleteFile a in-source", "repack_into type=file", "repack input0=a to=b size=1?", "/repack_into"},
       "The <move> tag is deprecated."},
      // In a region that is off only the warning remains.
      {"copy switched off",
       "<if true_condition='No'>\n<copy from='a' to='b'/></if>",
       {},
       "The <copy> and <extract> tags are deprecated. (Used on line 2 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Parse(test.document, table), test.operations);
    EXPECT_EQ(status_.GetLevel(), StatusWarning);
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix; the rest of the message, with its line and document, may vary.
    EXPECT_EQ(status_.GetMessage().rfind(test.warning, 0), 0u) << status_.GetMessage();
  }
  // A bad attribute stops the expansion before its first operation, so the list is empty although
  // from is fine. The error also takes the place of the deprecation warning in the status.
  EXPECT_EQ(Parse("<copy from='a' where='b'/>", table), List{});
  EXPECT_EQ(status_.GetMessage(),
            "Unrecognized attribute \"where\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp) (line 1 of "
            "\"InstallerFileList.xml\", element <copy>)");
  // A copy accepts size but a move refuses it, and not even the delete of the source is made.
  EXPECT_EQ(Parse("<move from='a' size='1'/>", table), List{});
  EXPECT_EQ(status_.GetMessage(),
            "Unrecognized attribute \"size\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp) (line 1 of "
            "\"InstallerFileList.xml\", element <move>)");
}

// The same expansions through the installer's real table, where the attributes must also satisfy
// the Repack class.
TEST_F(FileListParserTest, RepackElementsAndTheOldCopyAndMoveMakeRepackOperations) {
  own_.symbols.Set("Map", "one.map");
  struct Case {
    const char* name;
    const char* document;
    List operations;
    // The old elements load with a warning even when all is well, so the expected level belongs to
    // the case.
    StatusLevel level;
  };
  // A copy or move names no converter, hence the "-". Converter words match as written, so Raw is
  // refused and the repack stays in the list without a converter.
  const Case cases[] = {
      {"repack",
       "<repack_into type='file'><repack type='ogg' from='Sounds\\{Map}' to='a.wav' size='1'/></repack_into>",
       {"OpenRepackTarget", "Repack ogg Sounds\\one.map > a.wav", "CloseRepackTarget"},
       StatusOk},
      {"copy",
       "<copy from='{Map}' to='b' size='3'/>",
       {"OpenRepackTarget", "Repack - one.map > b", "CloseRepackTarget"},
       StatusWarning},
      {"move",
       "<move from='a' to='b'/>",
       {"DeleteFile a in-source", "OpenRepackTarget", "Repack - a > b", "CloseRepackTarget"},
       StatusWarning},
      // An attribute error keeps the operation; the load reports it.
      {"converter in capitals",
       "<repack_into type='file'><repack type='Raw' from='a'/></repack_into>",
       {"OpenRepackTarget", "Repack - a > ", "CloseRepackTarget"},
       StatusError},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Parse(test.document), test.operations);
    EXPECT_EQ(status_.GetLevel(), test.level) << status_.GetMessage();
  }
}

TEST_F(FileListParserTest, ElementsThatCannotBeInstalledAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* document;
    List operations;  // what is still made around the refused element
    const char* message;
  };
  const Case cases[] = {
      {"unknown root",
       "<filelist>\n  <create_folder path='a'/>\n</filelist>",
       {"CreateFolder a"},
       "Unrecognized element \"filelist\". <ContactTechSupport> (FileListParser::StartElement) (line 1 of "
       "\"InstallerFileList.xml\", element <filelist>)"},
      {"unknown inside",
       "<nonfatal>\n\n  <copy_file from='a'/>\n  <create_folder path='b'/>\n</nonfatal>",
       {"BeginNonfatal", "CreateFolder b", "EndNonfatal"},
       "Unrecognized element \"copy_file\". <ContactTechSupport> (FileListParser::StartElement) (line 3 of "
       "\"InstallerFileList.xml\", element <copy_file>)"},
      {"names match as written",
       "<Install/>",
       {},
       "Unrecognized element \"Install\". <ContactTechSupport> (FileListParser::StartElement) (line 1 of "
       "\"InstallerFileList.xml\", element <Install>)"},
      // uninstall_entire_folder has an end but no start.
      {"end-only element",
       "<uninstall_entire_folder/>",
       {},
       "Unrecognized element \"uninstall_entire_folder\". <ContactTechSupport> (FileListParser::StartElement) (line 1 "
       "of \"InstallerFileList.xml\", element <uninstall_entire_folder>)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Parse(test.document), test.operations);
    EXPECT_EQ(status_.GetLevel(), StatusError);
    EXPECT_EQ(status_.GetCode(), StatusCodeGeneralError);
    EXPECT_EQ(status_.GetMessage(), test.message);
  }
  // Switched off, such an element would make nothing anyway.
  EXPECT_EQ(Parse("<log><if true_condition='No'><archive path='a'/><create_shortcut/></if></log>"), List{"Log "});
  // The region that is off leaves no error in the status either, though its create_shortcut has no
  // attributes at all.
  EXPECT_EQ(status_.GetLevel(), StatusOk) << status_.GetMessage();
}

// The scopes must close in the reverse order of their opening: archive, base path, disc. The patch
// archive adds no operation to the list.
TEST_F(FileListParserTest, ArchiveShortcutAndProgramEntryElementsMakeTheirOperations) {
  EXPECT_EQ(Parse("<nonfatal><disc with_title='Disc 1'><base path='Data'><archive path='a.vda' channel='0'>"
                  "<create_shortcut path='Ryn.exe' shortcut_name='Play'/></archive></base></disc>"
                  "<add_remove_programs product='Dunmarrow' icon_path='Ryn.exe' uninstaller_path='u.exe'/>"
                  "<update_add_remove_programs_version product='Dunmarrow' version='2'/>"
                  "<patch_archive path='not-shipped.vda'/></nonfatal>"),
            (List{"BeginNonfatal", "RequestCD", "OpenBasePath", "OpenArchive", "CreateShortcut Play", "CloseArchive",
                  "CloseBasePath", "CloseCD", "CreateAddRemoveProgramsEntry Dunmarrow",
                  "UpdateAddRemoveProgramsVersion", "EndNonfatal"}));
  EXPECT_EQ(status_.GetLevel(), StatusOk) << status_.GetMessage();  // a patch archive not shipped is no error
  // A missing path is an error, unlike a path whose archive is not there.
  Parse("<patch_archive/>");
  EXPECT_EQ(status_.GetLevel(), StatusError);
}

TEST_F(FileListParserTest, AttributeErrorsKeepTheOperationAndTheLoadGoesOn) {
  // The target with an unknown location still makes both its open and its close, so scopes stay
  // paired after an error. The replace and reuse_archive elements leave no trace in the list
  // because they make no operation.
  EXPECT_EQ(Parse("<nonfatal><delete path='a' kind='file'/><target location='nowhere'/><pass count='1'/>"
                  "<replace with='x'/><reuse_archive/><create_folder path='z'/></nonfatal>"),
            (List{"BeginNonfatal", "DeleteFile a", "OpenTargetPath", "CloseTargetPath", "OpenPass", "CreateFolder z",
                  "EndNonfatal"}));
  EXPECT_EQ(status_.GetLevel(), StatusError);
  // The message of the last error, the code of the first.
  EXPECT_EQ(status_.GetMessage(),
            "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive) (line 1 of "
            "\"InstallerFileList.xml\", element <reuse_archive>)\n");
  // Parsed alone, because in the document above the later reuse_archive error replaced this
  // message.
  EXPECT_EQ(Parse("<log><replace with='x'/></log>"), List{"Log "});
  EXPECT_EQ(status_.GetMessage(),
            "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol) (line 1 of "
            "\"InstallerFileList.xml\", element <replace>)\n");
  // Operations that take no attributes refuse them; so do end-tag operations given some by the table.
  Parse("<install count='1'/>");
  // An install also opens a pass, so the refusal names OpenPass::Create while the position names
  // the install element the attribute was written on.
  EXPECT_EQ(status_.GetMessage(),
            "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create) (line 1 of \"InstallerFileList.xml\", "
            "element <install>)");
}

// A value built from itself grows without end: past its limit the replace is refused, naming the symbol
// (the parser adds the line), and the symbol keeps the last value that fitted.
TEST_F(FileListParserTest, AReplaceThatGrowsPastItsLimitIsRefusedNamingTheSymbolAndLine) {
  struct Case {
    const char* name;
    int doublings;
    std::string with;      // the last replace's value, after the doublings
    std::size_t kept;      // the size B ends with
    unsigned refusedLine;  // 0: nothing refused
  };
  std::string manyReferences;
  // After ten doublings B holds 1024 bytes, so 2049 references ask for 2098176 bytes, about twice
  // the limit, in a single step.
  for (int i = 0; i < 2049; ++i) manyReferences += "{B}";
  const std::vector<Case> cases = {
      {"doubling up to the limit", 20, "{B}", 1u << 20, 0},
      {"one doubling past the limit", 21, "{B}", 1u << 20, 23},
      {"forty doublings", 40, "{B}", 1u << 20, 42},
      {"many references in one value", 10, manyReferences, 1u << 10, 13},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The line breaks here and in the loop set the line numbers expected above, one replace to a
    // line. Starting B at x also clears the value the previous case left in the fixture.
    std::string document = "<log message='start'>\n<replace symbol='B' with='x'/>\n";
    for (int i = 0; i < test.doublings; ++i) document += "<replace symbol='B' with='{B}{B}'/>\n";
    document += "<replace symbol='B' with='" + test.with + "'/>\n</log>";
    Parse(document);
    // Expanding a bare reference gives the stored value, so its size shows that a refused replace
    // left B unchanged.
    EXPECT_EQ(own_.symbols.Expand("{B}").size(), test.kept);
    if (test.refusedLine == 0) {
      EXPECT_EQ(status_.GetLevel(), StatusOk) << status_.GetMessage();
    } else {
      EXPECT_EQ(status_.GetLevel(), StatusError);
      EXPECT_EQ(status_.GetMessage(),
                "The value of the symbol \"B\" grows past 1048576 bytes. <ContactTechSupport> "
                "(FileListParser::CreateSymbol) (line " +
                    std::to_string(test.refusedLine) + " of \"InstallerFileList.xml\", element <replace>)");
    }
  }
}

TEST_F(FileListParserTest, AReuseArchiveThatDoesNotOpenIsPassedOver) {
  // The path of a reuse archive is taken relative to this symbol, and the folder named here does
  // not exist.
  own_.symbols.Set("OriginalInstallPath", "C:\\Nowhere");
  EXPECT_EQ(Parse("<log><reuse_archive path='Old.vda'/></log>"), List{"Log "});
  EXPECT_EQ(status_.GetLevel(), StatusOk);
  EXPECT_FALSE(own_.state.Archives().HasReuseArchives());
  // The archive is passed over without a word in the log.
  EXPECT_TRUE(context_.logLines.empty());
}

TEST_F(FileListParserTest, AReuseArchiveIsOpenedWhileTheListIsRead) {
  // Declared first so that it stands for the whole test; files written under DriveC are what the
  // parser then opens under C:\.
  Testing::SandboxPrefix sandbox;
  std::filesystem::create_directories(sandbox.DriveC("Old"));
  Testing::WriteFileBytes(
      sandbox.DriveC("Old/Old.vda"),
      System_Vardo::Testing::BuildTestArchive({System_Vardo::Testing::MakeFile("Maps\\one.map", "map")}, {}));
  // Joined with the element's path this gives C:\Old\Old.vda, the file written above.
  own_.symbols.Set("OriginalInstallPath", "C:\\Old");
  EXPECT_EQ(
      Parse("<log><if true_condition='No'><reuse_archive path='Old.vda'/></if><reuse_archive path='Old.vda'/></log>"),
      List{"Log "});
  EXPECT_EQ(status_.GetLevel(), StatusOk);
  EXPECT_EQ(own_.state.Archives().GetArchiveSearchList(0).size(), 1u);  // the switched-off one opened nothing
  // One line, although the document names the archive twice, and it gives the full path after
  // joining.
  EXPECT_EQ(context_.logLines, std::vector<std::string>{"Loaded reuse archive C:\\Old\\Old.vda."});
  // The state belongs to the fixture and outlives the sandbox, so the archive is let go while its
  // folder still exists.
  EXPECT_FALSE(own_.state.Archives().ClearReuseArchives().IsError());
}

// The sample file lists: well-formed for xmllint, loaded without an error, and valid as lists.
TEST_F(FileListParserTest, SampleFileListsLoadAndValidate) {
  const std::filesystem::path samples =
      std::filesystem::path(KESTRUNE_SOURCE_DIR) / "Installer/Source/Engine/FileListParser/Samples";
  // Looked up once; without the tool the loading and validating below still run for each sample.
  const bool haveXmllint = Testing::HaveTools({"xmllint"});
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(samples)) {
    if (entry.path().extension() != ".xml") continue;
    ++count;
    SCOPED_TRACE(entry.path().filename().string());
    if (haveXmllint) {
      // Starts as a failure, so a command that never reports an exit code does not pass.
      int exitCode = -1;
      // The quotes keep a path with spaces in one piece, and joining the error stream to the
      // output puts xmllint's complaint into the failure message.
      const std::string output = Testing::RunCommand("xmllint --noout '" + entry.path().string() + "' 2>&1", &exitCode);
      EXPECT_EQ(exitCode, 0) << output;
    }
    FileOperationList list;
    // Unlike Parse, this resets the Symbols table first, so a sample cannot lean on symbols that
    // the one before it set.
    const InstallerStatus loaded = LoadFileListFromDisk(entry.path().c_str(), list, context_);
    // Warnings are let through, so a sample may use the old elements.
    EXPECT_LT(loaded.GetLevel(), StatusError) << loaded.GetMessage();
    EXPECT_FALSE(list.IsEmpty());
    InstallerStatusList statuses;
    // The samples share one context, so the pass is set back before each list is validated.
    context_.pass = 0;
    EXPECT_TRUE(list.Validate(statuses, context_)) << (statuses.empty() ? "" : statuses[0].GetMessage());
  }
  // Without this an empty folder would let the test pass with nothing checked.
  EXPECT_GT(count, 0) << "no sample file list in " << samples;
  // The skip comes last, so failures found above still count and just the missing xmllint check is
  // reported.
  if (!haveXmllint) GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed";
}

// The sample install through the phases that run before the install thread: the parsed operations work
// together with the conflict manager under their passes and folders.
TEST_F(FileListParserTest, TheSampleInstallPassesItsChecksBeforeAnythingIsWritten) {
  Testing::SandboxPrefix sandbox;
  // The sample deletes this file, so it has to exist before the list is checked.
  Testing::WriteTree(sandbox.DriveC("Game"), {{"Maps/old-tutorial.map", Testing::FileObject("old")}});
  FileOperationList list;
  const std::string path =
      std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Engine/FileListParser/Samples/SingleInstall.xml";
  // The steps from here on are ASSERTs because each phase works on what the one before it left in
  // the list and context.
  ASSERT_LT(LoadFileListFromDisk(path.c_str(), list, context_).GetLevel(), StatusError);
  InstallerStatusList statuses;
  context_.pass = 0;
  ASSERT_TRUE(list.Validate(statuses, context_));
  ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDurations(statuses, context_));
  // 64 MiB is 67108864 bytes; with the 65536 for the uninstall description the total is 67174400.
  EXPECT_EQ(list.GetTotalRequiredBytes(), (64u << 20) + 65536u);  // the padding and the uninstall description
  ASSERT_TRUE(list.ConflictCheck(statuses, context_)) << (statuses.empty() ? "" : statuses[0].GetMessage());
  // The one message: the condition of its if block is not set here.
  ASSERT_EQ(statuses.size(), 1u) << statuses.back().GetMessage();
  EXPECT_EQ(statuses[0].GetMessage(), "The game has not been tested on this system.");
  // These states are held by the conflict manager as the outcome the list would have; the install
  // itself has not run. They cover a folder made, a file already there and deleted, and a new
  // file.
  EXPECT_EQ(context_.manager.FindNode("C:\\Game\\Saves")->entries[1].state, ObjectState::FolderCreated);
  EXPECT_EQ(context_.manager.FindNode("C:\\Game\\Maps\\old-tutorial.map")->entries[1].state, ObjectState::FileDeleted);
  EXPECT_EQ(context_.manager.FindNode("C:\\Game\\Uninstall.xml")->entries[1].state, ObjectState::FileCreated);
}

}  // namespace
}  // namespace Kestrune::Installer
