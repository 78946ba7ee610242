/*
 * Renders crash and assertion reports as plain text and saves them to disk. WriteCrashReport turns
 * a filled CrashState into report sections, building each line in a fixed CrashText and passing it
 * to the host, which also supplies the stack frames, memory bytes and module list. That path reads
 * the product texts and the callback from atomics, while the folder and the assertion setting sit
 * behind settingsLock and are used only outside it. SaveCrashReport then takes the rendered text
 * and puts it in the errors folder through a temporary file and a rename. ReportAssertion is a
 * separate route that formats with the C library, appends to a log and may abort.
 */
#include "Source/System/CrashReport/CrashReport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Debug {
namespace {

// --- Report layout ---

constexpr std::size_t RuleWidth = 78;
constexpr std::size_t SectionRuleWidth = 40;
// The longest label, "Computer:", has 9 characters, so 10 columns still leave one blank before the
// value. A label of 10 or more would run straight into it.
constexpr std::size_t LabelWidth = 10;
constexpr std::size_t RegistersPerLine = 4;
// Counted in rows of 16 bytes: 64 bytes around the fault and 128 bytes of stack.
constexpr std::size_t MemoryLinesAroundFault = 4;
constexpr std::size_t MemoryLinesOfStack = 8;

// Atomics instead of fields under settingsLock, because the report path reads them and must not
// take a lock. Only the pointers are kept, not copies of the texts.
std::atomic<const char*> productProject{"Kestrune"};
std::atomic<const char*> productVersion{"unknown"};
std::atomic<std::int32_t> productBuild{0};
std::atomic<CrashReportCallback> reportCallback{nullptr};

// Measures and writes the text directly instead of going through CrashText, so a text longer than
// 511 bytes is not cut here.
void WriteText(ILogWriter& writer, const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  writer.Write(text, length);
}

// The newline is written apart from the line, so a line cut at CrashText's capacity still ends
// properly.
void WriteLine(ILogWriter& writer, const CrashText& line) {
  writer.Write(line.Text(), line.Length());
  writer.Write("\n", 1);
}

void WriteRule(ILogWriter& writer, char c, std::size_t width) {
  CrashText line;
  for (std::size_t i = 0; i < width; ++i) line.Append(c);
  WriteLine(writer, line);
}

// Label and value share one CrashText, so a value gets at most 501 of the 511 bytes and a longer
// program path is cut.
void WriteLabelled(ILogWriter& writer, const char* label, const char* value) {
  CrashText line;
  line.Append(label).PadTo(LabelWidth).Append(value);
  WriteLine(writer, line);
}

void BeginSection(ILogWriter& writer, const char* title) {
  writer.Write("\n", 1);
  WriteRule(writer, '-', SectionRuleWidth);
  CrashText line;
  line.Append("    ").Append(title);
  WriteLine(writer, line);
  WriteRule(writer, '-', SectionRuleWidth);
  writer.Write("\n", 1);
}

void WriteTime(ILogWriter& writer, const CrashTime& time) {
  static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* month = time.month >= 1 && time.month <= 12 ? months[time.month - 1] : "???";
  // Maps the 24-hour clock to 12 hours: 0 gives 12 (AM), 12 gives 12 (PM) and 15 gives 3 (PM). The
  // AM or PM suffix below is chosen from the original hour.
  int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
  CrashText line;
  line.Append("Time:").PadTo(LabelWidth).Append(month).Append(' ');
  line.AppendNumber(static_cast<std::uint64_t>(time.day), 10, 2).Append(", ");
  line.AppendNumber(static_cast<std::uint64_t>(time.year), 10, 4).Append(' ');
  line.AppendNumber(static_cast<std::uint64_t>(hour12), 10, 2).Append(':');
  line.AppendNumber(static_cast<std::uint64_t>(time.minute), 10, 2, '0').Append(':');
  line.AppendNumber(static_cast<std::uint64_t>(time.second), 10, 2, '0').Append('.');
  line.AppendNumber(static_cast<std::uint64_t>(time.millisecond), 10, 3, '0');
  line.Append(time.hour < 12 ? " AM UTC" : " PM UTC");
  WriteLine(writer, line);
}

void WriteHeader(const CrashState& state, ILogWriter& writer) {
  WriteRule(writer, '=', RuleWidth);
  CrashText line;
  line.Append(productProject.load()).Append(": ").Append(productVersion.load()).Append(" (build ");
  line.AppendSigned(productBuild.load()).Append(')');
  WriteLine(writer, line);
  writer.Write("\n", 1);
  WriteLabelled(writer, "Exe:", state.programPath);
  WriteTime(writer, state.time);
  WriteLabelled(writer, "User:", state.userName);
  WriteLabelled(writer, "Computer:", state.computerName);
  WriteRule(writer, '-', RuleWidth);
}

// Writes the fault text, the access text if there is one, and last whatever the callback adds.
void WriteMessage(const CrashState& state, ILogWriter& writer) {
  WriteText(writer, state.exceptionText);
  writer.Write("\n", 1);
  if (state.accessText[0] != '\0') {
    WriteText(writer, state.accessText);
    writer.Write("\n", 1);
  }
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // setter runs in between.
  CrashReportCallback callback = reportCallback.load();
  if (callback == nullptr) return;
  char extra[CrashReportCallbackSize];
  std::size_t length = callback(extra, sizeof extra);
  // The callback's count is not relied on: a larger one is held to the buffer size, so the write
  // and the look at the last byte stay inside `extra`.
  if (length > sizeof extra) length = sizeof extra;
  writer.Write(extra, length);
  if (length > 0 && extra[length - 1] != '\n') writer.Write("\n", 1);
}

void WriteRegisters(const CrashState& state, ILogWriter& writer) {
  BeginSection(writer, "Registers");
  CrashText line;
  for (std::size_t i = 0; i < state.registerCount; ++i) {
    line.Append(state.registers[i].name).Append('=').AppendNumber(state.registers[i].value, 16, 16, '0');
    // Ends the line after every fourth register and after the last one. With 17 registers that
    // gives four full lines and a fifth holding one; with none, no line is written.
    if ((i + 1) % RegistersPerLine == 0 || i + 1 == state.registerCount) {
      WriteLine(writer, line);
      line.Clear();
    } else {
      line.Append("  ");
    }
  }
}

// Only the crashing thread is shown, hence the fixed "1/" before the thread count. The host writes
// the frames straight into the same output, so the heading lines must go out first.
void WriteStack(const CrashState& state, CrashReportHost& host) {
  BeginSection(host, "Stack Trace (Using backtrace)");
  CrashText line;
  line.Append("Showing 1/").AppendNumber(host.CountThreads()).Append(" threads...");
  WriteLine(host, line);
  line.Clear();
  line.Append("--- Thread ID: ").AppendNumber(state.threadId).Append(" [Current Thread] ---");
  WriteLine(host, line);
  host.WriteStackFrames();
}

// Plain ASCII from the blank to '~', independent of the locale. Control bytes such as a newline
// become dots, which keeps a memory row on one line.
bool IsPrintable(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// Writes `lines` rows of 16 bytes: address, hex bytes, then the same bytes as characters. Each row
// is read on its own, so an unreadable one gets a note and the rows after it are still tried.
void WriteMemoryLines(CrashReportHost& host, std::uintptr_t start, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i) {
    std::uintptr_t address = start + i * 16;
    CrashText line;
    line.AppendNumber(address, 16, 16, '0').Append(": ");
    std::uint8_t bytes[16];
    if (!host.ReadMemory(address, bytes)) {
      line.Append("<can't read from this address>");
      WriteLine(host, line);
      continue;
    }
    for (std::size_t b = 0; b < 16; ++b) {
      // Two blanks after every fourth byte form groups; the pair after the sixteenth also
      // separates the hex from the characters.
      line.AppendNumber(bytes[b], 16, 2, '0').Append(b % 4 == 3 ? "  " : " ");
    }
    for (std::uint8_t byte : bytes) line.Append(IsPrintable(byte) ? static_cast<char>(byte) : '.');
    WriteLine(host, line);
  }
}

void WriteMemory(const CrashState& state, CrashReportHost& host) {
  BeginSection(host, "Memory");
  if (state.hasFaultAddress) {
    WriteText(host, "Around the fault address:\n");
    // Rounds down to a 16-byte row and starts two rows earlier. A fault at 0x1234 gives row 0x1230
    // and start 0x1210, so the four rows run to 0x1240 with the fault in the third. Below 32 the
    // subtraction would wrap around, so the dump starts at 0.
    std::uintptr_t line = state.faultAddress & ~std::uintptr_t{15};
    WriteMemoryLines(host, line >= 32 ? line - 32 : 0, MemoryLinesAroundFault);
  }
  if (state.stackAddress != 0) {
    WriteText(host, "Stack:\n");
    WriteMemoryLines(host, state.stackAddress & ~std::uintptr_t{15}, MemoryLinesOfStack);
  }
}

// Returns a pointer into `path` just after the last separator of either kind: "/usr/lib/libm.so"
// gives "libm.so". A path without separators comes back whole, one ending in a separator gives an
// empty text.
const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

void WriteModules(CrashReportHost& host) {
  BeginSection(host, "Loaded Modules");
  static CrashModule modules[MaxCrashModules];  // too large for a signal stack; one report at a time
  std::size_t count = host.ListModules(modules, MaxCrashModules);
  // Insertion sort by base address, done in place so that nothing is allocated. Bases 30, 10, 20
  // become 10, 30, 20 and then 10, 20, 30. The test j > 0 comes first because it guards the access
  // to modules[j - 1].
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && modules[j].base < modules[j - 1].base; --j) {
      CrashModule swapped = modules[j];
      modules[j] = modules[j - 1];
      modules[j - 1] = swapped;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const CrashModule& module = modules[i];
    const char* path = module.path != nullptr ? module.path : "";
    CrashText line;
    line.Append("DBG-MODULE<").AppendAddress(module.base).Append(' ').AppendNumber(module.size, 16, 8, '0');
    line.Append(" \"").Append(FileNameOf(path)).Append("\" \"").Append(path).Append('"');
    if (module.buildIdLength > 0) {
      line.Append(" GNU {");
      // Bounded by the array as well as by the reported length, so at most 32 bytes are read.
      for (std::size_t b = 0; b < module.buildIdLength && b < sizeof module.buildId; ++b)
        line.AppendNumber(module.buildId[b], 16, 2, '0');
      line.Append('}');
    }
    line.Append('>');
    WriteLine(host, line);
  }
}

// --- Files ---

// Writes the whole text at the file's position; false when a write failed or fell short.
bool WriteWhole(File::FileHandle file, const char* text, std::size_t length) {
  while (length > 0) {
    // File::Write takes a 32-bit count, so a longer text goes out in several chunks. `written`
    // carries the requested size in and the written size out.
    auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t written = chunk;
    if (!File::Write(file, text, &written) || written != chunk) return false;
    text += chunk;
    length -= chunk;
  }
  return true;
}

// Closes the file whatever happened before; true when `ok` and the close succeeded.
bool CloseAfter(File::FileHandle file, bool ok) { return File::Close(file) && ok; }

// --- Settings outside the report path ---

std::mutex settingsLock;
std::string reportProgramFolder;  // empty: the program's own folder
// Guarded by settingsLock, like the folder above.
bool continueAfterAssertions = false;

}  // namespace

const char* ReportKindName(std::uint32_t kind) {
  switch (kind) {
    case ReportKindFatalException: return "Fatal Exception";
    case ReportKindAssertionFailure: return "Assertion Failure";
    default: return "Unknown Error";
  }
}

// --- CrashText ---

CrashText& CrashText::Append(const char* text) {
  // length_ never exceeds Capacity and the array has one byte more, so the terminator written
  // after the loop stays in bounds even when the text is full.
  if (text == nullptr) return *this;
  while (*text != '\0' && length_ < Capacity) text_[length_++] = *text++;
  text_[length_] = '\0';
  return *this;
}

CrashText& CrashText::Append(char c) {
  if (length_ < Capacity) text_[length_++] = c;
  text_[length_] = '\0';
  return *this;
}

// Digits come out lowest first into a scratch array and are appended in reverse. The do loop gives
// 0 its one digit. A width smaller than the digit count cuts nothing: 7 with width 2 and pad '0'
// gives "07", while 123 stays "123". Any base other than 16 is treated as 10.
CrashText& CrashText::AppendNumber(std::uint64_t value, unsigned base, int width, char pad) {
  char digits[64];
  int count = 0;
  if (base != 16) base = 10;
  do {
    digits[count++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  for (int i = count; i < width; ++i) Append(pad);
  while (count > 0) Append(digits[--count]);
  return *this;
}

CrashText& CrashText::AppendSigned(std::int64_t value) {
  if (value >= 0) return AppendNumber(static_cast<std::uint64_t>(value));
  Append('-');
  // Negates in unsigned arithmetic, because negating the smallest 64-bit value as a signed number
  // would overflow.
  return AppendNumber(0 - static_cast<std::uint64_t>(value));
}

CrashText& CrashText::AppendAddress(std::uintptr_t address) {
  Append("0x");
  return AppendNumber(address, 16, 2 * sizeof(std::uintptr_t), '0');
}

// The capacity test is what ends the loop when `column` lies beyond the buffer, since Append then
// adds nothing more.
CrashText& CrashText::PadTo(std::size_t column) {
  while (length_ < column && length_ < Capacity) Append(' ');
  return *this;
}

void CrashText::Clear() {
  length_ = 0;
  text_[0] = '\0';
}

// --- Fault texts ---

void FormatFaultText(CrashText& out, const char* fault, const char* detail, std::uintptr_t instruction) {
  out.Append(fault).Append(" (").Append(detail).Append(") at ").AppendAddress(instruction);
}

void FormatAccessText(CrashText& out, std::uintptr_t instruction, std::uintptr_t referenced, MemoryAccess access) {
  // Anything other than Write or Execute is worded as "read".
  const char* verb = access == MemoryAccess::Write ? "written" : access == MemoryAccess::Execute ? "executed" : "read";
  out.Append("The instruction at \"").AppendAddress(instruction).Append("\" referenced memory at \"");
  out.AppendAddress(referenced).Append("\".\nThe memory could not be ").Append(verb).Append('.');
}

void FormatReportFileName(CrashText& out, const CrashState& state) {
  const char* what = state.kind == 0 ? "Log" : state.kind == ReportKindFatalException ? "Crash" : "Error";
  // Appends to what `out` already holds, so callers pass an empty text. A base name has at most
  // 255 characters, so the suffix then fits.
  out.Append(state.baseName).Append(' ').Append(what).Append(".txt");
}

// --- Reports ---

void SetCrashReportProduct(const char* project, const char* version, std::int32_t build) {
  // Null becomes an empty text, so the header keeps its shape.
  productProject.store(project != nullptr ? project : "");
  productVersion.store(version != nullptr ? version : "");
  productBuild.store(build);
}

void SetCrashReportCallback(CrashReportCallback callback) { reportCallback.store(callback); }

// The header closes with its own rule, and every section after the message opens with its own
// heading. Registers are limited to fatal exceptions; the stack, memory and modules are written
// for any kind.
void WriteCrashReport(const CrashState& state, CrashReportHost& host) {
  WriteHeader(state, host);
  WriteMessage(state, host);
  WriteRule(host, '-', RuleWidth);
  if (state.kind == ReportKindFatalException) WriteRegisters(state, host);
  WriteStack(state, host);
  WriteMemory(state, host);
  WriteModules(host);
  WriteRule(host, '-', RuleWidth);
}

// --- Where reports go ---

void SetCrashReportFolder(const char* programFolder) {
  std::lock_guard lock(settingsLock);
  reportProgramFolder = programFolder != nullptr ? programFolder : "";
}

// Copies the setting under the lock and does the rest without it. Callers must not hold
// settingsLock, which is not recursive.
std::string GetErrorsFolder() {
  std::string folder;
  {
    std::lock_guard lock(settingsLock);
    folder = reportProgramFolder;
  }
  if (folder.empty()) {
    char programFolder[CrashPathSize];
    if (!File::GetProgramDirectory(programFolder, sizeof programFolder)) return {};
    folder = programFolder;
  }
  // Unifies the separators and adds the final one if it is absent: "C:\Games" becomes
  // "C:/Games/Errors/".
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (folder.back() != '/') folder += '/';
  return folder + "Errors/";
}

bool SaveCrashReport(const CrashState& state, const char* text, std::size_t length) {
  CrashText name;
  FormatReportFileName(name, state);
  // Plain joining works because errorsFolder ends with a separator.
  const std::string path = std::string(state.errorsFolder) + name.Text();
  // The report is written whole under a name of its own and then renamed over the report's name, so a
  // writer cut off midway (the crash handler may end the process while this runs late) never leaves a
  // partial report or removes one the handler saved meanwhile.
  const std::string temporary = path + ".new";
  if (!File::CreateDirectory(state.errorsFolder, true, false)) return false;
  // Whatever has the temporary name goes first (a link is removed, not followed).
  Kestrune::Debug::IgnoreFailure(File::Delete(temporary.c_str()),
                                 "the report is written with a new name that fails when taken");
  File::FileHandle report = nullptr;
  // OpenCreateNew refuses a name that exists, so if the delete above did not free it the save
  // fails here, and a file this call did not create is left alone.
  if (!File::OpenPath(temporary.c_str(), File::OpenWrite | File::OpenCreateNew, &report)) return false;
  // The order matters: write, flush and close must all succeed before the rename, otherwise an
  // incomplete file could take the report's name. The write and flush are evaluated as an
  // argument, so they finish before CloseAfter closes the file.
  if (CloseAfter(report, WriteWhole(report, text, length) && File::Flush(report)) &&
      File::Replace(temporary.c_str(), path.c_str()))
    return true;
  // Kept across the cleanup, because deleting the temporary file may set an error code of its own
  // and hide the one the caller should see.
  const std::int32_t failure = GetLastErrorCode();
  Kestrune::Debug::IgnoreFailure(File::Delete(temporary.c_str()), "the failed report is what is reported");
  SetLastErrorCode(failure);
  return false;
}

// --- Assertions and critical-error texts ---

void SetContinueAfterAssertions(bool allowed) {
  std::lock_guard lock(settingsLock);
  continueAfterAssertions = allowed;
}

void ReportAssertion(const char* expression, const char* message, const char* file, std::int32_t line) {
  char text[4096];
  {
    // localtime's result is shared by the whole process.
    std::lock_guard lock(settingsLock);
    std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    // snprintf cuts at the buffer's size and still terminates, so the strlen used for the log
    // below is valid for long messages too.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                  local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min,
                  local->tm_sec, file != nullptr ? file : "", line, expression != nullptr ? expression : "",
                  message != nullptr ? message : "");
  }
  std::fputs(text, stderr);
  // Must come after the block above has released settingsLock, because GetErrorsFolder locks it
  // again and would otherwise deadlock.
  std::string folder = GetErrorsFolder();
  File::FileHandle log = nullptr;
  // The log is best effort: if the folder or file cannot be opened, the message has still gone to
  // standard error and the decision to abort is unchanged.
  if (!folder.empty() && File::CreateDirectory(folder.c_str(), true, false) &&
      File::OpenPath((folder + "Assert.log").c_str(), File::OpenWrite | File::OpenAppend, &log))
    CloseAfter(log, WriteWhole(log, text, std::strlen(text)));
  bool mayContinue;
  {
    std::lock_guard lock(settingsLock);
    mayContinue = continueAfterAssertions;
  }
  if (!mayContinue) std::abort();
}

std::string FormatCriticalErrorText(const CriticalError& error) {
  // Building a std::string from a null pointer is undefined, so every optional text goes through
  // this helper.
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  std::string out = "This application has encountered a critical error:\n\n" + text(ReportKindName(error.kind)) + "\n" +
                    "Program:\t" + text(error.program) + "\n";
  // An assertion shows file, line and expression and leaves out message and detail; other kinds do
  // the reverse.
  if (error.kind == ReportKindAssertionFailure) {
    out += "File:\t" + text(error.file) + "\nLine:\t" + std::to_string(error.line) + "\n";
    out += "Expression:\t" + text(error.expression) + "\n";
  } else {
    out += "Exception:\t" + text(error.message) + "\n";
    out += "\n" + text(error.detail) + "\n\n";
  }
  return out;
}

std::string FormatCriticalErrorLine(const CriticalError& error) {
  std::string out = error.message != nullptr ? error.message : "";
  if (error.line != 0) out += "(" + std::to_string(static_cast<std::uint32_t>(error.line)) + ")";
  out += " : error " + std::to_string(error.kind & 0xFFFFu) + ": ";
  out += error.detail != nullptr ? error.detail : "";
  return out;
}

void PrintToStderr(const char* message) {
  if (message != nullptr) std::fputs(message, stderr);
}

}  // namespace Kestrune::Debug
