// The page-set check a game maker runs on an installer-data folder before packing it: every page the
// set reaches, from the pages the installer opens by name along links, redirects, overlays and the
// page shown while installing, is built by the installer's own page parser into the page view (the
// headless window must be made), and each problem is told with its file and line: a misspelt element
// or attribute, a picture, font, cursor or sound the page names that the set lacks, a page it names
// that is not there, a file link to a file the set lacks, a licence button without EULA.html, a page
// without a backdrop (which draws nothing), XML that does not parse; a licence the installer cannot
// show, and each place of it the HTML parser repairs (an element left open, so that what follows is
// drawn inside it); and every page file nothing reaches (an overlay is part of the
// page it is built into, which gives it its backdrop). Elements a set does
// not use are never asked for.
//
// Thread safety: UI thread only; it uses the host's page view and symbol tables and the process's
// temporary data folder, so it is run once per process (or one call at a time).
#pragma once

#include <string>
#include <vector>

namespace Kestrune::Installer {

class PageHost;

struct PageMistake {
  std::string file;   // the installer-data path: InstallCD\<product>\Global\Unpack\<page>
  unsigned line = 0;  // 0 when the mistake has no line (a missing page, one nothing reaches)
  std::string message;
};

// "file:line: message", or "file: message" without a line.
std::string DescribePageMistake(const PageMistake& mistake);

// Checks the page set of the installer data at `folder` (the folder that holds InstallCD): the product
// code comes from its InstallCD\ALL\ProductDefs.xml, the texts and metrics from the tables beside it.
// The data files are copied into the temporary data folder, where the installer reads unpacked ones.
// The pages are built into the host's page view, and the tables are the host's.
std::vector<PageMistake> CheckPageSet(PageHost& host, const std::string& folder);

}  // namespace Kestrune::Installer
