// Attribute handlers the operations' tables share (see AttributeParser).
#pragma once

#include <string>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

template <typename>
struct MemberOwner;
template <typename Owner, typename Value>
struct MemberOwner<Value Owner::*> {
  using Type = Owner;
};

// Stores the value, expanded through the Symbols table, into the text member; always ok.
//   {"path", &StoreExpandedText<&MustExist::path>}
template <auto Member>
InstallerStatus StoreExpandedText(typename MemberOwner<decltype(Member)>::Type& target, const char* value) {
  target.*Member = GetSymbols().Expand(value);
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
