/*
 * Holds the parts of AttributeParser that do not depend on its Target type: the handler array's
 * memory and the error for an unknown name. The template reserves a full-size block, fills it,
 * shrinks it and releases it in its destructor.
 */
#include "Installer/Source/Foundation/XML/AttributeParser.h"

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace Kestrune::Installer {

namespace {

constexpr char SourceUnit[] = "Installer\\Source\\AttributeParser";

}  // namespace

void* AttributeEntryStorage::Reserve(std::size_t bytes) {
  return Kestrune::Memory::Allocate(bytes, 0, SourceUnit, __LINE__, "");
}

void* AttributeEntryStorage::Shrink(void* block, std::size_t bytes) {
  // An empty table ends with a null handler array, which Parse takes as recognizing no name.
  if (bytes == 0) {
    Release(block);
    return nullptr;
  }
  void* shrunk = Kestrune::Memory::Reallocate(block, bytes, 0, SourceUnit, __LINE__, "");
  return shrunk != nullptr ? shrunk : block;
}

void AttributeEntryStorage::Release(void* block) { Kestrune::Memory::Free(block, 0, SourceUnit, __LINE__, ""); }

InstallerStatus AttributeEntryStorage::Unrecognized(const char* name) {
  return ErrorStatus(FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name));
}

}  // namespace Kestrune::Installer
