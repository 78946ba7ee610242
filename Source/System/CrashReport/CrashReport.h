// Crash and assertion reports.
//
// A crash report is a plain-text file "<program> Crash.txt" in the folder "Errors" beside the program:
// what faulted, the registers, the crashing thread's stack, memory around the fault and the stack
// pointer, and the loaded modules. The host's crash handler (Source/Platform/CrashHandler/internal/CrashHandler.h)
// gathers the facts into a CrashState when a fault signal arrives and renders the report with
// WriteCrashReport. Since that runs inside a signal handler, everything on the report path here
// (CrashText, the fault texts, WriteCrashReport) allocates nothing, takes no lock and uses no C library
// formatting: text is built in fixed buffers and handed to a CrashReportHost, whose calls must be just
// as safe. The rendered text is saved afterwards, outside the handler, with SaveCrashReport. Report files
// and the assertion log are written through the file-system stack.
//
// Thread safety: the setters are meant for start-up; the report path may run on any thread (the crash
// handler lets one crash report be written at a time). The rest is reentrant unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrune::Debug {

// --- Report kinds ------------------------------------------------------------------------------------

constexpr std::uint32_t ReportKindFatalException = 0x13370001;
constexpr std::uint32_t ReportKindAssertionFailure = 0x13370002;
// "Fatal Exception", "Assertion Failure", or "Unknown Error" for any other number.
const char* ReportKindName(std::uint32_t kind);

// --- Text for signal handlers ------------------------------------------------------------------------

// A text of at most Capacity bytes, always terminated; what does not fit is cut (a cut report line is
// better than none). Safe in a signal handler.
class CrashText {
 public:
  static constexpr std::size_t Capacity = 511;

  CrashText& Append(const char* text);  // null appends nothing
  CrashText& Append(char c);
  // `value` in base 10 or 16 (upper-case digits), padded on the left with `pad` to `width` characters.
  CrashText& AppendNumber(std::uint64_t value, unsigned base = 10, int width = 0, char pad = ' ');
  CrashText& AppendSigned(std::int64_t value);
  // "0x" and 16 hex digits, the way addresses are printed in reports.
  CrashText& AppendAddress(std::uintptr_t address);
  // Blanks up to `column` (nothing when the text is already that long).
  CrashText& PadTo(std::size_t column);
  void Clear();

  const char* Text() const { return text_; }
  std::size_t Length() const { return length_; }

 private:
  char text_[Capacity + 1] = {};
  std::size_t length_ = 0;
};

// How the faulting instruction touched memory.
enum class MemoryAccess { Read, Write, Execute };

// "<fault> (<detail>) at <instruction address>", e.g. "SIGSEGV (SEGV_MAPERR) at 0x0000555555555123".
void FormatFaultText(CrashText& out, const char* fault, const char* detail, std::uintptr_t instruction);
// "The instruction at \"0x...\" referenced memory at \"0x...\".\nThe memory could not be read." with
// "read", "written" or "executed".
void FormatAccessText(CrashText& out, std::uintptr_t instruction, std::uintptr_t referenced, MemoryAccess access);

// --- The crash state ---------------------------------------------------------------------------------

constexpr std::size_t MaxCrashRegisters = 32;
constexpr std::size_t CrashPathSize = 1024;
constexpr std::size_t CrashNameSize = 256;

struct CrashRegister {
  const char* name;  // a literal ("RAX" ...)
  std::uint64_t value;
};

// The wall-clock time of a crash, UTC.
struct CrashTime {
  std::int32_t year, month, day, hour, minute, second, millisecond;
};

struct CrashState {
  std::uint32_t kind;  // a report kind
  char exceptionText[CrashText::Capacity + 1];
  char accessText[CrashText::Capacity + 1];  // empty unless the fault touched memory
  CrashRegister registers[MaxCrashRegisters];
  std::size_t registerCount;
  std::uint32_t threadId;  // the faulting thread
  bool hasFaultAddress;    // the fault referenced memory (at faultAddress, which may be 0)
  std::uintptr_t faultAddress;
  std::uintptr_t stackAddress;  // the faulting thread's stack pointer, 0 when unknown
  CrashTime time;
  // Facts about the program, gathered before any crash.
  char programPath[CrashPathSize];
  char baseName[CrashNameSize];      // the program's file name without extension
  char errorsFolder[CrashPathSize];  // ends with a separator
  char userName[CrashNameSize];      // "<unknown>" when the system does not tell
  char computerName[CrashNameSize];
};

// The report's file name inside the errors folder: "<base name> Crash.txt" for a fatal exception,
// "<base name> Error.txt" for any other kind, "<base name> Log.txt" for kind 0. Cut to fit.
void FormatReportFileName(CrashText& out, const CrashState& state);

// --- Writing reports ---------------------------------------------------------------------------------

// Where report text goes.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  // Writes the bytes as they are.
  virtual void Write(const char* text, std::size_t length) = 0;
};

// One loaded module (shared object or the program itself).
struct CrashModule {
  std::uintptr_t base;
  std::uint64_t size;
  const char* path;          // valid while the module is loaded
  std::uint8_t buildId[32];  // the linker's build id, when the module carries one
  std::size_t buildIdLength;
};

constexpr std::size_t MaxCrashModules = 512;

// What WriteCrashReport needs from the host while it writes; every call must be safe in a signal handler.
class CrashReportHost : public ILogWriter {
 public:
  // Threads of the process (at least 1).
  virtual std::size_t CountThreads() = 0;
  // Writes the crashing thread's frames into the report, one line each.
  virtual void WriteStackFrames() = 0;
  // Copies 16 bytes at `address`; false (nothing read) when they cannot be read.
  virtual bool ReadMemory(std::uintptr_t address, std::uint8_t (&bytes)[16]) = 0;
  // Fills up to `capacity` modules and returns how many.
  virtual std::size_t ListModules(CrashModule* modules, std::size_t capacity) = 0;
};

// Names the product in the report's second line ("%s: %s (build %d)"); the texts must outlive every
// report. Until called: "Kestrune", "unknown", 0.
void SetCrashReportProduct(const char* project, const char* version, std::int32_t build);

// Extra text for the reports: the callback writes at most `size` bytes into `buffer` and returns how
// many. It runs inside the crash handler, so it must be safe there. Null removes it.
constexpr std::size_t CrashReportCallbackSize = 5200;
using CrashReportCallback = std::size_t (*)(char* buffer, std::size_t size);
void SetCrashReportCallback(CrashReportCallback callback);

// Writes the whole report of `state` through the host (header, message, registers for a fatal
// exception, stack, memory, modules). The modules are listed sorted by base address.
void WriteCrashReport(const CrashState& state, CrashReportHost& host);

// --- Where reports go --------------------------------------------------------------------------------

// Reports go into "Errors" in `programFolder` (null: the program's own folder again). The text is
// copied. Not safe in a signal handler.
void SetCrashReportFolder(const char* programFolder);
// The errors folder with a final '/', or empty when the program's folder is not known.
std::string GetErrorsFolder();

// Saves a rendered report as FormatReportFileName(state) in state.errorsFolder (made when missing),
// flushed to the disk. It is written as "<name>.new" and renamed into place, so the name only ever holds
// a whole report: whatever had it before (a link included) is replaced, never written through, and stays
// as it was when saving fails. False, with the last error code of the failed file call, when the report
// could not be saved whole. Not safe in a signal handler: the crash handler hands the text to a thread of
// its own for this.
bool SaveCrashReport(const CrashState& state, const char* text, std::size_t length);

// --- Assertions and critical-error texts -------------------------------------------------------------

// Writes "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n" (local time, file,
// line, expression, message) to the standard error stream and appends it to "Assert.log" in the errors
// folder (made when missing). Then aborts the process, unless continuing has been allowed.
void ReportAssertion(const char* expression, const char* message, const char* file, std::int32_t line);
// Off at start.
void SetContinueAfterAssertions(bool allowed);

// The text for a critical-error message box: "This application has encountered a critical
// error:\n\n<kind name>\n", "Program:\t<program>\n", then for an assertion "File:\t<file>\nLine:\t<line>\n"
// and "Expression:\t<expression>\n", for anything else "Exception:\t<message>\n" and "\n<detail>\n\n".
// Null texts count as empty.
struct CriticalError {
  std::uint32_t kind;
  const char* program;
  const char* file;
  std::int32_t line;  // 0 when there is none
  const char* expression;
  const char* message;
  const char* detail;
};
std::string FormatCriticalErrorText(const CriticalError& error);
// The one-line form: the message, "(<line>)" when there is a line, " : error <low 16 bits of the kind>: "
// and the detail.
std::string FormatCriticalErrorLine(const CriticalError& error);

// Writes the message to the standard error stream; nothing for null.
void PrintToStderr(const char* message);

}  // namespace Kestrune::Debug
