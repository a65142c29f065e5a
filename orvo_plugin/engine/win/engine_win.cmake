# The Windows tunnel: the shared tunnel core over the Windows platform. The route plan is plain
# C++ (built and tested everywhere); the wintun adapter, IP Helper calls and DNS settings are
# Windows only.
add_library(orvo_engine_route_plan STATIC ${CMAKE_CURRENT_LIST_DIR}/route_plan.cpp)
target_link_libraries(orvo_engine_route_plan PUBLIC orvo_engine_core)
if(NOT WIN32)
  # Elsewhere only its tests use it.
  set_target_properties(orvo_engine_route_plan PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
if(WIN32)
  add_library(orvo_engine_win STATIC
    ${CMAKE_CURRENT_LIST_DIR}/wintun_library.cpp ${CMAKE_CURRENT_LIST_DIR}/packet_pump.cpp ${CMAKE_CURRENT_LIST_DIR}/win_tunnel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ip_helper_win.cpp)
  target_link_libraries(orvo_engine_win PUBLIC orvo_tunnel_core orvo_engine_route_plan iphlpapi fwpuclnt ws2_32)
  # The engine runs in the tunnel service; the component reaches it over the service's pipe.
  target_sources(orvo_plugin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/helper_process_win.cpp)
  target_link_libraries(orvo_plugin_core PUBLIC orvo_engine_win orvo_service_channel)
endif()
