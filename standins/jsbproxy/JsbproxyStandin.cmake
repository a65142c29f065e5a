# Stand-in redirection library JSBProxy64 (JSBProxy64.dll / libJSBProxy64.so). It records the
# calls it gets and tests SOCKS5 endpoints for real; it redirects no traffic. Included by the
# plugin's tests as well, which build variants lacking chosen entry points.
include_guard(GLOBAL)
set(_jsbproxy_dir ${CMAKE_CURRENT_LIST_DIR})

# The stand-in never lies beside a program: the plugin loads "JSBProxy64" by the system's
# search, which begins with the program's folder, so a stand-in there would shadow the real
# library of the machine and per-application mode would "connect" with nothing redirected.
# It is built into a folder of its own, and what uses it (tests, the demo run) puts that
# folder on the library search path explicitly: MIREL_STANDIN_ENV is that setting.
set(MIREL_STANDIN_LIB_DIR ${CMAKE_BINARY_DIR}/standin_lib CACHE INTERNAL "Folder of the stand-in JSBProxy64")
if(WIN32)
  # Under Wine the folder is reached through drive Z:, and WINEPATH adds it to PATH.
  string(REPLACE "/" "\\" _standin_dos "Z:${MIREL_STANDIN_LIB_DIR}")
  set(MIREL_STANDIN_ENV "WINEPATH=${_standin_dos}" CACHE INTERNAL "")
else()
  set(MIREL_STANDIN_ENV "LD_LIBRARY_PATH=${MIREL_STANDIN_LIB_DIR}" CACHE INTERNAL "")
endif()


# jsbproxy_standin_library(<target> <output folder> [OMIT <entry point>...])
function(jsbproxy_standin_library target folder)
  cmake_parse_arguments(J "" "" "OMIT" ${ARGN})
  add_library(${target} SHARED ${_jsbproxy_dir}/jsbproxy_standin.cpp)
  target_link_libraries(${target} PRIVATE socks5_check)
  foreach(entry IN LISTS J_OMIT)
    target_compile_definitions(${target} PRIVATE JSB_OMIT_${entry})
  endforeach()
  # The file name the plugin loads: JSBProxy64.dll on Windows, libJSBProxy64.so elsewhere.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME JSBProxy64
    RUNTIME_OUTPUT_DIRECTORY ${folder} LIBRARY_OUTPUT_DIRECTORY ${folder} ARCHIVE_OUTPUT_DIRECTORY ${folder}/lib)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
endfunction()

jsbproxy_standin_library(jsbproxy_standin ${MIREL_STANDIN_LIB_DIR})
