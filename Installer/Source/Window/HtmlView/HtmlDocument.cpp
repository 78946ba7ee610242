#include "Installer/Source/Window/HtmlView/HtmlDocument.h"

#include <litehtml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Pictures/Image.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Installer {

using Window::Rect;
using Window::Surface;

namespace {

// What a browser gives every document before its own styles: the display of the elements, the spacing
// of blocks, headings, lists and tables, and the faces of text, as the HTML rendering rules set them
// (monospaced text a little smaller, as browsers draw it).
constexpr char DefaultStyleSheet[] = R"(
html, address, blockquote, body, center, dialog, div, figure, figcaption, footer, form, header, hr, legend,
listing, main, p, plaintext, pre, xmp, article, aside, h1, h2, h3, h4, h5, h6, hgroup, nav, section, dl, dt,
dd, ol, ul, menu, dir, details, summary, fieldset, br { display: block; }
head, link, meta, script, style, title, base, basefont, datalist, noembed, noframes, param, rp, template,
area, map, noscript { display: none; }
html { font-family: "DejaVu Sans"; }
body { margin: 8px; }
p, blockquote, figure, listing, plaintext, pre, xmp, dl { margin-top: 1em; margin-bottom: 1em; }
blockquote, figure { margin-left: 40px; margin-right: 40px; }
dd { margin-left: 40px; }
center { text-align: center; }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold; }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold; }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold; }
h4 { font-size: 1em; margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold; }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold; }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold; }
pre, listing, plaintext, xmp, code, kbd, samp, tt { font-family: monospace; font-size: 0.8125em; }
pre, listing, plaintext, xmp { white-space: pre; }
ul, ol, menu, dir { margin-top: 1em; margin-bottom: 1em; padding-left: 40px; }
ul, menu, dir { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul, ol ul, ul menu, ol menu { list-style-type: circle; }
ul ul, ul ol, ol ul, ol ol { margin-top: 0; margin-bottom: 0; }
li { display: list-item; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
caption { display: table-caption; text-align: center; }
colgroup { display: table-column-group; }
col { display: table-column; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { font-weight: bold; text-align: center; }
table[border] { border: 1px outset gray; }
table[border] td, table[border] th { border: 1px inset gray; }
b, strong { font-weight: bold; }
i, em, cite, var, dfn, address { font-style: italic; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
sub { vertical-align: sub; font-size: smaller; }
sup { vertical-align: super; font-size: smaller; }
small { font-size: smaller; }
big { font-size: larger; }
a[href] { color: #0000EE; text-decoration: underline; cursor: pointer; }
img { display: inline-block; }
hr { margin-top: 0.5em; margin-bottom: 0.5em; border-style: inset; border-width: 1px; color: gray; }
)";

constexpr int DefaultFontSize = 16;
// The background of selected words (their text is white).
constexpr std::uint32_t SelectionColour = 0xFF3875D7;
// Sizes a style sheet may ask for are kept to what a view can show, so a hostile size costs no memory.
constexpr int SmallestFontSize = 1;
constexpr int LargestFontSize = 256;
// Words wider than this are measured but not drawn (a run is rendered at four times its size).
constexpr int WidestDrawnRun = 8192;
// The largest picture file read.
constexpr std::size_t MaxPictureBytes = 32u << 20;

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The scheme of an address ("http"), lower case; empty when it has none.
std::string SchemeOf(const std::string& address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = address[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  return LowerCase(address.substr(0, colon));
}

std::uint32_t Pixel(const litehtml::web_color& colour) {
  return Window::PremultipliedPixel(colour.red, colour.green, colour.blue, colour.alpha);
}

// Coordinates and sizes the engine gives are kept within this, so that no sum of two overflows.
constexpr long long FarthestCoordinate = 1 << 29;

int Saturated(long long value) { return static_cast<int>(std::clamp(value, -FarthestCoordinate, FarthestCoordinate)); }

Rect RectOf(const litehtml::position& position) {
  const int left = Saturated(position.x);
  const int top = Saturated(position.y);
  return {left, top, Saturated(static_cast<long long>(left) + std::max(position.width, 0)),
          Saturated(static_cast<long long>(top) + std::max(position.height, 0))};
}

Rect Intersection(const Rect& a, const Rect& b) {
  Rect cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (cut.IsEmpty()) cut.right = cut.left, cut.bottom = cut.top;
  return cut;
}

// Blends the picture scaled to `destination` into the target, only inside the target's clip: the work is
// bounded by the clip whatever size the document gives the picture.
void DrawScaledPicture(Surface& target, const Surface& picture, const Rect& destination) {
  if (picture.IsEmpty() || destination.IsEmpty()) return;
  const Rect visible = Intersection(destination, target.Clip());
  const long long width = destination.Width();
  const long long height = destination.Height();
  for (int y = visible.top; y < visible.bottom; ++y) {
    const int sourceY = static_cast<int>((y - destination.top) * picture.Height() / height);
    const std::uint32_t* source = picture.Row(sourceY);
    std::uint32_t* row = target.Row(y);
    for (int x = visible.left; x < visible.right; ++x) {
      const std::uint32_t pixel = source[(x - destination.left) * picture.Width() / width];
      const std::uint32_t inverse = 255 - (pixel >> 24);
      std::uint32_t mixed = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t channel = ((pixel >> shift) & 0xFF) + (((row[x] >> shift) & 0xFF) * inverse + 127) / 255;
        mixed |= std::min<std::uint32_t>(channel, 255) << shift;
      }
      row[x] = mixed;
    }
  }
}

// A disc (or its ring) filling the box, for list markers.
void DrawDisc(Surface& target, const Rect& box, std::uint32_t colour, bool filled) {
  const double radius = std::min(box.Width(), box.Height()) / 2.0;
  const double centreX = box.left + box.Width() / 2.0;
  const double centreY = box.top + box.Height() / 2.0;
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      const double distance = std::hypot(x + 0.5 - centreX, y + 0.5 - centreY);
      if (distance <= radius && (filled || distance >= radius - 1.2)) target.Fill({x, y, x + 1, y + 1}, colour);
    }
  }
}

// What laying the element out costs, as PrepareHtml counts it for the text but here with the tables the
// style sheets made too: each table around a piece doubles its cost (the engine lays a table out once for
// each way its parent table measures it). `tables` is how many tables are around the element; the
// deepest nesting of tables met is kept in `deepest`. The sum saturates at MaxHtmlCost + 1.
long long LayoutCost(const litehtml::element& element, int tables, int* deepest) {
  const litehtml::style_display display = element.get_display();
  const bool table = display == litehtml::display_table || display == litehtml::display_inline_table;
  const int inside = tables + (table ? 1 : 0);
  *deepest = std::max(*deepest, inside);
  const char* tag = element.get_tagName();
  long long cost = tag != nullptr && tag[0] != '\0' ? HtmlElementCost : HtmlWordCost / 2;
  if (display == litehtml::display_table_cell) {
    const char* span = element.get_attr("colspan");
    cost += span != nullptr ? std::clamp(std::atoll(span), 1LL, static_cast<long long>(MaxHtmlColumnSpan)) : 1;
  }
  cost <<= std::min(tables, MaxTableNesting + 1);
  for (std::size_t i = 0; i < element.get_children_count() && cost <= MaxHtmlCost; ++i) {
    cost += LayoutCost(*element.get_child(static_cast<int>(i)), inside, deepest);
  }
  return std::min(cost, MaxHtmlCost + 1);
}

// Thrown through the engine from its calls into the container when a stop is requested during a layout.
struct LayoutStopped {};

}  // namespace

LinkOpener DesktopLinkOpener(Process::ProcessPlatform& processes) {
  return [&processes](const std::string& address) { return processes.OpenAddress(address.c_str()); };
}

class HtmlDocument::Container final : public litehtml::document_container {
 public:
  Container(Process::ProcessPlatform& processes, std::string folder, LinkOpener opener)
      : processes_(processes), folder_(std::move(folder)), opener_(std::move(opener)) {
    std::replace(folder_.begin(), folder_.end(), '\\', '/');
  }

  // Empty when the document was made, else why not.
  std::string Load(const std::string& html) {
    context_.load_master_stylesheet(DefaultStyleSheet);
    try {
      document_ = litehtml::document::createFromUTF8(html.c_str(), this, &context_);
    } catch (const LayoutStopped&) {
      return "a stop was requested";
    }
    if (document_ == nullptr) return "the engine could not read it";
    int tables = 0;
    const long long cost = LayoutCost(*document_->root(), 0, &tables);
    if (tables > MaxTableNesting) return "its tables nest deeper than " + std::to_string(MaxTableNesting);
    if (cost > MaxHtmlCost) return "its tables hold more than a licence can show";
    return {};
  }

  void Layout(int width, int height) {
    if (abandoned_ || (width == viewWidth_ && height == viewHeight_)) return;
    viewWidth_ = width;
    viewHeight_ = height;
    try {
      document_->render(std::max(width, 1));
    } catch (const LayoutStopped&) {
      abandoned_ = true;
    }
    words_.clear();
    wordsCollected_ = false;
    ClearSelection();
  }
  bool Abandoned() const { return abandoned_; }

  void Select(int fromX, int fromY, int toX, int toY) {
    if (abandoned_) return;
    CollectWords();
    std::size_t first = WordAt(fromX, fromY);
    std::size_t last = WordAt(toX, toY);
    if (first > last) {
      std::swap(first, last);
      std::swap(fromX, toX);
      std::swap(fromY, toY);
    }
    const bool lastInside = last < words_.size() && Contains(words_[last].box, toX, toY);
    SetSelection(first, std::min(words_.size(), last + (lastInside ? 1 : 0)));
  }
  void SelectAll() {
    if (abandoned_) return;
    CollectWords();
    SetSelection(0, words_.size());
  }
  void ClearSelection() { SetSelection(0, 0); }
  std::string SelectedText() const {
    std::string text;
    for (std::size_t i = selectionFirst_; i < selectionEnd_; ++i) {
      if (i > selectionFirst_) {
        // Words of a line are parted by a blank where there is room between them ("link." is one word
        // in two elements).
        const Rect& before = words_[i - 1].box;
        const Rect& box = words_[i].box;
        text += box.top >= before.bottom ? "\n" : box.left > before.right ? " " : "";
      }
      text += words_[i].text;
    }
    return text;
  }

  int AnchorTop() const { return anchorTop_; }
  int Width() const { return abandoned_ ? std::max(viewWidth_, 0) : std::max(document_->width(), viewWidth_); }
  int Height() const { return abandoned_ ? 0 : std::max(document_->height(), 0); }
  const std::string& Title() const { return title_; }

  void Draw(Surface& target, const Rect& area, int scrollLeft, int scrollTop) {
    if (abandoned_) return;
    const Rect saved = target.Clip();
    area_ = Intersection(area, saved);
    target_ = &target;
    originX_ = area.left - scrollLeft;
    originY_ = area.top - scrollTop;
    target.SetClip(area_);
    const litehtml::position clip(area_.left, area_.top, area_.Width(), area_.Height());
    document_->draw(reinterpret_cast<litehtml::uint_ptr>(&target), originX_, originY_, &clip);
    clips_.clear();
    target_ = nullptr;
    target.SetClip(saved);
  }

  bool Click(int x, int y) {
    followed_ = false;
    anchorTop_ = -1;
    if (abandoned_) return false;
    litehtml::position::vector redraw;
    document_->on_mouse_over(x, y, x, y, redraw);
    document_->on_lbutton_down(x, y, x, y, redraw);
    document_->on_lbutton_up(x, y, x, y, redraw);
    return followed_;
  }

  std::string LinkAt(int x, int y) {
    if (abandoned_) return {};
    for (litehtml::element::ptr element = document_->root()->get_element_by_point(x, y, x, y); element != nullptr;
         element = element->parent()) {
      const char* tag = element->get_tagName();
      const char* href = element->get_attr("href");
      if (tag != nullptr && LowerCase(tag) == "a" && href != nullptr) return href;
    }
    return {};
  }

  // document_container: text.
  litehtml::uint_ptr create_font(const char* faceName, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* metrics) override {
    StopIfRequested();
    std::string family = faceName != nullptr ? faceName : "";
    family = family.substr(0, family.find(','));
    family.erase(std::remove(family.begin(), family.end(), '"'), family.end());
    family.erase(std::remove(family.begin(), family.end(), '\''), family.end());
    family.erase(0, family.find_first_not_of(" \t"));
    family.erase(family.find_last_not_of(" \t") + 1);
    if (family.empty()) family = DefaultFaceName;
    HtmlFont font;
    font.face = GetSystemFont(family, weight >= 600, italic == litehtml::fontStyleItalic);
    font.size = std::clamp(size, SmallestFontSize, LargestFontSize);
    font.decoration = decoration;
    font.metrics = GetFontMetrics(font.face, font.size);
    metrics->height = font.metrics.height;
    metrics->ascent = font.metrics.ascent;
    metrics->descent = font.metrics.descent;
    metrics->x_height = font.metrics.xHeight;
    metrics->draw_spaces =
        (decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) != 0;
    fonts_.push_back(font);
    return fonts_.size();
  }
  void delete_font(litehtml::uint_ptr) override {}
  int text_width(const char* text, litehtml::uint_ptr font) override {
    StopIfRequested();
    const GlyphRun* run = Run(text, font, false);
    return run != nullptr ? run->width : 0;
  }
  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr font, litehtml::web_color colour,
                 const litehtml::position& position) override {
    const HtmlFont* record = FontOf(font);
    if (record == nullptr || text == nullptr) return;
    if (hdc == 0) {
      // Collecting the words of the document, at its own coordinates.
      if (std::string(text).find_first_not_of(" \t\r\n") != std::string::npos)
        words_.push_back({RectOf(position), text});
      return;
    }
    Surface& target = *reinterpret_cast<Surface*>(hdc);
    if (selected_.count({position.x - originX_, position.y - originY_}) != 0) {
      target.Fill(RectOf(position), SelectionColour);
      colour = litehtml::web_color(255, 255, 255);
    }
    const int top = position.bottom() - record->metrics.height;
    const int baseline = top + record->metrics.ascent;
    const GlyphRun* measured = Run(text, font, false);
    if (measured == nullptr || measured->width > WidestDrawnRun) return;
    if (const GlyphRun* run = Run(text, font, true); run != nullptr && run->coverage != nullptr) {
      target.BlendCoverage(run->coverage.get(), run->width, run->height, position.x, top,
                           {Pixel(colour) | 0xFF000000u});
    }
    const int thickness = std::max(1, record->size / 16);
    const auto line = [&](int y) {
      target.Fill({position.x, y, position.x + measured->width, y + thickness}, Pixel(colour));
    };
    if ((record->decoration & litehtml::font_decoration_underline) != 0)
      line(baseline + std::max(1, record->metrics.descent / 3));
    if ((record->decoration & litehtml::font_decoration_linethrough) != 0) line(baseline - record->metrics.xHeight / 2);
    if ((record->decoration & litehtml::font_decoration_overline) != 0) line(top);
  }
  int pt_to_px(int points) const override {
    StopIfRequested();
    return points * 96 / 72;
  }
  int get_default_font_size() const override {
    StopIfRequested();
    return DefaultFontSize;
  }
  const char* get_default_font_name() const override { return DefaultFaceName; }
  void transform_text(litehtml::tstring& text, litehtml::text_transform transform) override {
    bool wordStart = true;
    for (char& c : text) {
      const bool lower = c >= 'a' && c <= 'z';
      const bool upper = c >= 'A' && c <= 'Z';
      if ((transform == litehtml::text_transform_uppercase ||
           (transform == litehtml::text_transform_capitalize && wordStart)) &&
          lower) {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (transform == litehtml::text_transform_lowercase && upper) {
        c = static_cast<char>(c - 'A' + 'a');
      }
      wordStart = c == ' ' || c == '\t' || c == '\n';
    }
  }

  // document_container: boxes and pictures.
  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    if (hdc == 0) return;
    Surface& target = *reinterpret_cast<Surface*>(hdc);
    const Rect box = RectOf(marker.pos);
    if (!marker.image.empty()) {
      if (const Surface* picture = Picture(marker.image.c_str())) DrawScaledPicture(target, *picture, box);
      return;
    }
    switch (marker.marker_type) {
      case litehtml::list_style_type_circle: DrawDisc(target, box, Pixel(marker.color), false); break;
      case litehtml::list_style_type_disc: DrawDisc(target, box, Pixel(marker.color), true); break;
      case litehtml::list_style_type_square: target.Fill(box, Pixel(marker.color)); break;
      default: break;  // numbered markers are drawn as text by the engine
    }
  }
  void load_image(const char* source, const char*, bool) override { Picture(source); }
  void get_image_size(const char* source, const char*, litehtml::size& size) override {
    const Surface* picture = Picture(source);
    size.width = picture != nullptr ? picture->Width() : 0;
    size.height = picture != nullptr ? picture->Height() : 0;
  }
  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& background) override {
    if (hdc == 0) return;
    Surface& target = *reinterpret_cast<Surface*>(hdc);
    const Rect saved = target.Clip();
    target.SetClip(Intersection(saved, RectOf(background.clip_box)));
    if (background.image.empty()) {
      if (background.color.alpha != 0) target.Fill(RectOf(background.clip_box), Pixel(background.color));
    } else if (const Surface* picture = Picture(background.image.c_str())) {
      DrawTiles(target, *picture, background);
    }
    target.SetClip(saved);
  }
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& position,
                    bool) override {
    if (hdc == 0) return;
    Surface& target = *reinterpret_cast<Surface*>(hdc);
    const Rect r = RectOf(position);
    // A border is never wider than the box it is drawn in (a style may ask for any width).
    const auto width = [&](const litehtml::border& border, int room) { return std::clamp(border.width, 0, room); };
    const int top = width(borders.top, r.Height());
    const int bottom = width(borders.bottom, r.Height());
    const int left = width(borders.left, r.Width());
    const int right = width(borders.right, r.Width());
    const auto side = [&](const litehtml::border& border, int size, const Rect& band) {
      if (size <= 0 || border.style == litehtml::border_style_none || border.style == litehtml::border_style_hidden)
        return;
      target.Fill(band, Pixel(border.color));
    };
    side(borders.top, top, {r.left, r.top, r.right, r.top + top});
    side(borders.bottom, bottom, {r.left, r.bottom - bottom, r.right, r.bottom});
    side(borders.left, left, {r.left, r.top, r.left + left, r.bottom});
    side(borders.right, right, {r.right - right, r.top, r.right, r.bottom});
  }
  void set_clip(const litehtml::position& position, const litehtml::border_radiuses&, bool, bool) override {
    clips_.push_back(Intersection(clips_.empty() ? area_ : clips_.back(), RectOf(position)));
    if (target_ != nullptr) target_->SetClip(clips_.back());
  }
  void del_clip() override {
    if (!clips_.empty()) clips_.pop_back();
    if (target_ != nullptr) target_->SetClip(clips_.empty() ? area_ : clips_.back());
  }
  void get_client_rect(litehtml::position& client) const override {
    StopIfRequested();
    client = {0, 0, viewWidth_, viewHeight_};
  }

  // document_container: the page around the document.
  void set_caption(const char* caption) override { title_ = caption != nullptr ? caption : ""; }
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char* url, const litehtml::element::ptr&) override {
    followed_ = true;
    if (url != nullptr && url[0] == '#') {
      if (const litehtml::element::ptr target = Target(document_->root(), url + 1))
        anchorTop_ = target->get_placement().y;
      return;
    }
    const std::string address = LinkAddress(url != nullptr ? url : "");
    if (!address.empty()) opener_(address);
  }
  void set_cursor(const char*) override {}
  // Style sheets the document names are never fetched.
  void import_css(litehtml::tstring& text, const litehtml::tstring&, litehtml::tstring&) override { text.clear(); }
  std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;  // no stop here: the engine holds the parser's tree by a plain pointer meanwhile
  }
  void get_media_features(litehtml::media_features& media) const override {
    StopIfRequested();
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = viewWidth_;
    media.height = media.device_height = viewHeight_;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

 private:
  // The engine asks the container for the media, fonts and sizes while it styles a document, and for
  // text widths and the view all through a layout: there a stop request ends it (the engine holds its
  // objects by owning pointers then, so it unwinds whole).
  void StopIfRequested() const {
    if (Process::IsStopRequested(processes_)) throw LayoutStopped();
  }

  struct Word {
    Rect box;  // in the document
    std::string text;
  };

  // The words of the laid-out document in reading order, gathered by drawing it without a target.
  void CollectWords() {
    if (wordsCollected_) return;
    wordsCollected_ = true;
    document_->draw(0, 0, 0, nullptr);
    clips_.clear();
  }

  // The first word at or after the point in reading order (words_.size() when there is none).
  std::size_t WordAt(int x, int y) const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const Rect& box = words_[i].box;
      if (box.bottom > y && (box.top > y || box.right > x)) return i;
    }
    return words_.size();
  }

  static bool Contains(const Rect& box, int x, int y) {
    return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
  }

  void SetSelection(std::size_t first, std::size_t end) {
    selectionFirst_ = first;
    selectionEnd_ = std::max(first, end);
    selected_.clear();
    for (std::size_t i = selectionFirst_; i < selectionEnd_; ++i)
      selected_.insert({words_[i].box.left, words_[i].box.top});
  }

  struct HtmlFont {
    const Win32Font* face = nullptr;
    int size = DefaultFontSize;
    unsigned decoration = 0;
    FontMetrics metrics;
  };

  const HtmlFont* FontOf(litehtml::uint_ptr font) const {
    return font >= 1 && font <= fonts_.size() ? &fonts_[font - 1] : nullptr;
  }

  // The run of a word; the runs take '|' for a highlight mark, so the document's own bars are drawn as
  // the divides sign, which looks the same.
  const GlyphRun* Run(const char* text, litehtml::uint_ptr font, bool render) {
    const HtmlFont* record = FontOf(font);
    if (record == nullptr || text == nullptr) return nullptr;
    std::string word = text;
    for (std::size_t bar = word.find('|'); bar != std::string::npos; bar = word.find('|', bar))
      word.replace(bar, 1, "\xE2\x88\xA3");
    return GetGlyphRun(record->face, word, record->size, render);
  }

  // The path of a name relative to the document's folder; empty when the name names a scheme or an
  // absolute path, or leaves the folder (through "..", or on the host's own paths through a link
  // pointing out of it).
  std::string PathInFolder(const std::string& name) const {
    if (folder_.empty() || name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
      return {};
    std::string path = folder_;
    const std::string relative = name.substr(0, name.find_first_of("?#"));
    for (std::size_t start = 0; start <= relative.size();) {
      std::size_t end = relative.find_first_of("/\\", start);
      if (end == std::string::npos) end = relative.size();
      const std::string part = relative.substr(start, end - start);
      if (part == "..") return {};
      if (!part.empty() && part != ".") path += "/" + part;
      start = end + 1;
    }
    if (path[0] != '/') return path;
    std::error_code baseError;
    std::error_code pathError;
    const std::string base = std::filesystem::weakly_canonical(folder_, baseError).string() + "/";
    const std::string real = std::filesystem::weakly_canonical(path, pathError).string();
    return !baseError && !pathError && real.compare(0, base.size(), base) == 0 ? real : std::string();
  }

  // The picture of a name in the document's folder, decoded once (PNG or JPEG); null when it is refused,
  // missing or cannot be decoded.
  const Surface* Picture(const char* name) {
    const std::string path = PathInFolder(name != nullptr ? name : "");
    if (path.empty()) return nullptr;
    auto [entry, made] = pictures_.try_emplace(path);
    if (made) entry->second = LoadPicture(path);
    return entry->second.IsEmpty() ? nullptr : &entry->second;
  }

  static Surface LoadPicture(const std::string& path) {
    String::DynamicBuffer file;
    if (LoadDiskFile(path, file).IsError() || file.Capacity() > MaxPictureBytes) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.Data());
    Surface picture;
    if (file.Capacity() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P') {
      if (!Window::DecodePng(bytes, file.Capacity(), &picture)) return {};
      return picture;
    }
    if (file.Capacity() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
      const std::unique_ptr<Image> jpeg = DecodeJPEGImage(bytes, file.Capacity());
      if (jpeg == nullptr) return {};
      const auto [width, height] = jpeg->GetSize();
      picture = Surface(width, height);
      if (picture.IsEmpty() ||
          !picture.ConvertPixels(static_cast<const std::uint8_t*>(jpeg->GetPixels()), picture.PixelCount(), 24)) {
        return {};
      }
    }
    return picture;
  }

  // A background picture at its place, repeated as the style says, over the clip only.
  static void DrawTiles(Surface& target, const Surface& picture, const litehtml::background_paint& background) {
    const int width = std::max(1, background.image_size.width);
    const int height = std::max(1, background.image_size.height);
    const int x = background.position_x;
    const int y = background.position_y;
    const Rect clip = target.Clip();
    const bool repeatX = background.repeat == litehtml::background_repeat_repeat ||
                         background.repeat == litehtml::background_repeat_repeat_x;
    const bool repeatY = background.repeat == litehtml::background_repeat_repeat ||
                         background.repeat == litehtml::background_repeat_repeat_y;
    const auto first = [](int start, int step, int edge) { return start - ((start - edge) / step + 1) * step; };
    const int left = repeatX ? first(x, width, clip.left) : x;
    const int top = repeatY ? first(y, height, clip.top) : y;
    for (int tileY = top; tileY < (repeatY ? clip.bottom : top + 1); tileY += height) {
      for (int tileX = left; tileX < (repeatX ? clip.right : left + 1); tileX += width) {
        DrawScaledPicture(target, picture, {tileX, tileY, tileX + width, tileY + height});
      }
    }
  }

  // The element an in-page link names: the first with that id, or an anchor of that name.
  static litehtml::element::ptr Target(const litehtml::element::ptr& element, const std::string& name) {
    if (name.empty()) return nullptr;
    const char* id = element->get_attr("id");
    const char* tag = element->get_tagName();
    const char* anchor = tag != nullptr && LowerCase(tag) == "a" ? element->get_attr("name") : nullptr;
    if ((id != nullptr && name == id) || (anchor != nullptr && name == anchor)) return element;
    for (std::size_t i = 0; i < element->get_children_count(); ++i) {
      if (litehtml::element::ptr found = Target(element->get_child(static_cast<int>(i)), name)) return found;
    }
    return nullptr;
  }

  // The address a link's target is opened at: http, https, file and mailto addresses as written, a relative
  // name as the file it names in the document's folder; empty (refused) otherwise.
  std::string LinkAddress(const std::string& url) const {
    const std::string scheme = SchemeOf(url);
    if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "mailto") return url;
    if (!scheme.empty() || url.empty() || url[0] == '#') return {};
    const std::string path = PathInFolder(url);
    return path.empty() ? std::string() : "file://" + path;
  }

  Process::ProcessPlatform& processes_;
  std::string folder_;
  LinkOpener opener_;
  litehtml::context context_;
  litehtml::document::ptr document_;
  std::vector<HtmlFont> fonts_;
  std::map<std::string, Surface> pictures_;
  std::vector<Rect> clips_;  // what the document's overflow cuts, inside the area drawn
  Rect area_;
  Surface* target_ = nullptr;  // while Draw runs
  int originX_ = 0;            // where the document's origin is drawn, while Draw runs
  int originY_ = 0;
  std::vector<Word> words_;
  bool wordsCollected_ = false;
  std::size_t selectionFirst_ = 0;  // the selected words: [first, end)
  std::size_t selectionEnd_ = 0;
  std::set<std::pair<int, int>> selected_;  // the top-left corners of the selected words
  int viewWidth_ = -1;
  int viewHeight_ = -1;
  std::string title_;
  bool followed_ = false;
  bool abandoned_ = false;
  int anchorTop_ = -1;  // of the last click
};

std::unique_ptr<HtmlDocument> HtmlDocument::Create(Process::ProcessPlatform& processes, const std::string& html,
                                                   const std::string& folder, LinkOpener opener, std::string* why) {
  const PreparedHtml prepared = PrepareHtml(html);
  std::string refusal = prepared.refusal;
  std::unique_ptr<HtmlDocument> document;
  if (refusal.empty()) {
    document.reset(new HtmlDocument);
    document->container_ = std::make_unique<Container>(processes, folder, std::move(opener));
    refusal = document->container_->Load(prepared.html);
  }
  if (refusal.empty()) return document;
  if (why != nullptr) *why = refusal;
  return nullptr;
}

HtmlDocument::~HtmlDocument() = default;

void HtmlDocument::Layout(int width, int height) { container_->Layout(width, height); }
bool HtmlDocument::Abandoned() const { return container_->Abandoned(); }
int HtmlDocument::Width() const { return container_->Width(); }
int HtmlDocument::Height() const { return container_->Height(); }
const std::string& HtmlDocument::Title() const { return container_->Title(); }
void HtmlDocument::Draw(Surface& target, const Rect& area, int scrollLeft, int scrollTop) {
  container_->Draw(target, area, scrollLeft, scrollTop);
}
bool HtmlDocument::Click(int x, int y) { return container_->Click(x, y); }
int HtmlDocument::AnchorTop() const { return container_->AnchorTop(); }
std::string HtmlDocument::LinkAt(int x, int y) { return container_->LinkAt(x, y); }
void HtmlDocument::Select(int fromX, int fromY, int toX, int toY) { container_->Select(fromX, fromY, toX, toY); }
void HtmlDocument::SelectAll() { container_->SelectAll(); }
void HtmlDocument::ClearSelection() { container_->ClearSelection(); }
std::string HtmlDocument::SelectedText() { return container_->SelectedText(); }

}  // namespace Kestrune::Installer
