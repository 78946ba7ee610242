/*
 * Builds the lists that say where the components of a product may lie on a machine, and keeps one
 * such list for the whole process. The builders make a BlueprintFactory for one registry value,
 * add blueprints through it and append locators to them; the order of appending is the order of
 * search. For the other game the newest installed build is looked up first, because its folder
 * name goes into many of the paths. GetBlueprintRegistry creates the registry, whose constructor
 * picks the builder by product index. Readers then get deep copies made under the lock, so they
 * can walk them without holding it.
 */
#include "Installer/Source/Product/Blueprints/Blueprints.h"

#include <cstdio>
#include <string>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer::Version {

namespace {

// The order in this list and in the locale lists below fixes the position of every blueprint, and
// the tests address blueprints by index: each game code takes 11 places, one for "Game" and ten
// for the locales.
constexpr const char* GameProductCodes[] = {"Ryn", "RynT", "RynB"};
constexpr const char* OtherGameProductCodes[] = {"Q2", "Q2B"};
constexpr const char* GameLocales[] = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
constexpr const char* OtherGameLocales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                            "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
constexpr const char* OtherGameCampaigns[] = {"Emberfall", "Tidewrack", "Hollowmere", "Core"};

// Fills up to three "%s" places in order; arguments beyond those the format uses are ignored. A
// result longer than 511 characters is cut there without any sign to the caller.
std::string Format(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str());
  return text;
}

FourCharCode Code(const char* text) { return FourCharCode::FromString(text); }

// Holds what the blueprints of one product share: the registry value naming the install folder,
// the fallback root and the list to fill. The list is borrowed, so it must outlive the factory.
class BlueprintFactory {
 public:
  BlueprintFactory(RegistryValueName value, RegistryPathLocator::Fallback fallback, ComponentBlueprints* blueprints)
      : value_(std::move(value)), fallback_(fallback), blueprints_(blueprints) {}

  std::unique_ptr<ComponentLocator> Locator(ComponentFileKind kind, const std::string& relativePath) const {
    return std::make_unique<RegistryPathLocator>(value_, relativePath, kind, fallback_);
  }
  // The returned reference stays good while further blueprints are added: the list holds pointers,
  // so when the vector grows it moves the pointers and not the blueprints themselves.
  ComponentBlueprint& Add(const char* program, const std::string& component) {
    blueprints_->push_back(std::make_unique<ComponentBlueprint>(Code(program), FourCharCode::FromString(component)));
    return *blueprints_->back();
  }

 private:
  RegistryValueName value_;
  RegistryPathLocator::Fallback fallback_;
  ComponentBlueprints* blueprints_;
};

// "Base<N>" without regard to case, N a decimal number above 0 (as "^Base(\d+)*$" matched, without
// its nested quantifier).
bool ParseBuildFolderName(const char* name, long* number) {
  if (!String::EqualsNoCaseN(name, "Base", 4)) return false;
  const char* digits = name + 4;
  // Nine digits at most keep the sum below 1,000,000,000, which fits even a 32-bit long, so the
  // loop needs no overflow check.
  if (*digits == '\0' || String::Length(digits) > 9) return false;
  long value = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  *number = value;
  // "Base0" gets this far and is refused here; 0 is also the starting value of the search and
  // stands for no build found.
  return value > 0;
}

// Travels through File::Enumerate as the user value; VisitBuildFolder raises best whenever a
// higher usable build turns up.
struct BuildFolderSearch {
  std::string folder;  // the searched folder, for the QV2.exe test
  long best = 0;
};

// Returns true on every path, since the highest number may come last in the listing. Builds
// compare as numbers, so Base17 beats Base9, which a comparison of names would get wrong.
bool VisitBuildFolder(const File::FileEnumerateEntry& entry) {
  auto* search = static_cast<BuildFolderSearch*>(entry.userValue);
  long number = 0;
  // The comparison with best comes before the file test, so the disk is asked about the executable
  // just for folders that could still win.
  if (!entry.isDirectory || !ParseBuildFolderName(entry.name, &number) || number <= search->best) return true;
  char executable[600];
  if (File::JoinPath(executable, sizeof executable, search->folder.c_str(), entry.name) &&
      File::JoinPath(executable, sizeof executable, executable, "QV2.exe") && File::IsFile(executable))
    search->best = number;
  return true;
}

// The newest installed build below the install folder, relative to it ("Versions\Base17"); empty when none.
std::string FindNewestBuildFolder(int productIndex, const RegistryValueName& value) {
  std::string installPath;
  if (!ReadProductRegistryString(value.key.c_str(), value.valueName.c_str(), ProductRegistryLocalMachineOnly,
                                 &installPath))
    return {};
  std::vector<const char*> searched;
  // For the test product the test folder goes first, and the loop below returns at the first
  // folder holding a usable build. A test build therefore wins even over a higher number in
  // "Versions".
  if (productIndex == OtherGameTestProduct) searched.push_back("Test\\Versions");
  searched.push_back("Versions");
  for (const char* relative : searched) {
    char folder[600];
    if (!File::JoinPath(folder, sizeof folder, installPath.c_str(), relative)) continue;
    BuildFolderSearch search{folder, 0};
    Kestrune::Debug::IgnoreFailure(File::Enumerate(folder, &search, VisitBuildFolder, false),
                                   "a folder that cannot be read holds no build");
    // The name is put together again from the number, so a folder listed as "bASE17" is returned
    // as "Versions\Base17".
    if (search.best > 0) return std::string(relative) + "\\Base" + std::to_string(search.best);
  }
  return {};
}

}  // namespace

ComponentBlueprint::ComponentBlueprint(const FourCharCode& program, const FourCharCode& component,
                                       std::unique_ptr<ComponentLocator> first,
                                       std::unique_ptr<ComponentLocator> second,
                                       std::unique_ptr<ComponentLocator> third)
    : program_(program), component_(component) {
  // Arguments left at their null default drop out in AddAtBack, so the constructor serves zero to
  // three locators without a count.
  AddAtBack(std::move(first));
  AddAtBack(std::move(second));
  AddAtBack(std::move(third));
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : program_(other.program_), component_(other.component_) {
  // Locators are owned one to one, so they have to be cloned. No activity check is needed:
  // AddAtBack and AddAtFront let none but active ones in.
  for (const auto& locator : other.locators_) locators_.push_back(locator->Clone());
}

void ComponentBlueprint::AssignFrom(const ComponentBlueprint& other) {
  program_ = other.program_;
  component_ = other.component_;
  // Appending to the deque while the loop below walks the same deque would invalidate its
  // iterators, so assigning a blueprint to itself has to stop here.
  if (&other == this) return;
  for (const auto& locator : other.locators_) locators_.push_back(locator->Clone());
}

// Takes the locator by value: one that is refused is destroyed on return, and the caller has
// nothing to clean up.
bool ComponentBlueprint::AddAtBack(std::unique_ptr<ComponentLocator> locator) {
  if (locator == nullptr || !locator->IsActive()) return false;
  locators_.push_back(std::move(locator));
  return true;
}

bool ComponentBlueprint::AddAtFront(std::unique_ptr<ComponentLocator> locator) {
  if (locator == nullptr || !locator->IsActive()) return false;
  locators_.push_front(std::move(locator));
  return true;
}

FourCharCode GetProductProgramCode(int productIndex) {
  switch (productIndex) {
    case GameProduct: return Code("Ryn");
    case OtherGameProduct:
    case OtherGameTestProduct: return Code("Q2");
    default: return {};
  }
}

// The install folder is looked up under the current user first and under the local machine second.
// The total is 3 codes * (1 + 10 locales) + 2 shared blueprints = 35.
void BuildGameBlueprints(ComponentBlueprints* blueprints) {
  BlueprintFactory factory(
      RegistryValueName(static_cast<std::int32_t>(RegistryRoot::CurrentUser), "Dunmarrowhollow", "InstallPath"),
      RegistryPathLocator::Fallback::LocalMachine, blueprints);
  for (const char* program : GameProductCodes) {
    ComponentBlueprint& game = factory.Add(program, "Game");
    // Both locators name the same file. The description resource is tried first; the fixed version
    // number serves an executable that carries no description.
    game.AddAtBack(factory.Locator(ComponentFileKind::ExecutableResource, "Ryn.exe"));
    game.AddAtBack(factory.Locator(ComponentFileKind::ExecutableVersion, "Ryn.exe"));
    for (const char* locale : GameLocales) {
      ComponentBlueprint& blueprint = factory.Add(program, locale);
      // Patches are listed before the data they patch, so a search that stops at the first answer
      // reports the patched version. For deDE the first path is "Data/deDE/patch-deDE-2.VDA".
      for (const char* format : {"Data/%s/patch-%s-2.VDA", "Data/%s/patch-%s.VDA", "Data/%s/locale-%s.VDA"})
        blueprint.AddAtBack(factory.Locator(ComponentFileKind::Archive, Format(format, locale, locale)));
    }
  }
  ComponentBlueprint& tool = factory.Add("Tool", "Win");
  tool.AddAtBack(factory.Locator(ComponentFileKind::Archive, "Data/tools.VDA"));
  tool.AddAtBack(factory.Locator(ComponentFileKind::ExecutableResource, "Launcher.exe"));
  factory.Add("Vdrk", "Win").AddAtBack(factory.Locator(ComponentFileKind::LibraryResource, "Vendrake.dll"));
}

// Gives 5 blueprints without an installed build: two for the campaigns and three shared ones. With
// a build there are 2 * (1 + 1 + 14) + 3 = 35.
void BuildOtherGameBlueprints(int productIndex, ComponentBlueprints* blueprints) {
  const RegistryValueName value(static_cast<std::int32_t>(RegistryRoot::LocalMachine), "Quorvane II Retail",
                                "InstallPath");
  BlueprintFactory factory(value, RegistryPathLocator::Fallback::None, blueprints);
  const bool withTests = productIndex == OtherGameTestProduct;
  const std::string build = FindNewestBuildFolder(productIndex, value);
  const std::string patchArchive = build.empty() ? std::string() : Format("%s/patch.QV2Archive", build);

  for (const char* program : OtherGameProductCodes) {
    ComponentBlueprint& campaigns = factory.Add(program, "1Plr");
    for (const char* campaign : OtherGameCampaigns) {
      // With a build, the text after '#' is the folder inside the patch archive in which
      // ReadArchiveComponent looks for the description, as in
      // "Versions\Base17/patch.QV2Archive#Campaigns/Core.QV2Campaign/Base.QV2Data". Without one,
      // the same relative path is opened as an archive of its own.
      const std::string data = Format("Campaigns/%s.QV2Campaign/Base.QV2Data", campaign);
      campaigns.AddAtBack(
          factory.Locator(ComponentFileKind::Archive, build.empty() ? data : patchArchive + "#" + data));
    }
    // The executable and the locale patches lie inside the build folder, so without a build
    // neither they nor the locale blueprints are added.
    if (build.empty()) continue;
    factory.Add(program, "Win").AddAtBack(factory.Locator(ComponentFileKind::ExecutableResource, build + "\\QV2.exe"));
    for (const char* locale : OtherGameLocales) {
      const std::string mod = Format("Mods/Core.QV2Mod/%s.QV2Data", locale);
      ComponentBlueprint& blueprint = factory.Add(program, locale);
      blueprint.AddAtBack(
          factory.Locator(ComponentFileKind::Archive, Format("%s/patch-%s.QV2Archive#%s", build, locale, mod)));
      // Second choice when the patch archive gives no answer: the mod file below the install
      // folder, opened directly.
      blueprint.AddAtBack(factory.Locator(ComponentFileKind::Archive, mod));
    }
  }
  ComponentBlueprint& engineData = factory.Add("Vdrk", "base");
  // The test copies go in front of the shared ones, so the test product prefers them and still
  // falls back to the normal files.
  if (withTests) engineData.AddAtBack(factory.Locator(ComponentFileKind::Archive, "Test/Vendrake/Vendrake-patch.VDA"));
  engineData.AddAtBack(factory.Locator(ComponentFileKind::Archive, "Vendrake/Vendrake-patch.VDA"));
  engineData.AddAtBack(factory.Locator(ComponentFileKind::Archive, "Vendrake/Vendrake.VDA"));
  ComponentBlueprint& engine = factory.Add("Vdrk", "Win");
  if (withTests) engine.AddAtBack(factory.Locator(ComponentFileKind::LibraryResource, "Test/Support/Vendrake.dll"));
  engine.AddAtBack(factory.Locator(ComponentFileKind::LibraryResource, "Support/Vendrake.dll"));
  ComponentBlueprint& tool = factory.Add("Tool", "Win");
  tool.AddAtBack(factory.Locator(ComponentFileKind::Archive, "Support/tools.VDA"));
  tool.AddAtBack(factory.Locator(ComponentFileKind::ExecutableResource, "Quorvane II.exe"));
}

// Any other index leaves the list empty, which is valid: blueprints can still be put in through
// Add.
BlueprintRegistry::BlueprintRegistry(int productIndex) : productIndex_(productIndex) {
  std::lock_guard guard(lock_);
  blueprints_.clear();
  ComponentBlueprints built;
  if (productIndex == GameProduct)
    BuildGameBlueprints(&built);
  else if (productIndex == OtherGameProduct || productIndex == OtherGameTestProduct)
    BuildOtherGameBlueprints(productIndex, &built);
  for (auto& blueprint : built) blueprints_.push_back(std::move(blueprint));
}

// The pointer must not be null, because Blueprints dereferences every entry it copies.
void BlueprintRegistry::Add(std::unique_ptr<ComponentBlueprint> blueprint) {
  std::lock_guard guard(lock_);
  blueprints_.push_back(std::move(blueprint));
}

std::vector<ComponentBlueprint> BlueprintRegistry::Blueprints() const {
  std::lock_guard guard(lock_);
  std::vector<ComponentBlueprint> copies;
  // ComponentBlueprint declares a copy constructor and so has no move constructor: without the
  // reserve, each growth of the vector would clone all the locators again.
  copies.reserve(blueprints_.size());
  for (const auto& blueprint : blueprints_) copies.push_back(*blueprint);
  return copies;
}

std::size_t BlueprintRegistry::Size() const {
  std::lock_guard guard(lock_);
  return blueprints_.size();
}

BlueprintRegistry* GetBlueprintRegistry(int productIndex) {
  // Made once, under a lock; an invalid first index makes none, so a later call may still make it.
  static std::mutex creation;
  static BlueprintRegistry* registry = nullptr;
  // Held while the registry is being built, so a second thread waits for the finished one instead
  // of making its own.
  std::lock_guard guard(creation);
  if (registry == nullptr && productIndex >= GameProduct && productIndex <= OtherGameTestProduct)
    registry = new BlueprintRegistry(productIndex);  // lives until the process ends
  return registry;
}

}  // namespace Kestrune::Installer::Version
