// Component locators: where the file of one component of an installed product is (a path from the
// registry, an absolute path, or a path beside the running installer) and what version it carries, read
// by the reader its component file kind names. Every reader ends in ParseComponentXml, the parser of
// the component description:
//   <component><product>Ryn</product><name>Game</name><version>12340</version></component>
// (one or more component elements at any depth; other elements are ignored).
//
// Thread safety: locators are values; distinct objects may be used from any thread. The readers keep no
// state; files are read through the file-system stack and the archive store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

// Which reader finds a component's version in its file. Values above XmlFile behave like Unset.
enum class ComponentFileKind : std::int32_t {
  Unset = 0,               // Locate gives false
  NoFile = 1,              // the locator is inactive; blueprints do not keep it
  ExecutableResource = 2,  // a Windows executable with a component description resource
  ExecutableVersion = 3,   // an executable whose file version gives the game's build
  Bundle = 4,              // an application bundle holding Contents/Resources/KestruneComponent.xml
  Unsupported = 5,         // Locate empties the list and gives false
  Archive = 6,             // a ".vda" archive, optionally with a folder after '#'
  LibraryResource = 7,     // a Windows library with a component description resource
  BundleAlternate = 8,     // as Bundle
  MachO = 9,               // a Mach-O file with the component section
  XmlFile = 10,            // a plain component description file
};

// The name of the description inside bundles and archives, and of the resource type and name (and,
// cut to 16 characters, of the Mach-O section) that hold it in executables.
constexpr char ComponentDescriptionFile[] = "KestruneComponent.xml";
constexpr char ComponentResourceName[] = "KESTRUNECOMPONENT";

class ComponentLocator {
 public:
  explicit ComponentLocator(ComponentFileKind kind = ComponentFileKind::Unset) : kind_(kind) {}
  virtual ~ComponentLocator() = default;

  // The component's path; false (the base's answer) when it cannot be found.
  virtual bool ResolvePath(std::string* path) const;
  // A copy of the same class and contents.
  virtual std::unique_ptr<ComponentLocator> Clone() const;

  bool IsActive() const { return kind_ != ComponentFileKind::NoFile; }
  ComponentFileKind Kind() const { return kind_; }
  // Empties the list, resolves the path and runs the kind's reader on it.
  bool Locate(std::vector<ComponentRecord>* records) const;

 protected:
  ComponentLocator(const ComponentLocator&) = default;
  ComponentLocator& operator=(const ComponentLocator&) = default;

 private:
  ComponentFileKind kind_;
};

// The process-wide locator of kind Unset.
const ComponentLocator& DefaultComponentLocator();

enum class RegistryRoot : std::int32_t { CurrentUser = 1, LocalMachine = 2 };

// A registry value below the maker's Software key. Root kinds other than 1 and 2 are never read.
struct RegistryValueName {
  RegistryValueName(std::int32_t root, std::string_view key, std::string valueName);
  std::int32_t root;
  std::string key;  // with '/' turned into '\'
  std::string valueName;
};

// The install folder from a registry value joined with a relative path.
class RegistryPathLocator final : public ComponentLocator {
 public:
  // LocalMachine: the value, then the same key and value under the local machine. None: the value only.
  enum class Fallback { LocalMachine, None };
  RegistryPathLocator(const RegistryValueName& value, std::string relativePath, ComponentFileKind kind,
                      Fallback fallback = Fallback::LocalMachine);
  RegistryPathLocator(const RegistryPathLocator&) = default;

  // Succeeds when a value was read and the joined path is not empty; whether it exists is the reader's
  // question.
  bool ResolvePath(std::string* path) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

  const RegistryValueName& Value() const { return value_; }
  const std::string& RelativePath() const { return relativePath_; }
  std::int32_t FallbackRoot() const { return fallbackRoot_; }

 private:
  RegistryValueName value_;
  std::int32_t fallbackRoot_;  // above 5: no second try
  std::string relativePath_;
};

class AbsolutePathLocator final : public ComponentLocator {
 public:
  AbsolutePathLocator(std::string path, ComponentFileKind kind) : ComponentLocator(kind), path_(std::move(path)) {}
  AbsolutePathLocator(const AbsolutePathLocator&) = default;
  bool ResolvePath(std::string* path) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

 private:
  std::string path_;
};

// A path relative to the folder of the running installer; resolves only when it exists.
class ProcessPathLocator final : public ComponentLocator {
 public:
  ProcessPathLocator(std::string relativePath, ComponentFileKind kind)
      : ComponentLocator(kind), relativePath_(std::move(relativePath)) {}
  ProcessPathLocator(const ProcessPathLocator&) = default;
  bool ResolvePath(std::string* path) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

 private:
  std::string relativePath_;
};

// Appends one record per component element, with `location` as its location; true when the XML parser
// accepted the whole text. Records appended before a parse error stay. A product "QV2" is recorded as
// "Q2"; texts are taken without surrounding blanks and cut to four characters for the codes.
bool ParseComponentXml(const std::string& location, std::vector<ComponentRecord>* records,
                       std::string_view description);

// The readers, each (resolved path, records out); each empties the list first.
bool ReadResourceComponent(const std::string& path, std::vector<ComponentRecord>* records);
bool ReadExecutableVersionComponent(const std::string& path, std::vector<ComponentRecord>* records);
bool ReadBundleComponent(const std::string& path, std::vector<ComponentRecord>* records);
// "archive.vda" or "archive.vda#folder"; the calling thread's error chain is emptied on return, so the
// archive store's records of a missing archive or entry (an everyday answer here) do not linger.
bool ReadArchiveComponent(const std::string& path, std::vector<ComponentRecord>* records);
// Writes the Mach-O reader's message, when there is one, to standard error.
bool ReadMachOComponent(const std::string& path, std::vector<ComponentRecord>* records);
bool ReadXmlFileComponent(const std::string& path, std::vector<ComponentRecord>* records);

}  // namespace Kestrune::Installer::Version
