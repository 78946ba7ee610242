// The values of the conflict manager's path map: one PathNode per path, with one PassEntry for the
// object as found on disk (entry 0) and one for each pass of the file list that has looked at it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/Policies.h"

namespace Kestrune::Installer {

// The kind of object at a path at the start of a pass and at its end (0 nothing, 1 file, 2 folder, as
// Kestrune::File::GetType), and so what the pass does to it.
enum class ObjectState : std::uint8_t {
  Absent = 0,                // nothing -> nothing
  FileDeleted = 1,           // file -> nothing
  FileCreated = 2,           // nothing -> file
  FileReplaced = 3,          // file -> file, written anew
  FileReplacedByFolder = 4,  // file -> folder
  FileKept = 5,              // file -> file, untouched
  FolderDeleted = 6,         // folder -> nothing
  FolderCreated = 7,         // nothing -> folder
  FolderReplacedByFile = 8,  // folder -> file
  FolderKept = 9,            // folder -> folder
};

enum ObjectKind : std::uint32_t { KindNothing = 0, KindFile = 1, KindFolder = 2 };

constexpr ObjectKind KindAtStart(ObjectState state) {
  constexpr ObjectKind kinds[] = {KindNothing, KindFile,   KindNothing, KindFile,   KindFile,
                                  KindFile,    KindFolder, KindNothing, KindFolder, KindFolder};
  return kinds[static_cast<int>(state)];
}

constexpr ObjectKind KindAtEnd(ObjectState state) {
  constexpr ObjectKind kinds[] = {KindNothing, KindNothing, KindFile,   KindFile, KindFolder,
                                  KindFile,    KindNothing, KindFolder, KindFile, KindFolder};
  return kinds[static_cast<int>(state)];
}

// Its small fields first: a node of a large install holds one for the disk and one for each pass.
struct PassEntry {
  ObjectState state = ObjectState::Absent;
  bool created = false;      // the placeholder or folder of this pass has been made on disk
  bool removed = false;      // the object there at the start of this pass has been deleted by the commit
  std::uint32_t writes = 0;  // how often the pass registered the file: each gave it a longer temporary name
  // The policy of the operation that created the object; never owned here.
  const UninstallInfo* owner = &DefaultUninstallInfo;
  // The last path component the object has during this pass: its final name, a temporary name while a
  // pass creates it, or a trash name after the commit moved it aside.
  std::string name;
};

struct PathNode {
  PathNode* parent = nullptr;  // the containing folder's node; null for a root
  bool readOnly = false;       // the object found on disk was read-only
  bool allOptional = true;     // no registration required the object: its failures are warnings
  bool grantEveryone = true;   // the folder is made with the shared full-access rights
  // The object found on disk is a symbolic link: paths lead through it, but it is moved and deleted as
  // the link and never descended into.
  bool link = false;
  // The commit moved the node's new file into place: replacing it later keeps nothing, since undoing the
  // moves takes back whatever has its name.
  bool placed = false;
  std::vector<PassEntry> entries;  // by pass; never empty once the node is made; only grows
};

}  // namespace Kestrune::Installer
