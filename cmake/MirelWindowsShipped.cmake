# What the Windows program ships that the project does not build from its own sources:
#   - WireGuard LLC's signed wintun.dll (amd64) and its LICENSE.txt, a dependency taken as it
#     is distributed: copied beside the program unmodified, checked by its sha256 when
#     packaged, never signed or changed here;
#   - Qt's Chinese texts of its base module (qtbase_zh_CN.qm) from Debian's
#     qt6-translations-l10n, whose version must be the kit's Qt version;
#   - the product's icon (a .ico made from the brand tile of client/resources/svg/logo_app_bar.svg
#     with rsvg-convert and ImageMagick's convert).
include_guard(GLOBAL)

# The one wintun.dll the packaging accepts (Wintun 0.14, amd64). Another version is a change
# of this line, made after checking the new file's signature.
set(MIREL_WINTUN_SHA256 "e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce" CACHE INTERNAL "")

# Looked for where the team keeps the Windows kit: ../shared/windows-kit beside the checkout
# (or its parent's), as scripts/build-windows-kit.sh does.
set(_wintun_default "")
foreach(_candidate "${PROJECT_SOURCE_DIR}/../shared/windows-kit/wintun"
                   "${PROJECT_SOURCE_DIR}/../../shared/windows-kit/wintun")
  if(NOT _wintun_default AND EXISTS "${_candidate}/wintun.dll")
    get_filename_component(_wintun_default "${_candidate}" ABSOLUTE)
  endif()
endforeach()
set(MIREL_WINTUN_DIR "${_wintun_default}" CACHE PATH
    "Folder with WireGuard LLC's wintun.dll (amd64) and its LICENSE.txt; found in ../shared/windows-kit/wintun beside the checkout or its parent's")

# mirel_windows_shipped(<program target>)
# Copies wintun.dll with its licence and Qt's Chinese texts beside the program and adds them to
# MIREL_WINDOWS_RUNTIME_FILES (what the installer packs).
function(mirel_windows_shipped target)
  if(NOT WIN32 OR NOT MIREL_WINDOWS_KIT_FOUND)
    return()
  endif()
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  set(_pairs)
  if(MIREL_WINTUN_DIR AND EXISTS "${MIREL_WINTUN_DIR}/wintun.dll" AND EXISTS "${MIREL_WINTUN_DIR}/LICENSE.txt")
    list(APPEND _pairs "${MIREL_WINTUN_DIR}/wintun.dll|wintun.dll" "${MIREL_WINTUN_DIR}/LICENSE.txt|wintun/LICENSE.txt")
  else()
    message(WARNING "No wintun.dll with its LICENSE.txt in MIREL_WINTUN_DIR ('${MIREL_WINTUN_DIR}'): the program "
                    "cannot start global mode and the installer cannot be built")
  endif()

  # Debian's Qt translations of the same Qt release as the kit.
  set(_qm /usr/share/qt6/translations/qtbase_zh_CN.qm)
  execute_process(COMMAND dpkg-query -W -f=\${Version} qt6-translations-l10n
                  OUTPUT_VARIABLE _l10n_version ERROR_QUIET RESULT_VARIABLE _l10n_rc)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _l10n_upstream "${_l10n_version}")
  if(NOT _l10n_rc EQUAL 0 OR NOT EXISTS "${_qm}")
    message(FATAL_ERROR "Qt's Chinese texts (${_qm}) are missing: install Debian's qt6-translations-l10n (scripts/setup.sh)")
  endif()
  if(NOT _l10n_upstream VERSION_EQUAL Qt6Core_VERSION)
    message(FATAL_ERROR "qt6-translations-l10n ${_l10n_version} does not belong to the kit's Qt ${Qt6Core_VERSION}")
  endif()
  list(APPEND _pairs "${_qm}|translations/qtbase_zh_CN.qm")

  set(_outputs)
  set(_relative)
  foreach(_pair IN LISTS _pairs)
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    add_custom_command(OUTPUT "${_dir}/${_to}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_from}" "${_dir}/${_to}"
      DEPENDS "${_from}"
      VERBATIM)
    list(APPEND _outputs "${_dir}/${_to}")
    list(APPEND _relative "${_to}")
  endforeach()
  add_custom_target(${target}_shipped ALL DEPENDS ${_outputs})
  add_dependencies(${target} ${target}_shipped)
  set(MIREL_WINDOWS_RUNTIME_FILES "${MIREL_WINDOWS_RUNTIME_FILES};${_relative}" CACHE INTERNAL "Files copied beside the Windows program")
endfunction()

# mirel_product_icon(<out variable>)
# The product's icon as a .ico (16 to 256 pixels), made once per build folder; sets the
# variable to its path. The brand tile is the first 24x24 units of the app bar's logo.
function(mirel_product_icon out)
  set(_dir ${CMAKE_BINARY_DIR}/branding)
  set(_ico ${_dir}/mirel_manager.ico)
  set(${out} ${_ico} PARENT_SCOPE)
  if(TARGET mirel_product_icon)
    return()
  endif()
  find_program(MIREL_RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(MIREL_IMAGEMAGICK_CONVERT NAMES convert REQUIRED)
  set(_svg ${PROJECT_SOURCE_DIR}/client/resources/svg/logo_app_bar.svg)
  add_custom_command(OUTPUT ${_ico} ${_dir}/logo_256.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${MIREL_RSVG_CONVERT} --format=png --height=256 --output=${_dir}/logo_256.png ${_svg}
    COMMAND ${MIREL_IMAGEMAGICK_CONVERT} ${_dir}/logo_256.png -crop 256x256+0+0 +repage
            -define icon:auto-resize=256,64,48,40,32,24,20,16 ${_ico}
    DEPENDS ${_svg}
    COMMENT "Making the product icon mirel_manager.ico"
    VERBATIM)
  add_custom_target(mirel_product_icon DEPENDS ${_ico})
endfunction()
