// The one form a game identifier takes wherever the game library is asked for it (registering, adding,
// finding and removing tasks): a GUID in braces with upper-case hex digits,
// "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}". Reentrant.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::GamesExplorer {

// The canonical form of a GUID written with or without braces, in either case of hex digits, in
// *canonical. False, *canonical untouched, for any other text.
bool CanonicalGameId(std::string_view text, std::string* canonical);

}  // namespace Kestrune::GamesExplorer
