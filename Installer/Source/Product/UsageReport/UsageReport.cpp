/*
 * Gathers named items about an installer run and sends them as URLs shaped like BitTorrent tracker
 * announces. ReportStartOfRun decides whether the run reports at all and to which endpoint;
 * without that, the other methods only change the stored items. A send turns the current items
 * into finished URLs and queues them, and a sender thread, started by the first send, fetches them
 * one by one. lock_ guards items, queue and flags, and methods ending in Locked expect the caller
 * to hold it. FinishSending drains the queue within a deadline and joins the thread.
 */
#include "Installer/Source/Product/UsageReport/UsageReport.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {
namespace {

// Twenty characters, the length of a BitTorrent info hash; UrlEscape leaves each of them as it is.
constexpr char InfoHash[] = "DOTRYDUNMARROWHOLLOW";
constexpr char TrackerPort[] = "3724";
constexpr std::size_t AnnounceReplyLimit = 4096;
constexpr std::size_t KeyLength = 8;
// Each byte is written as two hex digits, so the peer id has 20 characters, the length the tracker
// protocol sets.
constexpr std::size_t PeerIdBytes = 10;
constexpr char PathWord[] = "<path>";
constexpr char UserWord[] = "<user>";
constexpr char ComputerWord[] = "<computer>";

std::uint32_t Now() { return static_cast<std::uint32_t>(Time::GetSeconds()); }
std::uint32_t OrNow(std::uint32_t time) { return time != 0 ? time : Now(); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IsKeptByEscape(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '/'; }

// "name=" and the escaped value, cut so that it fits and never inside an escape.
std::string ItemText(std::string_view name, std::string_view value) {
  std::string text = UrlEscape(name) + "=";
  for (char c : value) {
    const std::string escaped = UrlEscape(std::string_view(&c, 1));
    if (text.size() + escaped.size() > MaximumReportItemBytes) break;
    text += escaped;
  }
  return text;
}

// One slash or backslash is enough, so "and/or" counts as a path just as "/home/x" does: the check
// prefers to remove too much.
bool HoldsPath(std::string_view word) {
  if (word.find_first_of("/\\") != std::string_view::npos) return true;
  // A drive: one letter, ':', then nothing or punctuation ("D:", "(D:)"), not a scope ("A::B").
  const auto isLetter = [&](std::size_t i) { return std::isalpha(static_cast<unsigned char>(word[i])) != 0; };
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    // A letter before the candidate means a longer word, so the "r:" in "Error:" is not taken for
    // a drive.
    if (!isLetter(i) || word[i + 1] != ':' || (i > 0 && isLetter(i - 1))) continue;
    if (i + 2 == word.size() || (word[i + 2] != ':' && std::isalnum(static_cast<unsigned char>(word[i + 2])) == 0)) {
      return true;
    }
  }
  return false;
}

// Every occurrence of `name` (ignoring case) replaced by `word`; names shorter than 2 are left alone,
// as replacing them would blank the message.
void ReplaceName(std::string& text, std::string_view name, std::string_view word) {
  if (name.size() < 2) return;
  for (std::size_t at = 0; at + name.size() <= text.size();) {
    if (EqualsIgnoringCase(std::string_view(text).substr(at, name.size()), name)) {
      text.replace(at, name.size(), word);
      // Going on behind the inserted word keeps it from being searched: with the name "user", the
      // "user" inside "<user>" would otherwise match again and again without end.
      at += word.size();
    } else {
      ++at;
    }
  }
}

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string RandomText(std::size_t length, const char* alphabet, std::size_t alphabetSize) {
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[device() % alphabetSize];
  return text;
}

}  // namespace

// Commas and equals signs become %2C and %3D, so those inside a value cannot be mistaken for the
// ones that separate the stats items.
std::string UrlEscape(std::string_view bytes) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsKeptByEscape(byte)) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += Hex[byte >> 4];
      escaped += Hex[byte & 15];
    }
  }
  return escaped;
}

// Works word by word and copies the white space between words unchanged, so "open C:\a.txt failed"
// becomes "open <path> failed". User and computer names are replaced afterwards in the joined
// text, also inside longer words. An unset variable gives an empty name, which ReplaceName skips.
std::string WithoutPersonalText(std::string_view message) {
  std::string text;
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t end = std::min(message.find_first_of(" \t\r\n", at), message.size());
    const std::string_view word = message.substr(at, end - at);
    text += HoldsPath(word) ? std::string_view(PathWord) : word;
    const std::size_t next = std::min(message.find_first_not_of(" \t\r\n", end), message.size());
    text += message.substr(end, next - end);
    at = next;
  }
  for (const char* variable : {"USER", "LOGNAME", "USERNAME"}) ReplaceName(text, EnvironmentText(variable), UserWord);
  char computer[System::ComputerNameSize] = {};
  System::GetComputerName(computer);
  if (std::string_view(computer) != "<unknown>") ReplaceName(text, computer, ComputerWord);
  return text;
}

// Ignores case, so "dede" gives UsageReportURL_EU. A locale outside the table gives an empty
// string, and ReportStartOfRun then looks up no endpoint.
std::string TrackerEndpointSymbol(std::string_view locale) {
  struct Region {
    const char* locale;
    const char* symbol;
  };
  static constexpr Region Regions[] = {
      {"enUS", "UsageReportURL_US"}, {"esMX", "UsageReportURL_US"}, {"deDE", "UsageReportURL_EU"},
      {"enGB", "UsageReportURL_EU"}, {"esES", "UsageReportURL_EU"}, {"frFR", "UsageReportURL_EU"},
      {"ruRU", "UsageReportURL_EU"}, {"koKR", "UsageReportURL_KR"}, {"zhCN", "UsageReportURL_CN"},
      {"zhTW", "UsageReportURL_TW"},
  };
  for (const Region& region : Regions) {
    if (EqualsIgnoringCase(locale, region.locale)) return region.symbol;
  }
  return {};
}

UsageReport::UsageReport(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.draw) {
    settings_.draw = [] { return static_cast<std::uint32_t>(std::random_device()()); };
  }
  // The identity is random for each run: a report must not tell which machine sent it.
  key_ = RandomText(KeyLength, "012345678", 9);
  peerId_ = RandomText(PeerIdBytes * 2, "0123456789ABCDEF", 16);
}

// The sender thread works on this object, so it must be joined before the members go away.
UsageReport::~UsageReport() { FinishSending(); }

// Removing first keeps one item per name; a changed item therefore moves to the end of the stats.
void UsageReport::SetItemLocked(std::string_view name, std::string_view value) {
  RemoveItemLocked(name);
  items_.push_back({std::string(name), ItemText(name, value)});
}

bool UsageReport::SetElapsedLocked(std::string_view name, std::uint32_t since, std::uint32_t time) {
  time = OrNow(time);
  // A start of 0 means the stage was never entered. A start at or after the end is refused because
  // the unsigned difference would be 0 or wrap around; 100 and 160 give "60".
  if (since == 0 || since >= time) return false;
  SetItemLocked(name, std::to_string(time - since));
  return true;
}

void UsageReport::RemoveItemLocked(std::string_view name) {
  std::erase_if(items_, [name](const Item& item) { return item.name == name; });
}

void UsageReport::SetInt(std::string_view name, std::int32_t value) { SetInt64(name, value); }

void UsageReport::SetInt64(std::string_view name, std::int64_t value) {
  std::lock_guard hold(lock_);
  SetItemLocked(name, std::to_string(value));
}

void UsageReport::SetText(std::string_view name, std::string_view value) {
  std::lock_guard hold(lock_);
  SetItemLocked(name, value);
}

void UsageReport::RemoveItem(std::string_view name) {
  std::lock_guard hold(lock_);
  RemoveItemLocked(name);
}

std::string UsageReport::StatsText() const {
  std::lock_guard hold(lock_);
  return StatsTextLocked();
}

std::string UsageReport::StatsTextLocked() const {
  // Gives, for example, "&stats=app=SINS,ver=1.0,lang=enUS,sta=0": the separators stay bare, and
  // only names and values are escaped.
  std::string stats =
      "&stats=app=" + UrlEscape(application_) + ",ver=" + UrlEscape(version_) + ",lang=" + UrlEscape(locale_);
  for (const Item& item : items_) stats += "," + item.text;
  return stats;
}

void UsageReport::ReportInstallResult(bool succeeded, bool cancelled) {
  // Success wins over cancellation: 1 is installed, 2 cancelled, 3 failed.
  SetInt("sta", succeeded ? 1 : cancelled ? 2 : 3);
}

void UsageReport::ReportInitStage(std::uint32_t time) {
  std::lock_guard hold(lock_);
  initStageTime_ = OrNow(time);
  SetItemLocked("stg", "init");
}

// Looks for the file name anywhere in the path; a page outside the table leaves the stage as it
// was.
void UsageReport::ReportPageStage(std::string_view pagePath) {
  static constexpr std::pair<const char*, const char*> Pages[] = {
      {"InstallerPage.xml", "frnt"}, {"LangSelection.xml", "lngs"}, {"InstallerInfo.xml", "fldr"}};
  for (const auto& [page, stage] : Pages) {
    if (pagePath.find(page) != std::string_view::npos) {
      SetText("stg", stage);
      return;
    }
  }
}

void UsageReport::ReportLicenceStage() { SetText("stg", "eula"); }

void UsageReport::ReportStartOfRun(const InstallerProductData& data, std::string_view edition, std::string_view version,
                                   std::string_view locale) {
  std::lock_guard hold(lock_);
  if (startOfRunDone_) return;
  // Set before the draw, so a run that was not picked is not drawn again until Reset.
  startOfRunDone_ = true;
  SetItemLocked("sta", "0");
  const bool trial = edition == TrialEditionCode;
  // Trial editions always report, others one time in a hundred: a draw of 200 reports, 201 does
  // not.
  if (!trial && settings_.draw() % 100 != 0) return;
  application_ = trial ? "STIN" : "SINS";
  version_ = version;
  locale_ = locale;
  const std::string symbol = TrackerEndpointSymbol(locale);
  if (!symbol.empty() && data.Has(symbol)) {
    std::string endpoint = data.Expand("{" + symbol + "}");
    // Anything but a web address leaves endpoint_ unchanged; while that is empty, SendLocked drops
    // every report.
    const bool web = endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0;
    if (web) endpoint_ = std::move(endpoint);
  }
  reporting_ = true;
  SetItemLocked("pd", edition);
  SendLocked();
  // The queued URL already holds "0". From here a run that ends without a result goes out as 2,
  // the same value as a cancelled one.
  SetItemLocked("sta", "2");
}

void UsageReport::ReportInstallStage(std::uint32_t time) {
  std::lock_guard hold(lock_);
  installStageTime_ = OrNow(time);
  SetItemLocked("stg", "inst");
}

void UsageReport::ReportInstallTime(std::uint32_t time) {
  std::lock_guard hold(lock_);
  // The stage becomes "fini" only when a valid install time was stored, so a missing install stage
  // leaves both items alone.
  if (SetElapsedLocked("it", installStageTime_, time)) SetItemLocked("stg", "fini");
}

void UsageReport::ReportRunTime(std::uint32_t time) {
  std::lock_guard hold(lock_);
  SetElapsedLocked("rt", initStageTime_, time);
}

void UsageReport::ReportError(std::string_view message) {
  if (message.empty()) return;
  std::lock_guard hold(lock_);
  SetItemLocked("sta", "3");
  SetItemLocked("err", WithoutPersonalText(message));
  SendLocked();
  // The error is already in the queued URL, so the items can return to their running state, and
  // later reports do not repeat it.
  SetItemLocked("sta", "2");
  RemoveItemLocked("err");
  // The next run time counts from this error, not from the init stage.
  initStageTime_ = Now();
}

void UsageReport::Send() {
  std::lock_guard hold(lock_);
  SendLocked();
}

// The stats are fixed as text here, so later item changes do not reach queued announces. Each
// report is a pair, started and then stopped, and the sender keeps that order.
void UsageReport::SendLocked() {
  if (!reporting_ || endpoint_.empty() || stopping_) return;
  if (sender_ == nullptr && !StartSenderLocked()) return;
  const std::string stats = StatsTextLocked();
  announces_.push_back(BuildAnnounceUrlLocked(stats, true));
  announces_.push_back(BuildAnnounceUrlLocked(stats, false));
  changed_.notify_all();
}

// Lets ReportStartOfRun work again. The key, the peer id, the stage times and queued announces are
// kept.
void UsageReport::Reset() {
  std::lock_guard hold(lock_);
  items_.clear();
  reporting_ = false;
  startOfRunDone_ = false;
}

void UsageReport::ReportShutdown() {
  // The run time must be stored before Send copies the items into the URL.
  ReportRunTime();
  Send();
  FinishSending();
  Reset();
}

bool UsageReport::IsReporting() const {
  std::lock_guard hold(lock_);
  return reporting_;
}

std::string UsageReport::BuildAnnounceUrl(const std::string& stats, bool started) {
  std::lock_guard hold(lock_);
  return BuildAnnounceUrlLocked(stats, started);
}

std::string UsageReport::BuildAnnounceUrlLocked(const std::string& stats, bool started) {
  std::string url = endpoint_ + "?info_hash=" + UrlEscape(InfoHash) + "&peer_id=" + UrlEscape(peerId_) +
                    "&key=" + UrlEscape(key_) + "&port=" + TrackerPort + "&uploaded=0";
  // Only the started announce carries the stats; the stopped one just ends this peer's session at
  // the tracker.
  url += started ? "&downloaded=0&left=1&event=started" + stats : std::string("&downloaded=1&left=0&event=stopped");
  return url;
}

bool UsageReport::StartSenderLocked() {
  // Runs with lock_ held, so the new thread waits at its first lock until the caller has queued
  // its announces.
  return Thread::CreateThread(&UsageReport::SenderThread, this, &sender_, "UsageReport");
}

std::int32_t UsageReport::SenderThread(void* argument) {
  static_cast<UsageReport*>(argument)->RunSender();
  return 0;
}

void UsageReport::RunSender() {
  std::unique_lock hold(lock_);
  while (true) {
    changed_.wait(hold, [this] { return !announces_.empty() || stopping_; });
    // Stopping alone does not end the loop: queued announces are still fetched, and the thread
    // leaves once the queue is empty.
    if (announces_.empty()) return;
    const std::string url = std::move(announces_.front());
    announces_.pop_front();
    Rimel::TextFetcher fetcher(url, nullptr, settings_.announceTimeoutMilliseconds);
    fetcher.SetReplyLimit(AnnounceReplyLimit);
    // The fetcher lives on this thread's stack. The pointer is set and cleared under the lock, so
    // FinishSending can only cancel a fetcher that still exists.
    inFlight_ = &fetcher;
    // Without the unlock, every reporting method would block for as long as the download takes.
    hold.unlock();
    // The reply is not looked at: a lost announce is simply lost.
    URL::DownloadURL(url.c_str(), &fetcher);
    hold.lock();
    inFlight_ = nullptr;
    changed_.notify_all();
  }
}

void UsageReport::FinishSending() {
  std::unique_lock hold(lock_);
  if (sender_ == nullptr) return;
  stopping_ = true;
  changed_.notify_all();
  // An empty queue is not enough, since the last announce leaves it before its download starts;
  // inFlight_ must be null too.
  const bool sent = changed_.wait_for(hold, std::chrono::milliseconds(settings_.deadlineMilliseconds),
                                      [this] { return announces_.empty() && inFlight_ == nullptr; });
  if (!sent) {
    announces_.clear();
    if (inFlight_ != nullptr) inFlight_->RequestCancel();
  }
  // Sends stay refused (stopping_) until the thread is joined; a second caller finds nothing to join.
  Thread::ThreadRecord* sender = std::exchange(sender_, nullptr);
  // The sender needs the lock to finish its last round, so joining while holding it would
  // deadlock.
  hold.unlock();
  Thread::WaitForThread(sender);
  Thread::ReleaseThread(sender);
  hold.lock();
  // A later send may now start a new sender thread.
  stopping_ = false;
}

UsageReport& GetUsageReport() {
  // Built on the first call and destroyed at normal program exit, where the destructor finishes
  // any sending still open.
  static UsageReport report;
  return report;
}

}  // namespace Kestrune::Installer
