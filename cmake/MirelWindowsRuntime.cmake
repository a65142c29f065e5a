# mirel_windows_runtime(<program target>)
# Copies beside a Windows program what it loads from the kit and the toolchain: the Qt DLLs,
# the Qt plugins it uses, rlottie and the mingw runtime DLLs (the Qt DLLs and rlottie are built
# with the shared runtime). There is no windeployqt here, so the list is written out;
# scripts/windows-client-test.sh runs the program with nothing else on its search path, which
# proves the list complete. The same list is what the installer packs (MIREL_WINDOWS_RUNTIME_FILES).
include_guard(GLOBAL)

set(MIREL_WINDOWS_QT_DLLS Qt6Core Qt6Gui Qt6Widgets Qt6Network)
# Folder under plugins/ and file name of each Qt plugin the program loads:
#   platforms: the Windows platform; styles: the Windows Vista style (dialogs from the
#   system look); tls: Schannel; imageformats: ICO, the programs' icons.
# The kit's Qt has no network-information plugin for Windows (MinGW cannot build it): the
# program watches the adapters itself (client/http/transport/adapter_reachability_win.*).
set(MIREL_WINDOWS_QT_PLUGINS
  platforms/qwindows
  styles/qwindowsvistastyle
  tls/qschannelbackend
  imageformats/qico)
set(MIREL_WINDOWS_KIT_DLLS librlottie)
set(MIREL_WINDOWS_GCC_DLLS libstdc++-6 libgcc_s_seh-1)
set(MIREL_WINDOWS_PTHREAD_DLLS libwinpthread-1)

function(mirel_windows_runtime target)
  if(NOT WIN32 OR NOT MIREL_WINDOWS_KIT_FOUND)
    return()
  endif()
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  set(_pairs)
  foreach(_dll IN LISTS MIREL_WINDOWS_QT_DLLS)
    list(APPEND _pairs "${MIREL_WINDOWS_QT_PREFIX}/bin/${_dll}.dll|${_dll}.dll")
  endforeach()
  foreach(_plugin IN LISTS MIREL_WINDOWS_QT_PLUGINS)
    list(APPEND _pairs "${MIREL_WINDOWS_QT_PREFIX}/plugins/${_plugin}.dll|${_plugin}.dll")
  endforeach()
  foreach(_dll IN LISTS MIREL_WINDOWS_KIT_DLLS)
    list(APPEND _pairs "${MIREL_WINDOWS_DEPS_PREFIX}/bin/${_dll}.dll|${_dll}.dll")
  endforeach()
  foreach(_dll IN LISTS MIREL_WINDOWS_GCC_DLLS)
    list(APPEND _pairs "${MIREL_MINGW_GCC_RUNTIME_DIR}/${_dll}.dll|${_dll}.dll")
  endforeach()
  foreach(_dll IN LISTS MIREL_WINDOWS_PTHREAD_DLLS)
    list(APPEND _pairs "${MIREL_MINGW_PTHREAD_RUNTIME_DIR}/${_dll}.dll|${_dll}.dll")
  endforeach()
  set(_outputs)
  set(_relative)
  foreach(_pair IN LISTS _pairs)
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    if(NOT EXISTS "${_from}")
      message(FATAL_ERROR "The Windows kit has no ${_from}: rebuild it with scripts/build-windows-kit.sh")
    endif()
    add_custom_command(OUTPUT "${_dir}/${_to}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_from}" "${_dir}/${_to}"
      DEPENDS "${_from}"
      VERBATIM)
    list(APPEND _outputs "${_dir}/${_to}")
    list(APPEND _relative "${_to}")
  endforeach()
  # Test programs built into the program's folder take the offscreen platform, which Qt looks
  # for there; the program never loads it and the installer does not pack it.
  if(BUILD_TESTING)
    set(_offscreen "${MIREL_WINDOWS_QT_PREFIX}/plugins/platforms/qoffscreen.dll")
    add_custom_command(OUTPUT "${_dir}/platforms/qoffscreen.dll"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_offscreen}" "${_dir}/platforms/qoffscreen.dll"
      DEPENDS "${_offscreen}"
      VERBATIM)
    list(APPEND _outputs "${_dir}/platforms/qoffscreen.dll")
  endif()
  add_custom_target(${target}_runtime ALL DEPENDS ${_outputs})
  add_dependencies(${target} ${target}_runtime)
  set(MIREL_WINDOWS_RUNTIME_FILES "${_relative}" CACHE INTERNAL "Files copied beside the Windows program")
endfunction()
