# Cross build for 64-bit Windows with Debian's MinGW-w64 (bash scripts/setup.sh
# windows installs it). The -posix compilers carry std::thread and std::mutex;
# the -win32 ones do not. Tests run through Wine as the cross-compiling
# emulator, so CTest and test discovery can start the .exe files here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PLR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PLR_WINE wine)
if(PLR_WINE)
  # Through a runner that tries a failed test listing again (see the script).
  get_filename_component(_plr_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_plr_root}/scripts/wine-run)
endif()
