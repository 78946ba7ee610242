/*
 * Checks the crash reporter's pieces from the smallest up: the fixed-size text, the fault, access
 * and file name texts built on it, the whole report, and saving it to disk. The report tests fill
 * a CrashState by hand through SampleState and pass it to WriteCrashReport with a TextHost, which
 * stands in for threads, memory and modules, so the output can be compared character by character.
 * The save tests write into temporary folders, one of them with file calls made to fail. Product,
 * callback, report folder and continue-after-assertion are settings that outlive a test, so a test
 * that relies on one sets it first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Source/System/CrashReport/CrashReport.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Debug;

// Builds the string from Length(), so comparisons also cover the length the text keeps and not
// just the characters before a NUL.
std::string Text(const CrashText& text) { return std::string(text.Text(), text.Length()); }

TEST(CrashText, FormatsNumbersAndCutsWhatDoesNotFit) {
  CrashText text;
  // After the value come base, least width and fill: 0xBEEF in base 16 with width 8 and '0' gives
  // 0000BEEF, while 7 with width 3 and the default fill gives two spaces and the digit.
  text.AppendNumber(0).Append(' ').AppendNumber(1234567890123ull).Append(' ').AppendNumber(0xBEEF, 16, 8, '0');
  text.Append(' ').AppendNumber(7, 10, 3).Append(' ').AppendSigned(-42).Append(' ').AppendAddress(0x1234);
  EXPECT_EQ(Text(text), "0 1234567890123 0000BEEF   7 -42 0x0000000000001234");
  text.Clear();
  // PadTo counts from the start of the text, so "ab" padded to 5 gains three spaces. Appending a
  // null string adds nothing.
  text.Append("ab").PadTo(5).Append('|').Append(nullptr);
  EXPECT_EQ(Text(text), "ab   |");
  CrashText full;
  // The loop has to run past Capacity to show that surplus characters are dropped. The strlen
  // check then proves that the terminating NUL sits right after the last kept character, outside
  // the Capacity count.
  for (int i = 0; i < 1000; ++i) full.Append('x');
  EXPECT_EQ(full.Length(), CrashText::Capacity);
  EXPECT_EQ(std::strlen(full.Text()), CrashText::Capacity);
}

TEST(CrashReportTexts, KindsFaultsAndAccesses) {
  EXPECT_STREQ(ReportKindName(ReportKindFatalException), "Fatal Exception");
  EXPECT_STREQ(ReportKindName(ReportKindAssertionFailure), "Assertion Failure");
  EXPECT_STREQ(ReportKindName(0x13370003), "Unknown Error");

  CrashText fault;
  FormatFaultText(fault, "SIGSEGV", "SEGV_MAPERR", 0x401000);
  EXPECT_EQ(Text(fault), "SIGSEGV (SEGV_MAPERR) at 0x0000000000401000");
  struct Case {
    MemoryAccess access;
    const char* lastWord;
  } cases[] = {{MemoryAccess::Read, "read."}, {MemoryAccess::Write, "written."}, {MemoryAccess::Execute, "executed."}};
  for (const Case& c : cases) {
    CrashText access;
    // The instruction address comes first and the referenced address second. A referenced address
    // of 0 is still printed with all sixteen digits.
    FormatAccessText(access, 0x401000, 0, c.access);
    EXPECT_EQ(Text(access), std::string("The instruction at \"0x0000000000401000\" referenced memory at "
                                        "\"0x0000000000000000\".\nThe memory could not be ") +
                                c.lastWord);
  }

  CrashState state{};
  std::strcpy(state.baseName, "installer");
  struct NameCase {
    std::uint32_t kind;
    const char* name;
  } names[] = {{ReportKindFatalException, "installer Crash.txt"},
               {ReportKindAssertionFailure, "installer Error.txt"},
               {0, "installer Log.txt"}};
  // The same state is used for each case and only the kind changes, so the kind alone picks the
  // ending. A kind that is neither of the two named ones, here 0, gives "Log.txt".
  for (const NameCase& c : names) {
    state.kind = c.kind;
    CrashText name;
    FormatReportFileName(name, state);
    EXPECT_EQ(Text(name), c.name);
  }
}

// Collects the report as text; memory below 0x1000 cannot be read, everything else reads as its
// address's low byte.
class TextHost : public CrashReportHost {
 public:
  void Write(const char* text, std::size_t length) override { report.append(text, length); }
  // Reports more threads than WriteStackFrames describes, which is what makes the report say
  // "Showing 1/3 threads...".
  std::size_t CountThreads() override { return 3; }
  void WriteStackFrames() override { report += "frame one\nframe two\n"; }
  bool ReadMemory(std::uintptr_t address, std::uint8_t (&bytes)[16]) override {
    // Refusing low addresses lets one report show both unreadable and readable rows around the
    // same fault address.
    if (address < 0x1000) return false;
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(address + i);
    return true;
  }
  // Copies at most `capacity` modules, in the order listed, and returns how many were copied. Any
  // sorting seen in the report is therefore the reporter's own work.
  std::size_t ListModules(CrashModule* modules, std::size_t capacity) override {
    std::size_t count = std::min(capacity, listed.size());
    std::copy_n(listed.begin(), count, modules);
    return count;
  }

  std::string report;
  std::vector<CrashModule> listed;
};

// A fatal exception with each part of the report filled in. The base name and errors folder stay
// empty, so tests that save a file must set both first.
CrashState SampleState() {
  CrashState state{};
  state.kind = ReportKindFatalException;
  std::strcpy(state.exceptionText, "SIGSEGV (SEGV_MAPERR) at 0x0000000000401000");
  std::strcpy(state.accessText, "The memory could not be read.");
  const char* names[] = {"RAX", "RBX", "RCX", "RDX", "RIP"};
  // The values are easy to tell apart: RAX is 0x10, RBX 0x20 and so on up to RIP at 0x50. Five
  // registers are one more than a report row holds, so the wrap to a second row is covered too.
  for (std::uint64_t i = 0; i < 5; ++i) state.registers[state.registerCount++] = {names[i], 0x10 * (i + 1)};
  state.threadId = 4242;
  state.hasFaultAddress = true;
  // Lies inside a 16-byte row on purpose: the report has to round it down to 0x1000 before
  // choosing the rows around it.
  state.faultAddress = 0x1008;
  state.stackAddress = 0x7F00;
  state.time = {2009, 3, 7, 14, 5, 9, 42};
  std::strcpy(state.programPath, "/opt/game/installer");
  std::strcpy(state.userName, "player");
  std::strcpy(state.computerName, "<unknown>");
  return state;
}

TEST(CrashReport, WritesTheWholeReport) {
  TextHost host;
  // The higher base address is listed first, while the report is expected to order modules by
  // base. One module has a two-byte build id, printed as "GNU {AB01}", and the other has none, so
  // its line ends after the path.
  host.listed = {{0x7000, 0x2000, "/lib/libz.so.1", {0xAB, 0x01}, 2}, {0x4000, 0x100, "/opt/game/installer", {}, 0}};
  SetCrashReportProduct("Game Installer", "1.2.3", 77);
  // The returned 10 is the length of "extra text". The callback adds no line break; the report
  // supplies the one that follows the text.
  SetCrashReportCallback([](char* buffer, std::size_t size) -> std::size_t {
    EXPECT_EQ(size, CrashReportCallbackSize);
    std::strcpy(buffer, "extra text");
    return 10;
  });
  WriteCrashReport(SampleState(), host);
  // The callback and product outlive this test, so both are set again here to keep "extra text"
  // and the sample product out of reports written later in the same process.
  SetCrashReportCallback(nullptr);
  SetCrashReportProduct("Kestrune", "unknown", 0);

  const std::string equals(78, '='), dashes(78, '-'), rule(40, '-');
  // The dump starts two rows below the rounded fault address and covers four rows, 0xFE0 to
  // 0x1010; the stack gets eight rows from 0x7F00. Bytes without a printable character show as
  // dots, so the row ending in 7F closes with one. Hour 14 prints as 2 PM, padded to two places
  // like the day.
  const std::string expected =
      equals +
      "\nGame Installer: 1.2.3 (build 77)\n\n"
      "Exe:      /opt/game/installer\n"
      "Time:     Mar  7, 2009  2:05:09.042 PM UTC\n"
      "User:     player\n"
      "Computer: <unknown>\n" +
      dashes + "\nSIGSEGV (SEGV_MAPERR) at 0x0000000000401000\nThe memory could not be read.\nextra text\n" + dashes +
      "\n\n" + rule + "\n    Registers\n" + rule +
      "\n\n"
      "RAX=0000000000000010  RBX=0000000000000020  RCX=0000000000000030  RDX=0000000000000040\n"
      "RIP=0000000000000050\n"
      "\n" +
      rule + "\n    Stack Trace (Using backtrace)\n" + rule +
      "\n\n"
      "Showing 1/3 threads...\n--- Thread ID: 4242 [Current Thread] ---\nframe one\nframe two\n"
      "\n" +
      rule + "\n    Memory\n" + rule +
      "\n\n"
      "Around the fault address:\n"
      "0000000000000FE0: <can't read from this address>\n"
      "0000000000000FF0: <can't read from this address>\n"
      "0000000000001000: 00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  ................\n"
      "0000000000001010: 10 11 12 13  14 15 16 17  18 19 1A 1B  1C 1D 1E 1F  ................\n"
      "Stack:\n"
      "0000000000007F00: 00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  ................\n"
      "0000000000007F10: 10 11 12 13  14 15 16 17  18 19 1A 1B  1C 1D 1E 1F  ................\n"
      "0000000000007F20: 20 21 22 23  24 25 26 27  28 29 2A 2B  2C 2D 2E 2F   !\"#$%&'()*+,-./\n"
      "0000000000007F30: 30 31 32 33  34 35 36 37  38 39 3A 3B  3C 3D 3E 3F  0123456789:;<=>?\n"
      "0000000000007F40: 40 41 42 43  44 45 46 47  48 49 4A 4B  4C 4D 4E 4F  @ABCDEFGHIJKLMNO\n"
      "0000000000007F50: 50 51 52 53  54 55 56 57  58 59 5A 5B  5C 5D 5E 5F  PQRSTUVWXYZ[\\]^_\n"
      "0000000000007F60: 60 61 62 63  64 65 66 67  68 69 6A 6B  6C 6D 6E 6F  `abcdefghijklmno\n"
      "0000000000007F70: 70 71 72 73  74 75 76 77  78 79 7A 7B  7C 7D 7E 7F  pqrstuvwxyz{|}~.\n"
      "\n" +
      rule + "\n    Loaded Modules\n" + rule +
      "\n\n"
      "DBG-MODULE<0x0000000000004000 00000100 \"installer\" \"/opt/game/installer\">\n"
      "DBG-MODULE<0x0000000000007000 00002000 \"libz.so.1\" \"/lib/libz.so.1\" GNU {AB01}>\n" +
      dashes + "\n";
  EXPECT_EQ(host.report, expected);
}

TEST(CrashReport, OtherKindsHaveNoRegistersAndNoFaultMemory) {
  TextHost host;
  CrashState state = SampleState();
  state.kind = ReportKindAssertionFailure;
  state.hasFaultAddress = false;
  // With no access text and no callback text, the closing line of dashes must directly follow the
  // exception text. The last check below looks for exactly that, so an empty line left in their
  // place would fail it.
  state.accessText[0] = '\0';
  WriteCrashReport(state, host);
  EXPECT_EQ(host.report.find("Registers"), std::string::npos);
  EXPECT_EQ(host.report.find("Around the fault address"), std::string::npos);
  EXPECT_NE(host.report.find("0x0000000000401000\n" + std::string(78, '-')), std::string::npos);
}

TEST(SaveCrashReport, MakesTheFolderAndReplacesWhatHasTheName) {
  Kestrune::Testing::TemporaryFolder folder;
  CrashState state = SampleState();
  std::strcpy(state.baseName, "installer");
  // The folder name ends in a slash because the report's file name is put straight after it. The
  // Errors folder does not exist yet, so the first save has to make it.
  std::snprintf(state.errorsFolder, sizeof state.errorsFolder, "%s/Errors/", folder.Path().c_str());
  ASSERT_TRUE(SaveCrashReport(state, "first report\n", 13));
  EXPECT_EQ(Kestrune::Testing::ReadFileText(folder.Join("Errors/installer Crash.txt")), "first report\n");

  // A link planted at the report's name is replaced, never written through.
  Kestrune::Testing::WriteFileText(folder.Join("victim"), "keep");
  // The saved report must go first, since create_symlink fails when the name is already taken.
  std::filesystem::remove(folder.Join("Errors/installer Crash.txt"));
  std::filesystem::create_symlink(folder.Join("victim"), folder.Join("Errors/installer Crash.txt"));
  ASSERT_TRUE(SaveCrashReport(state, "second", 6));
  EXPECT_FALSE(std::filesystem::is_symlink(folder.Join("Errors/installer Crash.txt")));
  EXPECT_EQ(Kestrune::Testing::ReadFileText(folder.Join("Errors/installer Crash.txt")), "second");
  EXPECT_EQ(Kestrune::Testing::ReadFileText(folder.Join("victim")), "keep");

  std::snprintf(state.errorsFolder, sizeof state.errorsFolder, "%s/victim/Errors/", folder.Path().c_str());
  EXPECT_FALSE(SaveCrashReport(state, "nowhere", 7));  // the folder cannot be made under a file
}

// The writer thread may be cut off at any step (the crash handler ends the process when it has waited
// long enough and saved the report itself): the report's name then keeps the whole report it had.
TEST(SaveCrashReport, ASaveCutOffMidwayLeavesTheWholeReportThatWasThere) {
  using Kestrune::Testing::FileCallKind;
  struct Case {
    const char* what;
    FileCallKind kind;
    bool cutsPower;
  } cases[] = {
      {"the write fails", FileCallKind::Write, false},
      {"the flush fails", FileCallKind::Flush, false},
      {"the rename fails", FileCallKind::Move, false},
      {"the power goes before the flush", FileCallKind::Flush, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kestrune::Testing::TemporaryFolder folder;
    CrashState state = SampleState();
    std::strcpy(state.baseName, "installer");
    std::snprintf(state.errorsFolder, sizeof state.errorsFolder, "%s/Errors/", folder.Path().c_str());
    const std::string report = folder.Join("Errors/installer Crash.txt");
    // The order of declaration matters: the fault layer is built on the stack and must be
    // destroyed before it, and the temporary folder has to outlive both.
    Kestrune::Testing::ScopedFileSystemStack stack;
    Kestrune::Testing::FaultFileLayer faults(stack);
    ASSERT_TRUE(SaveCrashReport(state, "the handler's whole report\n", 27));
    // The first report has to be complete and its name durable before a fault is armed; otherwise
    // a simulated power cut could take away the very report the test expects to survive.
    ASSERT_TRUE(Kestrune::File::SyncFolder(state.errorsFolder));

    // Both calls aim at the late save below: the power goes after 0 further calls of that kind,
    // whereas a plain failure hits call number 1.
    if (c.cutsPower) {
      faults.CutPowerAfter(c.kind, 0, ErrorWriteFailed);
    } else {
      faults.FailNthCall(c.kind, 1, ErrorWriteFailed);
    }
    EXPECT_FALSE(SaveCrashReport(state, "the writer's late report", 24));
    EXPECT_EQ(GetLastErrorCode(), ErrorWriteFailed);
    EXPECT_EQ(Kestrune::Testing::ReadFileText(report), "the handler's whole report\n");
    // A save writes elsewhere and then moves the file to the report's name, so listing the folder
    // shows whether a failed save left its unfinished file behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Join("Errors")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"installer Crash.txt"});  // nothing half-written is left
  }
}

TEST(CriticalError, TextsForAssertionsAndExceptions) {
  // The dialog text shows the expression but leaves out the message "bad x". The one-line form
  // does the reverse: it starts with the message, adds the line number in brackets, and ends after
  // the colon because there are no details.
  CriticalError assertion{ReportKindAssertionFailure, "installer", "Main.cpp", 12, "x > 0", "bad x", nullptr};
  EXPECT_EQ(FormatCriticalErrorText(assertion),
            "This application has encountered a critical error:\n\nAssertion Failure\nProgram:\tinstaller\n"
            "File:\tMain.cpp\nLine:\t12\nExpression:\tx > 0\n");
  CriticalError exception{ReportKindFatalException, "installer", nullptr, 0, nullptr, "SIGSEGV", "details"};
  EXPECT_EQ(FormatCriticalErrorText(exception),
            "This application has encountered a critical error:\n\nFatal Exception\nProgram:\tinstaller\n"
            "Exception:\tSIGSEGV\n\ndetails\n\n");
  EXPECT_EQ(FormatCriticalErrorLine(assertion), "bad x(12) : error 2: ");
  EXPECT_EQ(FormatCriticalErrorLine(exception), "SIGSEGV : error 1: details");
}

TEST(ReportAssertion, AppendsToAssertLogAndStandardError) {
  Kestrune::Testing::TemporaryFolder folder;
  SetCrashReportFolder(folder.Path().c_str());
  // Without this the first ReportAssertion would end the test process, and neither the second line
  // nor the log could be checked.
  SetContinueAfterAssertions(true);
  EXPECT_EQ(GetErrorsFolder(), folder.Path() + "/Errors/");
  testing::internal::CaptureStderr();
  ReportAssertion("a == b", "values differ", "Thing.cpp", 99);
  ReportAssertion("c", "second", "Other.cpp", 1);
  std::string stderrText = testing::internal::GetCapturedStderr();
  std::string log = Kestrune::Testing::ReadFileText(folder.Join("Errors/Assert.log"));
  EXPECT_EQ(log, stderrText);
  // regex_match has to cover the whole log, so this also proves that there are exactly two lines,
  // in call order, and that the second call appended instead of overwriting.
  const std::regex lines(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  Thing.cpp\\(99\\) : Assertion failed: a == b  \"values differ\"\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  Other.cpp\\(1\\) : Assertion failed: c  \"second\"\n");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
  // The temporary folder disappears with this test, so the setting must not keep pointing to it.
  SetCrashReportFolder(nullptr);
}

TEST(ReportAssertionDeathTest, AbortsUnlessContinuingIsAllowed) {
  Kestrune::Testing::TemporaryFolder folder;
  SetCrashReportFolder(folder.Path().c_str());
  SetContinueAfterAssertions(false);
  // The statement runs in a child process whose standard error is matched against the pattern, so
  // the folder and the abort setting must be in place before this line.
  EXPECT_DEATH(ReportAssertion("false", "stop", "Stop.cpp", 3), "Stop.cpp\\(3\\) : Assertion failed: false");
  SetCrashReportFolder(nullptr);
}

TEST(PrintToStderr, WritesTheMessageOnly) {
  testing::internal::CaptureStderr();
  PrintToStderr("message\n");
  // A null message must print nothing, so the captured text is just the first message.
  PrintToStderr(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "message\n");
}

}  // namespace
