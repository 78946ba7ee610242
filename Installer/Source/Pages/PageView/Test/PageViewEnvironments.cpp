// The environments of the page view's test program, added once for all its files: the temporary data
// folder and the headless main window. Test code only.
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"

namespace {

const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

}  // namespace
