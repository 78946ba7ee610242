// The documents the HTML view takes at the edge of its budget (tables at half of it: the engine adds
// the row groups they leave out, which the budget counts on the engine's tree), and the hostile ones it
// refuses, each read, laid out and drawn in a child process of its own: whether it was shown, the
// seconds it took and the child's peak memory (the goal is under 2 s and 256 MB for every document up
// to the size limit); then the delay from a stop signal sent 0.1, 0.3 and 0.6 s into the reading and
// layout of the costliest document to the end of the child (goal: under 1 s). Prints "name value" lines:
//   BenchHtmlView
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/HtmlView/HtmlDocument.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"

using namespace Kestrune::Installer;

namespace {

std::string Repeated(const std::string& text, long long count) {
  std::string out;
  for (long long i = 0; i < count; ++i) out += text;
  return out;
}

std::string Tables(int depth, const std::string& inside) {
  return Repeated("<table><tr><td>", depth) + inside + Repeated("</td></tr></table>", depth);
}

std::string StyleRules(int count) {
  std::string html = "<style>";
  for (int i = 0; i < count; ++i) html += "p.c" + std::to_string(i) + " { color: red }";
  return html + "</style>";
}

struct Document {
  const char* name;
  std::string html;
};

std::vector<Document> Documents() {
  const long long words = MaxHtmlWords - 1000;
  const long long elements = MaxHtmlElements - 1000;
  std::string attributes = "<p";
  for (int i = 0; i < 300000; ++i) attributes += " a" + std::to_string(i) + "=1";
  return {
      {"words_at_budget", "<p>" + Repeated("word ", words)},
      {"line_breaks_at_budget", Repeated("<br>", elements)},
      {"paragraphs_at_budget", Repeated("<p>w</p>", elements / 2)},
      {"cells_at_budget", "<table>" + Repeated("<tr>" + Repeated("<td>x", 20), elements / 60) + "</table>"},
      {"deep_tables_at_budget", Repeated(Tables(8, "x"), MaxHtmlCost / PrepareHtml(Tables(8, "x")).cost / 2)},
      {"words_in_deep_tables_at_budget",
       Repeated(Tables(8, Repeated("x ", 20)), MaxHtmlCost / PrepareHtml(Tables(8, Repeated("x ", 20))).cost / 2)},
      {"widest_span", "<table><tr><td colspan=2147483647>x</td></tr></table>"},
      {"300000_attributes", attributes},
      {"20000_nested_tables", Repeated("<table><tr><td>", 20000)},
      {"size_limit_of_words", Repeated("word ", MaxHtmlBytes / 5)},
      {"style_rules_at_budget", StyleRules(2000) + Repeated("<p>x</p>", 8000)},
      {"style_rules_over_budget", StyleRules(40000) + Repeated("<p>x</p>", 7000)},
      {"longest_word_at_budget", "<p>" + std::string(MaxHtmlCost * HtmlTextBytesPerCost - 1000, 'x')},
      {"size_limit_of_one_word", "<p>" + std::string(MaxHtmlBytes - 3, 'x')},
      {"size_limit_of_end_tags_at_depth", Repeated("<div>", 511) + Repeated("</x>", (MaxHtmlBytes - 3000) / 4)},
      {"size_limit_of_tags", Repeated("<b>x</b>", MaxHtmlBytes / 8)},
  };
}

// Makes, lays out and draws the document, and says whether it was shown; in a child, so that its peak
// memory is its own.
void Show(const char* name, const std::string& html) {
  auto document = HtmlDocument::Create(Kestrune::Process::GetHostProcessPlatform(), html, "", nullptr);
  std::printf("%s_shown %d\n", name, document != nullptr ? 1 : 0);
  std::fflush(stdout);
  if (document != nullptr) {
    document->Layout(640, 400);
    Kestrune::Window::Surface target(640, 400);
    document->Draw(target, target.Bounds(), 0, document->Height() / 2);
  }
}

// Runs `work` in a child; its seconds and peak memory in megabytes.
void Measure(const char* name, const std::function<void()>& work, bool stopIt, int stopAfterMicroseconds = 0) {
  std::fflush(stdout);  // the child's own lines follow what was printed
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  double stopDelay = -1;
  if (stopIt) {
    usleep(stopAfterMicroseconds);
    const auto sent = std::chrono::steady_clock::now();
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    stopDelay = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("%s_stop_delay_seconds %.3f\n", name, stopDelay);
    return;
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s_seconds %.3f\n%s_peak_megabytes %ld\n", name, seconds, name, usage.ru_maxrss / 1024);
}

}  // namespace

int main() {
  for (const Document& document : Documents()) {
    Measure(
        document.name, [&] { Show(document.name, document.html); }, false);
  }
  // A stop during the layout of the costliest document: the watch marks it and the layout ends.
  const std::string costliest = "<p>" + Repeated("word ", MaxHtmlWords - 1000);
  for (int after : {100000, 300000, 600000}) {
    Measure(("words_at_budget_" + std::to_string(after / 1000) + "ms").c_str(),
            [&] {
              Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {});
              auto document = HtmlDocument::Create(Kestrune::Process::GetHostProcessPlatform(), costliest, "", nullptr);
              if (document != nullptr) document->Layout(640, 400);
            },
            true, after);
  }
  ReleaseFontCache();
  return 0;
}
