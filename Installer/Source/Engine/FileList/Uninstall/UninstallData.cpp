/*
 * Writes the uninstall description, an XML list of what an install put on disk, either from
 * scratch or by copying the existing one with changes. For an update, the parser's callbacks write
 * the old document back out, leaving out records of deleted paths and adding new ones before the
 * root's end tag. ConflictCheck chooses between the two ways and registers the file, so it must
 * run before Execute. A successful Execute notes the path and how many records went in, and
 * AddLateRecords later uses both to insert records that arrived afterwards.
 */
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"

#include <cstring>

#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

constexpr char Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// A flat estimate, whatever length the description reaches; the weight is four times this number.
constexpr std::uint64_t DescriptionBytes = 65536;
constexpr float DescriptionWeight = 262144.0f;

// The elements the updater looks into.
enum class ElementKind { Other, File, Folder, Root };

// Builds one self-closing record. For a key C:/Game/a.lnk with optional set, the path is written
// as C:\Game\a.lnk and the line ends in optional="1" />. The key is escaped because a path may
// hold characters such as '&' that would break the XML.
std::string RecordLine(const char* element, std::string_view key, const UninstallInfo& owner, bool optional) {
  return std::string("<") + element + " path=\"" + EscapeXml(ToBackslashes(key)) + "\" " + owner.GetTypeAttributes() +
         (optional ? " optional=\"1\" />" : " />");
}

}  // namespace

// Used for a new description and for the end of an updated one. A failed line does not stop the
// loop: the rest is still written and the worst status is returned.
InstallerStatus WriteUninstallRecords(LineWriter& writer, const NetChangeSummary::Owned& files,
                                      const NetChangeSummary::Owned& folders) {
  InstallerStatus worst;
  for (const auto& [key, owner] : files) {
    // Owners that are not listed get no record. For the others, optional is added only if the
    // owner's attributes lack it, since XML forbids the same attribute twice in one tag.
    if (!owner->IsListed()) continue;
    // Shortcuts may be gone by the time the uninstaller runs.
    const bool optional =
        key.find(".lnk") != std::string::npos && owner->GetTypeAttributes().find("optional=") == std::string::npos;
    worst.MergeWorse(writer.WriteLine(RecordLine("uninstall_file", key, *owner, optional)));
  }
  for (const auto& [key, owner] : folders)
    if (owner->IsListed()) worst.MergeWorse(writer.WriteLine(RecordLine("uninstall_folder", key, *owner, false)));
  return worst;
}

// --- The operations -------------------------------------------------------------------------------------

InstallerStatus UninstallDataOperation::ParseAttributes(const char* const* attributes) {
  // Built on the first call and shared by later ones; it holds no state of an operation, which is
  // passed in separately.
  static const NoDestructor<AttributeParser<UninstallDataOperation>> table({
      {"path", &StoreExpandedText<&UninstallDataOperation::path>},
  });
  return table->ParseAttributes(*this, attributes);
}

InstallerStatus UninstallDataOperation::CalculateDiskSpaceAndInstallDuration() {
  requiredBytes_ = DescriptionBytes;
  weight_ = DescriptionWeight;
  return InstallerStatus();
}

// The caller's name is passed in so that the message shows which step found the fault. The empty
// path is caught first, with its own message.
InstallerStatus UninstallDataOperation::ValidatePath(const char* method) const {
  if (path.empty()) return ErrorStatus(FormatLocalized("Path not specified. {ContactTechSupport} (%s)", method));
  return ValidateOperationPath(path, method);
}

// Called only after a description was written successfully. An empty writtenPath_ therefore tells
// AddLateRecords that there is nothing to extend.
void UninstallDataOperation::NoteWritten(std::size_t recordsWritten) {
  writtenPath_ = context_.GetTargetPath() + path;
  recordsWritten_ = recordsWritten;
}

// Adds records that came in after the description was written. With three records written and five
// present now, those at index 3 and 4 are considered; after an update the count is 0, so all are.
// Failures come back as warnings.
InstallerStatus UninstallDataOperation::AddLateRecords() const {
  const std::vector<std::string> records = context_.GetUninstallRecords();
  if (writtenPath_.empty() || records.size() <= recordsWritten_) return InstallerStatus();
  Kestrune::String::DynamicBuffer buffer;
  InstallerStatus status = LoadDiskFile(writtenPath_, buffer);
  if (status.IsError()) return DemotedToWarning(status);
  const std::string text(reinterpret_cast<const char*>(buffer.Data()), buffer.Capacity());
  static constexpr std::string_view End = "</uninstall>\r\n";
  // The last end tag is searched for, CR LF included, as the new lines must go directly before it.
  // A file without that ending is left as it is and reported as corrupt.
  const std::size_t end = text.rfind(End);
  if (end == std::string::npos) {
    return WarningStatus(
        FormatLocalized("{File%sIsCorrupt} (UninstallDataOperation::AddLateRecords)", ToShownPath(writtenPath_)));
  }
  std::string added;
  for (std::size_t index = recordsWritten_; index < records.size(); ++index) {
    const std::string line = records[index] + "\r\n";
    // The line end is part of the search, so a record that is merely the beginning of a longer
    // line does not count as present. Looking in added as well keeps out duplicates among the late
    // records themselves.
    if (text.find(line) == std::string::npos && added.find(line) == std::string::npos) added += line;
  }
  if (added.empty()) return InstallerStatus();
  // The file is put together from the text before the end tag, the new lines and the end tag, then
  // replaced as a whole, so an interrupted write does not leave half a description.
  status = WriteThroughTemporaryFile(writtenPath_, {std::string_view(text).substr(0, end), added, End},
                                     FilePlacement::ReplaceDurably, "UninstallDataOperation::AddLateRecords");
  return status.IsError() ? DemotedToWarning(status) : status;
}

// Must run after the descriptions are executed, because one that has not been written adds
// nothing. Operations of other types are passed over.
InstallerStatus AddLateUninstallRecords(const FileOperationList& list) {
  InstallerStatus worst;
  for (const auto& operation : list.GetOperations()) {
    if (const auto* description = dynamic_cast<const UninstallDataOperation*>(operation.get())) {
      worst.MergeWorse(description->AddLateRecords());
    }
  }
  return worst;
}

InstallerStatus UninstallDataOperation::RegisterDescription() {
  const std::string full = context_.GetTargetPath() + path;
  // Late records are added after the commit, kept by its journal's keeper: a run killed then may have
  // left the temporary copy, and none of this run's exists yet.
  RemoveStaleTemporaryFiles(full);
  return context_.GetConflictManager().AddFileOrWarn(context_.GetPass(), full, DeferUninstallInfo, ReplaceResolution,
                                                     false);
}

// Writes the pass's copy from top to bottom. New and changed paths are merged, because without an
// earlier description neither kind is listed anywhere yet.
InstallerStatus UninstallDataOperation::WriteNewDescription() {
  ConflictManager& manager = context_.GetConflictManager();
  const OperationObjects& objects = context_.Objects();
  LineWriter writer;
  InstallerStatus worst =
      writer.OpenForAppend(manager.GetPathInPass(context_.GetPass(), context_.GetTargetPath() + path));
  // Later failures are collected, but without an open file there is nothing to write to, so this
  // one returns at once.
  if (worst.IsError()) return worst;
  NetChangeSummary changes;
  manager.NetChanges(NetChangeMode::EveryRegistered, &changes);
  NetChangeSummary::Owned files = changes.newFiles;
  files.insert(changes.changedFiles.begin(), changes.changedFiles.end());
  NetChangeSummary::Owned folders = changes.newFolders;
  folders.insert(changes.changedFolders.begin(), changes.changedFolders.end());

  worst.MergeWorse(writer.WriteLine(Declaration));
  worst.MergeWorse(writer.WriteLine("<uninstall product=\"" +
                                    EscapeXml(objects.productData.Expand("{AddRemoveProgramsKey}")) + "\">"));
  worst.MergeWorse(writer.WriteLine("<localization>"));
  worst.MergeWorse(objects.installerLocalization.Dump(writer));
  worst.MergeWorse(writer.WriteLine("</localization>"));
  worst.MergeWorse(WriteUninstallRecords(writer, files, folders));
  // One copy serves both the lines and the count, so the number noted matches what is in the file
  // even if more records are added later.
  const std::vector<std::string> records = context_.GetUninstallRecords();
  for (const std::string& record : records) worst.MergeWorse(writer.WriteLine(record));
  worst.MergeWorse(writer.WriteLine("</uninstall>"));
  worst.MergeWorse(writer.Close());
  if (!worst.IsError()) NoteWritten(records.size());
  return worst;
}

// Without a target path the operation does nothing, and skip tells Execute so. Otherwise the
// choice between writing and updating is made here, from the state before Execute runs.
InstallerStatus UpdateUninstallData::ConflictCheck() {
  const std::string target = context_.GetTargetPath();
  skip = target.empty();
  if (skip) return InstallerStatus();
  // The first install of the product has no description to update: it writes one, so that no install
  // goes without its uninstall data.
  writeNew = context_.GetConflictManager().GetPathStateClass(context_.GetPass(), target + path) != KindFile;
  return RegisterDescription();
}

// Reads the description as it was before this pass and writes the pass's copy. A failure to write
// a new description is returned as it is, while a failed update becomes a warning.
InstallerStatus UpdateUninstallData::Execute() {
  if (skip) return InstallerStatus();
  if (writeNew) return WriteNewDescription();
  ConflictManager& manager = context_.GetConflictManager();
  const std::uint32_t pass = context_.GetPass();
  const std::string full = context_.GetTargetPath() + path;
  UninstallXMLUpdater updater(manager, context_.Objects().productData.Expand("{ProductName}"));
  // The whole new description collects in the updater's buffer: no file is open yet.
  InstallerStatus status = updater.LoadXMLFromDisk(manager.GetPathBeforePass(pass, full).c_str());
  if (!status.IsError()) {
    status.MergeWorse(updater.Create(manager.GetPathInPass(pass, full)));
    if (!status.IsError()) status.MergeWorse(updater.Close());
  }
  if (!status.IsError()) {
    NoteWritten(0);  // the run's records are all added to the updated description afterwards
    return status;
  }
  // Abandoned: the existing description stays, never an empty or half-written one in its place.
  IgnoreStatus(updater.Close(), "the update is abandoned; its failure is what is reported");
  // Takes the registration from ConflictCheck back, so that the pass does not replace the existing
  // description with a file that was not completed.
  const InstallerStatus withdrawn = manager.WithdrawFile(pass, full);
  // An update never fails the installation.
  InstallerStatus result = DemotedToWarning(status);
  if (withdrawn.IsError()) result.MergeWorse(DemotedToWarning(withdrawn));
  return result;
}

// --- UninstallXMLUpdater ----------------------------------------------------------------------------------

UninstallXMLUpdater::UninstallXMLUpdater(const ConflictManager& manager, std::string productName)
    : productName_(std::move(productName)) {
  // Taken once, at construction. StartElement erases from this set what the document already
  // lists, so an updater serves a single document.
  manager.NetChanges(NetChangeMode::EveryRegistered, &changes_);
}

InstallerStatus UninstallXMLUpdater::BeginParse() { return WriteLine(Declaration); }

// A start tag is written without its end, since only the next event shows whether the element has
// content. The caller passes the fitting end: ">" before content, " />" for an empty element.
// Without a pending tag nothing is written.
InstallerStatus UninstallXMLUpdater::ClosePendingStartTag(const char* text) {
  if (!pendingStartTag_) return InstallerStatus();
  pendingStartTag_ = false;
  return Write(text);
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char* const* attributes) {
  InstallerStatus status = ClosePendingStartTag(">");
  const ElementKind kind = std::strcmp(name, "uninstall_file") == 0     ? ElementKind::File
                           : std::strcmp(name, "uninstall_folder") == 0 ? ElementKind::Folder
                           : std::strcmp(name, "uninstall") == 0        ? ElementKind::Root
                                                                        : ElementKind::Other;
  if (kind != ElementKind::Other) {
    std::string value;
    for (const char* const* attribute = attributes; attribute[0] != nullptr; attribute += 2) {
      if (std::strcmp(attribute[0], "path") == 0) {
        value = ToBackslashes(attribute[1]);
        break;
      }
      if (std::strcmp(attribute[0], "product") == 0) {
        value = attribute[1];
        break;
      }
    }
    if (!value.empty() && kind != ElementKind::Root) {
      const bool file = kind == ElementKind::File;
      NetChangeSummary::Keys& deleted = file ? changes_.deletedFiles : changes_.deletedFolders;
      NetChangeSummary::Owned& added = file ? changes_.newFiles : changes_.newFolders;
      // The depth is taken before it is increased below, so it is the level the element itself
      // stands on. An element inside one already dropped must not overwrite it, or output would
      // resume too early.
      if (deleted.count(value) != 0 && !InsideDroppedElement()) skipDepth_ = depth_;
      added.erase(value);  // listed already: never twice
    }
  }
  // A dropped element writes no tag and leaves none pending, but its depth is still counted so
  // that its end can be recognised.
  if (!InsideDroppedElement()) {
    std::string tag = std::string("<") + name;
    // Every attribute of the root names the product, now the current one.
    const bool root = kind == ElementKind::Root;
    for (const char* const* attribute = attributes; attribute[0] != nullptr; attribute += 2)
      tag +=
          std::string(" ") + attribute[0] + "=\"" + EscapeXml(root ? productName_ : std::string(attribute[1])) + "\"";
    status.MergeWorse(Write(tag));
    pendingStartTag_ = true;
  }
  ++depth_;
  return status;
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* text, int length) {
  if (InsideDroppedElement()) return InstallerStatus();
  InstallerStatus status = ClosePendingStartTag(">");
  // The parser hands line ends over as "\n"; the description's own are "\r\n".
  const std::string escaped = EscapeXml(std::string_view(text, static_cast<std::size_t>(length)));
  // Works on views into escaped, which has to outlive the loop. "a\nb" becomes "a", CR LF and "b";
  // text after the last line end is written without one, as the parser may deliver the rest in a
  // further call.
  std::string_view rest = escaped;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    status.MergeWorse(WriteLine(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  status.MergeWorse(Write(rest));
  return status;
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name) {
  // Lowered first, so it again equals the value StartElement saw for this element. A record
  // dropped at depth 1 raised it to 2; back at 1 it matches skipDepth_, and copying resumes after
  // this end tag.
  --depth_;
  if (InsideDroppedElement()) {
    if (depth_ == skipDepth_) skipDepth_ = -1;  // the dropped element has ended
    return InstallerStatus();
  }
  InstallerStatus status;
  // Depth 0 is the root's end, the last place where records can still go inside it. By now the
  // whole document has been read, so the new paths it already listed are gone from the set. An
  // empty root first gets its ">" and a line end, so that the records start on a line of their
  // own.
  if (depth_ == 0) {
    status.MergeWorse(ClosePendingStartTag(">\r\n"));
    // The run's changed files and folders are listed already; only the new ones are added.
    status.MergeWorse(WriteUninstallRecords(*this, changes_.newFiles, changes_.newFolders));
    status.MergeWorse(WriteLine(std::string("</") + name + ">"));
  } else if (pendingStartTag_) {
    status.MergeWorse(ClosePendingStartTag(" />"));
  } else {
    status.MergeWorse(Write(std::string("</") + name + ">"));
  }
  return status;
}

}  // namespace Kestrune::Installer
