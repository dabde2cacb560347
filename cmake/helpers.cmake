# vt_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# Builds a GoogleTest program. Natively it joins ctest; for Windows targets the
# program lands in bin/ as NAME.exe and tools/test-all.sh runs it under wine64.
function(vt_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VT_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE VT_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata"
                                               VT_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # A program that found no tests exits 0; count that as a failure.
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "VT_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 600
                                              FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
    if(T_LABELS)
      set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endif()
endfunction()

# vt_add_fuzzer(NAME name SOURCES ... LIBS ...): libFuzzer target, only with VT_BUILD_FUZZ.
function(vt_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VT_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# vt_add_benchmark(NAME name SOURCES ... LIBS ...): Google Benchmark program, native only.
function(vt_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VT_BUILD_BENCH OR WIN32)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# vt_platform_sources(OUT_VAR service...): this platform's file of each
# service. Every service has both <service>_win.cc and <service>_posix.cc; a
# missing one stops the configure step on every platform, instead of showing
# up later as a link error on the platform that lacks it.
function(vt_platform_sources out)
  set(files "")
  foreach(service ${ARGN})
    foreach(platform win posix)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${service}_${platform}.cc)
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${service}_${platform}.cc is missing: "
                            "a platform service needs both its _win.cc and its _posix.cc file")
      endif()
    endforeach()
    list(APPEND files ${service}_${VT_PLATFORM}.cc)
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# vt_add_subfolders(): every subfolder of the current folder that has a
# CMakeLists.txt joins the build, in name order.
function(vt_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
