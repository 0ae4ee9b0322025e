# The program tests' one registration (included by cmake/TwkTargets.cmake; tests/support/tests
# checks it on small projects).
# twk_add_program_test(<name> SCRIPT <file> LABELS <labels...> [TIMEOUT <seconds>] [PROCESSORS <n>]
#                      [DATA <arguments...>] [PROPERTIES <test property> <value>...])
# A test of the real program under Xvfb: the one runner, tests/support/program_test.sh, makes the
# program folder (the program and its kinetic-model plug-in in a folder of its own under the build's
# test folder) and sources <file>, the test's own steps, with the DATA arguments (fixtures, helper
# binaries) as its arguments; exit code 77 skips it (a missing tool). The timeout is 1200 seconds
# unless given: a limit for a test that hangs, several times the test's time on a quiet machine, so
# that it also passes on a machine shared with other work; the test sees it as TWK_TEST_TIMEOUT (the
# runner stops the program a little before it, tests/support/program_kit.sh). PROCESSORS (1 unless
# given) tells ctest how many processors the test keeps busy: the program, the X server and the
# test's own tools took 0.3 to 1.1 processors of their time (measured on two cores), mostly waiting
# for the program's windows; a test that keeps more busy says so. Every program test of
# the build has a name of its own: a repeated name stops CMake, wherever the first one stands.
set(_TWK_PROGRAM_TEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/program_test.sh)

function(twk_add_program_test name)
  if(NOT TWK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT;PROCESSORS" "LABELS;DATA;PROPERTIES" ${ARGN})
  if(NOT ARG_SCRIPT OR NOT ARG_LABELS OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "twk_add_program_test(${name}): SCRIPT and LABELS are required "
                        "(unknown arguments: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  get_property(known GLOBAL PROPERTY TWK_PROGRAM_TESTS)
  if(name IN_LIST known)
    get_property(first GLOBAL PROPERTY TWK_PROGRAM_TEST_${name}_DIR)
    message(FATAL_ERROR "twk_add_program_test: the program test ${name} is registered twice "
                        "(first in ${first}, again in ${CMAKE_CURRENT_SOURCE_DIR})")
  endif()
  set_property(GLOBAL APPEND PROPERTY TWK_PROGRAM_TESTS ${name})
  set_property(GLOBAL PROPERTY TWK_PROGRAM_TEST_${name}_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_ABSOLUTE ${ARG_SCRIPT})
    set(ARG_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${_TWK_PROGRAM_TEST_RUNNER} ${ARG_SCRIPT} $<TARGET_FILE:tarnwick> $<TARGET_FILE:Kinmodels>
            ${CMAKE_BINARY_DIR}/testtmp ${ARG_DATA})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
                       PROCESSORS ${ARG_PROCESSORS} ${ARG_PROPERTIES})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT TWK_TEST_TIMEOUT=${ARG_TIMEOUT})
endfunction()
