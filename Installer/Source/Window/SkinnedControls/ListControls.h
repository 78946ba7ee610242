// The skinned controls drawn in fixed colours around text: CColorEdit (a frameless edit control) and
// CColorListCtrl (a list whose rows and header, CColorListHeader, take the skin's colours). Their
// drawing is done by the system's own controls under Windows; here they keep the colours and rules the
// dialogs set. UI thread only.
#pragma once

#include <cstdint>

#include "Installer/Source/Window/SkinnedControls/SkinnedControl.h"

namespace Kestrune::Installer {

class CColorEdit : public CKSCustomWnd {
 public:
  void SetFrameless(bool frameless) { frameless_ = frameless; }
  bool IsFrameless() const { return frameless_; }
  // The text and the field behind it.
  void SetColours(SkinColour text, SkinColour background);
  SkinColour TextColour() const { return text_; }
  SkinColour Background() const { return background_; }

 private:
  bool frameless_ = false;
  SkinColour text_ = 0x000000;
  SkinColour background_ = 0xFFFFFF;
};

struct ListHeaderColours {
  SkinColour text = 0x000000;
  SkinColour textBackground = 0xFFFFFF;
  SkinColour fill = 0xFFFFFF;
  SkinColour line = 0x7F7F7F;
};

class CColorListHeader : public CKSCustomWnd {
 public:
  void SetColors(const ListHeaderColours& colours) { colours_ = colours; }
  const ListHeaderColours& Colours() const { return colours_; }

 private:
  ListHeaderColours colours_;
};

// Row states of a list.
enum ListRowState : std::uint32_t { ListRowSelected = 0x2, ListRowDropHighlighted = 0x8 };

class CColorListCtrl : public CKSCustomWnd {
 public:
  static constexpr SkinColour HighlightColour = 0xC56131;

  void SetColors(SkinColour text, SkinColour textBackground, SkinColour background);
  SkinColour TextColour() const { return text_; }
  SkinColour TextBackground() const { return textBackground_; }
  SkinColour Background() const { return background_; }
  CColorListHeader& Header() { return header_; }

  // A row is highlighted when it is a drop target, or selected while the list has the focus or shows
  // its selection always.
  static bool IsRowHighlighted(std::uint32_t rowState, bool listFocused, bool showSelectionAlways);

 private:
  SkinColour text_ = 0x000000;
  SkinColour textBackground_ = 0xFFFFFF;
  SkinColour background_ = 0xFFFFFF;
  CColorListHeader header_;
};

}  // namespace Kestrune::Installer
