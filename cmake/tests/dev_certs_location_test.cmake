# Configuring a build folder outside the source tree makes the development CA, the stand-in
# service's certificates and their keys in that build folder and nowhere in the source tree,
# and the build trusts the CA made there.
# Usage: cmake -DSOURCE=<source tree> -DWORK=<empty folder outside the source tree> -P dev_certs_location_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
set(source_certs "${SOURCE}/build/dev-certs")
set(before "")
if(EXISTS "${source_certs}/ca.key")
  file(TIMESTAMP "${source_certs}/ca.key" before "%s")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${build}" -G Ninja
                        -DCMAKE_BUILD_TYPE=Debug -DMIREL_BUILD_BENCHMARKS=OFF
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring failed: ${err}")
endif()

set(failures "")
foreach(f ca.pem ca.key server.pem server.key)
  if(NOT EXISTS "${build}/dev-certs/${f}")
    string(APPEND failures "\n  ${f} is not in the build folder's dev-certs")
  endif()
endforeach()
file(STRINGS "${build}/CMakeCache.txt" trusted REGEX "^MIREL_TRUSTED_CA_FILE:")
if(NOT trusted STREQUAL "MIREL_TRUSTED_CA_FILE:FILEPATH=${build}/dev-certs/ca.pem")
  string(APPEND failures "\n  the build trusts '${trusted}', not the CA in its own folder")
endif()
if(EXISTS "${source_certs}/ca.key")
  file(TIMESTAMP "${source_certs}/ca.key" after "%s")
  if(NOT after STREQUAL before)
    string(APPEND failures "\n  configuring wrote ${source_certs}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "development certificates:${failures}")
endif()
