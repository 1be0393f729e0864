# One static library per layer of commons/, depending only on the layers
# below it, and one test program per layer or room of a layer.
#
#   installer_area(NAME commons_config SOURCES a.cpp b.cpp DEPENDS commons_base)
#   installer_tests(NAME commons_config_test SOURCES a_test.cpp DEPENDS commons_config)
#
# A test program belongs to the engine's tests unless it says SET
# window-and-load; a tree builds it when INSTALLER_TEST_SET takes its set in.
# SHARDS n (1 by default) is how many CTest entries it runs as where a tree
# registers whole programs rather than each test (INSTALLER_TEST_ENTRIES).
function(installer_area)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPENDS} PRIVATE ${A_PRIVATE_DEPENDS})
  target_compile_options(${A_NAME} PRIVATE ${INSTALLER_FUZZ_COVERAGE})
endfunction()

# A part of an area's library that a helper program (below) links without the
# rest of the area: its sources compile once, as objects of their own that go
# into the area's library and into each helper program that names the part.
# Being a target of its own, it is batched alone in a unity build, so a helper
# never takes in a batch that also holds, say, the logger. DEPENDS: what its
# sources use (other parts among them).
#
#   installer_area_part(NAME commons_base_standalone AREA commons_base SOURCES utf8.cpp DEPENDS fmt::fmt)
function(installer_area_part)
  cmake_parse_arguments(P "" "NAME;AREA" "SOURCES;DEPENDS" ${ARGN})
  add_library(${P_NAME} OBJECT ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPENDS})
  target_compile_options(${P_NAME} PRIVATE ${INSTALLER_FUZZ_COVERAGE})
  target_link_libraries(${P_AREA} PRIVATE ${P_NAME})
endfunction()

# A program the installer starts for work from outside (the template
# renderer). It lands beside the desktop program (ui/ of the tree), where the
# installer looks first, and it starts for every use: it links its own
# sources and the parts it names (installer_area_part), all of the objects of
# each and nothing of an area's library beyond them, so that it loads only the
# shared libraries those use, however the sources are batched. USES names
# them (lib<name>.so); a test fails when the program needs another.
#
#   installer_helper_program(NAME installer-template-renderer SOURCES templating/renderer_main.cpp
#     PARTS commons_base_standalone commons_platform_templating USES fmt stdc++ m gcc_s c)
function(installer_helper_program)
  cmake_parse_arguments(H "" "NAME" "SOURCES;PARTS;USES" ${ARGN})
  add_executable(${H_NAME} ${H_SOURCES})
  target_link_libraries(${H_NAME} PRIVATE ${H_PARTS})
  target_link_options(${H_NAME} PRIVATE -Wl,--as-needed)
  set_target_properties(${H_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/ui)
  # Checked where the shipped program is built (CI's g++ tree): a sanitizer's
  # runtime is a library more.
  if(INSTALLER_WINDOW_AND_LOAD_TESTS AND NOT INSTALLER_SANITIZE)
    string(JOIN "," uses ${H_USES})
    add_test(NAME ${H_NAME}.needed_libraries
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${H_NAME}> -DUSES=${uses}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_needed_libraries.cmake)
  endif()
endfunction()

# A test program's own sources at INSTALLER_TEST_OPTIMIZATION (CI: -O0): the
# code under test keeps the tree's level, and the tests' assertions, fixtures
# and mocks compile in about half the time.
function(installer_test_code target)
  if(INSTALLER_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${INSTALLER_TEST_OPTIMIZATION})
  endif()
endfunction()

function(installer_tests)
  cmake_parse_arguments(T "" "NAME;SET;SHARDS" "SOURCES;DEPENDS" ${ARGN})
  if("${T_SET}" STREQUAL "window-and-load")
    set(wanted ${INSTALLER_WINDOW_AND_LOAD_TESTS})
  elseif("${T_SET}" STREQUAL "")
    set(wanted ${INSTALLER_ENGINE_TESTS})
  else()
    message(FATAL_ERROR "installer_tests(${T_NAME}): SET is window-and-load or left out, not '${T_SET}'")
  endif()
  if(NOT wanted)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  installer_test_code(${T_NAME})
  # Test programs find the programs of the build tree that run outside logic
  # apart (commons/base/separate_program.h).
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPENDS} installer_test_support installer_separate_programs_in_build_tree
    GTest::gtest GTest::gmock)
  if(INSTALLER_TEST_ENTRIES STREQUAL "shard")
    installer_test_shards(${T_NAME} "${T_SHARDS}")
    return()
  endif()
  # Tests run from a scratch folder of their own so that nothing they write
  # lands in the source tree.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# A test program as <shards> CTest entries, <program>.shard<i>of<n>, each
# running every n-th of its tests in one process (GoogleTest's own sharding).
# A failing entry's output names each test it ran ("[ RUN      ]") and the ones
# that failed ("[  FAILED  ]"), and a test that crashes the process is the
# last one it started. The heavier programs have more shards, so that the
# entries spread over the cores, and start first (COST).
function(installer_test_shards target shards)
  if(NOT shards)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name ${target}.shard${index}of${shards})
    add_test(NAME ${name} COMMAND ${target} --gtest_color=no)
    # A whole shard may hold several tests of up to five minutes each.
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      TIMEOUT 1500 COST ${shards} LABELS ${target})
  endforeach()
endfunction()
