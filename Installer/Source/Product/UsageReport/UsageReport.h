// The usage report: a few named values about the run (the stage it reached, the install's outcome, how
// long the run and the install took, the edition, the last error shown), sent as tracker announces
// ("started" with the values, then "stopped") to the endpoint the product data names for the product's
// locale. Nothing of it is visible to the user and every failure is silent.
//
// A run reports only when start-up calls ReportStartOfRun (streaming runs) and the run is drawn (the
// trial edition always, others one run in 100). The announce identity is random per run, never derived
// from the machine; every value is escaped for the query; error items carry no paths, user or computer
// names. Announces go out in order from a sender thread of the report's own, so no hook waits for the
// network; FinishSending bounds the wait at shutdown.
//
// Thread safety: every operation may be called from any thread; one lock guards the items, the context
// and the stage times.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Source/System/Thread/Thread.h"

namespace Rimel {
class TextFetcher;
}

namespace Kestrune::Installer {

class InstallerProductData;

// The edition that always reports.
inline constexpr char TrialEditionCode[] = "RYT";
// Longest text of one item ("name=value", escaped); longer values are cut at a whole character escape.
inline constexpr std::size_t MaximumReportItemBytes = 255;
// One announce may wait this long for its reply.
inline constexpr std::uint32_t AnnounceTimeoutMilliseconds = 2000;
// Shutdown waits at most this long for announces still queued or running, then cancels them.
inline constexpr std::uint32_t ReportDeadlineMilliseconds = 3000;

// '0'-'9', 'a'-'z', 'A'-'Z', '_', '.', '-' and '/' as they are; every other byte as "%XX" (upper case).
std::string UrlEscape(std::string_view bytes);

// The message with every word that holds a path ('/', '\' or a drive "X:"), the user's name and the
// computer's name replaced, so an error item tells what failed but not whose machine it was.
std::string WithoutPersonalText(std::string_view message);

// The product-data symbol whose value is the announce endpoint for a locale (compared ignoring case):
// "UsageReportURL_US" for enUS and esMX; "UsageReportURL_EU" for deDE, enGB, esES, frFR, ruRU;
// "UsageReportURL_KR" for koKR; "UsageReportURL_CN" for zhCN; "UsageReportURL_TW" for zhTW; empty for
// any other locale.
std::string TrackerEndpointSymbol(std::string_view locale);

class UsageReport {
 public:
  // A pseudo-random number; a run that is not the trial edition reports when it is a multiple of 100.
  using Draw = std::function<std::uint32_t()>;
  struct Settings {
    Draw draw;  // null: a random device
    std::uint32_t announceTimeoutMilliseconds = AnnounceTimeoutMilliseconds;
    std::uint32_t deadlineMilliseconds = ReportDeadlineMilliseconds;
  };

  UsageReport() : UsageReport(Settings()) {}
  explicit UsageReport(Settings settings);
  // FinishSending.
  ~UsageReport();
  UsageReport(const UsageReport&) = delete;
  UsageReport& operator=(const UsageReport&) = delete;

  // --- items: one per name, in the order they were last set ---
  void SetInt(std::string_view name, std::int32_t value);
  void SetInt64(std::string_view name, std::int64_t value);
  void SetText(std::string_view name, std::string_view value);
  void RemoveItem(std::string_view name);
  // "&stats=app=A,ver=V,lang=L" and ",name=value" per item (every value escaped).
  std::string StatsText() const;

  // --- the stage hooks; a time is seconds of the monotonic clock, 0 meaning now ---
  // "sta": 1 succeeded, else 2 cancelled, else 3.
  void ReportInstallResult(bool succeeded, bool cancelled);
  // "stg" "init"; the run time counts from `time`.
  void ReportInitStage(std::uint32_t time = 0);
  // "stg" "frnt", "lngs" or "fldr" when the path names InstallerPage.xml, LangSelection.xml or
  // InstallerInfo.xml (the first found, case-sensitive); nothing for other pages.
  void ReportPageStage(std::string_view pagePath);
  // "stg" "eula".
  void ReportLicenceStage();
  // Once per run: decides whether the run reports (trial edition or drawn), and when it does, reads the
  // locale's endpoint from the product values `data`, sets "pd" and sends the first report with "sta" 0.
  void ReportStartOfRun(const InstallerProductData& data, std::string_view edition, std::string_view version,
                        std::string_view locale);
  // "stg" "inst"; the install time counts from `time`.
  void ReportInstallStage(std::uint32_t time = 0);
  // "it" and "stg" "fini" when an install stage came before `time`.
  void ReportInstallTime(std::uint32_t time = 0);
  // "rt" when the init stage came before `time`.
  void ReportRunTime(std::uint32_t time = 0);
  // Sends a report with "sta" 3 and "err" (WithoutPersonalText of the message); a later run time counts
  // from now. Nothing for an empty message.
  void ReportError(std::string_view message);

  // Queues the started and the stopped announce of the current items, when the run reports and has an
  // endpoint; otherwise nothing. Never waits for the network.
  void Send();
  // Deletes every item and stops reporting for the run; a later ReportStartOfRun begins another.
  void Reset();
  // Shutdown: ReportRunTime, Send, FinishSending, Reset.
  void ReportShutdown();
  // Waits until the queued announces went out, at most the deadline; then cancels what is left and
  // joins the sender thread. REQUIRES: not called from inside a web-client callback.
  void FinishSending();

  // The announce URL of the stats text as the sender sends it.
  std::string BuildAnnounceUrl(const std::string& stats, bool started);
  bool IsReporting() const;

 private:
  struct Item {
    std::string name;
    std::string text;  // "name=value", escaped and cut
  };

  void SetItemLocked(std::string_view name, std::string_view value);
  // Sets `name` to the seconds from `since` to `time` (now when 0); false when `since` is 0 or not
  // before it.
  bool SetElapsedLocked(std::string_view name, std::uint32_t since, std::uint32_t time);
  void RemoveItemLocked(std::string_view name);
  std::string StatsTextLocked() const;
  std::string BuildAnnounceUrlLocked(const std::string& stats, bool started);
  void SendLocked();
  bool StartSenderLocked();
  static std::int32_t SenderThread(void* argument);
  void RunSender();

  Settings settings_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  std::string application_, version_, locale_;
  std::string endpoint_;  // empty: nothing is sent
  bool reporting_ = false;
  bool startOfRunDone_ = false;
  std::uint32_t initStageTime_ = 0;
  std::uint32_t installStageTime_ = 0;
  std::string key_, peerId_;
  // The sender: announces in order, the one in flight, and its thread.
  std::deque<std::string> announces_;
  Rimel::TextFetcher* inFlight_ = nullptr;
  bool stopping_ = false;
  Thread::ThreadRecord* sender_ = nullptr;
};

// The process-wide report, made on first use.
UsageReport& GetUsageReport();

}  // namespace Kestrune::Installer
