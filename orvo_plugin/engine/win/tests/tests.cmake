# The Windows tunnel's route plan, on Linux and under Wine; and, on Windows, its wintun loader
# with stand-in libraries and the packet pump against a ring of the test's own.
set(_win_tests ${CMAKE_CURRENT_LIST_DIR})
mirel_add_test(NAME orvo_engine_win_test SOURCES ${_win_tests}/engine_win_test.cpp LIBS orvo_engine_route_plan)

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
