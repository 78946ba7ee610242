// The insert-disc prompt over a sandbox prefix's drive table, and the disc's product data.
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Source/System/Audio/AudioDevice.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/SoxStatistics.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::ScopedEnvironment;
using Kestrune::Testing::WriteFileText;
namespace fs = std::filesystem;

namespace {

// Initialising a variable at namespace scope makes the registration run before main, and so before
// the tests start. GoogleTest owns the environment from then on, so nothing here deletes it.
const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Window/Dialogs/DiscPrompt";

// The base sandbox supplies the prefix, the backend and the tables that are not declared here.
// This fixture adds the message texts and bundles everything into the objects the prompt takes.
class DiscPromptTest : public DialogSandbox {
 protected:
  DiscPromptTest() {
    productData_.Define("DisplayProductName", "Dunmarrow");
    messages_.Define("OK", "OK");
    messages_.Define("Cancel", "Cancel");
    // Only the CD text is defined, so GetDiscPromptText falls back to it unless a test adds
    // "PleaseInsertUSB%s".
    messages_.Define("PleaseInsertCD%s", "Please insert %s into a drive.");
  }

  // Drive `letter` (lower case) with a volume label, holding the files of `folder`.
  std::string PlantDisc(char letter, const std::string& label) {
    const std::string disc = sandbox_.Join(std::string("disc-") + letter);
    fs::create_directories(disc);
    fs::create_directories(sandbox_.Prefix() + "/dosdevices");
    // A drive is a link named after its letter, "e:" for 'e', that leads to the disc's folder.
    // Creating a link that already exists throws, so a test can plant each letter only once.
    fs::create_directory_symlink(disc, sandbox_.Prefix() + "/dosdevices/" + letter + ":");
    // The label goes in a file beside the link, such as "e:.volume", and not on the disc itself.
    WriteFileText(sandbox_.Prefix() + "/dosdevices/" + letter + ":.volume", "type = cdrom\nlabel = " + label + "\n");
    WriteFileText(disc + "/Installer Tome 2.vda", "the second tome");
    return disc;
  }

  // In dialog units, and it has to agree with where the prompt puts its OK button; a click
  // elsewhere would prove nothing.
  static Kestrune::Window::Rect Ok() { return DialogUnitsToPixels(48, 58, 50, 14); }

  // Members are built in the order they are declared: the log and the state take this table in
  // their constructors, and objects_ refers to all three, so it comes last.
  MessageTable messages_;
  // The sandbox's product, whose data archive the prompt's sound comes from.
  InstallLog log_{productData_, messages_, data_};
  InstallerState state_{messages_};
  const DiscPromptObjects objects_{messages_, productData_, log_, state_, productDefs_, data_};
};

TEST_F(DiscPromptTest, ADiscAlreadyThereIsFoundWithoutAPrompt) {
  PlantDisc('e', "RynDisc2");
  // The label is asked for in lower case though the disc carries "RynDisc2", so the match has to
  // ignore case. The root comes back with a capital letter even though the link is "e:".
  EXPECT_EQ(DiscPromptDialog::Run(Backend(), objects_, "ryndisc2", "Installer Tome 2.vda", "Disc 2"), "E:\\");
  EXPECT_TRUE(Backend().GetDialogs().empty());
}

// The disc arrives while the prompt is open: the next look at the drive table closes it.
TEST_F(DiscPromptTest, ADiscInsertedWhileThePromptIsOpenClosesIt) {
  DialogShot shot;
  bool shownBeforeArrival = false;
  // The steps are handed over before Run, because Run returns only once the prompt has closed.
  Script({[&] {
            shot = Shot(TopDialog());
            Click(Ok());  // nothing there yet: the prompt stays
          },
          [&] {
            // Taken before the disc is planted, so it shows that the OK click of the first step
            // did not close the prompt.
            shownBeforeArrival = Backend().IsDialogShown(TopDialog());
            // The disc has to be there before the clock moves: advancing by one poll interval
            // makes a single look due, and that look must find it.
            PlantDisc('f', "RynDisc2");
            Backend().AdvanceClock(DiscPollMilliseconds);
          }});
  EXPECT_EQ(DiscPromptDialog::Run(Backend(), objects_, "RynDisc2", "Installer Tome 2.vda", "Disc 2"), "F:\\");
  EXPECT_TRUE(shownBeforeArrival);
  ExpectGolden(shot, Folder, "insert-disc-104.png");
}

TEST_F(DiscPromptTest, CancelEscapeAndTheWrongDiscGiveNothing) {
  // This disc holds the requested file too, so only its label can rule it out.
  PlantDisc('g', "SomeOtherDisc");
  struct Case {
    const char* what;
    std::function<void()> input;
  };
  const std::vector<Case> cases = {
      {"Cancel", [&] { Click(DialogUnitsToPixels(115, 58, 50, 14)); }},
      {"Escape", [&] { Key(Kestrune::Window::KeyEscape); }},
      {"the wrong disc, then Escape",
       [&] {
         // Lets one look at the drive table pass with the wrong disc in. If it were accepted, Run
         // would return "G:\" and not the empty string.
         Backend().AdvanceClock(DiscPollMilliseconds);
         Key(Kestrune::Window::KeyEscape);
       }},
  };
  for (const Case& c : cases) {
    Script({c.input});
    EXPECT_EQ(DiscPromptDialog::Run(Backend(), objects_, "RynDisc2", "Installer Tome 2.vda", "Disc 2"), "") << c.what;
  }
}

TEST_F(DiscPromptTest, AsksForAUsbVolumeWhenTheTextsSaySo) {
  EXPECT_EQ(GetDiscPromptText(messages_, "Disc 2"), "Please insert Disc 2 into a drive.");
  // The CD text stays defined, so the next check shows that the USB text takes precedence.
  messages_.Define("PleaseInsertUSB%s", "Please plug in %s.");
  EXPECT_EQ(GetDiscPromptText(messages_, "the game key"), "Please plug in the game key.");
}

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
// The prompt opens with the demo's disc-swap sound, unpacked from the installer data as the installer
// does: its tone, at full level, reaches the sound card (SDL2's disk driver writes what the card gets).
TEST_F(DiscPromptTest, ThePromptOpensWithTheDiscSwapSound) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build has no development signing keys";
  KESTRUNE_REQUIRE_TOOLS("sox");
  const std::string demo =
      std::string(KESTRUNE_BINARY_DIR) + "/Samples/InstallerData/InstallCD/ASHK/Global/Unpack/Audio/DiscSwap.ogg";
  ASSERT_TRUE(fs::exists(demo)) << demo;
  // The entry is an .ogg while DiscSwapSound names a .wav, so the sound is heard only if the
  // lookup gets from one to the other.
  MakeSignedArchive(Data(), {{"InstallCD/ALL/Global/Unpack/Audio/DiscSwap.ogg", ReadFileText(demo)}});
  const std::string card = sandbox_.Join("card.raw");
  // SDL reads these variables when audio is opened, so both are set before the device is made.
  ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  ScopedEnvironment file("SDL_DISKAUDIOFILE", card);
  std::string reason;
  std::unique_ptr<Kestrune::Audio::AudioDevice> device = Kestrune::Audio::MakeSdlAudioDevice(&reason);
  ASSERT_NE(device, nullptr) << reason;
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());

  Script({[&] { Key(Kestrune::Window::KeyEscape); }});
  EXPECT_EQ(DiscPromptDialog::Run(Backend(), objects_, "RynDisc2", "Installer Tome 2.vda", "Disc 2"), "");
  // The driver writes in real time, silence included, and the sound had started before the prompt
  // showed: wait for more than its half second to be written from here on.
  std::error_code error;
  // The product is taken before the division: 705600 / 10 = 70560 bytes beyond the present size.
  // If the file does not exist yet, file_size gives the largest value, and the sum wraps round to
  // 70559, about the same amount counted from nothing.
  const std::uintmax_t enough = fs::file_size(card, error) + 22050 * 4 * 8 / 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A failed file_size returns the largest value, which would pass for enough, so the error it has
  // just set is tested after it. The deadline keeps a stalled driver from hanging the test.
  while ((fs::file_size(card, error) < enough || error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sounds and caches go while the device still exists, and the device is unregistered before it
  // is destroyed. The recording is read only after that.
  StopAllSounds();
  ReleaseSoundCaches();
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
  device.reset();

  // One channel of what the card got, and the tone, each without the silence around it.
  const std::string sound = std::string("remix 1 ") + Kestrune::Testing::kTrimSilence;
  auto heard = Kestrune::Testing::SoxStatistics(Kestrune::Testing::RawDeviceSamples(card), sound);
  auto tone = Kestrune::Testing::SoxStatistics("'" + demo + "'", Kestrune::Testing::kTrimSilence);
  ASSERT_FALSE(heard.empty());
  ASSERT_FALSE(tone.empty());
  EXPECT_NEAR(heard.at("Rough   frequency"), tone.at("Rough   frequency"), 30);
  EXPECT_NEAR(heard.at("Length (seconds)"), tone.at("Length (seconds)"), 0.01);
  // Comparing the amplitude with the source's own is what checks the full level; a quieter sound
  // would still match in frequency and length.
  EXPECT_NEAR(heard.at("RMS     amplitude"), tone.at("RMS     amplitude"), 0.01);
}

// The disc's product data replaces the installer's only when it could be read whole.
TEST_F(DiscPromptTest, TheDiscsProductDataReplacesTheOldOnlyWhenItReads) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build has no development signing keys";
  const std::string disc = sandbox_.Join("disc");
  struct Case {
    const char* what;
    std::function<void()> make;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"a signed archive with product data",
       [&] {
         MakeSignedArchive(disc + "/Installer UI.vda",
                           {{"ProductData.xml", "<product_data>\nDisplayProductName Dunmarrow Disc\n</product_data>"}});
       },
       true},
      {"a damaged archive", [&] { WriteFileText(disc + "/Installer UI.vda", "VDA not really an archive"); }, false},
      {"an unsigned archive",
       [&] {
         MakeArchive(disc + "/Installer UI.vda", {{"ProductData.xml", "<product_data/>"}});
       },
       false},
      {"product data that does not parse",
       [&] {
         // Signed like the good archive, so the failure comes from the unclosed tag and not from
         // the signature.
         MakeSignedArchive(disc + "/Installer UI.vda", {{"ProductData.xml", "<product_data><oops></product_data>"}});
       },
       false},
      {"no archive at all", [] {}, false},
  };
  for (const Case& c : cases) {
    // Without a fresh folder the last case would find the archive of the case before it.
    fs::remove_all(disc);
    fs::create_directories(disc);
    c.make();
    productData_.Clear();
    productData_.Define("DisplayProductName", "Dunmarrow");
    // A marker the disc's data lacks: it disappears when the table is replaced as a whole, and
    // would survive if the disc's values were merely merged in.
    productData_.Define("Win32_InstallerData", "kept");
    const InstallerStatus status = CheckDiscData(objects_, disc + "/");
    EXPECT_EQ(!status.IsError(), c.replaced) << c.what << ": " << status.GetMessage();
    EXPECT_EQ(GetProductTitle(productData_), c.replaced ? "Dunmarrow Disc" : "Dunmarrow") << c.what;
    EXPECT_EQ(productData_.Has("Win32_InstallerData"), !c.replaced) << c.what;
  }
}
#endif

}  // namespace
