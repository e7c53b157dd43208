# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# Qt for Windows is built with). ORVEX_WINDOWS_QT names the Qt for Windows prefix and
# ORVEX_WINDOWS_ZSTD the libzstd one; the machine's own Qt provides the host tools (moc,
# rcc, uic).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEX_WINDOWS_QT ORVEX_WINDOWS_ZSTD)

set(CMAKE_FIND_ROOT_PATH ${ORVEX_WINDOWS_QT} ${ORVEX_WINDOWS_ZSTD} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${ORVEX_WINDOWS_QT} ${ORVEX_WINDOWS_ZSTD})

set(QT_HOST_PATH /usr CACHE PATH "Host Qt for moc, rcc and uic")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Host Qt's CMake packages")
