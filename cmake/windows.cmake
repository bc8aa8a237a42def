# Dependencies and flags of the Windows cross build (cmake/toolchain-mingw64.cmake).
# Debian has no MinGW packages of Boost, fmt or GoogleTest, but the first two
# are header-only here and the third builds from its Debian sources.

# Only the Boost and fmt headers are exposed, through a folder of links:
# adding all of /usr/include would put the host's C library in front of
# MinGW's.
set(PLR_WIN_INCLUDE ${PROJECT_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${PLR_WIN_INCLUDE})
foreach(dir IN ITEMS boost fmt)
  if(NOT EXISTS ${PLR_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${PLR_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS /usr/include/boost/json/src.hpp OR NOT EXISTS /usr/include/fmt/format.h)
  message(FATAL_ERROR "Boost 1.81 and fmt headers are needed: bash scripts/setup.sh windows")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PLR_WIN_INCLUDE})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PLR_WIN_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# <windows.h> without its rarely used parts and without the min/max macros
# that break std::min; Windows 10 as the oldest target (Asio asks for one).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# Boost.JSON's and Beast's objects exceed COFF's default section count.
add_compile_options(-Wa,-mbig-obj)
# gcc 12 fails to link -std=c++23 statically at -O0 (GCC PR 110572:
# std::type_info::operator== defined twice in libstdc++.a).
string(APPEND CMAKE_CXX_FLAGS_DEBUG " -Og")
# Static executables: nothing to find beside the .exe at run time, under
# Wine or on a machine without MinGW's runtime DLLs.
add_link_options(-static)
# Sockets for Asio, bcrypt for its random numbers and ours.
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -lws2_32 -lmswsock -lbcrypt")

if(PLR_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t IN ITEMS gtest gtest_main gmock gmock_main)
    # Not our code: its warnings are not ours to fix.
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  # Test lists are read when CTest runs (through Wine), not at build time, so
  # building needs no Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
