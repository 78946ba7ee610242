# Build conventions shared by every module folder.
#
# Each module folder is one library (kestrune_module, or kestrune_platform in Source/Platform) with its
# tests beside it (kestrune_test); executables are made with kestrune_executable() so that every one
# links the global operator new/delete replacement and the platform libraries its modules need.

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/VersionNote.cmake)

set(KESTRUNE_WARNINGS -Wall -Wextra)
if(KESTRUNE_WERROR)
  list(APPEND KESTRUNE_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports copies and comparisons of std::string and std::vector inlined from libstdc++
# with impossible sizes (GCC 12 bugs such as 105329). Those four warnings are off there only; the
# sanitizer builds check the bounds they would.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(warning restrict array-bounds stringop-overread stringop-overflow)
    list(APPEND KESTRUNE_WARNINGS $<$<CONFIG:Release>:-Wno-${warning}>)
  endforeach()
endif()

# Every test binary links most of the tree, so uncompressed debug information makes a build folder
# several gigabytes: the linker compresses it (gdb and the sanitizers read it as before).
add_link_options(-Wl,--compress-debug-sections=zlib)

# A sanitizer report ends the program that met it (exit status 1), so the test or fuzz run that met it
# fails: no check goes on after printing its line.
if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRUNE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KESTRUNE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# The name a library of the current folder must have: the folder's name, after the names of the group
# folders it stands in below its tree (FileList/, Repack/ and Dialogs/ of the installer's layers; a
# package's folder, capitalized), unless it begins with them already; a platform library has "Platform"
# before it, and an installer library whose name a core library has already has "Installer" before it.
# Empty outside the module trees.
function(kestrune_folder_library_name out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${folder}")
  set(name)
  if(folder MATCHES "^Source/(System|Platform|Packages)/")
    list(SUBLIST parts 2 -1 parts)
  elseif(folder MATCHES "^Installer/Source/[^/]+/")
    list(SUBLIST parts 3 -1 parts)
  else()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  foreach(part ${parts})
    string(SUBSTRING ${part} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${part} 1 -1 rest)
    if(NOT "${first}${rest}" MATCHES "^${name}")
      set(name "${name}${first}${rest}")
    else()
      set(name "${first}${rest}")
    endif()
  endforeach()
  if(folder MATCHES "^Source/Platform/")
    set(name "Platform${name}")
  elseif(folder MATCHES "^Installer/" AND TARGET Kestrune${name})
    set(name "Installer${name}")
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Fails the configuration when `name` is not the library name of the current folder.
function(kestrune_check_library_name name)
  kestrune_folder_library_name(expected)
  if(expected AND NOT name STREQUAL expected)
    message(FATAL_ERROR "the library of ${CMAKE_CURRENT_SOURCE_DIR} is named ${name}: name it ${expected}, "
                        "after its folder")
  endif()
endfunction()

# kestrune_module(NAME [SOURCES ...] [DEPS ...] [PLATFORM lib]) makes the static library KestruneNAME of
# one module folder (an interface library when it has no sources). DEPS are other module libraries or
# external targets. PLATFORM names the platform library (kestrune_platform) that defines what the module
# declares for the platform to provide: the module never links it; executables get it (below).
function(kestrune_module name)
  cmake_parse_arguments(ARG "" "PLATFORM" "SOURCES;DEPS" ${ARGN})
  kestrune_check_library_name(${name})
  set(target Kestrune${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set_property(TARGET ${target} PROPERTY KESTRUNE_PLATFORM ${ARG_PLATFORM})
endfunction()

# kestrune_platform(NAME SOURCES ... [DEPS ...]) makes KestruneNAME, a library of Source/Platform that
# defines what core modules declare. It links the modules it implements against. It is an object
# library, so that an executable carries all of it and the core references to it resolve wherever the
# core libraries stand on the link line.
function(kestrune_platform name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kestrune_check_library_name(${name})
  set(target Kestrune${name})
  add_library(${target} OBJECT ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# The link items of `list` as target names: wrapped items ($<LINK_ONLY:x>, $<TARGET_NAME_IF_EXISTS:x>)
# unwrapped.
function(kestrune_link_item_names list out)
  list(TRANSFORM ${list} REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1")
  set(${out} ${${list}} PARENT_SCOPE)
endfunction()

# Every Kestrune library an executable links, directly or through others, and the platform libraries
# they need, into the variable `out`.
function(kestrune_linked_libraries executable out)
  get_target_property(links ${executable} LINK_LIBRARIES)
  kestrune_link_item_names(links pending)
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT item MATCHES "^Kestrune" OR NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    get_target_property(platform ${item} KESTRUNE_PLATFORM)
    foreach(list links interface platform)
      if(${list})
        kestrune_link_item_names(${list} names)
        list(APPEND pending ${names})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Links into an executable the platform libraries of everything it links (deferred to the end of the
# configuration, when every library is known).
function(kestrune_link_platforms executable)
  kestrune_linked_libraries(${executable} linked)
  get_target_property(links ${executable} LINK_LIBRARIES)
  kestrune_link_item_names(links direct)
  foreach(library ${linked})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY" AND NOT library IN_LIST direct)
      target_link_libraries(${executable} PRIVATE ${library})
    endif()
  endforeach()
endfunction()

# kestrune_link_runtime(TARGET) links what every executable of the project carries: the global
# operator new/delete routed through the allocator stack (KestruneNew, made by the memory module) and
# the platform libraries that define what its modules declare, and the version note (VersionNote.cmake).
function(kestrune_link_runtime target)
  target_link_libraries(${target} PRIVATE $<TARGET_NAME_IF_EXISTS:KestruneNew>)
  target_link_libraries(${target} PRIVATE KestruneVersionNote)
  # A deferred call reads its arguments when it runs, so the target's name is written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL kestrune_link_platforms [[${target}]])")
endfunction()

# kestrune_executable(NAME SOURCES... [LIBS lib...])
function(kestrune_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  kestrune_link_runtime(${name})
endfunction()

# kestrune_test_program(NAME SOURCES... [LIBS lib...]): a program that tests run as a child. It is built as
# an executable is, and counts as test code (cmake/check_includes.py).
function(kestrune_test_program name)
  kestrune_executable(${name} ${ARGN})
endfunction()

# kestrune_test(NAME SOURCES... [LIBS lib...]): a GoogleTest executable whose cases become CTest tests.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(KESTRUNE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} KestruneTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestrune_link_runtime(${name})
  # A test that makes no prefix of its own still writes nothing into the real home's (logs land under the
  # prefix).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KESTRUNE_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};INSTALLER_PREFIX=${PROJECT_BINARY_DIR}/test-prefix")
endfunction()

# kestrune_fuzzer(NAME SOURCES... [LIBS lib...]): a libFuzzer target, built only with KESTRUNE_FUZZ.
function(kestrune_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRUNE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  kestrune_link_runtime(${name})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_FUZZERS ${name})
endfunction()

# kestrune_add_modules(DIR): adds every folder below DIR that has a CMakeLists.txt (one module each).
function(kestrune_add_modules dir)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
