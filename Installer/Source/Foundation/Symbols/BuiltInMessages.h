// The installer's own English texts of its messages: the words a message shows when the product's
// message table (Localization.xml) has no text for its key, so that a product which translates only a
// few messages still shows sentences, never keys. A text takes the conversions its key ends in, in the
// same order (or by position, "%2$s").
#pragma once

#include <span>
#include <string_view>

namespace Kestrune::Installer {

struct BuiltInMessage {
  std::string_view key;
  std::string_view text;
};

// Every built-in text, sorted by key.
std::span<const BuiltInMessage> GetBuiltInMessages();
// The built-in text of `key`, or null when the installer has none.
const std::string_view* FindBuiltInMessage(std::string_view key);

}  // namespace Kestrune::Installer
