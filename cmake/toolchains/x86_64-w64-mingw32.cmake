# Cross build for 64-bit Windows with Debian's MinGW-w64, posix thread model (std::thread and
# the sleeps of <thread> need it). Builds fernhand.exe only (cmake/windows.cmake):
#   cmake -S . -B build/mingw -G Ninja --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVERO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVERO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVERO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVERO_MINGW_TRIPLE}-windres)

# Headers and libraries from the MinGW tree only; programs (the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVERO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
