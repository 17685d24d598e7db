# AddressSanitizer and UndefinedBehaviorSanitizer for every target, tests included.
if(ZULPROXY_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "ZULPROXY_SANITIZE needs GCC or Clang")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer, for the pools (a build tree of its own: it cannot be
# combined with AddressSanitizer).
option(ZULPROXY_TSAN "Build with ThreadSanitizer" OFF)
if(ZULPROXY_TSAN)
  if(ZULPROXY_SANITIZE)
    message(FATAL_ERROR "ZULPROXY_TSAN and ZULPROXY_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
