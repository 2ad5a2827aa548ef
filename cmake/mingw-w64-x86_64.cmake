# Cross-compiles for Windows x64 with Debian's MinGW-w64 (the posix-thread flavour, which
# std::thread, std::mutex and Asio need). Libraries and headers are searched only in the target
# prefix, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PEXORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PEXORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PEXORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PEXORA_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PEXORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
