# Cross build for 64-bit Windows with mingw-w64 (posix thread model, so std::thread and
# std::mutex work), linked statically so the programs need no mingw DLLs at run time. Test
# programs run through wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VIDLARK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VIDLARK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIDLARK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VIDLARK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VIDLARK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# fmt, spdlog and nlohmann-json are used header-only and GoogleTest is built from its sources;
# the package files for that live beside this file. They are searched outside the sysroot.
foreach(pkg fmt spdlog nlohmann_json GTest)
  set(${pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "" FORCE)
endforeach()

find_program(VIDLARK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VIDLARK_WINE)
  find_program(VIDLARK_WINE NAMES wine64 wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VIDLARK_WINE})
# Test lists are read when ctest runs, inside the wine prefix and display the test run sets up.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
