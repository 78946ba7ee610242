// The page parser: reads one page file and builds the page into the page view. Every element opens
// with its attributes, in file order: `page` sets the page-wide settings (background, font, colours,
// title, cursor, redirect), widget elements (`static_text`, `page_link`, `radio_button`, ...) become
// widgets drawn in file order, `overlay` parses another page file into the same page at an offset,
// `mask` sets the window's drag area, and the load-time elements store or start what runs while the
// page shows. `if`/`then`/`else` switch regions of the file off. An unknown element or attribute is an
// error; the parse goes on to the end and returns the worst status of all elements.
//
// Values are expanded through the page texts (PageLocalization) or the page metrics (PageVisuals), each
// attribute as its table says. Data-file names that would leave the installer data (a "..", a root, a
// drive) are refused before anything is extracted.
//
// Thread safety: UI thread only; one parser for one parse.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"
#include "Installer/Source/Pages/PageView/PageView.h"

namespace Kestrune::Installer {

class InstallerData;

class InstallerPageParser : public XMLParser {
 public:
  // The default text, hover and pressed colours of a page without a `page` element.
  static constexpr std::uint32_t DefaultTextColor = 0xFFFFFF00;
  static constexpr std::uint32_t DefaultOverColor = 0xFFFF0000;
  static constexpr std::uint32_t DefaultDownColor = 0xFFFFFFFF;

  // A parser that adds `offset` to the position of every widget it makes (an overlay's position).
  explicit InstallerPageParser(PageView& view, Point offset = {}) : view_(view), offset_(offset) {}

  // Creates, checks, lays out and adds one widget of the type from the element's attributes; returns
  // the element's status. Nothing while a condition region is off.
  InstallerStatus CreateWidgetOfType(WidgetType type, const char* const* attributes);

  // For the attribute handlers.
  PageView& View() { return view_; }
  const Win32Font* defaultFont = nullptr;
  std::uint32_t defaultColors[3] = {DefaultTextColor, DefaultOverColor, DefaultDownColor};

 protected:
  InstallerStatus BeginParse() override { return {}; }
  InstallerStatus StartElement(const char* name, const char* const* attributes) override;
  InstallerStatus CharacterData(const char*, int) override { return {}; }
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndParse() override { return {}; }

 private:
  InstallerStatus CheckHotkey(Widget& widget) const;
  InstallerStatus ReadChoice(Widget& widget);

  PageView& view_;
  Point offset_;
  Widget* currentSlideshow_ = nullptr;
  ComparisonParser comparison_{view_.Host().PageConditions(), view_.Host().Symbols()};
};

// The located path of a data file a page names among `data`, with the locator's status in `status`; an
// error, and nothing located, for a name that would leave the installer data.
std::string LocatePageDataFile(InstallerData& data, std::string_view name, InstallerStatus& status);

}  // namespace Kestrune::Installer
