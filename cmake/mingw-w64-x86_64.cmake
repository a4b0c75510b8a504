# Cross-compiling the Windows program (x86-64) with Debian's mingw-w64: cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOJPEG_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOJPEG_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOJPEG_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TOJPEG_MINGW_TRIPLET}-windres)

# Headers and libraries come from the cross toolchain only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
