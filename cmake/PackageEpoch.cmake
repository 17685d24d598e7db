# Read by CPack as it starts (CPACK_PROJECT_CONFIG_FILE). Every time stamp in
# a package is SOURCE_DATE_EPOCH: the environment's when it sets one, else
# the time of the commit being built, else (a source tree that is not a git
# clone) the date of the changelog's latest entry. A zip stores local times,
# so the time zone is UTC for every build.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND "${git_program}" -C "${CPACK_ZULPROXY_SOURCE_DIR}" rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    # Only the project's own clone: a tree unpacked inside some other
    # repository must not take that repository's last commit.
    if(status EQUAL 0 AND top STREQUAL CPACK_ZULPROXY_SOURCE_DIR)
      execute_process(COMMAND "${git_program}" -C "${CPACK_ZULPROXY_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    # The trailer line: " -- name <address>  Thu, 17 Dec 2026 00:00:00 +0000"
    file(STRINGS "${CPACK_ZULPROXY_SOURCE_DIR}/packaging/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- [^>]*>  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "zulproxy: no time for the package: neither git nor packaging/changelog gives one "
                        "(set SOURCE_DATE_EPOCH)")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
set(ENV{TZ} UTC)
