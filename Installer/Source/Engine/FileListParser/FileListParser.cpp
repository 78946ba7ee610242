/*
 * Turns the XML of an installer file list into the operations the installation will run. Elements
 * are offered first to the conditional blocks, then to the elements the parser handles itself, and
 * last to the operation table, whose factories CreateOp calls, appending what they make to the
 * list. Compound elements such as install, copy and move are played as a sequence of simpler
 * starts and ends along the same route, so skipping and error reports work alike for them.
 * Symbols, patch archives and reuse archives take effect during parsing, so their position in the
 * list matters.
 */
#include "Installer/Source/Engine/FileListParser/FileListParser.h"

#include <cstdlib>
#include <string>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Engine/FileList/Archives/Archives.h"
#include "Installer/Source/Engine/FileList/DirectX/DirectX.h"
#include "Installer/Source/Engine/FileList/FileAssociations/FileAssociations.h"
#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"
#include "Installer/Source/Engine/FileList/GamesExplorer/GamesExplorer.h"
#include "Installer/Source/Engine/FileList/Messages/MessageOperations.h"
#include "Installer/Source/Engine/FileList/Operations/FolderOperations.h"
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"
#include "Installer/Source/Engine/FileList/RegistryValues/RegistryValues.h"
#include "Installer/Source/Engine/FileList/Scopes/ScopeOperations.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"
#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"
#include "Installer/Source/Engine/Repack/Converters/RepackOperation.h"
#include "Installer/Source/Engine/Repack/TargetOperations/TargetOperations.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

// Serves as a marker in an operation table. CreateOp and RunEnd recognise it by its address: a
// start that uses it is reported as unsupported, and an end that uses it is passed over.
InstallerStatus NotBuiltYet(OperationContext&, const char* const*, std::unique_ptr<FileOperation>*) {
  return InstallerStatus();
}

namespace {

// The one attribute of patch_archive and reuse_archive: the archive's path, as written.
InstallerStatus ParsePathAttribute(const char* const* attributes, std::string& path) {
  // Built on the first call and kept for the life of the process; the string itself is the object
  // the attribute is parsed into.
  static const NoDestructor<AttributeParser<std::string>> table({
      {"path",
       [](std::string& into, const char* value) {
         into = value;
         return InstallerStatus();
       }},
  });
  return table->ParseAttributes(path, attributes);
}

// patch_archive: its path, as written, names the archive LoadPatchArchive opens at parse time.
InstallerStatus LoadPatchArchiveElement(OperationContext& context, const char* const* attributes) {
  std::string path;
  InstallerStatus status = ParsePathAttribute(attributes, path);
  // Nothing is opened after a parse error. A milder status is kept and merged with the result of
  // the load.
  if (status.IsError()) return status;
  status.MergeWorse(LoadPatchArchive(context, path.c_str()));
  return status;
}

// The end of a repack_into element takes no attributes.
InstallerStatus CreateCloseRepackTarget(OperationContext& context, const char* const*,
                                        std::unique_ptr<FileOperation>* operation) {
  // Create takes no attributes, so this adapter gives it the signature the operation table needs.
  return CloseRepackTarget::Create(context, operation);
}

}  // namespace

// Maps element names to the factories for their start and end tags; a null end means the closing
// tag makes no operation. The parser also plays some of these names itself, for example "target",
// "repack_into", "repack", "delete" and "nonfatal". Renaming one here without changing those calls
// turns its start into an "Unrecognized element" error, while its end is silently dropped. The
// table is static, so the returned span stays valid.
std::span<const ElementOperations> FileListOperations() {
  // clang-format off
  static constexpr ElementOperations table[] = {
      {"multipass_install",                  &CreateOperation<BeginInstall>,        &CreateOperation<FinishInstall>},
      {"pass",                               &CreateOperation<OpenPass>,            nullptr},
      {"disc",                               &CreateOperation<RequestCD>,           &CreateOperation<CloseCD>},
      {"base",                               &CreateOperation<OpenBasePath>,        &CreateOperation<CloseBasePath>},
      {"target",                             &CreateOperation<OpenTargetPath>,      &CreateOperation<CloseTargetPath>},
      {"source",                             &CreateOperation<OpenSourcePath>,      &CreateOperation<CloseSourcePath>},
      {"archive",                            &CreateOperation<OpenArchive>,         &CreateOperation<CloseArchive>},
      {"repack_into",                        &OpenRepackTarget::Create,             &CreateCloseRepackTarget},
      {"nonfatal",                           &CreateOperation<BeginNonfatal>,       &CreateOperation<EndNonfatal>},
      {"repack",                             &CreateOperation<Repack>,              nullptr},
      {"create_shortcut",                    &CreateOperation<CreateShortcut>,      nullptr},
      {"registry_key",                       &CreateOperation<CreateRegistryKey>,   nullptr},
      {"remove_registry_key",                &CreateOperation<RemoveRegistryKey>,   nullptr},
      {"install_directx",                    &CreateOperation<InstallDirectX>,      nullptr},
      {"add_remove_programs",                &CreateOperation<CreateAddRemoveProgramsEntry>, nullptr},
      {"must_exist",                         &CreateOperation<MustExist>,           nullptr},
      {"create_folder",                      &CreateOperation<CreateFolder>,        nullptr},
      {"flunk",                              &CreateOperation<Flunk>,               nullptr},
      {"warn",                               &CreateOperation<Warn>,                nullptr},
      {"log",                                &CreateOperation<Log>,                 nullptr},
      {"progress",                           &CreateOperation<ProgressMessage>,     nullptr},
      {"delete",                             &CreateOperation<DeleteFile>,          nullptr},
      {"launch_on_shutdown",                 &CreateOperation<LaunchOnShutdown>,    nullptr},
      {"pad_install_size",                   &CreateOperation<PadInstallSize>,      nullptr},
      {"create_uninstall_data",              &CreateOperation<CreateUninstallData>, nullptr},
      {"update_uninstall_data",              &CreateOperation<UpdateUninstallData>, nullptr},
      {"register_games_explorer",            &CreateOperation<RegisterInGamesExplorer>, nullptr},
      {"play_task",                          &CreateOperation<GamesExplorerPlayTask>, nullptr},
      {"support_task",                       &CreateOperation<GamesExplorerSupportTask>, nullptr},
      {"windows_firewall_add_app",           &CreateOperation<WindowsFirewallAddApp>, nullptr},
      {"update_add_remove_programs_version", &CreateOperation<UpdateAddRemoveProgramsVersion>, nullptr},
      {"register_file_association",          &CreateOperation<RegisterFileAssociation>, nullptr},
      {"create_streaming_manifest",          &CreateOperation<CreateStreamingManifest>, nullptr},
  };
  // clang-format on
  return table;
}

namespace {

// A list with nothing but its terminator. Code that walks names and values stops at the first
// entry, so it can be passed where a null pointer could not.
constexpr const char* NoAttributes[] = {nullptr};

// Elements the parser handles itself.
enum ParserElement : std::int32_t { Replace, Copy, Install, Move, ReuseArchiveElement, PatchArchive, Preallocate };

// Looked up before the operation table, so a name listed here hides an entry of the same name
// there. "copy" and "extract" share one value and are handled alike.
const StringLookupTable& ParserElements() {
  static const NoDestructor<StringLookupTable> table({{"replace", Replace},
                                                      {"copy", Copy},
                                                      {"extract", Copy},
                                                      {"install", Install},
                                                      {"move", Move},
                                                      {"reuse_archive", ReuseArchiveElement},
                                                      {"patch_archive", PatchArchive},
                                                      {"preallocate", Preallocate}});
  return *table;
}

// Attributes the parser makes for the elements it synthesizes; the texts are its own.
class AttributeList {
 public:
  // Keeps the name as a bare pointer, so it must outlive the list; the callers pass literals. The
  // value is owned by the list.
  void Add(const char* name, std::string value) { pairs_.emplace_back(name, std::move(value)); }
  // Leaves the attribute out altogether, so the operation sees it as not given instead of given
  // with an empty value.
  void AddUnlessEmpty(const char* name, const std::string& value) {
    if (!value.empty()) Add(name, value);
  }
  // Expat's form: names and values alternating, then a null; valid until the list changes.
  const char* const* Get() {
    // Rebuilt on each call, because adding a pair can move the strings that the pointers refer to.
    // With the single pair type and "file" the result is "type", "file", null.
    pointers_.clear();
    for (const auto& [name, value] : pairs_) {
      pointers_.push_back(name);
      pointers_.push_back(value.c_str());
    }
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::pair<const char*, std::string>> pairs_;
  // Points into pairs_ and is filled by Get.
  std::vector<const char*> pointers_;
};

// The attributes of the old copy and move elements, each expanded through the Symbols table.
struct OldCopyAttributes {
  // The members stand in the order of the slot numbers 0 to 6 that the callers' name tables use.
  std::string from, to, size, typeAndCreator, conflict, uninstall, optional;
};

// Reads the attributes `names` maps to members of *read, expanded through `symbols`; the first other
// name is an error.
InstallerStatus ReadOldCopyAttributes(const SymbolTable& symbols, const char* const* attributes,
                                      const StringLookupTable& names, OldCopyAttributes* read, const char* method) {
  // The position in this array is the slot number, so it has to agree with the name tables: "size"
  // maps to 2 and lands in read->size. A new member needs a new slot at the end, or the tables
  // change their meaning.
  std::string* const slots[] = {&read->from,     &read->to,        &read->size,    &read->typeAndCreator,
                                &read->conflict, &read->uninstall, &read->optional};
  // Each step takes a name and its value, and the null that ends the list stands in the place of a
  // name. Two names with the same slot overwrite each other, so the later one counts.
  for (; attributes[0] != nullptr; attributes += 2) {
    std::int32_t slot = 0;
    if (!names.Find(attributes[0], &slot))
      return ErrorStatus(
          FormatLocalized("Unrecognized attribute \"%s\". {ContactTechSupport} (%s)", attributes[0], method));
    *slots[slot] = symbols.Expand(attributes[1]);
  }
  return InstallerStatus();
}

// Both texts as written in the list. CreateSymbol expands the value, but uses the symbol's name
// unchanged.
struct ReplaceAttributes {
  std::string symbol;
  std::string with;
};

}  // namespace

FileListParser::FileListParser(FileOperationList& list, OperationContext& context,
                               std::span<const ElementOperations> operations)
    : list_(list),
      context_(context),
      operations_(operations),
      blocks_(context.Objects().conditions, context.Objects().symbols) {
  // Stores the position of each entry, so a found index is valid in operations_. The span does not
  // own the table, which therefore has to outlive the parser.
  for (std::size_t index = 0; index < operations_.size(); ++index)
    operationIndex_.Add(operations_[index].element, static_cast<std::int32_t>(index));
}

// Decides who handles a start tag. The order matters: the blocks must see the element first, since
// they determine whether the handlers after them are in a skipped region.
InstallerStatus FileListParser::StartElement(const char* name, const char* const* attributes) {
  InstallerStatus status;
  // An element the blocks claim is finished here, with the status they filled in.
  if (blocks_.StartElement(name, attributes, &status)) return status;
  std::int32_t element = 0;
  if (ParserElements().Find(name, &element)) {
    // Most of these handlers test for a skipped region themselves, because the copy and move
    // handlers still have to give their deprecation warning there.
    switch (element) {
      case Replace: return CreateSymbol(attributes);
      case Copy: return SynthesizeCopyOp(attributes);
      case Install: return StartInstall(attributes);
      case Move: return SynthesizeMoveOp(attributes);
      case ReuseArchiveElement: return ReuseArchive(attributes);
      case PatchArchive:
        // The skip test stands here because the loader is a free function that has no access to
        // the blocks.
        return blocks_.IsSkipping() ? InstallerStatus() : LoadPatchArchiveElement(context_, attributes);
      // Reached by "preallocate", which is accepted and has no effect.
      default: return InstallerStatus();
    }
  }
  return RunStart(name, attributes);
}

// Mirrors StartElement's order, so each end tag reaches the same handler as its start. Of the
// parser's own elements, install alone has work left at its end.
InstallerStatus FileListParser::EndElement(const char* name) {
  if (blocks_.EndElement(name)) return InstallerStatus();
  std::int32_t element = 0;
  if (ParserElements().Find(name, &element)) return element == Install ? EndInstall() : InstallerStatus();
  return RunEnd(name);
}

// Finds the element's entry and hands its start factory to CreateOp. The unknown name is reported
// before CreateOp tests for skipping, so that test does not suppress the error.
InstallerStatus FileListParser::RunStart(std::string_view element, const char* const* attributes) {
  std::int32_t index = 0;
  if (!operationIndex_.Find(element, &index))
    // The parser adds the place (file, line, element) to every message, so the text names no line itself.
    return ErrorStatus(FormatLocalized(
        "Unrecognized element \"%s\". {ContactTechSupport} (FileListParser::StartElement)", std::string(element)));
  const ElementOperations& entry = operations_[index];
  // An entry without a start factory is a known element that makes nothing at this point, not an
  // error.
  return entry.start == nullptr ? InstallerStatus() : CreateOp(entry.start, entry.element, attributes);
}

InstallerStatus FileListParser::RunStart(std::string_view element, const std::vector<const char*>& attributes) {
  // Lets callers write just names and values in braces; the terminating null is added to a copy.
  // The array is gone after the call, so a factory must not keep the pointer to it.
  std::vector<const char*> terminated = attributes;
  terminated.push_back(nullptr);
  return RunStart(element, terminated.data());
}

InstallerStatus FileListParser::RunEnd(std::string_view element) {
  std::int32_t index = 0;
  if (!operationIndex_.Find(element, &index)) return InstallerStatus();  // its start reported it
  // The end of an element can be played by the parser as well as read from the list, and both
  // cases pass this point.
  const ElementOperations& entry = operations_[index];
  // An element whose start was refused made nothing its end could close.
  if (entry.end == nullptr || entry.end == &NotBuiltYet) return InstallerStatus();
  return CreateOp(entry.end, entry.element, NoAttributes);
}

// Runs a factory and appends its operation to the list. Starts and ends, read or synthesized, all
// come through here, which makes it the one place where a skipped region keeps operations out of
// the list.
InstallerStatus FileListParser::CreateOp(OperationFactory factory, const char* element, const char* const* attributes) {
  if (blocks_.IsSkipping()) return InstallerStatus();
  // Tested after the skip, so a list may hold an unsupported element in a region that is off.
  if (factory == &NotBuiltYet)
    return ErrorStatus(
        FormatLocalized("The <%s> element on line %u is not supported by this installer. {ContactTechSupport} "
                        "(FileListParser::CreateOp)",
                        element, GetCurrentLine()));
  std::unique_ptr<FileOperation> operation;
  InstallerStatus status = factory(context_, attributes, &operation);
  if (operation != nullptr) {
    // A synthesized operation gets the line of the element it was made for, so each operation of a
    // copy points to that copy tag.
    operation->SetFileListLine(GetCurrentLine());
    list_.Append(std::move(operation));
    // The operation is already in the list even if the status is a warning or an error; it is up
    // to the caller to act on the status.
    return status;
  }
  // The factory gave neither an operation nor a complaint, and without this the element would
  // vanish unnoticed. A warning or an error of the factory's own is returned as it is.
  if (status.GetLevel() <= StatusInformation)
    status.MergeWorse(ErrorStatus(FormatLocalized(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLine())));
  return status;
}

// --- install ----------------------------------------------------------------------------------------------

InstallerStatus FileListParser::StartInstall(const char* const* attributes) {
  // Both operations receive the same attributes of the install element, so each factory has to
  // accept the full set. The pass opens even if the first start reported a problem, and the worse
  // status is returned.
  InstallerStatus status = RunStart("multipass_install", attributes);
  status.MergeWorse(RunStart("pass", attributes));
  return status;
}

// Every install ends by writing (or updating) the uninstall description in the uninstall location.
InstallerStatus FileListParser::EndInstall() {
  InstallerStatus status;
  const OperationObjects& objects = context_.Objects();
  // Outside this condition no description is written and just the closing operation follows.
  if (objects.conditions.Test("Win32")) {
    // The path "Uninstall.xml" below is relative, so the target has to be open before the
    // description's operation is made.
    status.MergeWorse(RunStart("target", {"location", "uninstall"}));
    // Product data that already names a base uninstall key selects the update, which keeps the
    // earlier entries; otherwise a new description is created.
    const bool update = objects.productData.Has("BaseUninstallRegistryKey");
    status.MergeWorse(RunStart(update ? "update_uninstall_data" : "create_uninstall_data", {"path", "Uninstall.xml"}));
    // Closes the target before the installation ends, so the scopes nest properly.
    status.MergeWorse(RunEnd("target"));
  }
  // Stands outside the condition, so the start made by StartInstall is matched on other platforms
  // too. The pass needs no end, as its table entry has none.
  status.MergeWorse(RunEnd("multipass_install"));
  return status;
}

// --- replace ----------------------------------------------------------------------------------------------

// The symbol is stored at once, so later elements of the same list already expand the new value.
InstallerStatus FileListParser::CreateSymbol(const char* const* attributes) {
  // A replace in a region that is off must not change what later elements expand to.
  if (blocks_.IsSkipping()) return InstallerStatus();
  static const NoDestructor<AttributeParser<ReplaceAttributes>> table({
      {"symbol",
       [](ReplaceAttributes& read, const char* value) {
         read.symbol = value;
         return InstallerStatus();
       }},
      {"with",
       [](ReplaceAttributes& read, const char* value) {
         read.with = value;
         return InstallerStatus();
       }},
  });
  ReplaceAttributes read;
  InstallerStatus status = table->ParseAttributes(read, attributes);
  if (status.IsError()) return status;
  // Catches both a missing attribute and an empty one, before anything is stored.
  if (read.symbol.empty())
    return ErrorStatus(
        FormatLocalized("A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n"));
  SymbolTable& symbols = context_.Objects().symbols;
  std::string value;
  // The value is expanded before it is stored, so it may use the symbol's own former value. That
  // is why a limit is needed: a replace of A with "{A}{A}" doubles it, and ten in a row turn 16
  // bytes into 16384.
  if (!symbols.ExpandWithin(read.with, MaxExpandedValue, value))
    return ErrorStatus(FormatLocalized(
        "The value of the symbol \"%s\" grows past %u bytes. {ContactTechSupport} (FileListParser::CreateSymbol)",
        read.symbol, static_cast<unsigned>(MaxExpandedValue)));
  // The store reports a failure by returning false, which is passed on as an error instead of
  // leaving later elements with the old value.
  if (!symbols.Set(read.symbol, value))
    return ErrorStatus(
        FormatLocalized("Out of memory storing the symbol \"%s\". (FileListParser::CreateSymbol)", read.symbol));
  // Not necessarily plain success: a milder message from reading the attributes is still in it.
  return status;
}

// --- copy, extract, move ------------------------------------------------------------------------------------

// Given even where the region is off, so old lists are found.
InstallerStatus FileListParser::Deprecated(const char* format) const {
  // The format has to contain one %d for the line number, which is cast to match it.
  return WarningStatus(FormatLocalized(format, static_cast<int>(GetCurrentLine())));
}

// Plays an old copy or extract element as a repack target with one repack in it. From "a.dat" to
// "b.dat" becomes repack_into with type "file", then repack with input0 "a.dat" and to "b.dat",
// then the end of repack_into.
InstallerStatus FileListParser::SynthesizeCopyOp(const char* const* attributes) {
  InstallerStatus status = Deprecated(
      "The <copy> and <extract> tags are deprecated. (Used on line %d of the installer file list.) "
      "{ContactTechSupport} "
      "(FileListParser::SynthesizeCopyOp)");
  if (blocks_.IsSkipping()) return status;
  // "from" and "input0" are two spellings of the same slot. "optional" is missing on purpose of
  // the lookup: here it is reported as unrecognized.
  static const NoDestructor<StringLookupTable> names(
      {{"from", 0}, {"input0", 0}, {"to", 1}, {"size", 2}, {"type_and_creator", 3}, {"conflict", 4}, {"uninstall", 5}});
  OldCopyAttributes read;
  const InstallerStatus parsed =
      ReadOldCopyAttributes(context_.Objects().symbols, attributes, *names, &read, "FileListParser::SynthesizeCopyOp");
  // Returns the error in place of the deprecation warning, before any operation has been made.
  if (parsed.IsError()) return parsed;

  // The old attributes are divided: conflict, uninstall and the type and creator belong to the
  // target, while the input, name and size belong to the repack.
  AttributeList target;
  target.Add("type", "file");
  target.AddUnlessEmpty("conflict", read.conflict);
  target.AddUnlessEmpty("uninstall", read.uninstall);
  // The separate attribute of the old element becomes one entry of the target's options, with its
  // value behind the slash.
  if (!read.typeAndCreator.empty()) target.Add("options", "type_and_creator/" + read.typeAndCreator);
  status.MergeWorse(RunStart("repack_into", target.Get()));
  AttributeList repack;
  repack.AddUnlessEmpty("input0", read.from);
  repack.AddUnlessEmpty("to", read.to);
  repack.AddUnlessEmpty("size", read.size);
  status.MergeWorse(RunStart("repack", repack.Get()));
  // Played even if the repack reported an error, so an opened target still gets its end.
  status.MergeWorse(RunEnd("repack_into"));
  return status;
}

// A move is a delete of the source file followed by a copy of it; the delete comes first in the list.
InstallerStatus FileListParser::SynthesizeMoveOp(const char* const* attributes) {
  InstallerStatus status = Deprecated(
      "The <move> tag is deprecated. (Used on line %d of the installer file list.) {ContactTechSupport} "
      "(FileListParser::SynthesizeMoveOp)");
  if (blocks_.IsSkipping()) return status;
  // A move accepts fewer names than a copy, but the slots keep their shared numbers, which is why
  // "optional" is 6 here.
  static const NoDestructor<StringLookupTable> names({{"from", 0}, {"to", 1}, {"optional", 6}});
  OldCopyAttributes read;
  const InstallerStatus parsed =
      ReadOldCopyAttributes(context_.Objects().symbols, attributes, *names, &read, "FileListParser::SynthesizeMoveOp");
  if (parsed.IsError()) return parsed;
  // Text that does not start with a number counts as 0, so "1" makes the copy optional, while an
  // empty value, "0" or "yes" does not. The delete below receives the text itself, not this
  // result.
  const bool optional = std::atoi(read.optional.c_str()) != 0;

  AttributeList deletion;
  deletion.Add("type", "file");
  // The delete and the repack name the same file, taken from the same attribute.
  deletion.AddUnlessEmpty("path", read.from);
  deletion.AddUnlessEmpty("optional", read.optional);
  deletion.Add("__use_source_path__", "1");
  status.MergeWorse(RunStart("delete", deletion.Get()));
  status.MergeWorse(RunStart("repack_into", {"type", "file"}));
  // Wraps the repack alone, inside the target, and is closed before the target is. An optional
  // move thus makes six operations: delete, open target, begin nonfatal, repack, end nonfatal,
  // close target. Otherwise there are four.
  if (optional) status.MergeWorse(RunStart("nonfatal", NoAttributes));
  AttributeList repack;
  repack.AddUnlessEmpty("input0", read.from);
  repack.AddUnlessEmpty("to", read.to);
  repack.Add("size", "1?");
  status.MergeWorse(RunStart("repack", repack.Get()));
  if (optional) status.MergeWorse(RunEnd("nonfatal"));
  status.MergeWorse(RunEnd("repack_into"));
  return status;
}

// --- reuse_archive ------------------------------------------------------------------------------------------

// An archive of an earlier installation that repack targets may take unchanged files from. One that does
// not open is passed over; one the streaming store keeps as a partial file is not used.
InstallerStatus FileListParser::ReuseArchive(const char* const* attributes) {
  // Tested before the path is read, so a skipped element opens no archive.
  if (blocks_.IsSkipping()) return InstallerStatus();
  std::string path;
  InstallerStatus status = ParsePathAttribute(attributes, path);
  if (path.empty())
    return ErrorStatus(FormatLocalized(
        "A reuse archive tag is missing its path. {ContactTechSupport} (FileListParser::ReuseArchive)\n"));
  const OperationObjects& objects = context_.Objects();
  std::string full = objects.symbols.Expand("{OriginalInstallPath}");
  // Puts exactly one backslash between folder and path: "C:\Old" and "C:\Old\" both give
  // "C:\Old\Data\x.dat" for "Data\x.dat". The test for an empty text comes first because back()
  // needs at least one character.
  if (full.empty() || full.back() != '\\') full += '\\';
  full += path;
  InstallerState& state = objects.state;
  HTARCHIVE archive = nullptr;
  if (!TFileOpenArchive(full.c_str(), state.Archives().NextArchivePriority() - 2000, TFILE_OPEN_SHARE_WRITE, &archive))
    return status;
  // What counts is whether the store knows the file, so the reference is released at once. The
  // archive is then closed, because it is not going to be handed to the installer's state.
  if (Streaming::StorageFile* partial = Streaming::FindStorageFile(full.c_str())) {
    Streaming::ReleaseStorageFile(partial);
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
    return status;
  }
  // From here the handle is in the state's list of reuse archives, so it is not closed in this
  // function.
  state.Archives().PushReuseArchive(archive);
  context_.AddLogLine(FormatLocalized("Loaded reuse archive %s.", full));
  return status;
}

// --- Loading --------------------------------------------------------------------------------------------------

InstallerStatus LoadFileListFromArchive(HTARCHIVE archive, const char* name, FileOperationList& list,
                                        OperationContext& context) {
  // The symbol table belongs to the context and outlives the parser, and replace elements write
  // into it. Resetting it first makes a list start from the defaults, whatever was loaded before.
  context.Objects().symbols.RestoreDefaults();
  FileListParser parser(list, context);
  return parser.LoadXMLFromArchive(archive, name);
}

InstallerStatus LoadFileListFromDisk(const char* path, FileOperationList& list, OperationContext& context) {
  context.Objects().symbols.RestoreDefaults();
  // The parser is needed just for the load; the operations it made remain in the caller's list.
  FileListParser parser(list, context);
  return parser.LoadXMLFromDisk(path);
}

}  // namespace Kestrune::Installer
