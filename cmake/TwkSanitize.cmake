# The sanitizer build (TWK_SANITIZE, for instance address): compile and link flags, and the
# properties every test of the build gets.

add_compile_options(-fsanitize=${TWK_SANITIZE} -fno-omit-frame-pointer)
add_link_options(-fsanitize=${TWK_SANITIZE})
# With the sanitizer's checks in the code GCC 12 reports maybe-uninitialized for code of outside
# headers inlined into ours (libtorch, DCMTK, the standard library), which the regular build, where
# the warning stays an error, does not see.
add_compile_options(-Wno-maybe-uninitialized)

# The instrumented code runs a few times slower: every test's limit (ctest's own 1500 s for a test
# that sets none) is multiplied by this factor, and tests that hold the program to a wall-clock limit
# of their own read it from TWK_TIME_FACTOR.
set(TWK_SANITIZE_TIMEOUT_FACTOR 4 CACHE STRING "Factor on the test time limits of a sanitizer build")

# Every test of the build: its limit scaled, and the leak checker's suppressions, which name leaks
# inside system libraries only (scripts/lsan-suppressions.txt). Options that one test needs for a
# failure it causes on purpose stay with that test. Applied at the end of each folder's CMakeLists.txt,
# where the folder's tests and their properties are known: add_test schedules it once per folder.
set(TWK_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan-suppressions.txt:print_suppressions=0")

function(_twk_sanitizer_test_properties)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} TIMEOUT timeout)
    if(NOT timeout)
      set(timeout 1500)
    endif()
    math(EXPR timeout "${timeout} * ${TWK_SANITIZE_TIMEOUT_FACTOR}")
    set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout})
    # A test that leaves leaks inside a system library on purpose names them in a file of its own
    # (test property TWK_LSAN_OWN_SUPPRESSIONS), read after the common ones.
    set(lsan "${TWK_LSAN_OPTIONS}")
    get_test_property(${t} TWK_LSAN_OWN_SUPPRESSIONS own)
    if(own)
      file(READ "${CMAKE_SOURCE_DIR}/scripts/lsan-suppressions.txt" common)
      file(READ "${own}" ofTheTest)
      set(combined "${CMAKE_BINARY_DIR}/lsan-suppressions/${t}.txt")
      file(WRITE "${combined}" "${common}${ofTheTest}")
      set(lsan "LSAN_OPTIONS=suppressions=${combined}:print_suppressions=0")
    endif()
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "${lsan}" "TWK_TIME_FACTOR=${TWK_SANITIZE_TIMEOUT_FACTOR}")
  endforeach()
endfunction()

# add_test as CMake has it, and the folder's properties scheduled with its first test. Every
# argument is passed on as it came, semicolons included (bash scripts of a test's command).
function(add_test)
  set(call "_add_test(")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND call " [==[${ARGV${i}}]==]")
  endforeach()
  cmake_language(EVAL CODE "${call})")
  get_property(scheduled DIRECTORY PROPERTY TWK_SANITIZER_TESTS_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY TWK_SANITIZER_TESTS_SCHEDULED TRUE)
    cmake_language(DEFER CALL _twk_sanitizer_test_properties)
  endif()
endfunction()
