# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS), with
# their paths in CPACK_PACKAGE_FILES.
#
# CPack puts a zip's files in the order the file system lists its folder,
# which differs between file systems, and records the builder's user and
# group ids in each entry. The zip is written again from the same folder in
# sorted order (cmake -E tar writes the same entries CPack does), and the
# ids are set to 0.
#
# CPack gives the members of a .deb's outer archive (debian-binary and the
# two tarballs) the modes its temporary files got from the umask, and counts
# the folders' sizes on the disk into Installed-Size (4 KiB each on ext4, a
# few bytes on a tmpfs). The .deb is unpacked and written again by
# dpkg-deb, as Debian writes its own: files in sorted order owned by root,
# times no later than SOURCE_DATE_EPOCH, outer members 0644, and
# Installed-Size counted from the files alone. Then SHA256SUMS, in the
# format `sha256sum -c` reads, names every package beside it.
# The little-endian number of SIZE bytes at byte AT of a hex string.
function(zulproxy_number hex at size out)
  set(digits "")
  math(EXPR last "${size} - 1")
  foreach(i RANGE ${last})
    math(EXPR from "(${at} + ${size} - 1 - ${i}) * 2")
    string(SUBSTRING "${hex}" ${from} 2 byte)
    string(APPEND digits "${byte}")
  endforeach()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(zulproxy_zero file at count)
  execute_process(COMMAND dd if=/dev/zero "of=${file}" bs=1 seek=${at} count=${count} conv=notrunc
                          status=none RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zulproxy: cannot write to ${file}")
  endif()
endfunction()

# The user and group ids of the Unix extra field (0x7875) among the extra
# fields of SIZE bytes at byte AT of the zip.
function(zulproxy_zero_ids zip at size)
  if(size EQUAL 0)
    return()
  endif()
  file(READ "${zip}" extra OFFSET ${at} LIMIT ${size} HEX)
  set(i 0)
  while(i LESS size)
    zulproxy_number("${extra}" ${i} 2 id)
    math(EXPR length_at "${i} + 2")
    zulproxy_number("${extra}" ${length_at} 2 length)
    if(id EQUAL 30837)  # 0x7875: version, uid size, uid, gid size, gid
      math(EXPR uid_size_at "${i} + 5")
      zulproxy_number("${extra}" ${uid_size_at} 1 uid_size)
      math(EXPR gid_size_at "${uid_size_at} + 1 + ${uid_size}")
      zulproxy_number("${extra}" ${gid_size_at} 1 gid_size)
      math(EXPR uid_at "${at} + ${uid_size_at} + 1")
      math(EXPR gid_at "${at} + ${gid_size_at} + 1")
      zulproxy_zero("${zip}" ${uid_at} ${uid_size})
      zulproxy_zero("${zip}" ${gid_at} ${gid_size})
    endif()
    math(EXPR i "${i} + 4 + ${length}")
  endwhile()
endfunction()

# The SIZE bytes at byte AT of ZIP, as hex, which must begin with SIGNATURE
# (the record WHAT).
function(zulproxy_zip_record zip at size signature what out)
  file(READ "${zip}" record OFFSET ${at} LIMIT ${size} HEX)
  if(NOT record MATCHES "^${signature}")
    message(FATAL_ERROR "zulproxy: ${zip}: no ${what} at byte ${at}")
  endif()
  set(${out} "${record}" PARENT_SCOPE)
endfunction()

# A zip written again in sorted order, its entries' ids set to 0.
function(zulproxy_rewrite_zip package)
  # CPack packed the folder of the same name.
  string(REGEX REPLACE "\\.zip$" "" staged "${package}")
  if(NOT IS_DIRECTORY "${staged}")
    message(FATAL_ERROR "zulproxy: no folder ${staged} to write ${package} from")
  endif()
  file(GLOB_RECURSE entries RELATIVE "${staged}" "${staged}/*")
  list(SORT entries)
  string(REPLACE ";" "\n" listing "${entries}")
  file(WRITE "${package}.files" "${listing}\n")
  file(REMOVE "${package}")
  execute_process(COMMAND "${CPACK_ZULPROXY_CMAKE}" -E tar cf "${package}" --format=zip
                          "--files-from=${package}.files"
                  WORKING_DIRECTORY "${staged}" RESULT_VARIABLE status)
  file(REMOVE "${package}.files")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zulproxy: cannot write ${package} in sorted order")
  endif()

  # The end of central directory record (no comment: the last 22 bytes)
  # gives the number of entries and where their central headers start; each
  # names the local header of its entry.
  file(SIZE "${package}" size)
  math(EXPR end_at "${size} - 22")
  zulproxy_zip_record("${package}" ${end_at} 22 504b0506 "end of central directory record" end)
  zulproxy_number("${end}" 10 2 count)
  zulproxy_number("${end}" 16 4 at)
  foreach(n RANGE 1 ${count})
    zulproxy_zip_record("${package}" ${at} 46 504b0102 "central header" central)
    zulproxy_number("${central}" 28 2 name_length)
    zulproxy_number("${central}" 30 2 extra_length)
    zulproxy_number("${central}" 32 2 comment_length)
    zulproxy_number("${central}" 42 4 local_at)
    math(EXPR extra_at "${at} + 46 + ${name_length}")
    zulproxy_zero_ids("${package}" ${extra_at} ${extra_length})
    zulproxy_zip_record("${package}" ${local_at} 30 504b0304 "local header" local)
    zulproxy_number("${local}" 26 2 local_name_length)
    zulproxy_number("${local}" 28 2 local_extra_length)
    math(EXPR local_extra_at "${local_at} + 30 + ${local_name_length}")
    zulproxy_zero_ids("${package}" ${local_extra_at} ${local_extra_length})
    math(EXPR at "${extra_at} + ${extra_length} + ${comment_length}")
  endforeach()
endfunction()

# A .deb written again by dpkg-deb, with Installed-Size from its files.
function(zulproxy_rewrite_deb package)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zulproxy: cannot unpack ${package} to write it again")
  endif()
  # Modes as packed, whatever umask the unpacking used.
  execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${tree}" RESULT_VARIABLE status)
  # Installed-Size as dpkg-gencontrol counts it: each file's size in KiB,
  # rounded up, and 1 for each folder.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    elseif(IS_DIRECTORY "${tree}/${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  file(REMOVE "${package}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0 OR NOT EXISTS "${package}")
    message(FATAL_ERROR "zulproxy: dpkg-deb could not write ${package} again")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    zulproxy_rewrite_zip("${package}")
  elseif(package MATCHES "\\.deb$")
    zulproxy_rewrite_deb("${package}")
  endif()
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
