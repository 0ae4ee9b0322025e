# What every test may include: TestTools.h (TWK_REQUIRE_TOOL for tests that need an outside tool) and
# TestFolder.h (the folder of its own where a test process writes its files, under TWK_TEST_TMP).
if(TWK_BUILD_TESTS AND NOT TARGET twk_test_support)
  add_library(twk_test_support INTERFACE)
  target_include_directories(twk_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)
endif()

# twk_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per module; every test carries its module's label (ctest -L <label>) and
# the label gtest. Tests run headless: the Qt platform is offscreen and prompts come from a scripted
# UI. Each run takes the tests in a fresh random order (the seed is printed), so that no test
# depends on another having run before it; scripts/test.sh --shuffle-repeat runs them twice over.
function(twk_add_gtest name)
  if(NOT TWK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} twk_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE TWK_SOURCE_DIR="${TWK_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_shuffle)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABEL};gtest"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OPENBLAS_NUM_THREADS=1;TWK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()

# twk_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(twk_add_bench name)
  if(NOT TWK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# twk_command_bindings(<target> <name>)
# Keeps the TW_COMMAND_BINDINGS(<name>) block of one of <target>'s sources (app/operations/
# CommandTable.h) in every program that links <target>: a static library drops an object file that
# nothing calls, and the block only registers bindings from its static initialiser.
function(twk_command_bindings target name)
  target_link_options(${target} INTERFACE "LINKER:--undefined=twk_command_bindings_${name}")
endfunction()

# twk_add_missing_tool_test(<name> TOOL <what is missing> LABELS <labels...>)
# Stands in for tests that cannot be registered because a tool or package was not found at
# configure time: skipped outside continuous integration, naming the tool; failed under CI.
function(twk_add_missing_tool_test name)
  if(NOT TWK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TOOL" "LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/missing-tool.sh "${ARG_TOOL}")
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" SKIP_RETURN_CODE 77)
endfunction()

# Fuzz targets (libFuzzer with AddressSanitizer, built by clang beside the gcc build).
# twk_fuzz_objects(<var> KEY <key> LIKE <target> SOURCES <files...> [DEFINES <defs...>])
#   compiles each source once, in parallel, with the include folders <target> compiles with
#   (usage requirements of what it links included); <var> receives the object files. Targets that
#   share sources share their objects through one KEY.
# twk_fuzz_program(<name> OBJECTS <objects...> LIBS <link arguments...> DEPENDS <targets...>)
#   links bin/<name> and a target <name>_build that builds it with everything.
find_program(TWK_CLANGXX NAMES clang++-14 clang++)
set(TWK_FUZZ_AVAILABLE FALSE)
if(TWK_CLANGXX AND TWK_BUILD_TESTS)
  execute_process(COMMAND ${TWK_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE twk_fuzzer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${twk_fuzzer_runtime}")
    set(TWK_FUZZ_AVAILABLE TRUE)
  endif()
endif()

function(twk_fuzz_objects var)
  cmake_parse_arguments(ARG "" "KEY;LIKE" "SOURCES;DEFINES" ${ARGN})
  set(defines)
  foreach(d ${ARG_DEFINES})
    list(APPEND defines "-D${d}")
  endforeach()
  set(objects)
  foreach(src ${ARG_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(obj ${CMAKE_BINARY_DIR}/fuzz_objects/${ARG_KEY}/${id}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${TWK_CLANGXX} -std=c++20 -O1 -g0 -fsanitize=fuzzer-no-link,address ${defines}
              "-I$<JOIN:$<TARGET_PROPERTY:${ARG_LIKE},INCLUDE_DIRECTORIES>,;-I>"
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Fuzz object ${rel}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${var} ${objects} PARENT_SCOPE)
endfunction()

function(twk_fuzz_program name)
  cmake_parse_arguments(ARG "" "" "OBJECTS;LIBS;DEPENDS" ${ARGN})
  set(exe ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${TWK_CLANGXX} -fsanitize=fuzzer,address ${ARG_OBJECTS} -o ${exe}
            -L${CMAKE_BINARY_DIR}/bin -Wl,-rpath,${CMAKE_BINARY_DIR}/bin ${ARG_LIBS}
    DEPENDS ${ARG_OBJECTS} ${ARG_DEPENDS}
    COMMENT "Fuzz target ${name}" COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${exe})
endfunction()
