# Compiler warnings for the project's own code. Included after the third-party code that the
# build compiles itself (GoogleTest in the cross build), so only the targets of this tree's
# folders get them; Qt's and the other packages' headers come in as system headers and stay
# quiet. mingw-w64's g++ takes the same flags as the native g++ and clang.
option(MIREL_WARNINGS_AS_ERRORS
  "Fail the build on a compiler warning (the test presets turn it on; off for the run command, so a newer compiler never breaks a user's build)"
  OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra>")
endif()
# g++ 12 (Debian's native and mingw-w64 compilers) reports overlapping copies inside
# libstdc++'s own string concatenation ("x" + std::string) once it inlines in an optimised
# build, a false report that g++ 13 no longer makes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>")
endif()
if(MIREL_WARNINGS_AS_ERRORS)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
