// A document made fit for the HTML engine before the engine sees it. The engine's parser and layout are
// not bounded by themselves (the parser checks every attribute of a tag against all the earlier ones,
// the layout of a table is repeated for each way its parent measures it), so the text is read once by a
// tokenizer of our own and written again in a plain form the engine reads exactly as we did: every tag
// with at most MaxHtmlAttributes attributes, quoted and escaped; comments and the bodies of scripts
// dropped (their line breaks kept, so lines stay where they were); table spans clamped; and a document
// that nests too deep or holds more than the layout budget allows refused.
//
// Thread safety: none needed (pure functions).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kestrune::Installer {

// The most elements deep a document may nest; a deeper one is refused before it is laid out.
constexpr int MaxHtmlNesting = 512;
// The most tables deep a document may nest (their layout takes a multiple of the time with each level).
constexpr int MaxTableNesting = 8;
// The largest document read, in bytes.
constexpr std::size_t MaxHtmlBytes = 8u << 20;
// The most attributes of a tag the engine sees; the rest are dropped.
constexpr int MaxHtmlAttributes = 64;
// The widest span of a table cell, in columns and in rows.
constexpr int MaxHtmlColumnSpan = 1000;
constexpr int MaxHtmlRowSpan = 65534;
// What laying a document out may cost: an element costs HtmlElementCost, a word (with the blank after
// it) HtmlWordCost, every HtmlTextBytesPerCost bytes of text or attribute values 1, an end tag 1, a cell
// its columns besides, every tag an eighth of the elements open around it more, each table around a
// piece doubles its cost, and every HtmlSelectorMatchesPerCost pairs of a selector of the document's
// style sheets and an element cost 1 more. A
// document of the largest cost lays out in well under two seconds and a few hundred megabytes.
constexpr long long HtmlElementCost = 10;
constexpr long long HtmlWordCost = 2;
constexpr long long HtmlTextBytesPerCost = 4;
constexpr long long HtmlSelectorMatchesPerCost = 100;
constexpr long long MaxHtmlCost = 300000;
// So many words of five letters and a blank, or so many elements, make a document of the largest cost.
constexpr long long MaxHtmlWords = MaxHtmlCost * HtmlTextBytesPerCost / (HtmlWordCost * HtmlTextBytesPerCost + 6);
constexpr long long MaxHtmlElements = MaxHtmlCost / HtmlElementCost;

// Something the reading had to change in the document, at its line (1 for the first).
struct HtmlRepair {
  unsigned line = 0;
  std::string message;
};

struct PreparedHtml {
  std::string html;                 // the document as the engine gets it (UTF-8)
  std::string refusal;              // why the document is not shown; empty when it is
  std::vector<HtmlRepair> repairs;  // what was changed, in the order of the text
  int nesting = 0;                  // how deep the elements nest, as estimated from the tags
  long long cost = 0;               // the cost of its pieces, as the tags nest (style sheets can add to it)
};

// The document of the HTML text: a byte-order mark dropped, a text that is not UTF-8 read as Latin-1.
PreparedHtml PrepareHtml(const std::string& html);

// An estimate of how deep the elements of the HTML text nest (tags that close themselves or are closed by
// their successors count as closed), for refusing hostile documents before the engine's recursion sees them.
int EstimateHtmlNesting(const std::string& html);

}  // namespace Kestrune::Installer
