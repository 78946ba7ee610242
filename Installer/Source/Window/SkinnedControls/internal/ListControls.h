// The skinned controls drawn in fixed colours around text: CColorEdit (a frameless edit control) and
// CColorListCtrl (a list whose rows and header, CColorListHeader, take the skin's colours). Their
// edit's text is drawn by the skinned dialog's renderer in the edit's colours; the list and its header
// draw what the list holds (ListContents). The skinned error list's text is a CColorEdit; no dialog has
// a list view for CColorListCtrl: only a layout row with LayoutListControl makes one, and neither
// progress layout has such a row, so the list and its header are drawn by their tests alone. UI thread
// only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"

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

// A column of a list and its header: the header's text, its width and how its texts are aligned.
enum class ListColumnAlign { Left, Centre, Right };
struct ListColumn {
  std::string text;
  int width = 0;
  ListColumnAlign align = ListColumnAlign::Left;
};

// Row states of a list.
enum ListRowState : std::uint32_t { ListRowFocused = 0x1, ListRowSelected = 0x2, ListRowDropHighlighted = 0x8 };

struct ListRow {
  std::vector<std::string> cells;  // one per column
  std::uint32_t state = 0;
  // Colours the list's parent chose for the row (its answer to the custom-draw question).
  bool ownColours = false;
  SkinColour text = 0;
  SkinColour background = 0;
};

// What a list shows, in its own pixels.
struct ListContents {
  std::vector<ListColumn> columns;
  std::vector<ListRow> rows;
  int headerHeight = 0;
  int rowHeight = 0;
  bool focused = false;              // the list has the keyboard focus
  bool showSelectionAlways = false;  // its selection shows while it has not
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
  // Each column's box in the fill colour, with lines in the line colour on its right edge (and the first
  // one's left edge) from 2 pixels below the top to 3 above the foot and along its foot, its text inset
  // by 5 and 2 as the column aligns it; the fill colour right of the columns.
  void PaintHeader(Window::Surface& target, const std::vector<ListColumn>& columns) const;

 private:
  ListHeaderColours colours_;
};

class CColorListCtrl : public CKSCustomWnd {
 public:
  static constexpr SkinColour HighlightColour = 0xC56131;
  static constexpr SkinColour RowLineColour = 0x393939;

  void SetColors(SkinColour text, SkinColour textBackground, SkinColour background);
  SkinColour TextColour() const { return text_; }
  SkinColour TextBackground() const { return textBackground_; }
  SkinColour Background() const { return background_; }
  CColorListHeader& Header() { return header_; }

  // A row is highlighted when it is a drop target, or selected while the list has the focus or shows
  // its selection always.
  static bool IsRowHighlighted(std::uint32_t rowState, bool listFocused, bool showSelectionAlways);
  // The header, then each row: a highlighted row filled over its first column in the highlight colour,
  // another over the whole row in its background, both outlined; the first column's text inset by two
  // spaces and cut with "..."; each further column's text likewise, aligned as the column says, in a
  // cell border unless the row is highlighted; the focused row of a focused list in a dotted frame; the
  // background beside and below the rows.
  void PaintList(Window::Surface& target, const ListContents& contents) const;

 private:
  SkinColour text_ = 0x000000;
  SkinColour textBackground_ = 0xFFFFFF;
  SkinColour background_ = 0xFFFFFF;
  CColorListHeader header_;
};

}  // namespace Kestrune::Installer
