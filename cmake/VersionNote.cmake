# The version resource of our executables on Linux: every executable made through kestrune_link_runtime
# links a generated object holding an ELF note (owner "Kestrune", type 1, descriptor the version text
# KESTRUNE_VERSION with a NUL). Installer/Source/Product/ExecutableVersion reads it back, so an
# installer can check the version of one of our executables as it checks a Windows file's version
# resource. Set -DKESTRUNE_VERSION=major.minor.patch.build to stamp another version.

set(KESTRUNE_VERSION "1.0.0.1" CACHE STRING "Version stamped into every executable (major.minor.patch.build)")
if(NOT KESTRUNE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "KESTRUNE_VERSION must be major.minor.patch.build, not '${KESTRUNE_VERSION}'")
endif()
set(KESTRUNE_VERSION_NOTE_SOURCE ${CMAKE_BINARY_DIR}/Generated/VersionNote.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VersionNote.cpp.in ${KESTRUNE_VERSION_NOTE_SOURCE} @ONLY)
# Compiled once; every executable links the object.
add_library(KestruneVersionNote OBJECT ${KESTRUNE_VERSION_NOTE_SOURCE})
