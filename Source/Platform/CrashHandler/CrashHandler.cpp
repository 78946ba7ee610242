#include "Source/Platform/CrashHandler/internal/CrashHandler.h"

#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

#include "Source/System/CrashReport/MiniDump.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Platform {
namespace {

using Debug::CrashText;

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int MaxFrames = 128;
constexpr std::int64_t UnixSecondsOfTimestampZero = 946684800;  // 2000-01-01 00:00:00 UTC
constexpr std::size_t ReportCapacity = 512 * 1024;
// How long the handler waits for the writer thread to save the report before it writes the file itself.
constexpr int SaveMilliseconds = 5000;

// Gathered at installation; the handler adds the facts of the fault.
Debug::CrashState crashState;
// The thread writing a report, 0 while none is.
std::atomic<pid_t> reportingThread{0};
alignas(16) char alternateStack[256 * 1024];

// The report as the handler rendered it, for the writer thread to save.
char reportText[ReportCapacity];
std::size_t reportLength = 0;
// The handler wakes the writer thread through one pipe and hears whether it saved the report through the
// other; the crashing thread's frames pass through the third, since backtrace_symbols_fd writes only to a
// descriptor. All are made at installation.
// The minidump's parts, filled by the handler; the system facts are gathered at installation.
constexpr std::size_t DumpStackCapacity = 64 * 1024;
std::uint8_t dumpContext[Debug::MiniDumpContextSize];
std::uint8_t dumpStack[DumpStackCapacity];
Debug::CrashModule dumpModules[Debug::MaxCrashModules];
Debug::MiniDumpFacts dumpFacts;
int wakeWriter[2] = {-1, -1};
int writerDone[2] = {-1, -1};
int framePipe[2] = {-1, -1};

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* SignalCodeName(int signal, int code) {
  if (code == SI_USER) return "SI_USER";
  if (code == SI_TKILL) return "SI_TKILL";
  if (code == SI_QUEUE) return "SI_QUEUE";
  switch (signal) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "SEGV_MAPERR";
      if (code == SEGV_ACCERR) return "SEGV_ACCERR";
      break;
    case SIGBUS:
      if (code == BUS_ADRALN) return "BUS_ADRALN";
      if (code == BUS_ADRERR) return "BUS_ADRERR";
      if (code == BUS_OBJERR) return "BUS_OBJERR";
      break;
    case SIGFPE:
      if (code == FPE_INTDIV) return "FPE_INTDIV";
      if (code == FPE_INTOVF) return "FPE_INTOVF";
      if (code == FPE_FLTDIV) return "FPE_FLTDIV";
      if (code == FPE_FLTOVF) return "FPE_FLTOVF";
      if (code == FPE_FLTUND) return "FPE_FLTUND";
      if (code == FPE_FLTRES) return "FPE_FLTRES";
      if (code == FPE_FLTINV) return "FPE_FLTINV";
      break;
    case SIGILL:
      if (code == ILL_ILLOPC) return "ILL_ILLOPC";
      if (code == ILL_ILLOPN) return "ILL_ILLOPN";
      if (code == ILL_PRVOPC) return "ILL_PRVOPC";
      break;
    default: break;
  }
  return "unknown code";
}

void CopyText(char* out, std::size_t size, const CrashText& text) { String::Copy(out, text.Text(), size); }

// --- The facts of the fault ---

#if defined(__x86_64__)
struct RegisterSlot {
  const char* name;
  int index;
};
constexpr RegisterSlot RegisterSlots[] = {
    {"RAX", REG_RAX}, {"RBX", REG_RBX},       {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI}, {"RDI", REG_RDI},
    {"RBP", REG_RBP}, {"RSP", REG_RSP},       {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
    {"R12", REG_R12}, {"R13", REG_R13},       {"R14", REG_R14}, {"R15", REG_R15}, {"RIP", REG_RIP}, {"EFL", REG_EFL},
    {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO}, {"CR2", REG_CR2}};
static_assert(std::size(RegisterSlots) <= Debug::MaxCrashRegisters);
constexpr std::uint64_t PageFaultWrite = 0x2;
constexpr std::uint64_t PageFaultInstructionFetch = 0x10;
#endif

void FillFault(int signal, const siginfo_t* info, const ucontext_t* context) {
  std::uintptr_t instruction = 0;
  Debug::MemoryAccess access = Debug::MemoryAccess::Read;
  crashState.registerCount = 0;
#if defined(__x86_64__)
  const greg_t* registers = context->uc_mcontext.gregs;
  for (const RegisterSlot& slot : RegisterSlots)
    crashState.registers[crashState.registerCount++] = {slot.name, static_cast<std::uint64_t>(registers[slot.index])};
  instruction = static_cast<std::uintptr_t>(registers[REG_RIP]);
  crashState.stackAddress = static_cast<std::uintptr_t>(registers[REG_RSP]);
  auto error = static_cast<std::uint64_t>(registers[REG_ERR]);
  if ((error & PageFaultInstructionFetch) != 0) {
    access = Debug::MemoryAccess::Execute;
  } else if ((error & PageFaultWrite) != 0) {
    access = Debug::MemoryAccess::Write;
  }
#else
  (void)context;
  crashState.stackAddress = 0;
#endif
  CrashText text;
  Debug::FormatFaultText(text, SignalName(signal), SignalCodeName(signal, info->si_code), instruction);
  CopyText(crashState.exceptionText, sizeof crashState.exceptionText, text);

  bool memoryFault = (signal == SIGSEGV || signal == SIGBUS) && info->si_code > 0;
  crashState.hasFaultAddress = memoryFault;
  crashState.faultAddress = memoryFault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  text.Clear();
  if (memoryFault) Debug::FormatAccessText(text, instruction, crashState.faultAddress, access);
  CopyText(crashState.accessText, sizeof crashState.accessText, text);

  crashState.kind = Debug::ReportKindFatalException;
  crashState.threadId = static_cast<std::uint32_t>(CurrentThreadId());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Time::DateTime date;
  Time::DateFromTimestamp(date, (now.tv_sec - UnixSecondsOfTimestampZero) * Time::NanosecondsPerSecond + now.tv_nsec);
  crashState.time = {date.year, date.month, date.day, date.hour, date.minute, date.second, date.nanosecond / 1000000};
}

// --- The report host ---

std::size_t CountProcessThreads() {
  // Field 20 of /proc/self/stat, behind the parenthesised command name.
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char text[1024];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 1;
  text[length] = '\0';
  const char* p = std::strrchr(text, ')');
  for (int field = 2; p != nullptr && field < 20; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return 1;
  std::size_t count = 0;
  for (++p; *p >= '0' && *p <= '9'; ++p) count = count * 10 + static_cast<std::size_t>(*p - '0');
  return count > 0 ? count : 1;
}

struct ModuleList {
  Debug::CrashModule* modules;
  std::size_t capacity;
  std::size_t count;
};

void ReadBuildId(const dl_phdr_info* info, const ElfW(Phdr) & header, Debug::CrashModule* module) {
  auto note = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr);
  const std::uint8_t* end = note + header.p_memsz;
  while (note + sizeof(ElfW(Nhdr)) <= end) {
    auto* entry = reinterpret_cast<const ElfW(Nhdr)*>(note);
    const std::uint8_t* name = note + sizeof(ElfW(Nhdr));
    const std::uint8_t* description = name + ((entry->n_namesz + 3) & ~3u);
    if (entry->n_type == NT_GNU_BUILD_ID && entry->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      module->buildIdLength = entry->n_descsz < sizeof module->buildId ? entry->n_descsz : sizeof module->buildId;
      std::memcpy(module->buildId, description, module->buildIdLength);
      return;
    }
    note = description + ((entry->n_descsz + 3) & ~3u);
  }
}

int AddModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* list = static_cast<ModuleList*>(data);
  if (list->count == list->capacity) return 1;
  Debug::CrashModule& module = list->modules[list->count];
  module = {};
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_NOTE && module.buildIdLength == 0) ReadBuildId(info, header, &module);
    if (header.p_type != PT_LOAD) continue;
    low = std::min<std::uintptr_t>(low, header.p_vaddr);
    high = std::max<std::uintptr_t>(high, header.p_vaddr + header.p_memsz);
  }
  if (high == 0) return 0;
  module.base = info->dlpi_addr + low;
  module.size = high - low;
  bool isProgram = list->count == 0 && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0');
  module.path = isProgram ? crashState.programPath : info->dlpi_name;
  if (module.path == nullptr || module.path[0] == '\0') return 0;  // the vDSO without a name
  ++list->count;
  return 0;
}

// Renders the report into reportText (what does not fit is cut).
class RenderedReport : public Debug::CrashReportHost {
 public:
  RenderedReport() { reportLength = 0; }
  void Write(const char* text, std::size_t length) override {
    std::size_t room = ReportCapacity - reportLength;
    if (length > room) length = room;
    std::memcpy(reportText + reportLength, text, length);
    reportLength += length;
  }
  std::size_t CountThreads() override { return CountProcessThreads(); }
  void WriteStackFrames() override {
    void* frames[MaxFrames];
    int count = backtrace(frames, MaxFrames);
    backtrace_symbols_fd(frames, count, framePipe[1]);
    char chunk[4096];
    ssize_t got;
    while ((got = read(framePipe[0], chunk, sizeof chunk)) > 0) Write(chunk, static_cast<std::size_t>(got));
  }
  bool ReadMemory(std::uintptr_t address, std::uint8_t (&bytes)[16]) override {
    // The kernel copies, so an unmapped address fails instead of faulting.
    iovec local{bytes, sizeof bytes};
    iovec remote{reinterpret_cast<void*>(address), sizeof bytes};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof bytes);
  }
  std::size_t ListModules(Debug::CrashModule* modules, std::size_t capacity) override {
    return EnumerateModules(modules, capacity);
  }
};

// --- The writer thread ---

// Saves each report the handler rendered through the file-system stack, which a signal handler must not
// use, and tells the handler whether that worked.
std::int32_t SaveReports(void*) {
  for (;;) {
    char request;
    ssize_t got = read(wakeWriter[0], &request, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    char saved = Debug::SaveCrashReport(crashState, reportText, reportLength) ? 1 : 0;
    WriteAll(writerDone[1], &saved, 1);
  }
}

bool StartReportWriter() {
  if (pipe2(wakeWriter, O_CLOEXEC) != 0 || pipe2(writerDone, O_CLOEXEC) != 0 ||
      pipe2(framePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  // The writer takes no signals: they belong to the threads doing the program's work.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = Thread::CreateDetachedThread(&SaveReports, nullptr, "CrashWriter");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// True when the writer thread saved the rendered report in time. It may not: a fault inside the
// allocator leaves its lock held, and the writer would wait for it forever.
bool SavedByTheWriter() {
  char request = 1;
  if (write(wakeWriter[1], &request, 1) != 1) return false;
  pollfd done{writerDone[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&done, 1, SaveMilliseconds);
  } while (ready < 0 && errno == EINTR);
  char saved = 0;
  return ready == 1 && read(writerDone[0], &saved, 1) == 1 && saved == 1;
}

// --- The handler ---

void EndWithSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, signal);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void WriteHandlerFailure() {
  int fd = open("exception-failed.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  WriteText(fd, "Exception handler died\n");
  WriteText(fd, "Original exception:\n");
  WriteText(fd, crashState.exceptionText);
  WriteText(fd, "\n");
  WriteText(fd, crashState.accessText);
  close(fd);
}

// A file the handler writes itself into the errors folder (made when missing). It is written under a name
// of its own ("<name>.direct", which the writer thread never uses) and renamed over the file's name once
// whole, so the name only ever holds a whole file: a writer thread that saves late replaces the handler's
// report with its own whole one, and one cut off midway by the end of the process leaves it alone.
class DirectFile {
 public:
  explicit DirectFile(const CrashText& name) {
    mkdir(crashState.errorsFolder, 0775);
    String::Copy(path_, crashState.errorsFolder, sizeof path_);
    String::Append(path_, name.Text(), sizeof path_);
    String::Copy(temporary_, path_, sizeof temporary_);
    String::Append(temporary_, ".direct", sizeof temporary_);
    // Whatever had the name goes first, so nothing is written through a link.
    unlink(temporary_);
    descriptor_ = open(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;

  // -1 when the file could not be made.
  int Descriptor() const { return descriptor_; }

  // Flushes the file, renames it into place and makes the rename durable.
  void Place() {
    bool whole = fsync(descriptor_) == 0;
    whole = close(descriptor_) == 0 && whole;
    if (!whole || rename(temporary_, path_) != 0) {
      unlink(temporary_);
      return;
    }
    int folder = open(crashState.errorsFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    fsync(folder);
    close(folder);
  }

 private:
  char path_[Debug::CrashPathSize + CrashText::Capacity + 1];
  char temporary_[sizeof path_ + sizeof ".direct"];
  int descriptor_;
};

// The handler's own way to the disk, for when the writer thread could not save the report.
void WriteReportDirectly() {
  CrashText name;
  Debug::FormatReportFileName(name, crashState);
  DirectFile file(name);
  if (file.Descriptor() < 0) return;
  WriteAll(file.Descriptor(), reportText, reportLength);
  WriteText(file.Descriptor(), "(saved by the crash handler itself: the report writer could not save it)\n");
  file.Place();
}

void WriteReport() {
  RenderedReport report;
  Debug::WriteCrashReport(crashState, report);
  if (!SavedByTheWriter()) WriteReportDirectly();
}

// --- The minidump ---

class FileWriter : public Debug::ILogWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  void Write(const char* text, std::size_t length) override { WriteAll(fd_, text, length); }

 private:
  int fd_;
};

// Copies the stack from `from` up, page by page, as far as it is mapped and fits; the bytes copied.
std::uint32_t CopyStack(std::uintptr_t from) {
  std::size_t copied = 0;
  constexpr std::size_t Page = 4096;
  while (copied < DumpStackCapacity) {
    // Up to the next page boundary first, then whole pages.
    std::size_t piece = Page - ((from + copied) % Page);
    if (piece > DumpStackCapacity - copied) piece = DumpStackCapacity - copied;
    iovec local{dumpStack + copied, piece};
    iovec remote{reinterpret_cast<void*>(from + copied), piece};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(piece)) break;
    copied += piece;
  }
  return static_cast<std::uint32_t>(copied);
}

void FillDumpFacts(int signal, const siginfo_t* info, const ucontext_t* context) {
  dumpFacts.threadId = crashState.threadId;
  dumpFacts.processId = static_cast<std::uint32_t>(getpid());
  dumpFacts.exceptionCode = static_cast<std::uint32_t>(signal);
  dumpFacts.exceptionFlags = static_cast<std::uint32_t>(info->si_code);
  dumpFacts.faultAddress = crashState.hasFaultAddress ? crashState.faultAddress : 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  dumpFacts.timeDateStamp = static_cast<std::uint32_t>(now.tv_sec);
#if defined(__x86_64__)
  const greg_t* r = context->uc_mcontext.gregs;
  const auto value = [r](int index) { return static_cast<std::uint64_t>(r[index]); };
  Debug::MiniDumpRegisters registers{};
  registers = {value(REG_RAX),
               value(REG_RCX),
               value(REG_RDX),
               value(REG_RBX),
               value(REG_RSP),
               value(REG_RBP),
               value(REG_RSI),
               value(REG_RDI),
               value(REG_R8),
               value(REG_R9),
               value(REG_R10),
               value(REG_R11),
               value(REG_R12),
               value(REG_R13),
               value(REG_R14),
               value(REG_R15),
               value(REG_RIP),
               static_cast<std::uint32_t>(value(REG_EFL)),
               static_cast<std::uint16_t>(value(REG_CSGSFS)),
               static_cast<std::uint16_t>(value(REG_CSGSFS) >> 32),
               static_cast<std::uint16_t>(value(REG_CSGSFS) >> 16)};
  Debug::FillMiniDumpContext(registers, dumpContext);
  dumpFacts.exceptionAddress = registers.rip;
  const std::uint64_t error = value(REG_ERR);
  dumpFacts.faultAccess = (error & PageFaultInstructionFetch) != 0 ? 8 : (error & PageFaultWrite) != 0 ? 1 : 0;
#else
  (void)context;
  std::memset(dumpContext, 0, sizeof dumpContext);
  dumpFacts.exceptionAddress = 0;
  dumpFacts.faultAccess = 0;
#endif
  dumpFacts.context = dumpContext;
  dumpFacts.stackStart = crashState.stackAddress;
  dumpFacts.stack = dumpStack;
  dumpFacts.stackSize = crashState.stackAddress != 0 ? CopyStack(crashState.stackAddress) : 0;
  dumpFacts.modules = dumpModules;
  dumpFacts.moduleCount = EnumerateModules(dumpModules, Debug::MaxCrashModules);
}

// Writes "<program> Crash.dmp" beside the text report, from the handler itself.
void WriteMiniDumpFile(int signal, const siginfo_t* info, const ucontext_t* context) {
  FillDumpFacts(signal, info, context);
  CrashText name;
  Debug::FormatMiniDumpFileName(name, crashState);
  DirectFile file(name);
  if (file.Descriptor() < 0) return;
  FileWriter writer(file.Descriptor());
  Debug::WriteMiniDump(dumpFacts, writer);
  file.Place();
}

void HandleFault(int signal, siginfo_t* info, void* context) {
  pid_t self = CurrentThreadId();
  pid_t expected = 0;
  if (!reportingThread.compare_exchange_strong(expected, self)) {
    // The handler faulted while reporting: say so, then end.
    if (expected == self) {
      WriteHandlerFailure();
      EndWithSignal(signal);
    }
    // Another thread is reporting and will end the process.
    for (;;) pause();
  }
  FillFault(signal, info, static_cast<const ucontext_t*>(context));
  WriteReport();
  WriteMiniDumpFile(signal, info, static_cast<const ucontext_t*>(context));
  EndWithSignal(signal);
}

bool GatherProgramFacts(const char* programFolder) {
  if (!System::GetProgramPath(crashState.programPath, sizeof crashState.programPath)) return false;
  String::Copy(crashState.baseName, File::GetFileName(crashState.programPath), sizeof crashState.baseName);
  if (char* dot = std::strrchr(crashState.baseName, '.')) *dot = '\0';
  Debug::SetCrashReportFolder(programFolder);
  std::string errors = Debug::GetErrorsFolder();
  if (errors.empty() || errors.size() >= sizeof crashState.errorsFolder) return false;
  String::Copy(crashState.errorsFolder, errors.c_str(), sizeof crashState.errorsFolder);

  passwd entry{}, *found = nullptr;
  char buffer[4096];
  bool known = getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
  String::Copy(crashState.userName, known ? entry.pw_name : "<unknown>", sizeof crashState.userName);
  char computer[System::ComputerNameSize];
  System::GetComputerName(computer);
  String::Copy(crashState.computerName, computer, sizeof crashState.computerName);

  // The system facts of the minidump: the kernel's release numbers ("6.1.0-13-amd64": 6, 1, 0).
  dumpFacts = {};
  dumpFacts.processorArchitecture = Debug::MiniDumpArchitectureAmd64;
  dumpFacts.platformId = Debug::MiniDumpPlatformLinux;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  dumpFacts.processorCount = static_cast<std::uint8_t>(processors > 255 ? 255 : processors > 0 ? processors : 1);
  utsname system{};
  if (uname(&system) == 0) {
    std::uint32_t* parts[] = {&dumpFacts.majorVersion, &dumpFacts.minorVersion, &dumpFacts.buildNumber};
    const char* p = system.release;
    for (std::uint32_t* part : parts) {
      for (; *p >= '0' && *p <= '9'; ++p) *part = *part * 10 + static_cast<std::uint32_t>(*p - '0');
      if (*p != '.') break;
      ++p;
    }
  }
  return true;
}

}  // namespace

std::size_t EnumerateModules(Debug::CrashModule* modules, std::size_t capacity) {
  ModuleList list{modules, capacity, 0};
  dl_iterate_phdr(&AddModule, &list);
  return list.count;
}

bool InstallCrashHandler(const char* programFolder) {
  if (!GatherProgramFacts(programFolder) || !StartReportWriter()) return false;
  // The first backtrace loads the unwinder, which allocates: do it now rather than in the handler.
  void* frame[1];
  backtrace(frame, 1);

  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  if (sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = &HandleFault;
  // NODEFER lets a fault inside the handler reach it again, to be reported as such.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : FaultSignals) {
    if (sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace Kestrune::Platform
