# Build settings of the compiled application configuration. Defaults are for development builds;
# release builds override them on the cmake command line.

set(MIRN_APP_IDENTIFIER "dev.mirn.desktop" CACHE STRING
    "Reverse-domain application identifier (names the per-user directories)")
set(MIRN_UPDATE_HOST "updates.mirn.dev" CACHE STRING
    "Host serving the update manifest and packages over HTTPS")
# Base64 of a minisign public key file. The default is a throwaway development key; release
# builds set their own.
set(MIRN_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDdCRTczOTNBQ0REMUQ5NTAKUldSUTJkSE5Pam5uZTV4b2dacjVKclVGYjFyU3V1d09iclBBNW9vdVh6WklrTmdGeGtLOEt0MXkK"
    CACHE STRING "Base64 minisign public key that update packages are verified with")
set(MIRN_CLOUD_API_DEFAULT "https://api.mirn.dev" CACHE STRING
    "Cloud API base URL used when MIRN_DESKTOP_CLOUD_API is unset or empty")
set(MIRN_SERVICE_DOMAIN "mirn.dev" CACHE STRING "The cloud service's domain")
set(MIRN_TRAILER_EMBED_HOST "www.youtube-nocookie.com" CACHE STRING
    "Cookie-less embed host of the trailer video service")
# No test sends a packet off the machine: a build with the tests (MIRN_BUILD_TESTS) points every
# outside host at loopback, whatever the cache holds, so the programs it builds cannot reach the
# real services; tests that need a host start a loopback server (tests/README.md). Port 9 (discard)
# has no listener, so anything that still calls a default fails at once.
if(MIRN_BUILD_TESTS)
  set(MIRN_UPDATE_HOST "127.0.0.1:9")
  set(MIRN_CLOUD_API_DEFAULT "https://127.0.0.1:9")
  set(MIRN_SERVICE_DOMAIN "localhost")
  # The trailer window admits its embed host on the https port only.
  set(MIRN_TRAILER_EMBED_HOST "127.0.0.1")
  message(STATUS "Test build: the outside hosts are loopback (MIRN_BUILD_TESTS=OFF for a release)")
endif()
# The source revision the build is made from, as 12 lowercase hexadecimal characters; recorded in
# every run marker. Empty: the checkout's revision, read again at every build (build_revision.h).
set(MIRN_BUILD_REVISION "" CACHE STRING
    "Source revision the build is made from (12 lowercase hexadecimal characters; empty: git's)")
add_custom_target(mirn_build_revision_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${CMAKE_BINARY_DIR}/generated/config/build_revision.h
          -DOVERRIDE=${MIRN_BUILD_REVISION} -P ${CMAKE_CURRENT_LIST_DIR}/revision.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/config/build_revision.h
  COMMENT "Reading the source revision" VERBATIM)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/config/build_config.h @ONLY)
