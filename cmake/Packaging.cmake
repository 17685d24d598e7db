# `cmake --install` and the `package` target.
#
# Linux: the program in bin/, the README in share/doc/zulproxy/, the manual
# page zulproxy(1) in share/man/man1/ and the copyright file and the
# changelog beside the README; `package` makes a Debian package of the same
# files, zulproxy_<version>_<arch>.deb in the build tree, whose Depends
# dpkg-shlibdeps computes from the libraries the binary links (it needs the
# dpkg-dev and file packages; without them it stops, naming them).
#
# Windows: zulproxy.exe, LICENSE.txt, README.txt and THIRD-PARTY-NOTICES.txt
# (the notices of the libraries linked in, see Notices.cmake) side by side,
# the text files with CRLF line ends, as Notepad and `type` expect; `package`
# makes zulproxy-<version>-win64.zip of them, with no folder inside.
#
# Either package is made the same byte for byte by every build of one
# commit: its time stamps are the commit's time (SOURCE_DATE_EPOCH), its
# modes do not depend on the umask, and a SHA256SUMS file beside it names it.
include(GNUInstallDirs)

# Folders that installing makes get the usual modes, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME zulproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find working proxies among public proxy lists")
# Read by CPack's scripts below (CPack passes on every CPACK_ variable).
set(CPACK_ZULPROXY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_ZULPROXY_CMAKE "${CMAKE_COMMAND}")
# Read by CPack when it starts: the time stamp of everything it packs.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageEpoch.cmake")
# Packages go to the top of the build tree, with SHA256SUMS beside them.
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
# After the package is made: the same modes whatever the umask, and SHA256SUMS.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageSums.cmake")

if(WIN32)
  install(TARGETS zulproxy RUNTIME DESTINATION .)
  foreach(pair IN ITEMS "LICENSE;LICENSE.txt" "packaging/README-windows.txt;README.txt")
    list(GET pair 0 from)
    list(GET pair 1 to)
    configure_file("${PROJECT_SOURCE_DIR}/${from}" "${PROJECT_BINARY_DIR}/${to}" @ONLY
                   NEWLINE_STYLE CRLF)
    install(FILES "${PROJECT_BINARY_DIR}/${to}" DESTINATION .)
  endforeach()
  # The linker's map of the .exe, beside it: what it took from each archive,
  # which the zip's test reads to see that every library has its notice.
  target_link_options(zulproxy PRIVATE "-Wl,-Map=${PROJECT_BINARY_DIR}/zulproxy.map")
  include(Notices)
  zulproxy_write_notices("${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt")
  install(FILES "${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt" DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zulproxy-${PROJECT_VERSION}-win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

install(TARGETS zulproxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog go in compressed, as Debian has them:
# gzip -9n, so the result carries no time stamp or file name.
find_program(ZULPROXY_GZIP gzip REQUIRED)
set(zulproxy_gzipped "")
foreach(pair IN ITEMS "docs/zulproxy.1;zulproxy.1.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/${to}"
    COMMAND "${ZULPROXY_GZIP}" -9n -c "${PROJECT_SOURCE_DIR}/${from}" > "${PROJECT_BINARY_DIR}/${to}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${from}"
    COMMENT "Compressing ${from}" VERBATIM)
  list(APPEND zulproxy_gzipped "${PROJECT_BINARY_DIR}/${to}")
endforeach()
add_custom_target(zulproxy_docs ALL DEPENDS ${zulproxy_gzipped})
# A tree that has built the program installs whole, even when only the
# program's target was asked for (as scripts/run.sh does).
add_dependencies(zulproxy zulproxy_docs)
install(FILES "${PROJECT_BINARY_DIR}/zulproxy.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(ZULPROXY_MAINTAINER "zulproxy maintainers <maintainers@zulproxy.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DESCRIPTION
    "zulproxy downloads about a hundred built-in lists of public proxy servers,\n"
    "extracts and de-duplicates every IPv4:port pair, and checks each proxy\n"
    "through an HTTP proxy request or a SOCKS4 or SOCKS5 tunnel to a fixed echo\n"
    "endpoint. Working proxies are written to success.txt as they are found,\n"
    "while a live panel shows the progress. At the end it writes time-stamped\n"
    "result files and a table of the results.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZULPROXY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The lists are fetched over HTTPS and checked against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Control files owned by root with 0644 (0755 for scripts), as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Before the package is made: the tools CPack needs for it, named by the
# Debian package that has them, rather than an error deep inside CPack.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageTools.cmake")
include(CPack)
