# `cmake --install` puts the program in bin/ and the README in
# share/doc/zulproxy/; the `package` target makes a Debian package of the
# same files, zulproxy_<version>_<arch>.deb in the build tree, whose Depends
# dpkg-shlibdeps computes from the libraries the binary links (it needs the
# dpkg-dev and file packages).
include(GNUInstallDirs)
install(TARGETS zulproxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  return()
endif()

set(ZULPROXY_MAINTAINER "zulproxy maintainers <maintainers@zulproxy.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zulproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find working proxies among public proxy lists")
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
include(CPack)
