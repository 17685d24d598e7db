# THIRD-PARTY-NOTICES.txt of the Windows zip: for every library linked into
# zulproxy.exe, its name, its version and the copyright file of the Debian
# package it comes from, as Debian ships it (the licences of these libraries
# ask that their copyright and permission notices go with binary copies).
#
# - The libraries that scripts/windows-deps.sh builds from Debian's source
#   packages: each keeps its notice in notices/<source package>/ of the
#   prefix (copyright, version, and from: where the text was taken), so
#   every library the script builds has its section, whatever the list.
# - The compiler's runtime, which -static links in: the GCC runtime
#   (libstdc++, libgcc), winpthreads and the mingw-w64 C runtime. Their
#   copyright files are those of the installed Debian packages that hold the
#   archives, grouped by source package.
#
# zulproxy_write_notices(<file>) writes the file with CRLF line ends.

# The runtime archives and start-up objects that g++ -static links into a
# program (scripts/test-windows checks, from the linker's own trace, that
# every file linked in has a section).
set(ZULPROXY_RUNTIME_FILES
    libstdc++.a libgcc.a libgcc_eh.a libwinpthread.a libpthread.a
    libmingw32.a libmingwex.a libmsvcrt.a crt2.o crtbegin.o crtend.o)

function(zulproxy_notice_section out_var title from files text)
  string(REPEAT "=" 72 rule)
  set(section "${rule}\n${title}\n")
  string(APPEND section "${from}\n")
  if(files)
    string(APPEND section "runtime files: ${files}\n")
  endif()
  string(APPEND section "${rule}\n\n")
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(APPEND section "${text}\n\n\n")
  set(${out_var} "${section}" PARENT_SCOPE)
endfunction()

function(zulproxy_write_notices file)
  set(titles "")
  set(sections "")

  # The libraries of the prefix, in the order of their names.
  set(dirs "")
  foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    file(GLOB found LIST_DIRECTORIES true "${prefix}/notices/*")
    list(APPEND dirs ${found})
  endforeach()
  if(NOT dirs)
    message(FATAL_ERROR "No notices/ in the Windows libraries' prefix (CMAKE_PREFIX_PATH: "
      "${CMAKE_PREFIX_PATH}): build it with scripts/windows-deps.sh, which keeps each library's "
      "copyright file there")
  endif()
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    get_filename_component(name "${dir}" NAME)
    foreach(part copyright version from)
      if(NOT EXISTS "${dir}/${part}")
        message(FATAL_ERROR "${dir}/${part} is missing (scripts/windows-deps.sh writes it)")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/${part}")
    endforeach()
    file(STRINGS "${dir}/version" version LIMIT_COUNT 1)
    file(STRINGS "${dir}/from" from LIMIT_COUNT 1)
    file(READ "${dir}/copyright" text)
    zulproxy_notice_section(section "${name} ${version}" "from ${from}" "" "${text}")
    string(APPEND titles "  ${name} ${version}\n")
    string(APPEND sections "${section}")
  endforeach()

  # The compiler's runtime: each file's Debian package, then that package's
  # source package, version and copyright file.
  set(groups "")
  foreach(runtime IN LISTS ZULPROXY_RUNTIME_FILES)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      continue()  # not part of this toolchain: nothing of it can be linked in
    endif()
    get_filename_component(path "${path}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner
      RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "No Debian package holds ${path}, so its notice cannot be found "
        "(the mingw-w64 compilers come from Debian's packages: scripts/install-deps.sh windows)")
    endif()
    string(REGEX REPLACE "^([^:, ]+).*" "\\1" package "${owner}")
    execute_process(COMMAND dpkg-query -W "--showformat=\${source:Package}" "${package}"
      OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(MAKE_C_IDENTIFIER "${source}" key)
    if(NOT key IN_LIST groups)
      list(APPEND groups "${key}")
      set(group_${key}_source "${source}")
      set(group_${key}_packages "")
      set(group_${key}_files "")
    endif()
    if(NOT package IN_LIST group_${key}_packages)
      list(APPEND group_${key}_packages "${package}")
    endif()
    list(APPEND group_${key}_files "${runtime}")
  endforeach()
  foreach(key IN LISTS groups)
    list(GET group_${key}_packages 0 first)
    execute_process(COMMAND dpkg-query -W "--showformat=\${Version}" "${first}"
      OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(copyright "/usr/share/doc/${first}/copyright" REALPATH)
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "${copyright} is missing: the notice of ${first} comes from it")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${copyright}")
    file(READ "${copyright}" text)
    set(from "from the copyright file of the Debian package ${first}")
    set(others ${group_${key}_packages})
    list(REMOVE_AT others 0)
    if(others)
      list(JOIN others ", " others)
      string(APPEND from ",\nwhich covers ${others} too (one source package)")
    endif()
    list(JOIN group_${key}_files " " files)
    zulproxy_notice_section(section "${group_${key}_source} ${version}" "${from}" "${files}"
      "${text}")
    string(APPEND titles "  ${group_${key}_source} ${version}\n")
    string(APPEND sections "${section}")
  endforeach()

  set(head "Third-party notices for zulproxy ${PROJECT_VERSION} for 64-bit Windows\n\n")
  string(APPEND head "zulproxy.exe holds code of the libraries below, linked in statically.\n")
  string(APPEND head "Each section gives a library's name and version and the copyright file\n")
  string(APPEND head "of the Debian package it was built from, as Debian ships it: who holds\n")
  string(APPEND head "the copyright, and the licence under which the code is passed on.\n\n")
  string(APPEND head "${titles}\n\n")
  string(REPLACE "\n" "\r\n" content "${head}${sections}")
  string(REGEX REPLACE "(\r\n)+$" "\r\n" content "${content}")
  file(WRITE "${file}.new" "${content}")
  # Rewritten only when it changes, so an unchanged tree packs nothing anew.
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()
