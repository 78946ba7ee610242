# The public keys that the archive signature checks build in. Archives are signed with the matching
# private keys, which never enter the repository: a release build names the public halves with
#   -DKESTRUNE_WEAK_PUBLIC_KEY=weak.pem      (RSA, 2048 bits; weak signatures)
#   -DKESTRUNE_STRONG_PUBLIC_KEY=strong.pem  (RSA, 512 bits; the "(signature)" file)
# (PEM public keys as `openssl rsa -pubout` writes them). A key left empty is replaced by a throwaway
# development key pair generated once into <build>/SigningKeys/, so every build can sign and check its
# own sample data.
#
# Results:
#   KESTRUNE_BUILT_IN_KEYS_SOURCE   the generated source that defines the embedded public keys
#   KESTRUNE_WEAK_SIGNING_KEY       the development private key (PEM) that matches the built-in weak
#   KESTRUNE_STRONG_SIGNING_KEY     and strong keys; empty when that public key was given
#   KESTRUNE_WEAK_PUBLIC_KEY_FILE   the PEM public keys built in (given or generated)
#   KESTRUNE_STRONG_PUBLIC_KEY_FILE
include_guard(GLOBAL)

set(KESTRUNE_WEAK_PUBLIC_KEY "" CACHE FILEPATH
    "PEM public key (RSA, 2048 bits) built in for weak archive signatures; empty: a generated development key")
set(KESTRUNE_STRONG_PUBLIC_KEY "" CACHE FILEPATH
    "PEM public key (RSA, 512 bits) built in for strong archive signatures; empty: a generated development key")

find_program(KESTRUNE_OPENSSL_EXECUTABLE openssl)
if(NOT KESTRUNE_OPENSSL_EXECUTABLE)
  message(FATAL_ERROR "The openssl command is needed to read the archive signing keys (Debian package openssl)")
endif()

set(_kestrune_keys_dir ${CMAKE_BINARY_DIR}/SigningKeys)

# _kestrune_run_openssl(OUTPUT_VARIABLE PROBLEM args...): runs openssl; when it fails, stops the configure
# step with PROBLEM and openssl's own words.
function(_kestrune_run_openssl output_variable problem)
  execute_process(COMMAND ${KESTRUNE_OPENSSL_EXECUTABLE} ${ARGN}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${problem}\n(openssl ${command}: ${errors})")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

# _kestrune_public_key(KIND BITS GIVEN OUT_PUBLIC OUT_PRIVATE): the public key file to embed for one
# kind of signature: the given one, or the public half of a development key made on first need.
function(_kestrune_public_key kind bits given out_public out_private)
  if(given)
    if(NOT EXISTS "${given}")
      message(FATAL_ERROR "Signing key ${given} does not exist")
    endif()
    set(${out_public} "${given}" PARENT_SCOPE)
    set(${out_private} "" PARENT_SCOPE)
    return()
  endif()
  set(private ${_kestrune_keys_dir}/${kind}-private.pem)
  set(public ${_kestrune_keys_dir}/${kind}-public.pem)
  file(MAKE_DIRECTORY ${_kestrune_keys_dir})
  if(NOT EXISTS ${private})
    message(STATUS "Generating a development ${kind} signing key (RSA, ${bits} bits) in ${_kestrune_keys_dir}")
    _kestrune_run_openssl(ignored "Cannot generate ${private}" genrsa -out ${private} ${bits})
    file(REMOVE ${public})
  endif()
  if(NOT EXISTS ${public})
    _kestrune_run_openssl(ignored "Cannot write ${public}" rsa -in ${private} -pubout -out ${public})
  endif()
  set(${out_public} ${public} PARENT_SCOPE)
  set(${out_private} ${private} PARENT_SCOPE)
endfunction()

# _kestrune_key_initializers(PEM BITS OUT_MODULUS OUT_EXPONENT): the modulus of a PEM public key as a
# C++ byte list (big-endian, as openssl prints it) and its public exponent in decimal.
function(_kestrune_key_initializers pem bits out_modulus out_exponent)
  set(problem "${pem} is not a PEM public key (openssl rsa -in PRIVATE.pem -pubout writes one)")
  _kestrune_run_openssl(modulus_text "${problem}" rsa -pubin -in ${pem} -noout -modulus)
  _kestrune_run_openssl(key_text "${problem}" rsa -pubin -in ${pem} -noout -text)
  if(NOT modulus_text MATCHES "Modulus=([0-9A-Fa-f]+)")
    message(FATAL_ERROR "${pem}: no RSA modulus found")
  endif()
  set(modulus ${CMAKE_MATCH_1})
  string(LENGTH "${modulus}" digits)
  math(EXPR expected_digits "${bits} / 4")
  if(NOT digits EQUAL expected_digits)
    math(EXPR found_bits "${digits} * 4")
    message(FATAL_ERROR "${pem}: the key must be an RSA key of ${bits} bits (found about ${found_bits})")
  endif()
  if(NOT key_text MATCHES "Exponent: ([0-9]+)")
    message(FATAL_ERROR "${pem}: no public exponent found")
  endif()
  set(exponent ${CMAKE_MATCH_1})
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " modulus "${modulus}")
  set(${out_modulus} "${modulus}" PARENT_SCOPE)
  set(${out_exponent} ${exponent} PARENT_SCOPE)
endfunction()

_kestrune_public_key(weak 2048 "${KESTRUNE_WEAK_PUBLIC_KEY}" _kestrune_weak_public KESTRUNE_WEAK_SIGNING_KEY)
_kestrune_public_key(strong 512 "${KESTRUNE_STRONG_PUBLIC_KEY}" _kestrune_strong_public KESTRUNE_STRONG_SIGNING_KEY)
set(KESTRUNE_WEAK_SIGNING_KEY "${KESTRUNE_WEAK_SIGNING_KEY}" CACHE INTERNAL "Development weak signing key")
set(KESTRUNE_STRONG_SIGNING_KEY "${KESTRUNE_STRONG_SIGNING_KEY}" CACHE INTERNAL "Development strong signing key")
set(KESTRUNE_WEAK_PUBLIC_KEY_FILE "${_kestrune_weak_public}" CACHE INTERNAL "Built-in weak public key (PEM)")
set(KESTRUNE_STRONG_PUBLIC_KEY_FILE "${_kestrune_strong_public}" CACHE INTERNAL "Built-in strong public key (PEM)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_kestrune_weak_public} ${_kestrune_strong_public})

_kestrune_key_initializers(${_kestrune_weak_public} 2048 _kestrune_weak_modulus _kestrune_weak_exponent)
_kestrune_key_initializers(${_kestrune_strong_public} 512 _kestrune_strong_modulus _kestrune_strong_exponent)

set(KESTRUNE_BUILT_IN_KEYS_SOURCE ${_kestrune_keys_dir}/BuiltInSigningKeys.cpp)
file(CONFIGURE OUTPUT ${KESTRUNE_BUILT_IN_KEYS_SOURCE} @ONLY CONTENT [[
// Generated by cmake/SigningKeys.cmake from
//   @_kestrune_weak_public@
//   @_kestrune_strong_public@
// Reconfigure to change; do not edit.
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"

namespace System_Vardo {
namespace {

constexpr std::uint8_t WeakModulus[] = {@_kestrune_weak_modulus@};
constexpr std::uint8_t StrongModulus[] = {@_kestrune_strong_modulus@};
static_assert(sizeof WeakModulus == WeakSignatureModulusSize);
static_assert(sizeof StrongModulus == StrongSignatureModulusSize);
static_assert(@_kestrune_weak_exponent@ULL <= 0xFFFFFFFFULL && @_kestrune_strong_exponent@ULL <= 0xFFFFFFFFULL,
              "public exponents must fit in 32 bits");

}  // namespace

extern const EmbeddedPublicKey EmbeddedWeakPublicKey = {WeakModulus, sizeof WeakModulus, @_kestrune_weak_exponent@u};
extern const EmbeddedPublicKey EmbeddedStrongPublicKey = {StrongModulus, sizeof StrongModulus,
                                                          @_kestrune_strong_exponent@u};

}  // namespace System_Vardo
]])
