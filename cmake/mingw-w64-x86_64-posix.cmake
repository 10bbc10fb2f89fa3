# Windows x86-64 with mingw-w64's POSIX thread model, whose C++ library has std::mutex, as
# GoogleTest needs: for the Windows unit tests only. The tool itself is built with the win32
# model (mingw-w64-x86_64.cmake), so that it needs no threads library.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
