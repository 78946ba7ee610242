// Attribute handlers the operations' tables share (see AttributeParser).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

template <typename>
struct MemberOwner;
template <typename Owner, typename Value>
struct MemberOwner<Value Owner::*> {
  using Type = Owner;
};

// The base of an operation whose attribute values are expanded through the run-time values (the
// Symbols table the context hands it) before they are stored.
class ExpandsAttributes {
 public:
  explicit ExpandsAttributes(const SymbolTable& symbols) : symbols_(symbols) {}
  std::string Expanded(std::string_view value) const { return symbols_.Expand(value); }
  // An expanded number as a flag: anything but 0 (or text that is no number) is true.
  bool ExpandedFlag(std::string_view value) const { return std::atoi(Expanded(value).c_str()) != 0; }
  // Store the expanded value, or that value as a flag, into `field`; always ok (the status an attribute
  // handler returns).
  InstallerStatus StoreExpanded(std::string& field, std::string_view value) const {
    field = Expanded(value);
    return InstallerStatus();
  }
  InstallerStatus StoreExpandedFlag(bool& field, std::string_view value) const {
    field = ExpandedFlag(value);
    return InstallerStatus();
  }

 private:
  const SymbolTable& symbols_;
};

// Stores the value, expanded by the operation (an ExpandsAttributes), into the text member; always ok.
//   {"path", &StoreExpandedText<&MustExist::path>}
template <auto Member>
InstallerStatus StoreExpandedText(typename MemberOwner<decltype(Member)>::Type& target, const char* value) {
  return target.StoreExpanded(target.*Member, value);
}

}  // namespace Kestrune::Installer
