// The change set of the commit crash sweeps: an update of an installed game in C:\Game that replaces,
// adds and deletes files, deletes a folder with its contents, makes new folders and rewrites files in a
// second pass; about twenty objects. The sweep test and its child program share it. The wide change set
// adds as many replaced and new files in single folders as make the commit move them side by side.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/Test/ConflictTestSupport.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer::ConflictTesting {

inline std::string SweepBytes(const char* name, std::size_t size) {
  std::string bytes;
  for (std::size_t index = 0; bytes.size() < size; ++index)
    bytes += std::string(name) + " " + std::to_string(index) + "\n";
  return bytes.substr(0, size);
}

inline Testing::Tree SweepOldTree() {
  using Testing::FileObject;
  using Testing::FolderObject;
  return {{"Tower.exe", FileObject("tower 1.0")},
          {"ReadMe.txt", FileObject("read me 1.0")},
          {"Data", FolderObject()},
          {"Data/base.vda", FileObject(SweepBytes("base 1.0", 9000))},
          {"Data/patch1.vda", FileObject("patch 1")},
          {"Data/Music", FolderObject()},
          {"Data/Music/theme.ogg", FileObject("theme 1.0")},
          {"Data/Music/old.ogg", FileObject("old tune")},
          {"Legacy", FolderObject()},
          {"Legacy/settings.ini", FileObject("[old]")},
          {"Legacy/Logs", FolderObject()},
          {"Legacy/Logs/run.log", FileObject("ran")},
          {"Saves", FolderObject()},
          {"Saves/slot1", FileObject("my game")},
          {"saves-link", Testing::LinkObject("Saves")}};
}

inline std::vector<Change> SweepChanges() {
  return {WriteFile(1, "Tower.exe", "tower 2.0"),
          WriteFile(1, "ReadMe.txt", "read me 2.0"),
          WriteFile(1, "Data/base.vda", SweepBytes("base 2.0", 12000)),
          DeleteFile(1, "Data/patch1.vda"),
          WriteFile(1, "Data/Music/theme.ogg", "theme 2.0"),
          DeleteFile(1, "Data/Music/old.ogg"),
          WriteFile(1, "Data/Music/new.ogg", "new tune"),
          DeleteFolder(1, "Legacy"),
          WriteFile(1, "Maps/World/one.map", "one 1"),
          WriteFile(1, "Maps/World/two.map", "two"),
          WriteFile(1, "Maps/index", "index"),
          AddFolder(1, "Cache"),
          WriteFile(2, "ReadMe.txt", "read me 2.0, second pass"),
          WriteFile(2, "Maps/World/one.map", "one 2"),
          WriteFile(2, "Data/patch2.vda", "patch 2")};
}

inline Testing::Tree SweepNewTree() {
  using Testing::FileObject;
  using Testing::FolderObject;
  return {{"Tower.exe", FileObject("tower 2.0")},
          {"ReadMe.txt", FileObject("read me 2.0, second pass")},
          {"Data", FolderObject()},
          {"Data/base.vda", FileObject(SweepBytes("base 2.0", 12000))},
          {"Data/patch2.vda", FileObject("patch 2")},
          {"Data/Music", FolderObject()},
          {"Data/Music/theme.ogg", FileObject("theme 2.0")},
          {"Data/Music/new.ogg", FileObject("new tune")},
          {"Maps", FolderObject()},
          {"Maps/World", FolderObject()},
          {"Maps/World/one.map", FileObject("one 2")},
          {"Maps/World/two.map", FileObject("two")},
          {"Maps/index", FileObject("index")},
          {"Cache", FolderObject()},
          {"Saves", FolderObject()},
          {"Saves/slot1", FileObject("my game")},
          {"saves-link", Testing::LinkObject("Saves")}};
}

// The wide change set's own files: `count` of each kind.
constexpr int WideSweepFiles = 80;

inline std::string WideName(const char* stem, int index) { return std::string(stem) + std::to_string(index); }

inline Testing::Tree WideSweepOldTree() {
  Testing::Tree tree = SweepOldTree();
  for (int i = 0; i < WideSweepFiles; ++i) tree[WideName("Data/r", i)] = Testing::FileObject(WideName("old r", i));
  return tree;
}

inline std::vector<Change> WideSweepChanges() {
  std::vector<Change> changes = SweepChanges();
  for (int i = 0; i < WideSweepFiles; ++i) {
    changes.push_back(WriteFile(1, WideName("Data/r", i), WideName("new r", i)));
    changes.push_back(WriteFile(1, WideName("Data/Many/f", i), WideName("f", i)));
  }
  return changes;
}

inline Testing::Tree WideSweepNewTree() {
  Testing::Tree tree = SweepNewTree();
  tree["Data/Many"] = Testing::FolderObject();
  for (int i = 0; i < WideSweepFiles; ++i) {
    tree[WideName("Data/r", i)] = Testing::FileObject(WideName("new r", i));
    tree[WideName("Data/Many/f", i)] = Testing::FileObject(WideName("f", i));
  }
  return tree;
}

}  // namespace Kestrune::Installer::ConflictTesting
