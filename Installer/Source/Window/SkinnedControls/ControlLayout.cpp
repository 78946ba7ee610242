/*
 * Turns a table of rows into placed and skinned dialog controls. SetLayout copies the rows, image
 * sets are added under control ids, and SkinDialog then places each window it finds and attaches a
 * control of the kind the flags ask for. Image sets must be added before SkinDialog, which looks
 * them up while building. The rows and the made controls are parallel lists joined by index, so
 * they must change size together.
 */
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"

#include <algorithm>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

constexpr int ProgressFillInset = 12;
constexpr SkinColour DisabledTextColour = 0x7F7F7F;

// Rows of both progress layouts; the patch-note row's flags are set per layout.
constexpr int PatchNoteAreaId = 1067;
// A negative x or y counts back from the right or bottom edge of the dialog. The patch-note row
// must stay first, because ProgressRowsFor changes the front row.
const ControlLayout ProgressRows[] = {
    {PatchNoteAreaId, 20, 52, 490, 308, "", LayoutPlace | 0x10, 0, 0},
    {1022, 9, -85, 511, 40, "", LayoutPlace | LayoutProgressBar, 0, 0},
    {1024, 30, -41, 356, 19, "", LayoutPlace | LayoutStatic | LayoutVerticalCentre, 0xC8C8C8, 0},
    {1004, 399, -48, 111, 33, "", LayoutPlace | LayoutPushButton, 0, 0},
};

std::vector<ControlLayout> ProgressRowsFor(bool patchNote) {
  std::vector<ControlLayout> rows(std::begin(ProgressRows), std::end(ProgressRows));
  if (!patchNote) rows.front().flags |= LayoutHide;
  return rows;
}

// Keeps a control that already has the wanted type, so skinning again leaves pointers from
// FindControl valid; an empty slot or another type gets a new object.
template <typename Control>
Control& MakeControl(std::unique_ptr<CKSCustomWnd>& slot) {
  if (dynamic_cast<Control*>(slot.get()) == nullptr) slot = std::make_unique<Control>();
  return static_cast<Control&>(*slot);
}

}  // namespace

// Both tables are built on the first call and never destroyed, so the returned span stays valid.
std::span<const ControlLayout> ProgressDialogLayout(bool patchNote) {
  static const NoDestructor<std::vector<ControlLayout>> normal(ProgressRowsFor(false));
  static const NoDestructor<std::vector<ControlLayout>> withPatchNote(ProgressRowsFor(true));
  return patchNote ? *withPatchNote : *normal;
}

void ControlLayoutTable::SetLayout(std::span<const ControlLayout> rows, const Window::Surface* background) {
  ReleaseControls();
  // A row with id 0 ends the table; it and the rows after it are not copied.
  const auto end = std::find_if(rows.begin(), rows.end(), [](const ControlLayout& row) { return row.id == 0; });
  rows_.assign(rows.begin(), end);
  made_.clear();
  made_.resize(rows_.size());
  background_ = background;
  resolved_ = false;
}

bool ControlLayoutTable::AddImageSet(const ControlImageSet& set) {
  // The first set for an id wins, and a second one is refused.
  if (FindImageSet(set.id) != nullptr) return false;
  imageSets_.push_back(set);
  return true;
}

// Stops at the first refused set; those added before it stay.
bool ControlLayoutTable::AddImageSets(std::span<const ControlImageSet> sets) {
  return std::all_of(sets.begin(), sets.end(), [this](const ControlImageSet& set) { return AddImageSet(set); });
}

// The pointer goes into a vector, so adding another set may make it invalid.
const ControlImageSet* ControlLayoutTable::FindImageSet(int id) const {
  const auto found =
      std::find_if(imageSets_.begin(), imageSets_.end(), [id](const ControlImageSet& set) { return set.id == id; });
  return found != imageSets_.end() ? &*found : nullptr;
}

void ControlLayoutTable::ResolvePositions(const SkinnedDialogWindow& dialog) {
  // Rows are changed in place, so this must run once per layout: a coordinate still negative would
  // be shifted again. With a client height of 400, y = -85 becomes 315, and a later resize does
  // not change it.
  if (resolved_) return;
  resolved_ = true;
  for (ControlLayout& row : rows_) {
    if (row.x < 0) row.x += dialog.ClientWidth();
    if (row.y < 0) row.y += dialog.ClientHeight();
    // Zero means no colour was given, so a row cannot ask for colour 0 itself.
    if (row.colour == 0) row.colour = DefaultColour;
    if (row.colour2 == 0) row.colour2 = DefaultColour2;
  }
}

void ControlLayoutTable::SkinDialog(SkinnedDialogWindow& dialog) {
  if (rows_.empty()) return;
  ResolvePositions(dialog);
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    const ControlLayout& row = rows_[index];
    SkinnedWindow* window = dialog.FindControl(row.id);
    if (window == nullptr) continue;
    // Hiding and disabling also apply to rows without LayoutPlace, but such rows get no control.
    if ((row.flags & LayoutHide) != 0) window->Hide();
    if ((row.flags & LayoutDisable) != 0) window->Disable();
    if ((row.flags & LayoutPlace) == 0) continue;
    window->SetBounds({row.x, row.y, row.x + row.width, row.y + row.height});
    SkinControl(index, *window);
  }
}

// The kinds are tested in order and the first match wins. A control is made even without an image
// set, so SetButtonImages can supply a button's pictures later.
void ControlLayoutTable::SkinControl(std::size_t index, SkinnedWindow& window) {
  const ControlLayout& row = rows_[index];
  std::unique_ptr<CKSCustomWnd>& slot = made_[index].control;
  const ControlImageSet* images = FindImageSet(row.id);
  if ((row.flags & (LayoutPushButton | LayoutCheckBox)) != 0) {
    CKSBmpButton& button = MakeControl<CKSBmpButton>(slot);
    if (images != nullptr) {
      button.SetImages({images->images[0], images->images[1], images->images[2], images->images[3]},
                       CKSBmpButton::DialogKeyColour);
      if ((row.flags & LayoutCheckBox) != 0 && images->images[4] != nullptr) {
        button.SetCheckImages(images->images[4], images->images[5]);
      }
    }
    // Attaching comes before SizeToBitmap, which does nothing without a window. The picture's size
    // then replaces the row's width and height.
    button.Attach(window);
    // The row's position is also the offset into the background, so the control shows the part of
    // the dialog picture behind it.
    button.SetBitmap(background_, row.x, row.y);
    if ((row.flags & LayoutCheckBox) == 0) button.SetCornerRadius(CKSBmpButton::DialogCornerRadius);
    button.SizeToBitmap();
  } else if ((row.flags & LayoutStatic) != 0) {
    CKSStatic& label = MakeControl<CKSStatic>(slot);
    label.Attach(window);
    label.SetBitmap(background_, row.x, row.y);
    // An empty row text keeps the text the window already has.
    if (!row.text.empty()) window.SetText(row.text);
    label.SetColours(row.colour, row.colour2);
    label.SetExtraTextFlags(((row.flags & LayoutVerticalCentre) != 0 ? std::uint32_t{TextVerticalCentre} : 0u) |
                            ((row.flags & LayoutBottom) != 0 ? std::uint32_t{TextBottom} : 0u));
    label.SetAlwaysUnderline((row.flags & LayoutUnderline) != 0);
  } else if ((row.flags & LayoutProgressBar) != 0) {
    CKSProgressBar& bar = MakeControl<CKSProgressBar>(slot);
    if (images != nullptr) {
      bar.SetImages(images->images[0], images->images[1],
                    {ProgressFillInset, 0, row.width - ProgressFillInset, row.height});
    }
    bar.Attach(window);
    bar.SetBitmap(background_, row.x, row.y);
    bar.SizeToBitmap();
  } else if ((row.flags & LayoutListControl) != 0) {
    CColorListCtrl& list = MakeControl<CColorListCtrl>(slot);
    list.Attach(window);
    list.SetColors(0xFFFFFF, 0x000000, 0x000000);
    list.Header().SetColors({0xFFFFFF, 0x000000, 0x000000, 0x393939});
  }
}

// Uses the rows' coordinates as they stand, so ResolvePositions must have run first.
void ControlLayoutTable::DrawTexts(Window::Surface& target) const {
  for (const ControlLayout& row : rows_) {
    if ((row.flags & LayoutDrawnText) == 0 || (row.flags & LayoutHide) != 0) continue;
    const std::uint32_t colour = SkinColourPixel((row.flags & LayoutDisable) != 0 ? DisabledTextColour : row.colour);
    Window::Surface area(row.width, row.height);
    if (area.IsEmpty()) continue;
    // The text is drawn on a copy of the target's pixels that is then put back, so lines below the
    // row's height do not spill onto the dialog.
    area.Copy(target, {row.x, row.y, row.x + row.width, row.y + row.height}, 0, 0);
    int y = 0;
    for (const std::string& line : WrapDialogText(row.text, row.width)) {
      DrawDialogText(area, line, 0, y, colour);
      y += DialogLineHeight();
    }
    target.Copy(area, area.Bounds(), row.x, row.y);
  }
}

// Null means either an unknown id or a row with no control made.
CKSCustomWnd* ControlLayoutTable::FindControl(int id) const {
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    if (rows_[index].id == id) return made_[index].control.get();
  }
  return nullptr;
}

void ControlLayoutTable::SetButtonImages(int id, const ButtonImages& images) {
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    if (rows_[index].id != id || (rows_[index].flags & (LayoutPushButton | LayoutPlace)) == 0) continue;
    // The cast gives null for an empty slot or another kind of control, so before SkinDialog this
    // changes nothing. The new pictures are stored without asking for a repaint.
    if (auto* button = dynamic_cast<CKSBmpButton*>(made_[index].control.get())) {
      button->SetImages(images, CKSBmpButton::DialogKeyColour);
      return;
    }
  }
}

// Each control lets go of its window before it is destroyed. The slots remain, so the indexes
// still match the rows.
void ControlLayoutTable::ReleaseControls() {
  for (Row& row : made_) {
    if (row.control != nullptr) row.control->Detach();
    row.control.reset();
  }
}

// Unlike SetLayout, this also drops the image sets; SkinDialog then does nothing until a new
// layout is set.
void ControlLayoutTable::Reset() {
  ReleaseControls();
  rows_.clear();
  made_.clear();
  imageSets_.clear();
  background_ = nullptr;
  resolved_ = false;
}

}  // namespace Kestrune::Installer
