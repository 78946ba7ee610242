/*
 * Writes a minidump front to back in one pass. The directory near the start must name the place of
 * data that comes later, and the writer cannot go back, so WriteMiniDump first works out each
 * offset from fixed sizes, the stack size and the module count, then emits the pieces in exactly
 * that order. Fields packs each record into a small local buffer and Emit passes it on. Module
 * names come last, their offsets predicted by StringSize, which has to agree with EmitString. The
 * caller prepares the context bytes beforehand, for which FillMiniDumpContext is meant.
 */
#include "Source/System/CrashReport/MiniDump.h"

#include <cstring>

namespace Kestrune::Debug {
namespace {

constexpr std::uint32_t Signature = 0x504D444D;  // "MDMP"
constexpr std::uint32_t Version = 0xA793;
constexpr std::uint32_t ThreadListStream = 3;
constexpr std::uint32_t ModuleListStream = 4;
constexpr std::uint32_t ExceptionStream = 6;
constexpr std::uint32_t MemoryListStream = 5;
constexpr std::uint32_t SystemInfoStream = 7;
constexpr std::uint32_t MiscInfoStream = 15;
constexpr std::uint32_t MemoryInfoListStream = 16;
// Has to equal the number of directory entries WriteMiniDump fills in, because the offset of
// everything after the directory is computed from it.
constexpr std::uint32_t StreamCount = 7;

// These sizes are used to compute offsets, while the bytes come from the Fields chains below. A
// field added to or removed from a chain needs the same change here, or all later offsets are
// wrong.
constexpr std::uint32_t HeaderSize = 32;
constexpr std::uint32_t DirectoryEntrySize = 12;
constexpr std::uint32_t SystemInfoSize = 56;
constexpr std::uint32_t EmptyStringSize = 6;  // length 0 and the terminating NUL
constexpr std::uint32_t ExceptionStreamSize = 168;
constexpr std::uint32_t ThreadSize = 48;
constexpr std::uint32_t ModuleSize = 108;
constexpr std::uint32_t MemoryListSize = 4 + 16;
constexpr std::uint32_t MiscInfoSize = 24;
constexpr std::uint32_t MemoryInfoListSize = 16;
constexpr std::uint32_t MiscProcessId = 0x1;

constexpr std::uint32_t ContextAmd64 = 0x00100000;
constexpr std::uint32_t ContextControl = ContextAmd64 | 0x1;
constexpr std::uint32_t ContextInteger = ContextAmd64 | 0x2;
constexpr std::uint32_t ContextSegments = ContextAmd64 | 0x4;

// Little-endian fields into a fixed buffer.
class Fields {
 public:
  // Does not own the buffer and does not know its size: the caller must provide room for all
  // fields it appends.
  explicit Fields(std::uint8_t* bytes) : bytes_(bytes) {}
  Fields& U8(std::uint8_t value) { return Put(value, 1); }
  Fields& U16(std::uint16_t value) { return Put(value, 2); }
  Fields& U32(std::uint32_t value) { return Put(value, 4); }
  Fields& U64(std::uint64_t value) { return Put(value, 8); }
  Fields& Zeros(std::size_t count) {
    std::memset(bytes_ + at_, 0, count);
    at_ += count;
    return *this;
  }
  Fields& Location(std::uint32_t size, std::uint32_t rva) { return U32(size).U32(rva); }
  std::size_t Size() const { return at_; }

 private:
  Fields& Put(std::uint64_t value, int count) {
    // Lowest byte first, whatever the host's own byte order: Signature 0x504D444D comes out as 4D
    // 44 4D 50, the letters "MDMP".
    for (int i = 0; i < count; ++i) bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  std::uint8_t* bytes_;
  std::size_t at_ = 0;
};

void Emit(ILogWriter& out, const std::uint8_t* bytes, std::size_t size) {
  out.Write(reinterpret_cast<const char*>(bytes), size);
}

// The next code point of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::uint32_t NextCodePoint(const unsigned char*& text) {
  const unsigned char lead = *text++;
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if ((*text & 0xC0) != 0x80) return lead;
    code = (code << 6) | (*text++ & 0x3F);
  }
  return code;
}

// UTF-16 code units the text takes.
std::uint32_t Utf16Units(const char* text) {
  std::uint32_t units = 0;
  // Code points above FFFF need a surrogate pair, hence two units.
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0;) units += NextCodePoint(p) > 0xFFFF ? 2 : 1;
  return units;
}

// A minidump string: its byte length, the UTF-16 units and a terminating NUL.
void EmitString(ILogWriter& out, const char* text) {
  std::uint8_t bytes[8];
  // The Fields chain is an argument, so it has filled `bytes` before Emit runs. The length counts
  // bytes without the terminating NUL, therefore units times 2.
  Emit(out, bytes, Fields(bytes).U32(Utf16Units(text) * 2).Size());
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
    std::uint32_t code = NextCodePoint(p);
    Fields unit(bytes);
    if (code > 0xFFFF) {
      // Splits the value into two halves of ten bits: 1F600 less 10000 is F600, which gives D83D
      // and DE00.
      code -= 0x10000;
      unit.U16(static_cast<std::uint16_t>(0xD800 + (code >> 10)))
          .U16(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      unit.U16(static_cast<std::uint16_t>(code));
    }
    Emit(out, bytes, unit.Size());
  }
  Emit(out, bytes, Fields(bytes).U16(0).Size());
}

// Four bytes of length, the units and a two-byte NUL: "/lib" takes 4 + 8 + 2 = 14. Must match what
// EmitString writes, since the name offsets are added up from it.
std::uint32_t StringSize(const char* text) { return 4 + Utf16Units(text) * 2 + 2; }

}  // namespace

void FillMiniDumpContext(const MiniDumpRegisters& r, std::uint8_t* context) {
  // Clears first, so parts of the context that are not captured read as zero instead of leftover
  // memory.
  std::memset(context, 0, MiniDumpContextSize);
  Fields(context + 48).U32(ContextControl | ContextInteger | ContextSegments).U32(0x1F80);  // flags, mx_csr
  // The zeros hold the places of ds, es and ss, which MiniDumpRegisters does not carry.
  Fields(context + 56).U16(r.cs).U16(0).U16(0).U16(r.fs).U16(r.gs).U16(0).U32(r.eflags);
  Fields integer(context + 120);
  // The order of this list is the layout: rcx and rdx come before rbx, and rip, the seventeenth
  // value, lands at offset 120 + 16 * 8 = 248.
  for (std::uint64_t value : {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11, r.r12,
                              r.r13, r.r14, r.r15, r.rip})
    integer.U64(value);
}

void WriteMiniDump(const MiniDumpFacts& facts, ILogWriter& out) {
  // Where everything lies, in file order.
  const std::uint32_t directory = HeaderSize;
  // With seven streams this is 32 + 84 = 116. Adding the fixed sizes puts the context at 458 and
  // the stack at 1690; only what follows the stack depends on the facts. Offsets are 32 bits wide,
  // so the whole dump has to stay below 4 GiB.
  const std::uint32_t systemInfo = directory + StreamCount * DirectoryEntrySize;
  const std::uint32_t versionText = systemInfo + SystemInfoSize;
  const std::uint32_t exception = versionText + EmptyStringSize;
  const std::uint32_t memoryList = exception + ExceptionStreamSize;
  const std::uint32_t miscInfo = memoryList + MemoryListSize;
  const std::uint32_t memoryInfoList = miscInfo + MiscInfoSize;
  const std::uint32_t threadList = memoryInfoList + MemoryInfoListSize;
  const std::uint32_t threadListSize = 4 + ThreadSize;
  const std::uint32_t context = threadList + threadListSize;
  const std::uint32_t stack = context + static_cast<std::uint32_t>(MiniDumpContextSize);
  const std::uint32_t moduleList = stack + facts.stackSize;
  const std::uint32_t moduleListSize = 4 + static_cast<std::uint32_t>(facts.moduleCount) * ModuleSize;
  const std::uint32_t names = moduleList + moduleListSize;

  // Large enough for the biggest record built here and reused for each one, so the writer must be
  // done with the bytes when Write returns.
  std::uint8_t bytes[ExceptionStreamSize];
  Fields header(bytes);
  header.U32(Signature).U32(Version).U32(StreamCount).U32(directory).U32(0).U32(facts.timeDateStamp).U64(0);
  Emit(out, bytes, header.Size());
  Fields entries(bytes);
  // The entries need not follow file order, as each carries its own offset.
  entries.U32(SystemInfoStream).Location(SystemInfoSize, systemInfo);
  entries.U32(ExceptionStream).Location(ExceptionStreamSize, exception);
  entries.U32(ThreadListStream).Location(threadListSize, threadList);
  entries.U32(ModuleListStream).Location(moduleListSize, moduleList);
  entries.U32(MemoryListStream).Location(MemoryListSize, memoryList);
  entries.U32(MiscInfoStream).Location(MiscInfoSize, miscInfo);
  entries.U32(MemoryInfoListStream).Location(MemoryInfoListSize, memoryInfoList);
  Emit(out, bytes, entries.Size());

  Fields system(bytes);
  system.U16(facts.processorArchitecture).U16(0).U16(0).U8(facts.processorCount).U8(1);
  system.U32(facts.majorVersion).U32(facts.minorVersion).U32(facts.buildNumber).U32(facts.platformId);
  system.U32(versionText).U16(0).U16(0).Zeros(24);
  Emit(out, bytes, system.Size());
  Emit(out, bytes, Fields(bytes).U32(0).U16(0).Size());

  Fields record(bytes);
  record.U32(facts.threadId).U32(0);
  record.U32(facts.exceptionCode).U32(facts.exceptionFlags).U64(0).U64(facts.exceptionAddress);
  // The number of parameters in use: two for a memory fault, none when the fault address is 0. All
  // fifteen slots are written either way, which keeps the record at its fixed size.
  record.U32(facts.faultAddress != 0 ? 2 : 0).U32(0);
  record.U64(facts.faultAccess).U64(facts.faultAddress).Zeros(13 * 8);  // a memory fault's: access, address
  record.Location(static_cast<std::uint32_t>(MiniDumpContextSize), context);
  Emit(out, bytes, record.Size());

  // The stack is the one memory range kept; the process is named by its id; no region is described.
  Emit(out, bytes, Fields(bytes).U32(1).U64(facts.stackStart).Location(facts.stackSize, stack).Size());
  Emit(out, bytes, Fields(bytes).U32(MiscInfoSize).U32(MiscProcessId).U32(facts.processId).Zeros(12).Size());
  // Header size, entry size and a count of 0; the entry size is given even though no entry
  // follows.
  Emit(out, bytes, Fields(bytes).U32(MemoryInfoListSize).U32(48).U64(0).Size());

  Fields threads(bytes);
  threads.U32(1).U32(facts.threadId).U32(0).U32(0).U32(0).U64(0);
  threads.U64(facts.stackStart).Location(facts.stackSize, stack);
  threads.Location(static_cast<std::uint32_t>(MiniDumpContextSize), context);
  Emit(out, bytes, threads.Size());
  Emit(out, facts.context, MiniDumpContextSize);
  Emit(out, facts.stack, facts.stackSize);

  Emit(out, bytes, Fields(bytes).U32(static_cast<std::uint32_t>(facts.moduleCount)).Size());
  // Runs ahead of the output: each entry records where its name will start, then moves on by that
  // name's size. After "/lib" the next name starts 14 bytes later.
  std::uint32_t name = names;
  for (std::size_t i = 0; i < facts.moduleCount; ++i) {
    const CrashModule& module = facts.modules[i];
    Fields entry(bytes);
    entry.U64(module.base).U32(static_cast<std::uint32_t>(module.size)).U32(0).U32(0).U32(name);
    entry.Zeros(52).Location(0, 0).Location(0, 0).U64(0).U64(0);
    Emit(out, bytes, entry.Size());
    name += StringSize(module.path);
  }
  // Must visit the modules in the same order as the loop above, or entries would point at each
  // other's names.
  for (std::size_t i = 0; i < facts.moduleCount; ++i) EmitString(out, facts.modules[i].path);
}

void FormatMiniDumpFileName(CrashText& out, const CrashState& state) {
  // Clears first, so a text that was used before does not end up in front of the name.
  out.Clear();
  out.Append(state.baseName).Append(" Crash.dmp");
}

}  // namespace Kestrune::Debug
