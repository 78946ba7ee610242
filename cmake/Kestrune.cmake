# Build conventions shared by every module folder.
#
# Each module folder is one library (kestrune_module) with its tests beside it (kestrune_test);
# executables are made with kestrune_executable() so that every one links the global operator new/delete
# replacement.

include(GoogleTest)

set(KESTRUNE_WARNINGS -Wall -Wextra)

if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRUNE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KESTRUNE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kestrune_module(NAME [SOURCES ...] [DEPS ...]) makes the static library KestruneNAME of one module
# folder (an interface library when it has no sources). DEPS are other module libraries or external
# targets.
function(kestrune_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target Kestrune${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # Module libraries may depend on each other in cycles of three or more (the archive store, its IO
    # stack and its repair layers); repeat them often enough on link lines for every reference to resolve.
    set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestrune_link_runtime(TARGET) links what every executable of the project carries: the global
# operator new/delete routed through the allocator stack (KestruneNew, made by the memory module).
function(kestrune_link_runtime target)
  target_link_libraries(${target} PRIVATE $<TARGET_NAME_IF_EXISTS:KestruneNew>)
endfunction()

# kestrune_executable(NAME SOURCES... [LIBS lib...])
function(kestrune_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  kestrune_link_runtime(${name})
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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KESTRUNE_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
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
