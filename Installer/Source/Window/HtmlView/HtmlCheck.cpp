/*
 * Lists the places where the HTML parser had to mend a document, each with a line and a message.
 * CheckHtmlDocument first builds the document as the view would and answers with the refusal alone
 * if that fails. Otherwise it parses the prepared text again with gumbo, lets CollectRepairs walk
 * the tree, and merges what that finds with the repairs PrepareHtml reported, in line order.
 */
#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "Installer/Source/Window/HtmlView/HtmlDocument.h"

namespace Kestrune::Installer {

namespace {

// The most repairs told; the rest are counted.
constexpr std::size_t MaxRepairsTold = 50;

// Elements whose end tag may be left out (the next of their kind, or their parent's end, closes them),
// and elements that have none.
bool EndTagIsOptional(GumboTag tag) {
  // Correct markup can carry the parser's implicit-end flag too: an li closed by the next li would
  // otherwise be reported as unclosed.
  static const GumboTag optional[] = {
      GUMBO_TAG_HTML,   GUMBO_TAG_HEAD,     GUMBO_TAG_BODY,    GUMBO_TAG_P,     GUMBO_TAG_LI,    GUMBO_TAG_DT,
      GUMBO_TAG_DD,     GUMBO_TAG_RB,       GUMBO_TAG_RT,      GUMBO_TAG_RTC,   GUMBO_TAG_RP,    GUMBO_TAG_OPTGROUP,
      GUMBO_TAG_OPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_CAPTION, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
      GUMBO_TAG_TR,     GUMBO_TAG_TD,       GUMBO_TAG_TH,      GUMBO_TAG_AREA,  GUMBO_TAG_BASE,  GUMBO_TAG_BR,
      GUMBO_TAG_COL,    GUMBO_TAG_EMBED,    GUMBO_TAG_HR,      GUMBO_TAG_IMG,   GUMBO_TAG_INPUT, GUMBO_TAG_LINK,
      GUMBO_TAG_META,   GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE,  GUMBO_TAG_TRACK, GUMBO_TAG_WBR};
  return std::find(std::begin(optional), std::end(optional), tag) != std::end(optional);
}

std::string NameOf(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // An unknown tag has no normalized name, so it is cut from the source text: a tag written as Foo
  // with attributes gives "foo". The piece is a copy, so trimming it leaves the tree unchanged.
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data != nullptr ? original.data : "", original.length);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

GumboSourcePosition StartOf(const GumboNode& node) {
  // Elements and text keep their positions in different members of a union, so the type decides
  // which may be read.
  return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE ? node.v.element.start_pos
                                                                             : node.v.text.start_pos;
}

// The repairs of the parser in the element and below it.
void CollectRepairs(const GumboNode& node, std::vector<HtmlRepair>& repairs, std::size_t* untold) {
  // With 53 finds in the tree, 50 are kept and untold ends at 3.
  const auto repair = [&](unsigned line, std::string message) {
    if (repairs.size() < MaxRepairsTold) {
      repairs.push_back({line, std::move(message)});
    } else {
      ++*untold;
    }
  };
  if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node.v.element;
  // Elements the parser added itself have no tag in the source, so there is nothing for the writer
  // to close.
  const bool written = (node.parse_flags & GUMBO_INSERTION_BY_PARSER) == 0;
  if (written && (node.parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) != 0 && !EndTagIsOptional(element.tag)) {
    const std::string name = "<" + NameOf(element) + ">";
    const unsigned end = element.end_pos.line;
    repair(element.start_pos.line,
           name + " is not closed where it should be: it is taken to end " +
               (end > element.start_pos.line ? "at line " + std::to_string(end) : std::string("there")) +
               ", and all it holds until then is drawn as part of it. Close it with </" + NameOf(element) + ">.");
  }
  const auto child = [&](unsigned i) { return static_cast<const GumboNode*>(element.children.data[i]); };
  for (unsigned i = 0; i < element.children.length; ++i) {
    CollectRepairs(*child(i), repairs, untold);
    if (child(i)->type != GUMBO_NODE_ELEMENT || child(i)->v.element.tag != GUMBO_TAG_TABLE) continue;
    // What the parser moved out of a table stands just before it, though it was written after its start.
    const unsigned table = child(i)->v.element.start_pos.offset;
    // Walks back over the siblings that start later in the source than the table. With siblings at
    // offsets 40, 130 and the table at 100, it stops at the second: 130 was moved out, 40 really
    // came before.
    unsigned first = i;
    while (first > 0 && StartOf(*child(first - 1)).offset > table) --first;
    for (unsigned before = first; before < i; ++before) {
      if (child(before)->type == GUMBO_NODE_WHITESPACE) continue;
      repair(StartOf(*child(before)).line,
             (child(before)->type == GUMBO_NODE_ELEMENT ? "<" + NameOf(child(before)->v.element) + ">"
                                                        : std::string("Text")) +
                 " stands inside a table but outside its cells; it is drawn before the table.");
    }
  }
}

}  // namespace

std::vector<HtmlRepair> CheckHtmlDocument(Process::ProcessPlatform& processes, const std::string& html,
                                          const std::string& folder) {
  std::string why;
  if (HtmlDocument::Create(processes, html, folder, nullptr, &why) == nullptr) {
    return {{0, "The document cannot be shown: " + why + "."}};
  }
  const PreparedHtml prepared = PrepareHtml(html);
  std::vector<HtmlRepair> repairs = prepared.repairs;
  GumboOptions options = kGumboDefaultOptions;
  // The repairs are read from the flags and positions in the tree, so gumbo need not record its
  // own errors.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, prepared.html.data(), prepared.html.size());
  // Kept apart from the preparation's repairs, so those don't use up the limit in CollectRepairs.
  std::vector<HtmlRepair> parsed;
  std::size_t untold = 0;
  if (output != nullptr) {
    CollectRepairs(*output->root, parsed, &untold);
    gumbo_destroy_output(&options, output);
  }
  repairs.insert(repairs.end(), parsed.begin(), parsed.end());
  // The walk follows the tree, not the source, hence the sort; being stable, it keeps the
  // preparation's repairs first within a line.
  std::stable_sort(repairs.begin(), repairs.end(),
                   [](const HtmlRepair& a, const HtmlRepair& b) { return a.line < b.line; });
  if (untold > 0) repairs.push_back({0, std::to_string(untold) + " more places are repaired in the same ways."});
  return repairs;
}

}  // namespace Kestrune::Installer
