/*
 * Converts between a hive's text in the REGEDIT4 export format and a tree of HiveKey nodes.
 * ParseHive goes line by line: a section line selects or makes a key, and the value lines after it
 * fill that key. FormatHive walks the tree depth first and writes the same format. The two must
 * stay in step, because each registry change parses the whole file and writes it out again. Names
 * are compared without regard to case throughout, and the spelling seen first is kept.
 */
#include "Source/Platform/Registry/internal/RegistryHive.h"

#include <cstdio>

#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

constexpr std::string_view Header = "REGEDIT4";
constexpr std::string_view HexDigits = "0123456789abcdef";

// Gives -1 for anything but a hex digit; callers test for that before they shift the result into a
// number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char lower = String::FoldCase(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

bool IsStringType(std::uint32_t type) { return type == Registry::ValueString || type == Registry::ValueExpandString; }

// TakeQuoted undoes this: C:\Games becomes "C:\\Games" and back. Line ends are not escaped, so
// text holding one must not come here.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string HexBytes(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back(',');
    // Without the cast a byte above 0x7F could be negative and index outside the digits. Byte 0x0c
    // gives 0 and c.
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    text.push_back(HexDigits[byte >> 4]);
    text.push_back(HexDigits[byte & 0xF]);
  }
  return text;
}

std::string FormatData(const HiveValue& value) {
  // A quoted string must fit on one line, so one with a line end is written as hex bytes under its
  // type number: a, newline, b becomes 61,0a,62,00.
  const bool hasLineEnd = value.data.find_first_of("\r\n") != std::string::npos;
  if (value.type == Registry::ValueString && !hasLineEnd) return Quote(value.data);
  if (value.type == Registry::ValueDword && value.data.size() == 4) {
    std::uint32_t number = 0;
    // The stored bytes are lowest first, so the loop starts at the highest: 0c 00 00 00 gives
    // 0x0000000c on any machine.
    for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(value.data[i]);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", number);
    return text;
  }
  if (value.type == Registry::ValueBinary) return "hex:" + HexBytes(value.data);
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  // The hex form of a string carries a terminator, which ParseData takes off again. A dword value
  // whose data is not four bytes also ends up here, so its bytes survive the round trip.
  return prefix + HexBytes(IsStringType(value.type) ? value.data + std::string(1, '\0') : value.data);
}

void FormatKey(const HiveKey& key, const std::string& path, bool isRoot, std::string* text) {
  // The root gets a section only when it has values. Other keys get one even when empty, or they
  // would vanish at the next load.
  if (!isRoot || !key.values.empty()) {
    *text += "[" + path + "]\n";
    for (const HiveValue& value : key.values) {
      *text += value.name.empty() ? std::string("@") : Quote(value.name);
      *text += "=" + FormatData(value) + "\n";
    }
    *text += "\n";
  }
  for (const auto& subKey : key.subKeys) FormatKey(*subKey, path + "\\" + subKey->name, false, text);
}

// Reads a quoted text at the start of *line (escapes '\\' and '\"' only) and removes it from the line.
bool TakeQuoted(std::string_view* line, std::string* text) {
  if (line->empty() || line->front() != '"') return false;
  text->clear();
  for (std::size_t at = 1; at < line->size(); ++at) {
    char c = (*line)[at];
    // The rest of the line is left to the caller: "Version"=dword:0000000c yields Version and
    // leaves =dword:0000000c.
    if (c == '"') {
      line->remove_prefix(at + 1);
      return true;
    }
    if (c == '\\') {
      if (at + 1 >= line->size()) return false;
      c = (*line)[++at];
      if (c != '\\' && c != '"') return false;
    }
    text->push_back(c);
  }
  return false;
}

// Ignores case and leaves the line untouched on a mismatch, so ParseData can try one prefix after
// another.
bool TakePrefix(std::string_view* line, std::string_view prefix) {
  if (line->size() < prefix.size() || !NamesEqual(line->substr(0, prefix.size()), prefix)) return false;
  line->remove_prefix(prefix.size());
  return true;
}

bool ParseHexNumber(std::string_view digits, std::uint32_t* number) {
  // Eight digits are the most that fit in 32 bits, so the shifts below lose nothing.
  if (digits.empty() || digits.size() > 8) return false;
  *number = 0;
  for (char c : digits) {
    int digit = HexValue(c);
    if (digit < 0) return false;
    *number = *number << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool ParseHexBytes(std::string_view text, std::string* bytes) {
  bytes->clear();
  // No text means no bytes, which is how empty binary data is written.
  if (text.empty()) return true;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view token = text.substr(0, comma);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    // Each token must be exactly two digits once spaces are trimmed, so "0c, 00" passes while a
    // trailing comma leaves an empty token and fails.
    if (token.size() != 2 || HexValue(token[0]) < 0 || HexValue(token[1]) < 0) return false;
    bytes->push_back(static_cast<char>(HexValue(token[0]) << 4 | HexValue(token[1])));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// The data behind "name=".
bool ParseData(std::string_view data, HiveValue* value) {
  if (!data.empty() && data.front() == '"') {
    value->type = Registry::ValueString;
    // Anything after the closing quote makes the line invalid.
    return TakeQuoted(&data, &value->data) && data.empty();
  }
  if (TakePrefix(&data, "dword:")) {
    std::uint32_t number;
    if (!ParseHexNumber(data, &number)) return false;
    value->type = Registry::ValueDword;
    value->data.clear();
    // Stores the lowest byte first whatever the machine's order, matching the loop in FormatData.
    for (int i = 0; i < 4; ++i) value->data.push_back(static_cast<char>(number >> (8 * i) & 0xFF));
    return true;
  }
  if (TakePrefix(&data, "hex:")) {
    value->type = Registry::ValueBinary;
    return ParseHexBytes(data, &value->data);
  }
  if (!TakePrefix(&data, "hex(")) return false;
  std::size_t close = data.find("):");
  if (close == std::string_view::npos || !ParseHexNumber(data.substr(0, close), &value->type)) return false;
  if (!ParseHexBytes(data.substr(close + 2), &value->data)) return false;
  // Takes off one zero only, the one FormatData adds; removing more would change data that itself
  // ends in zeros.
  if (IsStringType(value->type) && !value->data.empty() && value->data.back() == '\0') value->data.pop_back();
  return true;
}

bool ParseValueLine(std::string_view line, HiveKey* key) {
  HiveValue value;
  // The line must not be empty, which ParseHive sees to. After @ the name stays empty, and that is
  // the default value.
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!TakeQuoted(&line, &value.name)) {
    return false;
  }
  if (line.empty() || line.front() != '=') return false;
  if (!ParseData(line.substr(1), &value)) return false;
  // When a name comes twice in a section, the last data wins and the first spelling and position
  // stay.
  if (HiveValue* existing = key->FindValue(value.name)) {
    existing->type = value.type;
    existing->data = std::move(value.data);
  } else {
    key->values.push_back(std::move(value));
  }
  return true;
}

// The key a section line names, made when missing; null when the line names no key of this hive.
HiveKey* SectionKey(std::string_view line, Registry::Hive hive, HiveKey* root) {
  if (line.size() < 2 || line.back() != ']') return nullptr;
  std::string_view path = line.substr(1, line.size() - 2);
  std::string_view rootName = HiveRootName(hive);
  if (!TakePrefix(&path, rootName)) return nullptr;
  if (path.empty()) return root;
  // The root name must end here or be followed by a separator, so HKEY_CURRENT_USERS is not taken
  // for HKEY_CURRENT_USER.
  if (path.front() != '\\') return nullptr;
  std::vector<std::string> components;
  if (SplitKeyPath(path.substr(1), &components) != Debug::ErrorNone) return nullptr;
  HiveKey* key = root;
  for (const std::string& component : components) key = key->AddSubKey(component);
  return key;
}

}  // namespace

// The keys are owned through pointers, so a result stays valid when the list grows, until that key
// itself is removed.
HiveKey* HiveKey::FindSubKey(std::string_view subKeyName) const {
  for (const auto& subKey : subKeys) {
    if (NamesEqual(subKey->name, subKeyName)) return subKey.get();
  }
  return nullptr;
}

// Points into the vector of values, so adding or erasing a value may invalidate the result.
HiveValue* HiveKey::FindValue(std::string_view valueName) {
  for (HiveValue& value : values) {
    if (NamesEqual(value.name, valueName)) return &value;
  }
  return nullptr;
}

HiveKey* HiveKey::AddSubKey(std::string_view subKeyName) {
  // An existing key is returned as it is and keeps its spelling, so no two sub keys of one parent
  // differ only in case.
  if (HiveKey* existing = FindSubKey(subKeyName)) return existing;
  subKeys.push_back(std::make_unique<HiveKey>());
  subKeys.back()->name = std::string(subKeyName);
  return subKeys.back().get();
}

const char* HiveRootName(Registry::Hive hive) {
  switch (hive) {
    case Registry::Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Registry::Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Registry::Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (String::FoldCase(a[i]) != String::FoldCase(b[i])) return false;
  }
  return true;
}

std::int32_t SplitKeyPath(std::string_view path, std::vector<std::string>* components) {
  components->clear();
  if (!path.empty() && path.front() == '\\') return Debug::ErrorBadPathName;
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return Debug::ErrorNone;
  for (;;) {
    std::size_t separator = path.find('\\');
    std::string_view component = path.substr(0, separator);
    if (component.empty()) return Debug::ErrorBadPathName;
    if (component.size() > Registry::MaxKeyNameBytes) return Debug::ErrorInvalidParameter;
    for (char c : component) {
      // Control characters, line ends among them, would break the section line. The cast keeps
      // bytes from 0x80 up from counting as negative, so they pass.
      if (static_cast<unsigned char>(c) < 0x20) return Debug::ErrorInvalidParameter;
    }
    components->emplace_back(component);
    if (separator == std::string_view::npos) return Debug::ErrorNone;
    path.remove_prefix(separator + 1);
  }
}

bool ParseHive(std::string_view text, Registry::Hive hive, HiveKey* root) {
  root->values.clear();
  root->subKeys.clear();
  bool headerSeen = false;
  HiveKey* section = nullptr;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      // The first line that is neither empty nor a comment must be exactly this header.
      if (line != Header) return false;
      headerSeen = true;
    } else if (line.front() == '[') {
      section = SectionKey(line, hive, root);
      if (section == nullptr) return false;
    } else if (section == nullptr || !ParseValueLine(line, section)) {
      return false;
    }
  }
  // Text without a header is refused, so an empty file is not taken for an empty hive.
  return headerSeen;
}

std::string FormatHive(const HiveKey& root, Registry::Hive hive) {
  std::string text = std::string(Header) + "\n\n";
  FormatKey(root, HiveRootName(hive), true, &text);
  return text;
}

}  // namespace Kestrune::Platform
