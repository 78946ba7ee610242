// Fields and lists: a text taken apart at a separator character, as data files write lists
// ("a/b/c", "x,y") and as paths are made of components. All functions are reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrune::Installer {

// The n-th field (from 0) of the text split at c; empty when the text has fewer than n separators.
std::string GetDelimitedField(std::string_view text, char c, std::size_t n);
// Appends every non-empty segment between occurrences of c to the list; returns the list's size.
std::size_t SplitAt(std::string_view text, char c, std::vector<std::string>& list);
// Appends every non-empty component between '/' or '\' separators; returns the list's size.
std::size_t SplitPath(std::string_view path, std::vector<std::string>& list);

}  // namespace Kestrune::Installer
