# cmake -DSHIPPED=<exe> -DRECORDED=<exe> -DTOOL=<objdump> -P check_ip_helper_imports.cmake
# The shipped tunnel service makes the system's IP Helper calls for the adapter (and sets its
# firewall filters); the build that
# the test under Wine uses imports none of them (its table records them), and no wintun.dll of
# the tests stands beside the shipped service.
set(_calls CreateUnicastIpAddressEntry InitializeUnicastIpAddressEntry GetIpInterfaceEntry SetIpInterfaceEntry
    InitializeIpForwardEntry CreateIpForwardEntry2 DeleteIpForwardEntry2 FwpmEngineOpen0 FwpmTransactionBegin0
    FwpmSubLayerAdd0 FwpmFilterAdd0)
foreach(_which shipped recorded)
  string(TOUPPER ${_which} _variable)
  execute_process(COMMAND ${TOOL} -p ${${_variable}} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${${_variable}}")
  endif()
  foreach(_call IN LISTS _calls)
    string(REGEX MATCH "[ \t]${_call}\n" _found "${_out}")
    if(_which STREQUAL "shipped" AND NOT _found)
      message(FATAL_ERROR "${SHIPPED} does not import ${_call}")
    elseif(_which STREQUAL "recorded" AND _found)
      message(FATAL_ERROR "${RECORDED} imports ${_call}: the test's build would make the system's call")
    endif()
  endforeach()
endforeach()
get_filename_component(_dir ${SHIPPED} DIRECTORY)
get_filename_component(_recorded_dir ${RECORDED} DIRECTORY)
set(_double_file "${_recorded_dir}/wintun.dll")
file(GLOB _wintun "${_dir}/wintun*.dll")
foreach(_file IN LISTS _wintun)
  file(SHA256 ${_file} _sum)
  file(SHA256 ${_double_file} _double)
  if(_sum STREQUAL _double)
    message(FATAL_ERROR "the tests' wintun double stands beside the shipped service: ${_file}")
  endif()
endforeach()
message(STATUS "the shipped service imports the adapter's IP Helper calls; the test's build none")
