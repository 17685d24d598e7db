# Run by CPack before it makes the .deb: stops with one line per missing
# tool, naming the Debian package to install, where CPack itself would stop
# deep inside its generator ("file utility is not available") or, without
# dpkg-shlibdeps, make a package with no Depends at all.
cmake_policy(SET CMP0109 NEW)  # a program is what may be executed
set(missing "")
foreach(pair IN ITEMS "file;file" "dpkg-shlibdeps;dpkg-dev")
  list(GET pair 0 tool)
  list(GET pair 1 package)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    string(APPEND missing "\n  ${tool} is missing: install the Debian package ${package}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "zulproxy: cannot make the Debian package:${missing}")
endif()
