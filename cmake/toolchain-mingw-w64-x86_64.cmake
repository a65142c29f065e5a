# 64-bit Windows cross build with Debian's mingw-w64 (posix thread model for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_prefix x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_prefix}-gcc-posix ${_prefix}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_prefix}-g++-posix ${_prefix}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_prefix}-windres REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(_wine NAMES wine wine64)
if(_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine})
endif()
# Link the compiler runtime into every program and DLL, so that Wine (and a user's
# machine) needs no mingw runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The Windows kit (Qt and the client's other libraries) made by scripts/build-windows-kit.sh,
# found through the file it writes in its cache folder. Without it only the parts without Qt
# build. The kit's own libraries are built with this file too, looking into no kit.
if(NOT MIREL_WINDOWS_KIT_BOOTSTRAP)
  if(NOT MIREL_WINDOWS_KIT_CACHE)
    if(DEFINED ENV{MIREL_WINDOWS_KIT_CACHE} AND NOT "$ENV{MIREL_WINDOWS_KIT_CACHE}" STREQUAL "")
      set(MIREL_WINDOWS_KIT_CACHE "$ENV{MIREL_WINDOWS_KIT_CACHE}")
    else()
      set(MIREL_WINDOWS_KIT_CACHE "$ENV{HOME}/.cache/mirel-windows-kit")
    endif()
  endif()
  set(MIREL_WINDOWS_KIT_CACHE "${MIREL_WINDOWS_KIT_CACHE}" CACHE PATH "Cache folder of scripts/build-windows-kit.sh")
  if(EXISTS "${MIREL_WINDOWS_KIT_CACHE}/kit.cmake")
    include("${MIREL_WINDOWS_KIT_CACHE}/kit.cmake")
  endif()
  if(MIREL_WINDOWS_QT_PREFIX AND EXISTS "${MIREL_WINDOWS_QT_PREFIX}/.complete"
     AND MIREL_WINDOWS_DEPS_PREFIX AND EXISTS "${MIREL_WINDOWS_DEPS_PREFIX}/.complete")
    set(MIREL_WINDOWS_KIT_FOUND ON)
    list(APPEND CMAKE_FIND_ROOT_PATH "${MIREL_WINDOWS_QT_PREFIX}" "${MIREL_WINDOWS_DEPS_PREFIX}")
    list(APPEND CMAKE_PREFIX_PATH "${MIREL_WINDOWS_QT_PREFIX}" "${MIREL_WINDOWS_DEPS_PREFIX}")
    # Debian's moc, rcc and uic serve the kit's Qt, which is the same version.
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
    # pkg-config sees the kit's libraries only, never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} "${MIREL_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    # Programs run under Wine find the kit's DLLs and the mingw runtime through WINEPATH.
    file(GLOB _gcc_runtime LIST_DIRECTORIES true "/usr/lib/gcc/${_prefix}/*-posix")
    list(SORT _gcc_runtime COMPARE NATURAL ORDER DESCENDING)
    list(GET _gcc_runtime 0 MIREL_MINGW_GCC_RUNTIME_DIR)
    set(MIREL_MINGW_PTHREAD_RUNTIME_DIR /usr/${_prefix}/lib)
    if(_wine)
      set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-with-kit.sh"
          "${MIREL_WINDOWS_QT_PREFIX}/bin" "${MIREL_WINDOWS_DEPS_PREFIX}/bin"
          "${MIREL_MINGW_GCC_RUNTIME_DIR}" "${MIREL_MINGW_PTHREAD_RUNTIME_DIR}" -- "${_wine}")
    endif()
  endif()
endif()
