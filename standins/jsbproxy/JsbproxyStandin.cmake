# Stand-in redirection library JSBProxy64 (JSBProxy64.dll / libJSBProxy64.so). It records the
# calls it gets and tests SOCKS5 endpoints for real; it redirects no traffic. Included by the
# plugin's tests as well, which build variants lacking chosen entry points.
include_guard(GLOBAL)
set(_jsbproxy_dir ${CMAKE_CURRENT_LIST_DIR})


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

jsbproxy_standin_library(jsbproxy_standin ${MIREL_PLUGIN_BIN_DIR})
