# The optimised builds (the release binary, the .deb and the Windows zip)
# carry no trace of the folders they were built in, so two builds of one
# commit in two places give the same bytes: the source and build folders are
# written as "." wherever the compiler would record them (__FILE__, debug
# information). The build folder comes last because it may lie inside the
# source folder, and the last matching map wins.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options(
    "$<${optimised}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
    "$<${optimised}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")
endif()

# A Windows executable's header holds the time of its link, unless the
# linker is told to leave it out (it then reads 0).
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(LINKER:--no-insert-timestamp)
endif()
