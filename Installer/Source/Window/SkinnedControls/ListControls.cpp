#include "Installer/Source/Window/SkinnedControls/ListControls.h"

namespace Kestrune::Installer {

void CColorEdit::SetColours(SkinColour text, SkinColour background) {
  text_ = text;
  background_ = background;
}

void CColorListCtrl::SetColors(SkinColour text, SkinColour textBackground, SkinColour background) {
  text_ = text;
  textBackground_ = textBackground;
  background_ = background;
}

bool CColorListCtrl::IsRowHighlighted(std::uint32_t rowState, bool listFocused, bool showSelectionAlways) {
  if ((rowState & ListRowDropHighlighted) != 0) return true;
  return (rowState & ListRowSelected) != 0 && (listFocused || showSelectionAlways);
}

}  // namespace Kestrune::Installer
