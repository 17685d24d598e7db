# Warning flags for the project's own targets. Errors only when asked for
# (development and CI), so a newer compiler never breaks a user's build.
function(zulproxy_apply_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      -Wnon-virtual-dtor -Wold-style-cast -Wnull-dereference -Wformat=2)
    # The panel's arithmetic must round exactly as written: no fused
    # multiply-add contraction of "a / b * c".
    target_compile_options(${target} PRIVATE -ffp-contract=off)
    # GCC 12 at -O3 warns wrongly about "literal" + std::string (its bug
    # 105329); optimised builds, such as the Windows one, would stop on it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(ZULPROXY_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
