# rlottie for the Linux client: Debian's librlottie draws every frame with a pool of raster
# threads, one per core, started with the first frame and kept for the whole run. The client
# links rlottie built from Debian's source without them (scripts/build-rlottie.sh, into a cache:
# a few seconds the first time, nothing afterwards), as the Windows kit builds it. The pkg-config
# lookups of rlottie then find that build first.
#   MIREL_RLOTTIE_PREFIX   an installed rlottie to use instead (empty: build it)
#   MIREL_SYSTEM_RLOTTIE   ON: Debian's library, with its threads
option(MIREL_SYSTEM_RLOTTIE "Link Debian's rlottie (one raster thread per core) instead of a build without threads" OFF)
set(MIREL_RLOTTIE_PREFIX "" CACHE PATH "An rlottie built without threads (empty: scripts/build-rlottie.sh builds one)")
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND NOT MIREL_SYSTEM_RLOTTIE)
  if(NOT MIREL_RLOTTIE_PREFIX OR NOT EXISTS "${MIREL_RLOTTIE_PREFIX}/lib/pkgconfig/rlottie.pc")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-rlottie.sh
                    OUTPUT_VARIABLE _prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0 OR NOT EXISTS "${_prefix}/lib/pkgconfig/rlottie.pc")
      message(FATAL_ERROR "rlottie without threads could not be built (scripts/build-rlottie.sh; "
                          "-DMIREL_SYSTEM_RLOTTIE=ON links Debian's library instead)")
    endif()
    set(MIREL_RLOTTIE_PREFIX "${_prefix}" CACHE PATH "An rlottie built without threads (empty: scripts/build-rlottie.sh builds one)" FORCE)
  endif()
  list(PREPEND CMAKE_PREFIX_PATH "${MIREL_RLOTTIE_PREFIX}")
  message(STATUS "rlottie without raster threads: ${MIREL_RLOTTIE_PREFIX}")
endif()
# pkg_check_modules() keeps its answer in the cache: asked again at each configure (a few
# milliseconds), a build folder that found another rlottie before follows the choice above.
foreach(_check MIREL_RLOTTIE MIREL_LOTTIE_PLAYER)
  unset(__pkg_config_checked_${_check} CACHE)
  unset(pkgcfg_lib_${_check}_rlottie CACHE)
endforeach()
