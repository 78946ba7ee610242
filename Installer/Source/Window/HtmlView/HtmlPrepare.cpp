#include "Installer/Source/Window/HtmlView/internal/HtmlPrepare.h"

#include <algorithm>
#include <iterator>

#include "Installer/Source/Foundation/Text/Characters.h"

namespace Kestrune::Installer {

namespace {

// The document as UTF-8: a byte-order mark dropped, and a text that is not UTF-8 read as Latin-1 (what
// older licence files are written in).
std::string AsUtf8(const std::string& html) {
  std::string text = html.compare(0, 3, "\xEF\xBB\xBF") == 0 ? html.substr(3) : html;
  if (IsWholeUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | byte >> 6);
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsNameCharacter(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
}

// The elements that have no content and no end tag.
bool IsVoid(const std::string& tag) {
  static const char* const names[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* name) { return tag == name; });
}

// The tags that have no content or are closed by the next of their kind: they add no depth.
bool AddsNoDepth(const std::string& tag) {
  static const char* const names[] = {"p", "li", "dt", "dd", "tr", "td", "th", "option", "thead", "tbody", "tfoot"};
  return IsVoid(tag) || std::any_of(std::begin(names), std::end(names), [&](const char* name) { return tag == name; });
}

// What the body of an element whose text is not markup becomes.
enum class Body { Markup, Dropped, StyleText, EscapedText, Preformatted };

Body BodyOf(const std::string& tag) {
  if (tag == "script" || tag == "iframe" || tag == "noembed" || tag == "noframes" || tag == "noscript")
    return Body::Dropped;
  if (tag == "style") return Body::StyleText;
  if (tag == "textarea" || tag == "title") return Body::EscapedText;
  if (tag == "xmp" || tag == "plaintext") return Body::Preformatted;
  return Body::Markup;
}

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  bool selfClosing = false;
  std::vector<Attribute> attributes;  // the first MaxHtmlAttributes with sound names, each name once
  int dropped = 0;                    // attributes left out
};

// The leading whole number of an attribute value as browsers read it (blanks, an optional '+'); -1 for none.
long long LeadingNumber(const std::string& value) {
  std::size_t at = 0;
  while (at < value.size() && IsBlank(value[at])) ++at;
  if (at < value.size() && value[at] == '+') ++at;
  long long number = -1;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    number = std::min<long long>((number < 0 ? 0 : number) * 10 + (value[at] - '0'), 1LL << 40);
  }
  return number;
}

class Preparer {
 public:
  explicit Preparer(const std::string& text) : in_(text) { out_.reserve(text.size() + 64); }

  PreparedHtml Run() {
    while (at_ < in_.size() && result_.refusal.empty() && result_.cost <= MaxHtmlCost) {
      if (in_[at_] == '<') {
        Markup();
      } else {
        Text(in_[at_]);
        ++at_;
      }
    }
    // The engine matches every selector of the style sheets against every element.
    const long long matches = selectors_ * elements_ / HtmlSelectorMatchesPerCost;
    result_.cost = std::min(result_.cost + std::min(matches, MaxHtmlCost + 1), MaxHtmlCost + 1);
    if (result_.refusal.empty() && result_.cost > MaxHtmlCost) {
      result_.refusal = "it holds more than a licence can show (more than about " + std::to_string(MaxHtmlWords) +
                        " words or " + std::to_string(MaxHtmlElements) + " elements)";
    }
    result_.html = std::move(out_);
    return std::move(result_);
  }

 private:
  void Text(char c) {
    CountText();
    if (c == '\n') ++line_;
    if (IsBlank(c)) {
      inWord_ = false;
    } else if (!inWord_) {
      inWord_ = true;
      Charge(HtmlWordCost);
    }
    out_ += c;
  }

  // Line breaks of text that is left out, so that the lines after it keep their numbers.
  void KeepLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (in_[i] == '\n') {
        out_ += '\n';
        ++line_;
      }
    }
  }

  void Repair(const std::string& message) {
    if (result_.repairs.size() < MaxRepairsKept) result_.repairs.push_back({line_, message});
  }

  bool StartsWith(std::size_t at, const char* text) const {
    return in_.compare(at, std::char_traits<char>::length(text), text) == 0;
  }

  void Markup() {
    const std::size_t start = at_;
    const char next = start + 1 < in_.size() ? in_[start + 1] : '\0';
    if (StartsWith(start, "<!--")) {
      std::size_t end;
      if (StartsWith(start + 4, ">")) {
        end = start + 5;
      } else if (StartsWith(start + 4, "->")) {
        end = start + 6;
      } else {
        const std::size_t dashes = in_.find("-->", start + 4);
        const std::size_t bang = in_.find("--!>", start + 4);
        end = std::min(dashes == std::string::npos ? in_.size() : dashes + 3,
                       bang == std::string::npos ? in_.size() : bang + 4);
      }
      KeepLines(start, end);
      at_ = end;
      return;
    }
    if (next == '!' || next == '?' || (next == '/' && start + 2 < in_.size() && !IsLetter(in_[start + 2]))) {
      // A declaration, a processing instruction or a broken end tag: to the next '>'. Only the document
      // type is kept (it decides how the engine reads tables in paragraphs).
      const std::size_t close = in_.find('>', start);
      const std::size_t end = close == std::string::npos ? in_.size() : close + 1;
      std::string declaration = in_.substr(start, end - start);
      std::string lower = declaration;
      std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
      if (lower.compare(0, 9, "<!doctype") == 0 && close != std::string::npos) {
        declaration.erase(std::remove(declaration.begin() + 1, declaration.end(), '<'), declaration.end());
        for (char c : declaration) {
          if (c != '\n') out_ += c;
        }
      }
      KeepLines(start, end);
      at_ = end;
      return;
    }
    if (!IsLetter(next) && next != '/') {
      out_ += "&lt;";
      inWord_ = true;
      ++at_;
      return;
    }
    Tag tag;
    const unsigned tagLine = line_;
    if (!ReadTag(&tag)) {
      // A tag the text ends inside is no tag.
      KeepLines(start, in_.size());
      at_ = in_.size();
      return;
    }
    const std::size_t end = at_;
    line_ = tagLine;
    if (tag.dropped > 0)
      Repair("<" + tag.name + "> has more than " + std::to_string(MaxHtmlAttributes) +
             " attributes; the rest are left out");
    WriteTag(tag);
    KeepLines(start, end);
    inWord_ = false;
    // A tag the parser cannot place where it stands costs it a copy of the open elements (what it keeps
    // of each parse error), so every tag costs more the deeper it stands.
    const long long depthCost = static_cast<long long>(open_.size()) / 8;
    if (tag.closing) {
      Charge(1 + depthCost);
      Close(tag.name);
      return;
    }
    Charge(HtmlElementCost + depthCost);
    ++elements_;
    const Body body = BodyOf(tag.name);
    if (body == Body::Markup) {
      // A tag saying it closes itself does so only in pictures and formulas; elsewhere the parser opens it.
      if (!AddsNoDepth(tag.name) && !(tag.selfClosing && foreign_ > 0)) Open(tag.name);
      return;
    }
    ReadBody(tag.name, body);
  }

  // The tag at at_ ('<'), read as the engine's parser reads it; false when the text ends inside it.
  bool ReadTag(Tag* tag) {
    std::size_t at = at_ + 1;
    if (in_[at] == '/') {
      tag->closing = true;
      ++at;
    }
    while (at < in_.size() && !IsBlank(in_[at]) && in_[at] != '/' && in_[at] != '>') tag->name += Lower(in_[at++]);
    int seen = 0;
    for (;;) {
      while (at < in_.size() && (IsBlank(in_[at]) || in_[at] == '/')) {
        tag->selfClosing = in_[at] == '/';
        ++at;
      }
      if (at >= in_.size()) return false;
      if (in_[at] == '>') break;
      tag->selfClosing = false;
      Attribute attribute;
      attribute.name += Lower(in_[at++]);  // a first '=' belongs to the name
      while (at < in_.size() && !IsBlank(in_[at]) && in_[at] != '/' && in_[at] != '>' && in_[at] != '=') {
        attribute.name += Lower(in_[at++]);
      }
      std::size_t after = at;
      while (after < in_.size() && IsBlank(in_[after])) ++after;
      if (after < in_.size() && in_[after] == '=') {
        at = after + 1;
        while (at < in_.size() && IsBlank(in_[at])) ++at;
        if (at >= in_.size()) return false;
        if (in_[at] == '"' || in_[at] == '\'') {
          const std::size_t close = in_.find(in_[at], at + 1);
          if (close == std::string::npos) return false;
          attribute.value = in_.substr(at + 1, close - at - 1);
          at = close + 1;
        } else {
          while (at < in_.size() && !IsBlank(in_[at]) && in_[at] != '>') attribute.value += in_[at++];
        }
      }
      if (++seen > MaxHtmlAttributes) {
        ++tag->dropped;
        continue;
      }
      const bool sound = std::all_of(attribute.name.begin(), attribute.name.end(), IsNameCharacter);
      const bool repeated = std::any_of(tag->attributes.begin(), tag->attributes.end(),
                                        [&](const Attribute& other) { return other.name == attribute.name; });
      if (sound && !repeated && !tag->closing) tag->attributes.push_back(std::move(attribute));
    }
    at_ = at + 1;
    return true;
  }

  void WriteTag(Tag& tag) {
    const bool cell = tag.name == "td" || tag.name == "th";
    const Body body = BodyOf(tag.name);
    const std::string name = body == Body::Preformatted ? "pre" : tag.name;
    if (tag.name == "table" && !tag.closing) {
      const auto padding = std::find_if(tag.attributes.begin(), tag.attributes.end(),
                                        [](const Attribute& attribute) { return attribute.name == "cellpadding"; });
      const long long pixels = padding == tag.attributes.end() ? -1 : LeadingNumber(padding->value);
      nextPadding_ =
          pixels < 0 ? std::string() : "padding: " + std::to_string(std::min(pixels, MaxCellPadding)) + "px; ";
    }
    if (cell && !tag.closing && !paddings_.empty() && !paddings_.back().empty()) {
      // The engine does not read a table's cell padding: its cells get it as their own first style,
      // which what they say of their padding themselves overrides.
      const auto style = std::find_if(tag.attributes.begin(), tag.attributes.end(),
                                      [](const Attribute& attribute) { return attribute.name == "style"; });
      if (style != tag.attributes.end()) {
        style->value = paddings_.back() + style->value;
      } else {
        tag.attributes.push_back({"style", paddings_.back()});
      }
    }
    out_ += tag.closing ? "</" : "<";
    out_ += name;
    for (Attribute& attribute : tag.attributes) {
      if (cell && (attribute.name == "colspan" || attribute.name == "rowspan")) ClampSpan(&attribute);
      Charge(static_cast<long long>(attribute.value.size()) / HtmlTextBytesPerCost);
      out_ += ' ';
      out_ += attribute.name;
      out_ += "=\"";
      for (char c : attribute.value) {
        if (c == '"') {
          out_ += "&quot;";
        } else if (c == '<') {
          out_ += "&lt;";
        } else if (c == '>') {
          out_ += "&gt;";
        } else if (c == '\n' || c == '\r') {
          out_ += ' ';  // the line breaks of the tag are kept after it
        } else {
          out_ += c;
        }
      }
      out_ += '"';
    }
    if (tag.selfClosing) out_ += '/';
    out_ += '>';
  }

  void ClampSpan(Attribute* attribute) {
    const bool columns = attribute->name == "colspan";
    const long long number = LeadingNumber(attribute->value);
    const long long span =
        number < 0 ? 1 : std::clamp<long long>(number, columns ? 1 : 0, columns ? MaxHtmlColumnSpan : MaxHtmlRowSpan);
    if (number > (columns ? MaxHtmlColumnSpan : MaxHtmlRowSpan)) {
      Repair(attribute->name + "=" + attribute->value.substr(0, 20) + " is more than " +
             std::to_string(columns ? MaxHtmlColumnSpan : MaxHtmlRowSpan) + "; it spans that many");
    }
    if (columns) Charge(span);
    attribute->value = std::to_string(span);
  }

  // The body of an element whose text is not markup, to its end tag, and that end tag.
  void ReadBody(const std::string& name, Body body) {
    std::size_t end = in_.size();
    if (name != "plaintext") {
      for (std::size_t at = in_.find("</", at_); at != std::string::npos; at = in_.find("</", at + 2)) {
        std::size_t i = 0;
        while (i < name.size() && at + 2 + i < in_.size() && Lower(in_[at + 2 + i]) == name[i]) ++i;
        const std::size_t after = at + 2 + name.size();
        if (i == name.size() &&
            (after >= in_.size() || IsBlank(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
          end = at;
          break;
        }
      }
    }
    for (std::size_t i = at_; i < end; ++i) {
      const char c = in_[i];
      switch (body) {
        case Body::Dropped:
          if (c == '\n') {
            out_ += c;
            ++line_;
          }
          break;
        case Body::StyleText:
          CountText();
          if (c == '{' || c == ',') ++selectors_;
          if (c == '\n') ++line_;
          out_ += c == '<' ? ' ' : c;
          break;
        default:
          if (c == '<') {
            out_ += "&lt;";
          } else {
            Text(c);
          }
          break;
      }
    }
    at_ = end;
    if (end < in_.size()) {
      Tag close;
      if (!ReadTag(&close)) {
        KeepLines(end, in_.size());
        at_ = in_.size();
      }
    }
    out_ += "</" + std::string(body == Body::Preformatted ? "pre" : name.c_str()) + ">";
  }

  // The engine reads text a character at a time: its bytes cost too, whether or not they make words.
  void CountText() {
    if (++textBytes_ % HtmlTextBytesPerCost == 0) Charge(1);
  }

  // Each table around a piece doubles its cost, as the engine lays it out again for each way the
  // table measures it.
  void Charge(long long cost) {
    result_.cost = std::min(result_.cost + (cost << std::min(tables_, MaxTableNesting + 1)), MaxHtmlCost + 1);
  }

  void Open(const std::string& name) {
    open_.push_back(name);
    if (name == "table") {
      ++tables_;
      paddings_.push_back(nextPadding_);
    }
    if (name == "svg" || name == "math") ++foreign_;
    result_.nesting = std::max(result_.nesting, static_cast<int>(open_.size()));
    if (result_.nesting > MaxHtmlNesting) {
      result_.refusal =
          "its elements nest deeper than " + std::to_string(MaxHtmlNesting) + " (line " + std::to_string(line_) + ")";
    }
  }
  void Close(const std::string& name) {
    const auto match = std::find(open_.rbegin(), open_.rend(), name);
    if (match == open_.rend()) return;
    foreign_ -= static_cast<int>(std::count(std::next(match).base(), open_.end(), "svg") +
                                 std::count(std::next(match).base(), open_.end(), "math"));
    const int closed = static_cast<int>(std::count(std::next(match).base(), open_.end(), "table"));
    tables_ -= closed;
    paddings_.resize(paddings_.size() - static_cast<std::size_t>(closed));
    open_.erase(std::next(match).base(), open_.end());
  }

  static constexpr std::size_t MaxRepairsKept = 100;
  static constexpr long long MaxCellPadding = 1000;

  const std::string& in_;
  std::size_t at_ = 0;
  unsigned line_ = 1;
  bool inWord_ = false;
  long long textBytes_ = 0;
  long long elements_ = 0;   // start tags
  long long selectors_ = 0;  // in the style sheets, as their rules and commas count them
  std::string out_;
  std::vector<std::string> open_;
  int tables_ = 0;                     // of open_
  int foreign_ = 0;                    // svg and math elements of open_
  std::vector<std::string> paddings_;  // the cell padding style of each open table ("" for none)
  std::string nextPadding_;            // of the table tag just written
  PreparedHtml result_;
};

}  // namespace

PreparedHtml PrepareHtml(const std::string& html) {
  if (html.size() > MaxHtmlBytes) {
    PreparedHtml refused;
    refused.refusal = "it is larger than " + std::to_string(MaxHtmlBytes >> 20) + " MiB";
    return refused;
  }
  const std::string text = AsUtf8(html);
  return Preparer(text).Run();
}

int EstimateHtmlNesting(const std::string& html) { return PrepareHtml(html).nesting; }

}  // namespace Kestrune::Installer
