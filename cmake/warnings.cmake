# Warnings and sanitizers applied to every target of ours through one interface library.
add_library(vidlark_options INTERFACE)
target_compile_features(vidlark_options INTERFACE cxx_std_20)
target_compile_options(vidlark_options INTERFACE -Wall -Wextra)
if(VIDLARK_WERROR)
  target_compile_options(vidlark_options INTERFACE -Werror)
endif()
if(VIDLARK_SANITIZE)
  # GCC's flow analysis gets confused by the sanitizers' instrumentation and reports
  # maybe-uninitialized inside the standard library (std::regex, std::function).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vidlark_options INTERFACE -Wno-maybe-uninitialized)
  endif()
  target_compile_options(vidlark_options INTERFACE -fsanitize=${VIDLARK_SANITIZE} -fno-omit-frame-pointer -g)
  target_link_options(vidlark_options INTERFACE -fsanitize=${VIDLARK_SANITIZE})
  if(VIDLARK_SANITIZE MATCHES "undefined")
    # No vptr check: WebKit's JavaScript engine releases its shared pointers through libstdc++
    # template code that our instrumented objects also hold, and its objects carry no type
    # information the check knows, so it reports a bad vptr where there is none.
    target_compile_options(vidlark_options INTERFACE -fno-sanitize-recover=undefined
                                                     -fno-sanitize=vptr)
    target_link_options(vidlark_options INTERFACE -fno-sanitize=vptr)
  endif()
endif()
