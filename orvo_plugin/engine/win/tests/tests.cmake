# The Windows tunnel's plain-C++ parts (route plan, packet router, relay against microsocks),
# on Linux and under Wine; and, on Windows, its wintun loader with stand-in libraries.
set(_win_tests ${CMAKE_CURRENT_LIST_DIR})
find_program(_win_microsocks microsocks)
if(_win_microsocks)
  add_executable(orvo_engine_win_test ${_win_tests}/engine_win_test.cpp)
  target_link_libraries(orvo_engine_win_test PRIVATE orvo_engine_relay ${MIREL_GTEST_LIBS})
  target_include_directories(orvo_engine_win_test PRIVATE ${PROJECT_SOURCE_DIR}/socks5)
  target_compile_definitions(orvo_engine_win_test PRIVATE SOCKS5_TEST_USER="relay_user" SOCKS5_TEST_PASSWORD="relay-Pa55"
    MICROSOCKS_PATH="${_win_microsocks}")
  if(WIN32)
    target_link_libraries(orvo_engine_win_test PRIVATE iphlpapi)
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(orvo_engine_win_test DISCOVERY_TIMEOUT 60)
  elseif(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME orvo_engine_win_test
      COMMAND bash ${PROJECT_SOURCE_DIR}/orvo_process_plugin/tests/run_with_microsocks.sh ${_win_microsocks}
              relay_user relay-Pa55 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:orvo_engine_win_test>)
  endif()
endif()

if(WIN32)
  # The loader test and its stand-in libraries live in a folder of their own: no stand-in
  # ever sits beside a program.
  set(_wintun_dir ${CMAKE_CURRENT_BINARY_DIR}/wintun_loader)
  foreach(_variant standin partial adapter)
    add_library(orvo_wintun_${_variant} SHARED ${_win_tests}/wintun_standin.cpp)
    set_target_properties(orvo_wintun_${_variant} PROPERTIES PREFIX "" OUTPUT_NAME wintun_${_variant}
      RUNTIME_OUTPUT_DIRECTORY ${_wintun_dir})
  endforeach()
  target_compile_definitions(orvo_wintun_partial PRIVATE WINTUN_STANDIN_PARTIAL)
  target_compile_definitions(orvo_wintun_adapter PRIVATE WINTUN_STANDIN_ADAPTER)
  add_executable(orvo_wintun_loader_test ${_win_tests}/wintun_loader_test.cpp ${_win_tests}/packet_pump_test.cpp)
  target_link_libraries(orvo_wintun_loader_test PRIVATE orvo_engine_win ${MIREL_GTEST_LIBS})
  set_target_properties(orvo_wintun_loader_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_wintun_dir})
  add_dependencies(orvo_wintun_loader_test orvo_wintun_standin orvo_wintun_partial orvo_wintun_adapter)
  add_test(NAME orvo_wintun_loader_test COMMAND orvo_wintun_loader_test)
endif()
