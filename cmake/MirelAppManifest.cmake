# mirel_app_manifest(<target>)
# Embeds the application manifest (cmake/app.manifest.in) into a Windows program: Windows
# 10/11 as the only supported systems (Qt 6 needs Windows 10 1809 or later), per-monitor DPI
# awareness (PerMonitorV2) and the asInvoker execution level. Does nothing on other systems.
include_guard(GLOBAL)

function(mirel_app_manifest target)
  if(NOT WIN32)
    return()
  endif()
  set(MIREL_MANIFEST_NAME ${target})
  # An assembly version has four numeric parts.
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" _numeric "${PROJECT_VERSION}")
  string(REPLACE "." ";" _parts "${_numeric}")
  list(APPEND _parts 0 0 0 0)
  list(SUBLIST _parts 0 4 _parts)
  string(REPLACE ";" "." MIREL_MANIFEST_VERSION "${_parts}")
  set(_manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app.manifest.in ${_manifest} @ONLY)
  if(MSVC)
    # The MSVC linker makes a manifest of its own; CMake merges a listed .manifest into it.
    target_sources(${target} PRIVATE ${_manifest})
    return()
  endif()
  # Resource 1 of type RT_MANIFEST (24): the manifest the loader reads for a program.
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  file(WRITE ${_rc} "1 24 \"${_manifest}\"\n")
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS ${_manifest})
  target_sources(${target} PRIVATE ${_rc})
endfunction()
