# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS), with
# their paths in CPACK_PACKAGE_FILES.
#
# CPack gives the members of a .deb's outer archive (debian-binary and the
# two tarballs) the modes its temporary files got from the umask; they are
# set to 0644, as dpkg-deb writes them, so a build under umask 002 makes the
# same bytes as one under 022. Then SHA256SUMS, in the format `sha256sum -c`
# reads, names every package beside it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  # "!<arch>\n", then per member a 60-byte header (the mode, octal, at 40,
  # eight characters; the size, decimal, at 48, ten) and its data, padded to
  # an even length.
  set(at 8)
  while(at LESS size)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 magic)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT magic STREQUAL "`\n" OR NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "zulproxy: ${package}: no archive member header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND printf "%-8s" 100644
                    COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "zulproxy: cannot set the member modes of ${package}")
    endif()
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()

# The packages are still in CPack's own folder here; CPack copies them into
# CPACK_PACKAGE_DIRECTORY next.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
