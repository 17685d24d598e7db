# The libraries the network stages use: libcurl, libuv, c-ares and PCRE2 (8-bit),
# gathered in one interface target so the core library links them in one
# place. On Linux they are Debian's -dev packages (libcurl the OpenSSL build);
# for Windows they are static libraries built by scripts/windows-deps.sh
# (libcurl with Schannel and zlib), found through CMAKE_PREFIX_PATH.
add_library(zulproxy_deps INTERFACE)
add_library(zulproxy::deps ALIAS zulproxy_deps)

if(WIN32)
  find_package(CURL CONFIG REQUIRED)
  find_path(LIBUV_INCLUDE_DIR uv.h REQUIRED)
  # libuv 1.44 names its static library libuv_a.a, 1.50 libuv.a (its DLL is
  # removed from the prefix, so nothing else can match).
  find_library(LIBUV_LIBRARY NAMES uv_a libuv_a libuv.a REQUIRED)
  find_path(CARES_INCLUDE_DIR ares.h REQUIRED)
  # Only the static library is in the prefix (CARES_SHARED=OFF).
  find_library(CARES_LIBRARY NAMES cares cares_static REQUIRED)
  find_path(PCRE2_INCLUDE_DIR pcre2.h REQUIRED)
  find_library(PCRE2_LIBRARY NAMES pcre2-8-static pcre2-8 REQUIRED)
  target_include_directories(zulproxy_deps INTERFACE ${LIBUV_INCLUDE_DIR} ${CARES_INCLUDE_DIR}
    ${PCRE2_INCLUDE_DIR})
  target_compile_definitions(zulproxy_deps INTERFACE CURL_STATICLIB CARES_STATICLIB PCRE2_STATIC)
  # What the static libcurl, libuv, c-ares and the program need from the system.
  target_link_libraries(zulproxy_deps INTERFACE CURL::libcurl ${LIBUV_LIBRARY} ${CARES_LIBRARY}
    ${PCRE2_LIBRARY}
    ws2_32 crypt32 bcrypt advapi32 iphlpapi userenv dbghelp ole32 shell32 psapi)
  # One self-contained .exe: the C++ runtime and winpthreads linked in, so
  # only system DLLs are needed.
  target_link_options(zulproxy_deps INTERFACE -static)
else()
  # What is missing is named by the Debian package that has it
  # (scripts/install-deps.sh installs them all).
  macro(zulproxy_require found what package)
    if(NOT ${found})
      message(FATAL_ERROR "${what} is missing: install the Debian package ${package}")
    endif()
  endmacro()
  find_package(PkgConfig)
  zulproxy_require(PKG_CONFIG_FOUND "pkg-config" pkg-config)
  find_package(CURL)
  zulproxy_require(CURL_FOUND "libcurl (its headers)" libcurl4-openssl-dev)
  pkg_check_modules(LIBUV IMPORTED_TARGET libuv)
  zulproxy_require(LIBUV_FOUND "libuv (its headers)" libuv1-dev)
  pkg_check_modules(CARES IMPORTED_TARGET libcares)
  zulproxy_require(CARES_FOUND "c-ares (its headers)" libc-ares-dev)
  pkg_check_modules(PCRE2 IMPORTED_TARGET libpcre2-8)
  zulproxy_require(PCRE2_FOUND "PCRE2 (its headers)" libpcre2-dev)
  target_link_libraries(zulproxy_deps INTERFACE CURL::libcurl PkgConfig::LIBUV PkgConfig::CARES
    PkgConfig::PCRE2)
endif()

if(ZULPROXY_TESTS)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest is missing: install the Debian packages libgtest-dev and "
                        "libgmock-dev, or configure with -DZULPROXY_TESTS=OFF")
  endif()
endif()
