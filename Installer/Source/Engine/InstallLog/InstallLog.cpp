/*
 * Builds the HTML page to which each install adds its entry. Lines and statuses gather in entry_,
 * escaped as they come in, while Open reads the page on disk into earlier_ and WriteEntry puts the
 * new entry between that page's header and the rest of it. A page is recognised by the exact text
 * of its header and footer, so both calls work from the same templates, loaded once per object.
 * Open remembers a log it could not read, and WriteEntry then refuses to write until Clear or a
 * successful Open resets that.
 */
#include "Installer/Source/Engine/InstallLog/InstallLog.h"

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

// LoadTemplates indexes this list by Part, so it must keep the enum's order.
constexpr const char* TemplateFiles[] = {
    "InstallLogTemplate/BaseHeader.html",          "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

constexpr char BuiltInHeader[] =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n";

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string FileNamePart(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

}  // namespace

std::string GetInstallLogPath(const InstallerProductData& productData, const std::string& installPath) {
  if (!productData.Has("LogFileName")) return "";
  const std::string folder = EnsureTrailingChar(ToBackslashes(installPath), '\\');
  return ReplaceChar(folder + productData.Expand("{LogFileName}.html"), '\\', '/');
}

void InstallLog::LoadTemplates() {
  // Set before the attempt, so a failed load is not tried again and the built-in parts stay for
  // the life of the object.
  templatesLoaded_ = true;
  InstallerStatus status;
  std::array<std::string, PartCount> paths;
  for (int part = Header; part < PartCount; ++part) {
    paths[part] = data_.FindDataFile(TemplateFiles[part], status, true);
    if (status.GetLevel() >= StatusError) break;
  }
  for (int part = Header; part < PartCount && status.GetLevel() < StatusError; ++part) {
    Kestrune::String::DynamicBuffer bytes;
    status.MergeWorse(LoadDiskFile(paths[part], bytes));
    templates_[part].assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Capacity());
  }
  // One missing or unreadable file replaces all five parts, so a page never mixes templates from
  // the data with built-in ones.
  if (status.GetLevel() < StatusError) return;
  const std::string logName = FileNamePart(productData_.Expand("{LogFileName}"));
  templates_ = {FormatString(BuiltInHeader, EscapeXml(logName)), "<h2>", "</h2>\r\n<pre>\r\n", "</pre>\r\n",
                "</body>\r\n</html>\r\n"};
}

std::size_t InstallLog::TemplatesSize() const {
  std::size_t size = 0;
  for (const std::string& part : templates_) size += part.size();
  return size;
}

InstallerStatus InstallLog::Open(const std::string& path) {
  if (!templatesLoaded_) LoadTemplates();
  earlier_.clear();
  unread_ = InstallerStatus();
  InstallerStatus status;
  InstallerFile file;
  std::uint32_t size = 0;
  const InstallerStatus opened = file.Open(path);
  // A log that does not exist yet fails to open too; only a file that is there counts as
  // unreadable.
  if (opened.GetLevel() >= StatusError && Kestrune::File::IsFile(path.c_str())) {
    unread_ = opened;
    return opened;
  }
  // Above the templates' total size, the header and footer compared below cannot overlap in the
  // bytes.
  if (opened.GetLevel() < StatusError && file.GetFileSize(&size).GetLevel() == StatusOk && size > TemplatesSize() &&
      size <= LargestContinuedLog) {
    std::string bytes(size, '\0');
    status = file.Read(size, bytes.data());
    if (status.GetLevel() >= StatusError) {
      unread_ = status;
      return status;
    }
    if (bytes.starts_with(templates_[Header]) && bytes.ends_with(templates_[Footer])) earlier_ = std::move(bytes);
  }
  if (earlier_.empty()) earlier_ = templates_[Header] + templates_[Footer];
  return InstallerStatus();
}

void InstallLog::AddLine(std::string_view text) {
  entry_ += EscapeXml(text);
  entry_ += "\r\n";
}

void InstallLog::AddStatus(const InstallerStatus& status) {
  const std::string message = status.GetMessage();
  if (message.empty()) return;
  // The message goes in as an argument, never as the format, and AddLine escapes the finished line
  // with its prefix.
  switch (status.GetLevel()) {
    case StatusWarning: AddLine(FormatLocalized(messages_, "{Warning}: %s", message)); break;
    case StatusError: AddLine(FormatLocalized(messages_, "{Error}: %s", message)); break;
    default: AddLine(message); break;
  }
}

void InstallLog::Clear() {
  // Called between Open and WriteEntry, this loses the earlier entries: WriteEntry then starts a
  // new document.
  entry_.clear();
  earlier_.clear();
  unread_ = InstallerStatus();
}

InstallerStatus InstallLog::WriteEntry(const std::string& path) {
  if (unread_.IsError()) return unread_;
  if (!templatesLoaded_) LoadTemplates();
  // Without a log read by Open the page is a new document.
  if (!earlier_.starts_with(templates_[Header])) earlier_ = templates_[Header] + templates_[Footer];
  const std::string title = EscapeXml(productData_.Expand("{DisplayProductName}"));
  // The earlier content is cut behind its header but keeps its footer, so the result starts and
  // ends as the next Open requires.
  return WriteThroughTemporaryFile(
      path,
      {templates_[Header], templates_[EntryStart], title, templates_[TitleToContent], entry_, templates_[ContentToEnd],
       std::string_view(earlier_).substr(templates_[Header].size())},
      FilePlacement::ReplaceDurably, "InstallLog::WriteEntry");
}

InstallLog& GetInstallLog() {
  static InstallLog log(GetInstallerProductData(), GetInstallerLocalization(), GetInstallerData());
  return log;
}

}  // namespace Kestrune::Installer
