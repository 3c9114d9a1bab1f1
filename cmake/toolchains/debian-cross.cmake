# What every Debian cross toolchain here shares: the compiler is
# ${SBFLIP_TRIPLET}-g++, its libraries and headers live under
# /usr/${SBFLIP_TRIPLET}, and the target's GoogleTest is built from the
# source Debian ships, since no target build of it is installed.
set(CMAKE_CXX_COMPILER ${SBFLIP_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SBFLIP_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(SBFLIP_GTEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest source tree to build for the target")
