# kestrune_signed_archive_test(TARGET): a test that makes its archives with the archive tool and signs
# them with the build's development keys, which match the built-in public keys (both definitions are
# empty when the build was given its public keys: such tests then skip what needs signing).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/SigningKeys.cmake)

function(kestrune_signed_archive_test target)
  if(NOT TARGET ${target})
    return()
  endif()
  add_dependencies(${target} vdatool)
  target_compile_definitions(${target} PRIVATE KESTRUNE_TEST_WEAK_SIGNING_KEY="${KESTRUNE_WEAK_SIGNING_KEY}"
                                               KESTRUNE_TEST_STRONG_SIGNING_KEY="${KESTRUNE_STRONG_SIGNING_KEY}")
endfunction()
