/*
 * Turns a place on the machine into component records, each a program code, component code,
 * location and version. Locate asks the locator's ResolvePath for a path and then hands it to the
 * reader for its file kind. Most readers fetch an XML description from a resource, bundle,
 * archive, Mach-O file or plain file and pass it to ParseComponentXml, whose expat callbacks
 * collect the fields in a ComponentXmlState. The executable version reader needs no XML and builds
 * its record from the version number. Failures are reported as false, so a caller can go on to its
 * next locator.
 */
#include "Installer/Source/Product/Components/ComponentLocator.h"

#include <expat.h>

#include <cstdio>
#include <utility>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Product/BinaryInput/BinaryInput.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"
#include "Installer/Source/Product/MachO/MachOSection.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer::Version {

namespace {

// Paths are joined into buffers of this size (the joined text at most 260 characters); longer ones fail.
constexpr std::size_t PathBufferSize = 261;

// Runs a release function when the scope is left, unless dismissed.
template <typename Release>
class ScopedCall {
 public:
  // The callers' lambdas capture locals by reference, so whatever they release must be declared
  // before the guard: locals are destroyed in reverse order.
  explicit ScopedCall(Release release) : release_(std::move(release)) {}
  ~ScopedCall() {
    if (armed_) release_();
  }
  // A copy would run the release function a second time, for example freeing the same buffer
  // twice.
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  Release release_;
  bool armed_ = true;
};

// Leaves *joined as it was when the result does not fit; callers that need an empty path on
// failure clear it first.
bool Join(const std::string& base, const char* tail, std::string* joined) {
  char buffer[PathBufferSize];
  if (!File::JoinPath(buffer, sizeof buffer, base.c_str(), tail)) return false;
  *joined = buffer;
  return true;
}

// These four characters are what XML counts as white space; unlike isspace, the result does not
// depend on the locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Handed to the expat callbacks as user data. The two pointers are borrowed from the caller of
// ParseComponentXml; the codes and the version gather the fields of the component being read until
// its end tag turns them into a record.
struct ComponentXmlState {
  const std::string* location;
  std::vector<ComponentRecord>* records;
  FourCharCode program;
  FourCharCode component;
  std::string version;
  std::string text;  // character data of the innermost element so far
};

void XMLCALL StartElement(void* user, const XML_Char* name, const XML_Char**) {
  auto* state = static_cast<ComponentXmlState*>(user);
  // A document may describe several components. Without this reset, one that lacks a version would
  // take over the version of the component before it.
  if (std::string_view(name) == "component") {
    state->program = {};
    state->component = {};
    state->version.clear();
  }
  // Drops the line breaks and indentation that stand between the parent's start tag and this
  // element.
  state->text.clear();
}

// The parser may hand the text of one element over in several pieces (around a line feed or an
// entity): they are collected and used whole when the element ends.
void XMLCALL CharacterData(void* user, const XML_Char* data, int length) {
  // expat does not end the data with a zero, so the length has to be used.
  static_cast<ComponentXmlState*>(user)->text.append(data, static_cast<std::size_t>(length));
}

void XMLCALL EndElement(void* user, const XML_Char* name) {
  auto* state = static_cast<ComponentXmlState*>(user);
  const std::string_view element(name);
  // A view into state->text, so that string may be cleared only after the last use below.
  const std::string_view text = TrimBlanks(state->text);
  if (element == "product")
    state->program = FourCharCode::FromString(text);
  else if (element == "name")
    state->component = FourCharCode::FromString(text);
  else if (element == "version")
    state->version = text;
  // The other game's components name their program "QV2"; the version service knows it as "Q2".
  if (state->program == FourCharCode::FromString("QV2")) state->program = FourCharCode::FromString("Q2");
  // Comes after the renaming above, so the record carries the final program code. Fields the
  // description left out go in empty. With
  // <product>Ryn</product><name>deDE</name><version>12341</version> the record is Ryn/deDE with
  // version 12341.
  if (element == "component")
    state->records->emplace_back(state->program, state->component, *state->location, state->version);
  state->text.clear();
}

// The entry of an open archive as text; empty when it cannot be read or is empty.
std::string ReadArchiveEntryText(HTARCHIVE archive, const char* name) {
  void* buffer = nullptr;
  std::uint32_t size = 0;
  if (!TFileLoadFile(archive, name, &buffer, &size, 1)) return {};
  // Set up only once the load has succeeded. The returned string is a copy, made before the guard
  // frees the buffer.
  ScopedCall release([&] { Memory::FreeBlock(buffer); });
  return std::string(static_cast<const char*>(buffer), size);
}

// Reports failure separately from an empty file and leaves *text untouched when the file cannot be
// read.
bool ReadFileText(const std::string& path, std::string* text) {
  void* buffer = nullptr;
  std::uint32_t size = 0;
  if (!File::ReadFileToBuffer(path.c_str(), &buffer, &size)) return false;
  ScopedCall release([&] { Memory::FreeBlock(buffer); });
  text->assign(static_cast<const char*>(buffer), size);
  return true;
}

}  // namespace

// The base locator knows no place, so Locate on it returns false with an empty list.
bool ComponentLocator::ResolvePath(std::string*) const { return false; }

// Derived locators override this: a copy made here would lose their path and their ResolvePath,
// and could no longer find anything.
std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const {
  return std::unique_ptr<ComponentLocator>(new ComponentLocator(*this));
}

bool ComponentLocator::Locate(std::vector<ComponentRecord>* records) const {
  // Cleared before anything can fail, so a failed search does not leave the records of an earlier
  // one in the list.
  records->clear();
  std::string path;
  if (!ResolvePath(&path)) return false;
  switch (kind_) {
    case ComponentFileKind::ExecutableResource:
    // Programs and libraries share a reader, since both are PE files and carry the description as
    // the same resource.
    case ComponentFileKind::LibraryResource: return ReadResourceComponent(path, records);
    case ComponentFileKind::ExecutableVersion: return ReadExecutableVersionComponent(path, records);
    case ComponentFileKind::Bundle:
    case ComponentFileKind::BundleAlternate: return ReadBundleComponent(path, records);
    case ComponentFileKind::Archive: return ReadArchiveComponent(path, records);
    case ComponentFileKind::MachO: return ReadMachOComponent(path, records);
    case ComponentFileKind::XmlFile: return ReadXmlFileComponent(path, records);
    default: return false;
  }
}

// One shared object, made on the first call; the reference stays valid while the program runs.
const ComponentLocator& DefaultComponentLocator() {
  static const ComponentLocator locator;
  return locator;
}

RegistryValueName::RegistryValueName(std::int32_t rootKind, std::string_view keyText, std::string name)
    : root(rootKind), key(keyText), valueName(std::move(name)) {
  // Only the key is converted, so "A/B" becomes "A\B"; a slash in the value name is kept.
  for (char& c : key)
    if (c == '/') c = '\\';
}

// Without a fallback the second root is 6, which the test for at most 5 in ResolvePath rejects, so
// just one root is tried.
RegistryPathLocator::RegistryPathLocator(const RegistryValueName& value, std::string relativePath,
                                         ComponentFileKind kind, Fallback fallback)
    : ComponentLocator(kind),
      value_(value),
      fallbackRoot_(fallback == Fallback::LocalMachine ? static_cast<std::int32_t>(RegistryRoot::LocalMachine) : 6),
      relativePath_(std::move(relativePath)) {}

// Tries the main root and then the fallback. The second try happens when the value is missing, too
// long or cannot be joined, but not when the file itself is absent, because that is not checked
// here. The path is empty after a failure.
bool RegistryPathLocator::ResolvePath(std::string* path) const {
  const auto tryRoot = [&](std::int32_t root) {
    path->clear();
    std::uint32_t flags = 0;
    if (root == static_cast<std::int32_t>(RegistryRoot::CurrentUser))
      flags = ProductRegistryCurrentUserOnly;
    else if (root == static_cast<std::int32_t>(RegistryRoot::LocalMachine))
      flags = ProductRegistryLocalMachineOnly;
    else
      return false;
    std::string folder;
    if (!ReadProductRegistryString(value_.key.c_str(), value_.valueName.c_str(), flags, &folder)) return false;
    // The value comes into a buffer of 261 characters: a longer one is no path this reader can use.
    if (folder.size() >= PathBufferSize) return false;
    return Join(folder, relativePath_.c_str(), path) && !path->empty();
  };
  if (tryRoot(value_.root)) return true;
  return fallbackRoot_ <= 5 && tryRoot(fallbackRoot_);
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const {
  return std::make_unique<RegistryPathLocator>(*this);
}

// Succeeds without looking at the disk; a missing file is noticed by the reader that opens it.
bool AbsolutePathLocator::ResolvePath(std::string* path) const {
  *path = path_;
  return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const {
  return std::make_unique<AbsolutePathLocator>(*this);
}

bool ProcessPathLocator::ResolvePath(std::string* path) const {
  path->clear();
  char folder[PathBufferSize];
  if (!File::GetProgramDirectory(folder, sizeof folder) || !Join(folder, relativePath_.c_str(), path)) return false;
  // Unlike the other locators, this one checks that the file exists, and it empties the path again
  // when it does not.
  if (File::GetType(path->c_str()) == File::FileTypeMissing) {
    path->clear();
    return false;
  }
  return true;
}

std::unique_ptr<ComponentLocator> ProcessPathLocator::Clone() const {
  return std::make_unique<ProcessPathLocator>(*this);
}

// Appends to the list and does not clear it; the readers do that before they call. A record is
// added at each component's end tag, so after an error further on in the text the result is false
// but the records completed before it are still in the list.
bool ParseComponentXml(const std::string& location, std::vector<ComponentRecord>* records,
                       std::string_view description) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  ScopedCall release([&] { XML_ParserFree(parser); });
  ComponentXmlState state{&location, records, {}, {}, {}, {}};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);
  // XML_Parse takes the length as an int, so a longer text could not be passed on whole.
  if (description.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  // The last argument marks this as the final piece, so an unclosed element is an error. Empty
  // text is one too, which is how an archive without a readable description ends up as false.
  return XML_Parse(parser, description.data(), static_cast<int>(description.size()), 1) == XML_STATUS_OK;
}

bool ReadResourceComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  FileInput input;
  if (!input.Open(path.c_str())) return false;
  std::vector<std::uint8_t> data;
  // The resource has the same name for its type and for itself.
  if (FindPeResource(input, PeResourceId::Name(ComponentResourceName), PeResourceId::Name(ComponentResourceName),
                     &data) != BinaryReadStatus::Found)
    return false;
  return ParseComponentXml(path, records, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool ReadExecutableVersionComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  VersionNumber version;
  if (!ReadFixedFileVersion(path.c_str(), &version)) return false;
  // A major version of 0 marks the game's test realm.
  records->emplace_back(FourCharCode::FromString(version.Part(0) != 0 ? "Ryn" : "RynT"),
                        FourCharCode::FromString("Game"), path, std::to_string(version.Part(3)));
  return !records->empty();
}

// Looks for the description in Contents/Resources below the bundle. The records name the bundle as
// their location and not the description file.
bool ReadBundleComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  std::string contents, resources, description;
  if (!Join(path, "Contents", &contents) || !Join(contents, "Resources", &resources) ||
      !Join(resources, ComponentDescriptionFile, &description))
    return false;
  File::FileInfo info{};
  // A size of 4 GiB or more is refused, because ReadFileText receives the size in 32 bits.
  if (!File::GetPathInfo(description.c_str(), &info) || info.type != File::FileTypeFile || (info.size >> 32) != 0)
    return false;
  std::string text;
  return ReadFileText(description, &text) && ParseComponentXml(path, records, text);
}

bool ReadArchiveComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  // Declared first and so run last, after the archive is closed and on every early return: an
  // error raised by a failed open or read is not left behind for later code.
  ScopedCall clearErrors([] { Debug::SetErrorChain(nullptr); });
  if (path.empty()) return false;
  // Splits "patch.QV2Archive#Mods/Core.QV2Mod/enUS.QV2Data" into the archive to open and the
  // folder in it. Without '#' the whole path is the archive and the folder is empty. The records
  // keep the full path, '#' included.
  const std::size_t hash = path.find('#');
  const std::string archivePath = path.substr(0, hash);
  const std::string folder = hash == std::string::npos ? std::string() : path.substr(hash + 1);
  std::string entry;
  if (!Join(folder, ComponentDescriptionFile, &entry)) return false;

  HTARCHIVE archive = nullptr;
  if (!TFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return false;
  std::string text;
  {
    // The inner block closes the archive before parsing starts; the text is already a copy by
    // then.
    ScopedCall close([&] { Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read"); });
    text = ReadArchiveEntryText(archive, entry.c_str());
  }
  return ParseComponentXml(path, records, text);
}

bool ReadMachOComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  FileInput input;
  if (!input.Open(path.c_str())) return false;
  std::string text, problem;
  const bool read = ReadMachOComponentText(input, &text, &problem);
  // Written out whether or not the read succeeded, so a problem met along the way is shown even
  // when a description was found.
  if (!problem.empty()) std::fputs(problem.c_str(), stderr);
  return read && ParseComponentXml(path, records, text);
}

// The file is itself the description, so the path serves both as the source of the text and as the
// location in the records.
bool ReadXmlFileComponent(const std::string& path, std::vector<ComponentRecord>* records) {
  records->clear();
  std::string text;
  return ReadFileText(path, &text) && ParseComponentXml(path, records, text);
}

}  // namespace Kestrune::Installer::Version
