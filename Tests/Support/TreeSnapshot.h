// Whole folder trees as values, for tests that check what a change left on disk: every object below a
// root by its relative path ('/' separators), with what it is and holds. Two trees compare equal when
// they have the same objects with the same bytes. Symbolic links are read as links, never followed.
#pragma once

#include <initializer_list>
#include <map>
#include <ostream>
#include <string>

namespace Kestrune::Testing {

// What a tree object is: a file with its bytes, a folder, or a link with the path it points to.
struct TreeObject {
  enum class Kind { File, Folder, Link };
  Kind kind = Kind::File;
  std::string bytes;  // a file's contents, a link's target; empty for a folder

  friend bool operator==(const TreeObject&, const TreeObject&) = default;
};
// How test failures print an object.
void PrintTo(const TreeObject& object, std::ostream* out);

using Tree = std::map<std::string, TreeObject>;

TreeObject FileObject(std::string bytes);
TreeObject FolderObject();
TreeObject LinkObject(std::string target);

// Every object below `root` (not the root itself); an empty tree when the root is missing.
Tree ReadTree(const std::string& root);
// Makes every object of the tree below `root` (which is made when missing), folders before their
// contents; it fails the current test when something cannot be made.
void WriteTree(const std::string& root, const Tree& tree);
// One line per object ("F path bytes", "D path", "L path -> target") for failure messages.
std::string DescribeTree(const Tree& tree);
// The objects whose names end with one of the suffixes (ignoring case), as "path" lines; for leftovers
// such as temporary names.
std::string FindNamesEndingWith(const Tree& tree, std::initializer_list<const char*> suffixes);

}  // namespace Kestrune::Testing
