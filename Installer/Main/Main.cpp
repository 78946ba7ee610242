// The installer executable: the process is the start-up sequence, the message loop and shutdown.
#include "Installer/Source/App/Startup/Startup.h"

int main(int count, char** arguments) { return Kestrune::Installer::RunInstaller(count, arguments); }
