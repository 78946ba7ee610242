/*
 * Turns a folder on disk into a sorted map from relative path to object, and back. ReadTree walks
 * the disk and fills the map; WriteTree takes such a map and builds its objects under a root. The
 * text functions look only at the map, so they work equally on a tree read from disk and on one
 * put together by a test.
 */
#include "Tests/Support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Kestrune::Testing {

namespace fs = std::filesystem;

TreeObject FileObject(std::string bytes) { return TreeObject{TreeObject::Kind::File, std::move(bytes)}; }
TreeObject FolderObject() { return TreeObject{TreeObject::Kind::Folder, {}}; }
TreeObject LinkObject(std::string target) { return TreeObject{TreeObject::Kind::Link, std::move(target)}; }

void PrintTo(const TreeObject& object, std::ostream* out) {
  // Indexed by the enum's value, so the order must match Kind: File 0, Folder 1, Link 2.
  const char* kinds[] = {"file", "folder", "link"};
  *out << kinds[static_cast<int>(object.kind)] << " \"" << object.bytes.substr(0, 40) << "\"";
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  std::error_code error;
  // A root that is itself a link does not count as a folder and gives an empty tree.
  if (!fs::is_directory(fs::symlink_status(root, error))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[relative] = LinkObject(fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      tree[relative] = FolderObject();
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      tree[relative] = FileObject(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  // An error ends the walk early, so the tree returned after this failure may hold only part of
  // the objects.
  if (error) ADD_FAILURE() << "cannot read the tree " << root << ": " << error.message();
  return tree;
}

void WriteTree(const std::string& root, const Tree& tree) {
  std::error_code error;
  fs::create_directories(root, error);
  // The map sorts "a" before "a/b", which is what brings a folder ahead of the things it holds.
  for (const auto& [relative, object] : tree) {
    const fs::path path = fs::path(root) / relative;
    // Parents that the tree does not list are made too, so a tree of just "a/b.txt" is enough.
    fs::create_directories(path.parent_path(), error);
    switch (object.kind) {
      case TreeObject::Kind::Folder: fs::create_directory(path, error); break;
      case TreeObject::Kind::Link: fs::create_symlink(object.bytes, path, error); break;
      case TreeObject::Kind::File: {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(object.bytes.data(), static_cast<std::streamsize>(object.bytes.size()));
        if (!out) ADD_FAILURE() << "cannot write " << path;
        break;
      }
    }
    if (error) ADD_FAILURE() << "cannot make " << path << ": " << error.message();
  }
}

std::string DescribeTree(const Tree& tree) {
  std::ostringstream text;
  for (const auto& [relative, object] : tree) {
    switch (object.kind) {
      case TreeObject::Kind::Folder: text << "D " << relative << "\n"; break;
      case TreeObject::Kind::Link: text << "L " << relative << " -> " << object.bytes << "\n"; break;
      case TreeObject::Kind::File:
        text << "F " << relative << " " << object.bytes.size() << " bytes: " << object.bytes.substr(0, 40) << "\n";
        break;
    }
  }
  return text.str();
}

std::string FindNamesEndingWith(const Tree& tree, std::initializer_list<const char*> suffixes) {
  auto lower = [](std::string text) {
    // tolower needs a value in the range of unsigned char; a plain char may be negative for bytes
    // outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::string found;
  for (const auto& entry : tree) {
    const std::string name = lower(fs::path(entry.first).filename().string());
    for (const char* suffix : suffixes) {
      const std::string ending = lower(suffix);
      // The size test comes first because the subtraction would wrap for a name shorter than the
      // suffix; "Notes.TMP" with ".tmp" compares from 9 - 4 = 5.
      if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        found += entry.first + "\n";
        // One match is enough; a second matching suffix would list the path again.
        break;
      }
    }
  }
  return found;
}

}  // namespace Kestrune::Testing
