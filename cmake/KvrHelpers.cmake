# Shared build helpers.

# Our own code builds with every warning. In the build types of our presets and
# CI a warning is an error; a build type of the user's own choosing (Release at
# -O3, say) shows a compiler's false positive without failing on it.
function(kvr_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CONFIG:RelWithDebInfo,Debug>:-Werror>)
endfunction()

# Adds every directory below DIR that holds a CMakeLists.txt, in sorted order.
# Those CMakeLists never call add_subdirectory themselves, so a new module or
# test directory is picked up without editing any other file.
function(kvr_add_subdirs dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(sub ${l} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# kvr_gtest(NAME n SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [LONG])
# One GoogleTest program; its tests are listed to ctest when ctest runs.
# LONG: some of its tests take many seconds, mostly waiting (for ticks, time
# limits, other processes); ctest starts them first, so that they run beside
# the rest instead of alone at the end.
# JVM_ASAN: a program of tests labelled no-asan (they load an agent into a
# real JVM) that the sanitizer pass runs too, on the JDK 17 only: the JVM then
# loads the sanitized agent behind the sanitizer's runtime (JvmProcess.h).
function(kvr_gtest)
  cmake_parse_arguments(T "LONG;JVM_ASAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(properties)
  if(T_LONG)
    set(properties COST 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  kvr_strict(${T_NAME})
  # A test program carries line tables only, and in the release build with
  # debug information is optimised less: a failing test's backtrace still
  # names functions, files and lines, and the tests build in half the time.
  # The code under test keeps its build type's flags.
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>)
  target_compile_definitions(${T_NAME} PRIVATE
    KVR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The sanitizer pass leaves out the tests labelled no-asan (those that load
  # the agent into a real JVM) unless marked JVM_ASAN: the programs it leaves
  # out are not built there at all.
  set(jvmAsan)
  if(KVR_SANITIZE AND "no-asan" IN_LIST T_LABELS)
    if(NOT T_JVM_ASAN)
      set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    if(NOT KVR_ASAN_RUNTIME)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(KVR_ASAN_RUNTIME ${runtime} CACHE INTERNAL "the sanitizer's runtime, preloaded into the JVMs of the tests")
    endif()
    list(REMOVE_ITEM T_LABELS no-asan)
    list(APPEND T_LABELS jvm-asan)
    set(jvmAsan TEST_FILTER "-*/Temurin25")
    set(properties ${properties} ENVIRONMENT "KVR_JVM_ASAN_RUNTIME=${KVR_ASAN_RUNTIME}")
  endif()
  # One precompiled header of GoogleTest and the standard headers most tests
  # use, made for the first test program and reused by every other. Every test
  # program compiles with -pthread (glib's flags bring it to some), so that the
  # header is made and used with the same threading macros.
  target_compile_options(${T_NAME} PRIVATE -pthread)
  get_property(pch GLOBAL PROPERTY KVR_TEST_PCH)
  if(pch)
    target_precompile_headers(${T_NAME} REUSE_FROM ${pch})
  else()
    target_precompile_headers(${T_NAME} PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstring> <fstream> <functional> <map> <memory>
      <set> <sstream> <string> <thread> <vector>)
    set_property(GLOBAL PROPERTY KVR_TEST_PCH ${T_NAME})
  endif()
  # The listing of a program's tests may take a while on a busy machine (a
  # sanitized program's start-up under heavy load took more than the default
  # five seconds, which fails the whole run): the limit only ends a hung one.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${jvmAsan}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${properties})
endfunction()

# kvr_benchmark(NAME n SOURCES ... [LIBS ...]): built with everything, never run by ctest.
function(kvr_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kvr_strict(${B_NAME})
  # Figures from a sanitized build mean nothing: the normal build has them.
  if(KVR_SANITIZE)
    set_target_properties(${B_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()
