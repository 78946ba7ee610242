#include "Installer/Source/Pages/PageCheck/PageCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageParser/InstallerPageParser.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Window/HtmlView/HtmlDocument.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

namespace {

namespace fs = std::filesystem;

// The pages the installer opens by name. Every set needs the first page and the two of an install in
// the window; the others are checked when the set has them (they show only when something fails or
// the installer was replaced).
constexpr std::string_view NeededPages[] = {"InstallerChecking.xml", "Installing.xml", "InstallCompletePage.xml"};
constexpr std::string_view OptionalPages[] = {"InstallerCheckingError.xml", "InstallerPage.xml",
                                              "InstallerReplaced.xml"};

// The attributes through which a page names another page: a page link's page, a widget's next page
// (and the page an install started on load shows), an overlay, a redirect.
bool NamesPage(std::string_view element, std::string_view attribute) {
  return attribute == "next_page" || (element == "page_link" && attribute == "data") ||
         (element == "overlay" && attribute == "page") ||
         (element == "page_redirect_on_page_load" && attribute == "page") ||
         (element == "page" && attribute == "redirect");
}

// Page names are looked up without case, with either separator.
std::string PageKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

struct NamedPage {
  std::string page;  // as the page names it, expanded
  unsigned line = 0;
  bool overlay = false;
};

// What a data file an attribute names is, for the message when the set lacks it; null for attributes
// that name none. An optional sound (file_optional) may be missing.
const char* KindOfNamedFile(std::string_view element, std::string_view attribute) {
  if (attribute == "font") return "font";
  if (attribute == "cursor_win") return "cursor";
  if (attribute == "file") return element == "preload" ? "file" : "sound";
  if (attribute == "backdrop" || attribute.starts_with("image") || attribute.starts_with("mouse_")) return "picture";
  return nullptr;
}

// The set's files, by key; a sound stored as Ogg also under its WAV name, as the unpack names it.
using FileKeys = std::set<std::string>;

// The installer's page parser, keeping each element's problem with its line, and the pages named. A
// data file the set lacks is told by its name; the locator's own message would speak of the archive
// it was looked for in.
class CheckingParser : public InstallerPageParser {
 public:
  CheckingParser(PageView& view, std::string file, const FileKeys& files, std::vector<PageMistake>& mistakes)
      : InstallerPageParser(view), file_(std::move(file)), files_(files), mistakes_(mistakes) {}
  const std::vector<NamedPage>& Pages() const { return pages_; }
  // Whether the page names a backdrop (the picture may be missing, which was told).
  bool NamesBackdrop() const { return namesBackdrop_; }
  // Whether the load's final status only repeats what an element already told.
  bool Told(const InstallerStatus& status) const {
    return std::any_of(told_.begin(), told_.end(),
                       [&](const std::string& message) { return status.GetMessage().starts_with(message); });
  }

 protected:
  InstallerStatus StartElement(const char* name, const char* const* attributes) override {
    const std::string_view element = name;
    bool missing = false;
    PageHost& host = View().Host();
    for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
      const std::string value = host.PageVisuals().Expand(host.PageLocalization().Expand(pair[1]));
      if (element == "page" && std::string_view(pair[0]) == "backdrop") namesBackdrop_ = true;
      if (NamesPage(name, pair[0])) {
        pages_.push_back({value, GetCurrentLine(), element == "overlay"});
      } else if (const char* kind = KindOfNamedFile(name, pair[0]);
                 kind != nullptr && files_.count(PageKey(value)) == 0) {
        mistakes_.push_back(
            {file_, GetCurrentLine(),
             std::string("The page names the ") + kind + " \"" + value + "\", which the set does not have."});
        missing = true;
      }
    }
    if (element == "file_link") {
      const char* data = nullptr;
      for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
        if (std::string_view(pair[0]) == "data") data = pair[1];
      }
      const std::string target = data != nullptr ? host.PageVisuals().Expand(host.PageLocalization().Expand(data)) : "";
      if (files_.count(PageKey(target)) == 0) {
        mistakes_.push_back({file_, GetCurrentLine(),
                             "The file link opens \"" + target +
                                 "\", which the set does not have (in its ExternalLinks or page folder)."});
      }
    }
    if ((element == "show_eula" || element == "show_eula2") && files_.count("eula.html") == 0) {
      mistakes_.push_back({file_, GetCurrentLine(), "The page shows the licence, and the set has no EULA.html."});
    }
    InstallerStatus status = InstallerPageParser::StartElement(name, attributes);
    if (status.GetLevel() >= StatusWarning) {
      told_.push_back(status.GetMessage());
      if (!missing) mistakes_.push_back({file_, GetCurrentLine(), status.GetMessage()});
    }
    return status;
  }
  // The end of an element can only repeat what its start said (an unknown name).

 private:
  std::string file_;
  const FileKeys& files_;
  std::vector<PageMistake>& mistakes_;
  std::vector<NamedPage> pages_;
  std::vector<std::string> told_;
  bool namesBackdrop_ = false;
};

// The line an XML error names (" at line N "), 0 without one.
unsigned LineOfXMLError(const std::string& message) {
  const std::size_t at = message.find(" at line ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(message.c_str() + at + 9, nullptr, 10));
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Copies the page folder into the temporary data folder, where the installer reads what it unpacked;
// a sound stored as Ogg is unpacked under its WAV name, as the unpack converts it.
bool StageDataFiles(const fs::path& pages) {
  std::string temporary = GetInstallerTempFolder();
  if (temporary.empty()) return false;
  std::replace(temporary.begin(), temporary.end(), '\\', '/');
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(pages, error)) {
    fs::path target = fs::path(temporary) / fs::relative(entry.path(), pages);
    if (entry.is_directory()) {
      fs::create_directories(target, error);
      continue;
    }
    if (target.extension() == ".ogg") target.replace_extension(".wav");
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error);
    if (error) return false;
  }
  return !error;
}

// The tables of InstallCD\ALL the pages expand their values through, loaded as the start-up loads them
// (the product data joins the page texts); a table the set lacks stays empty. A table's mistakes are
// told once, however often it is read.
void LoadTables(PageHost& host, const fs::path& all, std::vector<PageMistake>& mistakes) {
  const struct {
    SymbolTable& table;
    const char* root;
    const char* file;
    bool clearFirst;
  } tables[] = {{host.ProductDefs(), "product_defs", "ProductDefs.xml", true},
                {host.ProductData(), "product_data", "ProductData.xml", true},
                {host.Localization(), "localization", "Localization.xml", true},
                {host.PageLocalization(), "localization", "PageLocalization.xml", true},
                {host.PageLocalization(), "product_data", "ProductData.xml", false},
                {host.PageVisuals(), "metrics", "PageVisuals.xml", true}};
  std::set<std::string> told;
  for (const auto& table : tables) {
    if (!fs::exists(all / table.file)) {
      if (table.clearFirst) table.table.Clear();
      continue;
    }
    SymbolTableParser parser(table.table, table.root, table.clearFirst);
    const InstallerStatus status = parser.LoadXMLFromDisk((all / table.file).c_str());
    if (status.GetLevel() >= StatusWarning && told.insert(table.file).second) {
      mistakes.push_back(
          {std::string("InstallCD\\ALL\\") + table.file, LineOfXMLError(status.GetMessage()), status.GetMessage()});
    }
  }
  // What the page-load hooks publish before the pages that show them.
  for (const char* text : {"InstallTargetPath", "OriginalInstallPath", "InstallEstimatedDiskSpaceInfo",
                           "EstimatedDiskSpace", "IncompleteReason"}) {
    if (!host.PageLocalization().Has(text)) host.PageLocalization().Set(text, "");
  }
}

// Every page file of the set, by key, with its name as it lies in the folder; every file's key in `keys`.
std::map<std::string, std::string> PageFiles(const fs::path& pages, FileKeys& keys) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(pages, error)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), pages).generic_string();
    const std::string key = PageKey(name);
    keys.insert(key);
    if (key.ends_with(".ogg")) keys.insert(key.substr(0, key.size() - 4) + ".wav");
    if (key.ends_with(".xml")) files[key] = name;
  }
  return files;
}

// The files and folders a file link may open: those of the ExternalLinks folders the installer unpacks
// for it (InstallCD\<product or ALL>\<language or Global>\ExternalLinks\, or InstallCD\ExternalLinks\),
// by their names below that folder.
void AddExternalLinks(const fs::path& installCD, const std::string& product, FileKeys& keys) {
  std::vector<fs::path> folders = {installCD / "ExternalLinks"};
  std::error_code error;
  for (const std::string& owner : {product, std::string("ALL")}) {
    for (const auto& language : fs::directory_iterator(installCD / owner, error)) {
      if (language.is_directory()) folders.push_back(language.path() / "ExternalLinks");
    }
  }
  for (const fs::path& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
      keys.insert(PageKey(fs::relative(entry.path(), folder).generic_string()));
    }
  }
}

// The licence as the installer draws it: each place its reading had to repair, and a licence it cannot show.
void CheckLicence(PageHost& host, const fs::path& pages, const std::string& prefix,
                  std::vector<PageMistake>& mistakes) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(pages, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || PageKey(name) != "eula.html") continue;
    for (const HtmlRepair& repair : CheckHtmlDocument(host.Processes(), ReadWhole(entry.path()), pages.string())) {
      mistakes.push_back({prefix + name, repair.line, "The licence: " + repair.message});
    }
  }
}

// Builds and draws one page as the installer would and hands back the pages it names; nothing it asks
// to run on its load (an install, another page) runs.
std::vector<NamedPage> CheckPage(PageView& view, const fs::path& path, const std::string& file, const FileKeys& files,
                                 std::vector<PageMistake>& mistakes) {
  view.Clear();
  const std::string document = ReadWhole(path);
  MemoryXMLInput input(document.data(), document.size());
  CheckingParser parser(view, file, files, mistakes);
  view.Loads().BeginParse();
  const InstallerStatus status = parser.InternalLoad(input, file.c_str());
  view.Loads().EndParse();
  view.Loads().TakeDeferred();
  view.SetRedirect({});
  if (!view.HasBackground() && !parser.NamesBackdrop()) {
    mistakes.push_back({file, 0, "The page has no backdrop, so nothing of it is drawn: the window stays black."});
  }
  // Drawn once, as the window would show it, so a page that cannot be drawn fails here and not in front
  // of a player.
  Window::Surface surface(view.GetWindowWidth(), view.GetWindowHeight());
  view.Painter().Draw(surface, {0, 0, view.GetWindowWidth(), view.GetWindowHeight()});
  view.Clear();
  if (status.GetLevel() >= StatusWarning && !parser.Told(status)) {
    mistakes.push_back({file, LineOfXMLError(status.GetMessage()), status.GetMessage()});
  }
  return parser.Pages();
}

}  // namespace

std::string DescribePageMistake(const PageMistake& mistake) {
  return mistake.line != 0 ? mistake.file + ":" + std::to_string(mistake.line) + ": " + mistake.message
                           : mistake.file + ": " + mistake.message;
}

std::vector<PageMistake> CheckPageSet(PageHost& host, const std::string& folder) {
  std::vector<PageMistake> mistakes;
  const fs::path all = fs::path(folder) / "InstallCD" / "ALL";
  LoadTables(host, all, mistakes);
  if (!host.ProductDefs().Has("ProductCode")) {
    mistakes.push_back({"InstallCD\\ALL\\ProductDefs.xml", 0,
                        "The product definitions give no ProductCode, so there is no page set."});
    return mistakes;
  }
  const std::string product = host.ProductDefs().Expand("{ProductCode}");
  const std::string prefix = "InstallCD\\" + product + "\\Global\\Unpack\\";
  const fs::path pages = fs::path(folder) / "InstallCD" / product / "Global" / "Unpack";
  if (!fs::is_directory(pages)) {
    mistakes.push_back({prefix, 0, "The page folder of the product " + product + " is missing."});
    return mistakes;
  }
  if (!StageDataFiles(pages)) {
    mistakes.push_back({prefix, 0, "The page set could not be copied into the temporary data folder."});
    return mistakes;
  }
  FileKeys keys;
  const std::map<std::string, std::string> files = PageFiles(pages, keys);
  AddExternalLinks(fs::path(folder) / "InstallCD", product, keys);
  CheckLicence(host, pages, prefix, mistakes);
  const auto installerPath = [&prefix](std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return prefix + name;
  };

  std::set<std::string> reached;
  std::deque<std::string> waiting;
  for (std::string_view page : NeededPages) {
    if (files.count(PageKey(page)) == 0) {
      mistakes.push_back({installerPath(std::string(page)), 0,
                          "The installer opens this page by name, and the set does not have it."});
    }
  }
  for (std::string_view page : NeededPages) waiting.emplace_back(page);
  for (std::string_view page : OptionalPages) waiting.emplace_back(page);
  while (!waiting.empty()) {
    const std::string key = PageKey(waiting.front());
    waiting.pop_front();
    const auto found = files.find(key);
    if (found == files.end() || !reached.insert(key).second) continue;
    const std::string file = installerPath(found->second);
    for (const NamedPage& link : CheckPage(host.Page(), pages / found->second, file, keys, mistakes)) {
      const std::string linked = PageKey(link.page);
      if (files.count(linked) == 0) {
        mistakes.push_back(
            {file, link.line, "The page names the page \"" + link.page + "\", which the set does not have."});
      } else if (link.overlay) {
        reached.insert(linked);  // built into this page, where its problems were told
      } else {
        waiting.push_back(link.page);
      }
    }
  }
  for (const auto& [key, name] : files) {
    if (reached.count(key) == 0) mistakes.push_back({installerPath(name), 0, "No page of the set leads to this page."});
  }
  return mistakes;
}

}  // namespace Kestrune::Installer
