# SPDX-License-Identifier: Apache-2.0
# vesk_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>])
# One GoogleTest program, registered with CTest under its name.
function(vesk_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# Tests in a cross build. CTest runs every test whose command is a target of this build under
# CMAKE_CROSSCOMPILING_EMULATOR (the toolchain file's qemu-aarch64 -L /). A program that a test
# starts itself is not wrapped that way, and the host cannot run a target binary by itself, so:
#
#   VESK_TEST_EMULATOR  is set for every test: empty in a native build, else the path of the
#                       emulator. A test that starts a program of this build (itself again, a
#                       tool, a helper) starts "$VESK_TEST_EMULATOR" with the program's path and
#                       arguments after it when the variable is not empty, else the program
#                       itself. The emulator's settings travel in the environment (QEMU_LD_PREFIX
#                       for its library root), so the child needs no further arguments.
#
# CTest also puts the emulator in front of an imported executable: a test whose command is a
# host program (Python3::Interpreter) names it by its path (${Python3_EXECUTABLE}) instead.
# A test whose command is a script (not a target) runs natively; a script that runs a target
# program does so through "$VESK_TEST_EMULATOR" the same way, and uses ${CMAKE_NM} (passed to it)
# rather than the host's nm. The variables come from a file that the build folder's top
# CTestTestfile includes, so they hold when ctest runs from the build folder's top.
#
# A test that is given the path of a program (in its arguments, environment or a compile
# definition) can instead be given a path from vesk_test_program(), which runs the program on
# this host without the test knowing about emulation.
set(vesk_test_emulator "")
set(vesk_test_environment "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 vesk_test_emulator)
  # The toolchain file names what the emulator needs as VAR=VALUE items.
  set(vesk_test_environment ${VESK_TEST_EMULATOR_ENVIRONMENT})
endif()
set(vesk_test_env_file ${PROJECT_BINARY_DIR}/vesk-test-environment.cmake)
set(vesk_test_env_text "set(ENV{VESK_TEST_EMULATOR} \"${vesk_test_emulator}\")\n")
foreach(item IN LISTS vesk_test_environment)
  string(REGEX REPLACE "=.*" "" var "${item}")
  string(REGEX REPLACE "^[^=]*=" "" value "${item}")
  string(APPEND vesk_test_env_text "set(ENV{${var}} \"${value}\")\n")
endforeach()
file(CONFIGURE OUTPUT ${vesk_test_env_file} CONTENT "${vesk_test_env_text}" @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${vesk_test_env_file})

# vesk_test_program(<var> <target>)
# Sets <var> to a path that runs the executable <target> here: the target's file in a native
# build; in a cross build a script, made at generate time in <build>/emulated/, that executes
# the emulator with the target's file and the script's arguments. The script is the emulator's
# process (same pid, signals, streams and exit status), so a test can treat it as the program.
function(vesk_test_program var target)
  if(NOT vesk_test_emulator)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(script ${PROJECT_BINARY_DIR}/emulated/${target})
  get_property(done GLOBAL PROPERTY vesk_test_program_${target})
  if(NOT done)
    set(words "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND words "'${word}' ")
    endforeach()
    file(GENERATE OUTPUT ${script}
      CONTENT "#!/bin/sh\nexec ${words}'$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY vesk_test_program_${target} TRUE)
  endif()
  set(${var} ${script} PARENT_SCOPE)
endfunction()
