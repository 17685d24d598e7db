# The libraries the network stages use, all from Debian's -dev packages:
# libcurl (OpenSSL build), libuv and PCRE2 (8-bit). They are gathered in one
# interface target so the core library links them in one place.
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

add_library(zulproxy_deps INTERFACE)
add_library(zulproxy::deps ALIAS zulproxy_deps)
target_link_libraries(zulproxy_deps INTERFACE CURL::libcurl PkgConfig::LIBUV PkgConfig::PCRE2)

if(ZULPROXY_TESTS)
  find_package(GTest REQUIRED)
endif()
