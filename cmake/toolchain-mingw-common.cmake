# Always the -posix compilers: the win32 thread model has no std::mutex, and it
# silently takes over the plain names when both variants are installed.
set(CMAKE_C_COMPILER ${VT_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VT_TRIPLE} /opt/vistrel-deps/${VT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Prefer static archives so that nothing but system DLLs is imported.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a)
set(CMAKE_CROSSCOMPILING_EMULATOR "")
