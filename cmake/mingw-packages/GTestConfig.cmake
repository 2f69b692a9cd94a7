# GoogleTest built from the sources that Debian's libgtest-dev ships, with the cross compiler.
# Its own build defines GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
