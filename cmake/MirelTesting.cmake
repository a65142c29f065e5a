# Shared test helpers: every test program is a GoogleTest binary run by ctest.
# On the mingw cross build ctest runs them under Wine through CMAKE_CROSSCOMPILING_EMULATOR.
if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    # Debian's mingw toolchain has no GoogleTest package: build it from Debian's source package.
    if(NOT TARGET gtest)
      set(_gtest_src /usr/src/googletest)
      if(EXISTS ${_gtest_src}/CMakeLists.txt)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
        add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
      endif()
    endif()
    set(MIREL_GTEST_LIBS gtest gtest_main)
    set(MIREL_GTEST_NOMAIN gtest)
  else()
    find_package(GTest REQUIRED)
    set(MIREL_GTEST_LIBS GTest::gtest GTest::gtest_main)
    set(MIREL_GTEST_NOMAIN GTest::gtest)
  endif()
  include(GoogleTest)
  # Qt's offscreen platform on Windows lists the fonts of one folder only, none of the system's:
  # tests that look at drawn text point it at this machine's Noto Sans CJK, one of the families
  # the program falls back to.
  set(MIREL_WINE_TEST_FONT_DIR /usr/share/fonts/opentype/noto CACHE PATH "Fonts for the offscreen platform under Wine")
  set(MIREL_TEST_FONT_ENV)
  if(CMAKE_CROSSCOMPILING)
    set(MIREL_TEST_FONT_ENV "QT_QPA_FONTDIR=Z:${MIREL_WINE_TEST_FONT_DIR}")
  endif()
endif()

# mirel_add_test(NAME name SOURCES ... LIBS ... [NO_MAIN])
# One ctest entry per GoogleTest case on the native build; one entry per program under Wine,
# where discovering cases at build time would start Wine for every program.
function(mirel_add_test)
  cmake_parse_arguments(T "NO_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${MIREL_GTEST_NOMAIN})
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${MIREL_GTEST_LIBS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # The Windows client tests need the stand-in service broker and the prefix's trust.
    if(MIREL_WINDOWS_TEST_FIXTURES)
      set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${MIREL_WINDOWS_TEST_FIXTURES}")
    endif()
    if(T_TIMEOUT)
      set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
    if(T_ENV)
      # Wine keeps the Linux side's QT_* variables from Windows programs (they are meant for
      # the Linux Qt) and hands WINEQT_* on as QT_*.
      list(TRANSFORM T_ENV REPLACE "^QT_" "WINEQT_")
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  else()
    set(_props)
    if(T_TIMEOUT)
      list(APPEND _props TIMEOUT ${T_TIMEOUT})
    endif()
    if(T_ENV)
      list(APPEND _props ENVIRONMENT "${T_ENV}")
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()

