/*
 * Paints a skinned list into a surface, from colours stored beforehand and contents passed in with
 * each call. PaintList clears the target, lets the header paint itself on a surface of its own,
 * then works down the rows, choosing each one's colours before its text goes on top. Header and
 * rows step through the same column widths, which keeps their edges aligned. The colour setters
 * only store values, so a change shows at the next painting.
 */
#include "Installer/Source/Window/SkinnedControls/internal/ListControls.h"

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinDC.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint32_t CellTextFlags = TextEndEllipsis | TextNoPrefix | TextSingleLine | TextVerticalCentre;
constexpr int HeaderInsetX = 5;
constexpr int HeaderInsetY = 2;
// With a header 22 high the dividers cover rows 2 to 18, as the lower bound 22 - 3 = 19 is
// exclusive.
constexpr int HeaderLineFromTop = 2;
constexpr int HeaderLineFromFoot = 3;

std::uint32_t AlignFlags(ListColumnAlign align) {
  if (align == ListColumnAlign::Centre) return TextCentre;
  return align == ListColumnAlign::Right ? std::uint32_t{TextRight} : 0u;
}

// Draws a one-pixel border just inside the rectangle, whose right and bottom are exclusive: {0,
// 22, 150, 42} gets rows 22 and 41 and columns 0 and 149.
void Frame(Window::Surface& target, const Window::Rect& rect, SkinColour colour) {
  const std::uint32_t pixel = SkinColourPixel(colour);
  target.Fill({rect.left, rect.top, rect.right, rect.top + 1}, pixel);
  target.Fill({rect.left, rect.bottom - 1, rect.right, rect.bottom}, pixel);
  target.Fill({rect.left, rect.top, rect.left + 1, rect.bottom}, pixel);
  target.Fill({rect.right - 1, rect.top, rect.right, rect.bottom}, pixel);
}

int ColumnsWidth(const std::vector<ListColumn>& columns) {
  int width = 0;
  for (const ListColumn& column : columns) width += column.width;
  return width;
}

}  // namespace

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

void CColorListHeader::PaintHeader(Window::Surface& target, const std::vector<ListColumn>& columns) const {
  const int height = target.Height();
  const std::uint32_t line = SkinColourPixel(colours_.line);
  SkinDC dc(target);
  int left = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Window::Rect box{left, 0, left + columns[i].width, height};
    target.Fill(box, SkinColourPixel(colours_.fill));
    // Only the first column needs a left line; the others stand against their neighbour's right
    // line.
    if (i == 0) target.Fill({box.left, HeaderLineFromTop, box.left + 1, height - HeaderLineFromFoot}, line);
    target.Fill({box.right - 1, HeaderLineFromTop, box.right, height - HeaderLineFromFoot}, line);
    target.Fill({box.left, height - 1, box.right, height}, line);
    const Window::Rect text{box.left + HeaderInsetX, HeaderInsetY, box.right - HeaderInsetX, height - HeaderInsetY};
    // The insets keep this fill off the dividers and the foot line already drawn.
    target.Fill(text, SkinColourPixel(colours_.textBackground));
    dc.DrawText(columns[i].text, text, CellTextFlags | AlignFlags(columns[i].align), colours_.text);
    left = box.right;
  }
  target.Fill({left, 0, target.Width(), height}, SkinColourPixel(colours_.fill));
}

void CColorListCtrl::PaintList(Window::Surface& target, const ListContents& contents) const {
  target.Fill(target.Bounds(), SkinColourPixel(background_));
  Window::Surface header(target.Width(), contents.headerHeight);
  if (!header.IsEmpty()) {
    header_.PaintHeader(header, contents.columns);
    target.Copy(header, header.Bounds(), 0, 0);
  }
  // The row loop reads columns[0], so a list without columns must stop here.
  if (contents.columns.empty()) return;
  const int inset = 2 * MeasureDialogText(" ");
  const int rowsWidth = ColumnsWidth(contents.columns);
  SkinDC dc(target);
  int top = contents.headerHeight;
  for (const ListRow& row : contents.rows) {
    const SkinColour text = row.ownColours ? row.text : text_;
    const SkinColour background = row.ownColours ? row.background : background_;
    const bool highlighted = IsRowHighlighted(row.state, contents.focused, contents.showSelectionAlways);
    const Window::Rect item{0, top, rowsWidth, top + contents.rowHeight};
    const Window::Rect label{0, top, contents.columns[0].width, item.bottom};
    // A highlight covers the first column only; the row's other cells then show the list's
    // background, even if the row has its own.
    const Window::Rect filled = highlighted ? label : item;
    target.Fill(filled, SkinColourPixel(highlighted ? HighlightColour : background));
    Frame(target, filled, RowLineColour);
    int left = 0;
    for (std::size_t i = 0; i < contents.columns.size(); ++i) {
      const Window::Rect cell{left, top, left + contents.columns[i].width, item.bottom};
      if (i > 0 && !highlighted) Frame(target, cell, RowLineColour);
      // A row may have fewer cells than there are columns; the rest stay without text.
      if (i < row.cells.size()) {
        // The first column is drawn left-aligned whatever its align says.
        dc.DrawText(row.cells[i], {cell.left + inset, cell.top, cell.right - inset, cell.bottom},
                    CellTextFlags | (i > 0 ? AlignFlags(contents.columns[i].align) : 0), text);
      }
      left = cell.right;
    }
    // Drawn last, so that the dots lie over the frames and span all columns, even on a highlighted
    // row.
    if ((row.state & ListRowFocused) != 0 && contents.focused) target.FillDottedFrame(item, SkinColourPixel(text));
    top = item.bottom;
  }
}

}  // namespace Kestrune::Installer
