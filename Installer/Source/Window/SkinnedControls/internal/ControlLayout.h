// ControlLayoutTable: moves, hides, disables and skins the controls of a dialog from a table of rows,
// one per control id. Each table keeps its own copy of the rows and resolves the positions that count
// from the right or bottom edge for its own dialog, so two dialogs of different sizes each get theirs.
// The skinned progress dialog's two layouts are ProgressDialogLayout. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/internal/BitmapControls.h"
#include "Installer/Source/Window/SkinnedControls/internal/ListControls.h"

namespace Kestrune::Installer {

// Flag bits of a row.
enum ControlLayoutFlags : std::uint32_t {
  LayoutListControl = 0x01,
  LayoutProgressBar = 0x02,
  LayoutPushButton = 0x04,
  LayoutCheckBox = 0x08,
  LayoutStatic = 0x20,
  LayoutPlace = 0x80,  // move and size to (x, y, w, h); only such rows get a skinned control
  LayoutDrawnText = 0x800,
  LayoutUnderline = 0x1000,
  LayoutVerticalCentre = 0x2000,
  LayoutHide = 0x4000,
  LayoutDisable = 0x8000,
  LayoutBottom = 0x80000,
};

struct ControlLayout {
  int id = 0;
  int x = 0;  // negative: from the right edge
  int y = 0;  // negative: from the bottom edge
  int width = 0;
  int height = 0;
  std::string text;
  std::uint32_t flags = 0;
  SkinColour colour = 0;   // 0: the table's default colour
  SkinColour colour2 = 0;  // 0: the table's second default colour
};

// Pictures for one control: off, over, down, disabled, checked and disabled-checked for a button; fill
// and empty (the first two) for a progress bar.
struct ControlImageSet {
  int id = 0;
  const Window::Surface* images[6] = {};
};

class ControlLayoutTable {
 public:
  // Takes a copy of the rows (they end at the first id 0, or with the span) and the dialog's background.
  void SetLayout(std::span<const ControlLayout> rows, const Window::Surface* background);
  // False when a set of that id is there already.
  bool AddImageSet(const ControlImageSet& set);
  // In order; false at the first duplicate (the sets before it stay).
  bool AddImageSets(std::span<const ControlImageSet> sets);
  const ControlImageSet* FindImageSet(int id) const;

  // Once per table: negative positions count from the dialog's right and bottom edges, and colours of
  // 0 take the defaults.
  void ResolvePositions(const SkinnedDialogWindow& dialog);
  const std::vector<ControlLayout>& Rows() const { return rows_; }

  // Applies the rows to the dialog's controls; rows whose control is missing are skipped.
  void SkinDialog(SkinnedDialogWindow& dialog);
  // Draws the texts of the rows that the table draws itself (not hidden ones) into their rectangles,
  // wrapped, in their colours (grey for disabled rows). The rows must be resolved.
  void DrawTexts(Window::Surface& target) const;
  // The control object the table made for the first row of the id, or null.
  CKSCustomWnd* FindControl(int id) const;
  // The first button row of the id gets these pictures.
  void SetButtonImages(int id, const ButtonImages& images);

  // Deletes the control objects the table made (the rows lose their hide bit for them).
  void ReleaseControls();
  // Releases the controls, forgets the rows, the background and the image sets.
  void Reset();

 private:
  struct Row {
    std::unique_ptr<CKSCustomWnd> control;
  };
  void SkinControl(std::size_t index, SkinnedWindow& window);

  std::vector<ControlLayout> rows_;
  std::vector<Row> made_;  // beside rows_, one per row
  const Window::Surface* background_ = nullptr;
  bool resolved_ = false;
  static constexpr SkinColour DefaultColour = 0x000000;
  static constexpr SkinColour DefaultColour2 = 0xFFFFFF;
  std::vector<ControlImageSet> imageSets_;
};

// The progress dialog's rows: the patch-note area (shown only in the patch-note layout), the progress
// bar, the status line and the Cancel button.
std::span<const ControlLayout> ProgressDialogLayout(bool patchNote);

}  // namespace Kestrune::Installer
