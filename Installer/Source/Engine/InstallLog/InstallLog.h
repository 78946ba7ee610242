// The HTML installation log: each install adds an entry to "<install folder>/<LogFileName>.html", the
// newest entry first. Operations add lines and statuses to the entry during the install; at the end the
// whole file is rewritten: header, the new entry (title and lines), then the entries of earlier
// installs and the footer as the file held them. The layout comes from five template files of the
// installer data ("InstallLogTemplate/...html"), or from built-in HTML when any of them is missing.
//
// Every text placed into the page (titles, lines, the file name) is escaped for HTML, and messages are
// never used as formats. The file is rewritten through a temporary file that reaches the disk before it
// replaces the old log in one step, so a crash leaves the old log or the new one, whole.
//
// Thread safety: none of its own. Lines are added from the install thread and the UI thread at
// different times (the flows hand the install over); REQUIRES external synchronization.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class InstallerData;
class InstallerProductData;
class LocalizationTable;

// The log of the install path: the install path (with '\' and a trailing one) and "{LogFileName}.html"
// of the product values, with every '\' turned into '/'. Empty, and no log kept, when the product
// values do not define LogFileName. Never cut: a path the file layer cannot take makes the log's
// writes fail.
std::string GetInstallLogPath(const InstallerProductData& productData, const std::string& installPath);

class InstallLog {
 public:
  // The log names its file and its entries' titles by the product values, words its statuses in the
  // message table and finds its templates among the installer data; all three outlive it.
  InstallLog(const InstallerProductData& productData, const LocalizationTable& messages, InstallerData& data)
      : productData_(productData), messages_(messages), data_(data) {}
  // Logs larger than this are not continued: a new document replaces them.
  static constexpr std::size_t LargestContinuedLog = 0x40000 - 1;

  // Reads the log at `path` as the earlier content when it is a log of these templates (it starts
  // with the header, ends with the footer, and is above their total size and below 256 KiB); otherwise
  // the earlier content is a new document (header and footer). The templates are loaded on the first
  // call. Only an existing log that cannot be opened or read is an error; WriteEntry then returns it and
  // leaves the log as it is, so the earlier entries it could not read are not lost.
  InstallerStatus Open(const std::string& path);

  // Appends the text, escaped for HTML, and a line end to the entry.
  void AddLine(std::string_view text);
  // Appends a status's message: "{Warning}: " before a warning, "{Error}: " before an error (both
  // localized), nothing for an empty message.
  void AddStatus(const InstallerStatus& status);
  bool IsEmpty() const { return entry_.empty(); }
  // Empties the entry and drops the earlier content (and a failed Open's status).
  void Clear();

  // Rewrites the log at `path`: header, entry start, the title (the product's "{DisplayProductName}"),
  // title to content, the entry, content to end, then the earlier content behind its header. The old
  // file stays whole until the new one has replaced it.
  InstallerStatus WriteEntry(const std::string& path);

 private:
  enum Part { Header, EntryStart, TitleToContent, ContentToEnd, Footer, PartCount };

  void LoadTemplates();
  std::size_t TemplatesSize() const;

  const InstallerProductData& productData_;
  const LocalizationTable& messages_;
  InstallerData& data_;
  std::string entry_;
  std::string earlier_;
  InstallerStatus unread_;  // the failure of the last Open, until Clear
  std::array<std::string, PartCount> templates_;
  bool templatesLoaded_ = false;
};

// The installer's log.
InstallLog& GetInstallLog();

}  // namespace Kestrune::Installer
