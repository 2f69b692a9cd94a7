# Debian's header-only libraries, reached through a folder of links so that the cross compiler
# sees these three and none of the host's C library headers beside them.
set(_vidlark_host_headers ${CMAKE_BINARY_DIR}/mingw-host-headers)
if(NOT EXISTS ${_vidlark_host_headers})
  file(MAKE_DIRECTORY ${_vidlark_host_headers})
  foreach(dir fmt spdlog nlohmann)
    file(CREATE_LINK /usr/include/${dir} ${_vidlark_host_headers}/${dir} SYMBOLIC)
  endforeach()
endif()
