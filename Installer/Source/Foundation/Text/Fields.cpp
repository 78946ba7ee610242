/*
 * Takes text apart at separator bytes in two ways. GetDelimitedField counts separators, so an
 * empty field keeps its index; SplitAt and SplitPath share AppendSegments, which drops empty
 * segments and adds to whatever the caller's list already holds.
 */
#include "Installer/Source/Foundation/Text/Fields.h"

#include "Source/System/String/PathText.h"

namespace Kestrune::Installer {
namespace {

// Appends every non-empty segment of the text between bytes for which isDelimiter holds.
template <typename IsDelimiter>
std::size_t AppendSegments(std::string_view text, IsDelimiter isDelimiter, std::vector<std::string>& list) {
  std::size_t start = 0;
  // The index goes one past the last byte so that the end of the text closes the last segment; the
  // size test must come first, or text[i] would be read out of range.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isDelimiter(text[i])) {
      if (i > start) list.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return list.size();
}

}  // namespace

std::string GetDelimitedField(std::string_view text, char c, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t field = 0; field < n; ++field) {
    const std::size_t separator = text.find(c, start);
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
  // In "a,b,,c" with n = 2, start and end are both 4, which gives the empty third field.
  const std::size_t end = text.find(c, start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::size_t SplitAt(std::string_view text, char c, std::vector<std::string>& list) {
  return AppendSegments(
      text, [c](char byte) { return byte == c; }, list);
}

std::size_t SplitPath(std::string_view path, std::vector<std::string>& list) {
  return AppendSegments(path, Kestrune::File::IsSeparator, list);
}

}  // namespace Kestrune::Installer
