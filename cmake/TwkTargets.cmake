# What every test may include: TestTools.h (TWK_REQUIRE_TOOL for tests that need an outside tool),
# TestFolder.h (the folder of its own where a test process writes its files, under TWK_TEST_TMP) and
# TestPaths.h (the checkout's and the build's folders, found at run time; see twk_test_paths). The
# benchmarks include it too.
if(NOT TARGET twk_test_support)
  add_library(twk_test_support INTERFACE)
  target_include_directories(twk_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)
endif()
# InflatedBytes.h: the bytes zlib's inflate makes in a test program, counted by an inflate of its own
# that the program's libraries call in place of the library's.
if(TWK_BUILD_TESTS AND NOT TARGET twk_inflated_bytes)
  add_library(twk_inflated_bytes STATIC ${CMAKE_SOURCE_DIR}/tests/support/InflatedBytes.cpp)
  set_target_properties(twk_inflated_bytes PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(twk_inflated_bytes PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(twk_inflated_bytes PUBLIC z ${CMAKE_DL_LIBS})
endif()

# Links use lld where the toolchain has it (Debian's lld, scripts/install-deps.sh): it links the
# test binaries in a fraction of the time GNU ld takes. Without it the default linker stays. The
# fuzz targets (linked by clang, below) keep GNU ld: lld takes archive members for symbols that
# GNU ld, reading its arguments in order, never looks up there, and those members need Qt.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TWK_HAVE_LLD)
if(TWK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Precompiled headers. Headers that many translation units parse alike are compiled once per group
# and reused (PRECOMPILE_HEADERS_REUSE_FROM) by every target of the group; a reused header must have
# been built with the same code-generation flags as its users (GCC ignores it otherwise, with an
# invalid-pch warning), hence one group per flag set:
#   twk_pch_gtest_pie  test binaries without Qt (position-independent executable code)
#   twk_pch_gtest_pic  test binaries that link Qt (Qt's targets make their code -fPIC)
#   twk_pch_gtest_qt   test binaries that link Qt Widgets: the test headers and the Qt headers
#   twk_pch_qt         the Qt window libraries (static libraries with AUTOMOC that link Qt Widgets)
# The core's ITK sources have none: a header of the ITK headers they share saved less than it cost
# to build (each source instantiates its own filters, which is where its time goes).
# TWK_TEST_OPTIMISATION is added to the test binaries' flags: -O1 saves about a quarter of a test
# source's compile (the code under test is in the libraries, at the release level). At -O1 GCC 12
# reports false out-of-bounds warnings (-Warray-bounds, -Wstringop-overflow) inside std::string
# concatenation, so those two stay warnings in test sources (a test builds such a string with
# append instead, which GCC follows).
# A target that sets its own precompiled headers, or reuses another target's (the network tests
# take the network library's), keeps them. A test that links libtorch gets none: libtorch's usage
# requirements define _GLIBCXX_USE_CXX11_ABI, and GCC refuses a header precompiled without it.
# With a compiler cache they are off by default (TWK_PRECOMPILED_HEADERS): GCC's .gch differs from one
# build folder to another, the cache hashes it into the key of every source that uses it, and so no
# such source ever takes an object compiled in another checkout. Measured on two busy cores: without
# them a source of a group compiles 0.1-1.2 s slower on average per group (24 sources timed both
# ways), about 100 processor seconds over the ~250 sources that used them, less the headers' own
# compiles; a fresh clone built from a cache warmed by another checkout then takes every object from
# the cache (584 of 584 calls, 2 min 51 s on two jobs, where it took about 19 min with them: scripts/build.sh).
if(CCACHE_PROGRAM)
  set(twk_pch_default OFF)
else()
  set(twk_pch_default ON)
endif()
option(TWK_PRECOMPILED_HEADERS "Precompiled headers (off by default when ccache is used)" ${twk_pch_default})
set(TWK_PCH_ANCHOR ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
set(TWK_PCH_STD <algorithm> <array> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <optional> <set> <sstream> <string> <string_view> <utility>
  <vector>)
set(TWK_PCH_GTEST <gtest/gtest.h>)
set(TWK_PCH_QT <QApplication> <QCheckBox> <QComboBox> <QDialog> <QDialogButtonBox> <QGridLayout>
  <QGroupBox> <QHBoxLayout> <QImage> <QKeyEvent> <QLabel> <QLineEdit> <QMouseEvent> <QPainter>
  <QPushButton> <QVBoxLayout> <QWidget>)
set(TWK_TEST_OPTIMISATION -O1 -Wno-error=array-bounds -Wno-error=stringop-overflow)
if(TWK_BUILD_TESTS)
  set_property(GLOBAL PROPERTY TWK_GTEST_TARGETS "")
endif()

# Whether <target> reaches a Qt target (<qt_pattern>, a regular expression) through its link
# libraries and their usage requirements; LINK_ONLY entries carry no compile flags and are skipped.
function(_twk_links_qt target qt_pattern out)
  set(queue ${target})
  set(seen)
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL target)
      get_target_property(libs ${t} LINK_LIBRARIES)
    else()
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    if(NOT libs)
      continue()
    endif()
    foreach(lib ${libs})
      if(lib MATCHES "^\\$<")
        continue()
      endif()
      if(lib MATCHES "${qt_pattern}")
        set(found TRUE)
        break()
      endif()
      if(TARGET ${lib})
        list(APPEND queue ${lib})
      endif()
    endforeach()
    if(found)
      break()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every build-system target of <dir> and the folders below it.
function(_twk_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _twk_all_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A precompiled-header target of one group: an OBJECT library of one empty source, compiled with
# the flags of the group's users.
function(_twk_pch_target name)
  cmake_parse_arguments(ARG "PIE;TEST" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${TWK_PCH_ANCHOR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(ARG_PIE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  if(ARG_TEST)
    target_compile_options(${name} PRIVATE ${TWK_TEST_OPTIMISATION})
  endif()
endfunction()

# Runs once every folder has defined its targets (deferred to the end of the top folder): sorts the
# test binaries and the Qt window libraries into their groups, then batches sources (below).
function(_twk_finish_precompiled_headers)
  if(NOT TWK_PRECOMPILED_HEADERS)
    return()
  endif()
  _twk_all_targets(${CMAKE_SOURCE_DIR} all_targets)
  set(qt_libs)
  foreach(t ${all_targets})
    get_target_property(type ${t} TYPE)
    get_target_property(automoc ${t} AUTOMOC)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(own)
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY" AND automoc)
      _twk_links_qt(${t} "^Qt6?::Widgets$" widgets)
      if(widgets)
        list(APPEND qt_libs ${t})
      endif()
    endif()
  endforeach()

  if(qt_libs OR TWK_BUILD_TESTS)
    find_package(Qt6 6.4 QUIET COMPONENTS Widgets)
  endif()
  if(qt_libs AND TARGET Qt6::Widgets)
    _twk_pch_target(twk_pch_qt HEADERS ${TWK_PCH_QT} ${TWK_PCH_STD} LIBS Qt6::Widgets)
    foreach(t ${qt_libs})
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM twk_pch_qt)
    endforeach()
  endif()

  if(TWK_BUILD_TESTS)
    get_property(tests GLOBAL PROPERTY TWK_GTEST_TARGETS)
    set(groups)
    foreach(t ${tests})
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(own OR reused)
        continue()
      endif()
      _twk_links_qt(${t} "^torch$" torch)
      if(torch)
        continue()
      endif()
      _twk_links_qt(${t} "^Qt6?::Widgets$" widgets)
      _twk_links_qt(${t} "^Qt6?::" qt)
      if(widgets)
        set(group twk_pch_gtest_qt)
      elseif(qt)
        set(group twk_pch_gtest_pic)
      else()
        set(group twk_pch_gtest_pie)
      endif()
      if(NOT group IN_LIST groups)
        list(APPEND groups ${group})
        if(group STREQUAL "twk_pch_gtest_qt")
          _twk_pch_target(${group} TEST HEADERS ${TWK_PCH_GTEST} ${TWK_PCH_QT} ${TWK_PCH_STD}
            LIBS GTest::gtest Qt6::Widgets)
        elseif(group STREQUAL "twk_pch_gtest_pic")
          _twk_pch_target(${group} TEST HEADERS ${TWK_PCH_GTEST} ${TWK_PCH_STD} LIBS GTest::gtest)
        else()
          _twk_pch_target(${group} TEST PIE HEADERS ${TWK_PCH_GTEST} ${TWK_PCH_STD} LIBS GTest::gtest)
        endif()
      endif()
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${group})
    endforeach()
  endif()
endfunction()
cmake_language(DEFER CALL _twk_finish_precompiled_headers)

# Unity builds: the sources of one target are compiled a few at a time as one translation unit
# (a generated file that includes them), which parses their common headers once. CMake's own
# UNITY_BUILD names the sources by absolute path, so that no two checkouts share a cached object;
# these batch files name them relative to themselves, and ccache (CCACHE_BASEDIR) serves every
# checkout that builds in <checkout>/build. scripts/unity-batches.py chooses the batches: sources
# that define macros, use another's file-local names or differ in using-directives stay apart.
# Kept out: targets with AUTOMOC (moc finds a class's header next to its source), the DICOM
# library (its sources repeat file-local names), static libraries that a fuzz target links by hand
# (it takes from them only the objects it needs, and a batch would bring in code that needs Qt), sources with flags or a precompiled-header choice
# of their own, sources that include ITK (each is large already, and ITK brings its own copy of
# Eigen, which must not come before the system's) or a Qt class of their own (Q_OBJECT).
# The batches are chosen when CMake runs: a source that gains a file-local name another source of
# its batch already has fails to compile until CMake runs again (touch a CMakeLists.txt).
option(TWK_UNITY_BUILD "Compile small sources of a target together (unity batches)" ON)
set(TWK_UNITY_BATCH_SIZE 8 CACHE STRING "Most sources in one unity batch")

function(_twk_unity_batches)
  if(NOT TWK_UNITY_BUILD)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/scripts/unity-batches.py)
  _twk_all_targets(${CMAKE_SOURCE_DIR} all_targets)
  get_property(fuzz_linked GLOBAL PROPERTY TWK_FUZZ_LINKED)
  set(list_file ${CMAKE_BINARY_DIR}/twk_unity/candidates.txt)
  set(lines)
  foreach(t ${all_targets})
    get_target_property(type ${t} TYPE)
    get_target_property(automoc ${t} AUTOMOC)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR automoc OR t MATCHES "^twk_pch_" OR dir MATCHES "/platform/twkdicom(/|$)"
       OR (type STREQUAL "STATIC_LIBRARY" AND t IN_LIST fuzz_linked))
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    foreach(src ${sources})
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      if(NOT EXISTS ${src})
        continue()
      endif()
      set(own FALSE)
      foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                   SKIP_PRECOMPILE_HEADERS HEADER_FILE_ONLY GENERATED SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${src} TARGET_DIRECTORY ${t} ${prop})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      file(STRINGS ${src} apart REGEX "#include [<\"]([^>\"]*/)?(itk|Itk|FloatImages)|Q_OBJECT|\\.moc\"")
      if(apart)
        continue()
      endif()
      string(APPEND lines "${t}\t${src}\n")
    endforeach()
  endforeach()
  file(WRITE ${list_file} "${lines}")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/unity-batches.py
                          ${list_file} ${TWK_UNITY_BATCH_SIZE}
                  OUTPUT_VARIABLE batches RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/unity-batches.py failed")
  endif()
  string(REPLACE "\n" ";" batches "${batches}")
  set(targets)
  foreach(row ${batches})
    string(REPLACE "\t" ";" row "${row}")
    list(GET row 0 t)
    list(GET row 1 n)
    list(GET row 2 src)
    if(NOT DEFINED members_${t}_${n})
      list(APPEND batches_${t} ${n})
      if(NOT t IN_LIST targets)
        list(APPEND targets ${t})
      endif()
    endif()
    list(APPEND members_${t}_${n} ${src})
  endforeach()
  foreach(t ${targets})
    get_target_property(bin ${t} BINARY_DIR)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(batched)
    set(unity_sources)
    foreach(n ${batches_${t}})
      set(file ${bin}/twk_unity/${t}_${n}.cpp)
      set(text "// Generated by cmake/TwkTargets.cmake: these sources of ${t} compile as one unit.\n")
      foreach(src ${members_${t}_${n}})
        file(RELATIVE_PATH rel ${bin}/twk_unity ${src})
        string(APPEND text "#include \"${rel}\"\n")
        list(APPEND batched ${src})
      endforeach()
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND unity_sources ${file})
    endforeach()
    set(kept)
    foreach(src ${sources})
      if(NOT src MATCHES "^\\$<" AND NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      if(NOT src IN_LIST batched)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set_property(TARGET ${t} PROPERTY SOURCES ${kept} ${unity_sources})
  endforeach()
endfunction()
cmake_language(DEFER CALL _twk_unity_batches)

# twk_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>]
#               [PROCESSORS <n>] [COST <seconds>] [SHARDS <part>=<gtest filter>...])
# One GoogleTest binary per module; every test carries its module's label (ctest -L <label>) and
# the label gtest. Tests run headless: the Qt platform is offscreen and prompts come from a scripted
# UI. Each run takes the tests in a fresh random order (the seed is printed), so that no test
# depends on another having run before it; scripts/test.sh --shuffle-repeat runs them twice over.
# PROCESSORS tells ctest how many processors the test keeps busy over its run (the parallel loops
# of the core, elastix, the program), so that `ctest -j <cores>` does not start more work than the
# machine has cores; 1 unless given. COST, the test's seconds on a quiet machine, lets ctest start
# the long tests first where it has no timings of its own (a fresh build): a test of several
# processors would otherwise wait for them until the end and run alone there.
# The timeout (1200 s unless given) is a limit for a test that hangs: it stands at several times the
# test's time on a quiet machine, so that the test also passes on one shared with other work (at
# four times as much runnable work as cores a test takes five or six times as long).
# SHARDS splits a long binary into tests of their own, <name>_<part>, each running the tests that
# its filter selects (the filters together must select every test of the binary once).
function(twk_add_gtest name)
  if(NOT TWK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;PROCESSORS;COST" "SOURCES;LIBS;SHARDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} twk_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${TWK_TEST_OPTIMISATION})
  set_property(GLOBAL APPEND PROPERTY TWK_GTEST_TARGETS ${name})
  set(tests)
  foreach(shard ${ARG_SHARDS})
    string(FIND "${shard}" "=" at)
    string(SUBSTRING "${shard}" 0 ${at} part)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${shard}" ${at} -1 filter)
    add_test(NAME ${name}_${part} COMMAND ${name} --gtest_shuffle --gtest_filter=${filter})
    list(APPEND tests ${name}_${part})
  endforeach()
  if(NOT tests)
    add_test(NAME ${name} COMMAND ${name} --gtest_shuffle)
    set(tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  set_tests_properties(${tests} PROPERTIES
    LABELS "${ARG_LABEL};gtest"
    TIMEOUT ${ARG_TIMEOUT}
    PROCESSORS ${ARG_PROCESSORS}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OPENBLAS_NUM_THREADS=1;TWK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(ARG_COST)
    set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# twk_test_paths(<target> <macro> <place> [<macro> <place>...])
# Defines each <macro> for <target>'s sources as a path that tests/support/TestPaths.h finds when the
# program runs: <place> is a target of the build (a name, not a path: the file it makes, beside the
# program in <build>/bin), a path inside the build folder, or a path inside the checkout. No absolute
# path of the checkout or its build reaches the compiler, so that the compiler cache (CCACHE_BASEDIR)
# gives the objects of one checkout to another; sources that use a macro include TestPaths.h.
function(twk_test_paths target)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro place)
    string(FIND "${place}" "${CMAKE_BINARY_DIR}/" in_build)
    string(FIND "${place}" "${CMAKE_SOURCE_DIR}/" in_source)
    if(NOT IS_ABSOLUTE "${place}")
      set(value "TWK_IN_BIN(\"$<TARGET_FILE_NAME:${place}>\")")
    elseif(in_build EQUAL 0)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${place})
      set(value "TWK_IN_BUILD(\"${rel}\")")
    elseif(in_source EQUAL 0)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${place})
      set(value "TWK_IN_SOURCE(\"${rel}\")")
    else()
      message(FATAL_ERROR "twk_test_paths: ${place} lies outside the checkout and its build")
    endif()
    target_compile_definitions(${target} PRIVATE "${macro}=${value}")
  endwhile()
endfunction()

# twk_add_program_test: tests/support/ProgramTests.cmake
include(${CMAKE_SOURCE_DIR}/tests/support/ProgramTests.cmake)

# twk_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(twk_add_bench name)
  if(NOT TWK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # Benchmarks are not tests: the default build (and so the test command) leaves them out, and
  # `cmake --build build --target benchmarks` builds them all.
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  # TwkMem for the shared measures (bench/BenchKit.h gives kept freed blocks back before a peak).
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} TwkMem twk_test_support benchmark::benchmark
    benchmark::benchmark_main)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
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
# In a sanitizer build (TWK_SANITIZE) the libraries they link carry the build's sanitizer, whose
# runtime is GCC's: a clang program with its own runtime cannot load them. There the fuzz targets
# are compiled by the project's compiler with the build's sanitizer and linked with a small driver
# instead of libFuzzer (tests/support/fuzz_driver.cpp), which runs every input of the folders and
# files given (the seeds and the corpus) once and takes libFuzzer's options; no new inputs are made.
find_program(TWK_CLANGXX NAMES clang++-14 clang++)
set(TWK_FUZZ_AVAILABLE FALSE)
if(TWK_BUILD_TESTS AND TWK_SANITIZE)
  set(TWK_FUZZ_AVAILABLE TRUE)
  set(twk_fuzz_compiler ${CMAKE_CXX_COMPILER})
  set(twk_fuzz_compile_flags -fsanitize=${TWK_SANITIZE} -fno-omit-frame-pointer)
  set(twk_fuzz_link_flags -fsanitize=${TWK_SANITIZE})
  set(twk_fuzz_driver ${CMAKE_BINARY_DIR}/fuzz_objects/fuzz_driver.o)
  add_custom_command(OUTPUT ${twk_fuzz_driver}
    COMMAND ${twk_fuzz_compiler} -std=c++20 -O1 ${twk_fuzz_compile_flags}
            -c ${CMAKE_SOURCE_DIR}/tests/support/fuzz_driver.cpp -o ${twk_fuzz_driver}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/fuzz_driver.cpp
    COMMENT "Fuzz driver" VERBATIM)
  add_custom_target(twk_fuzz_driver DEPENDS ${twk_fuzz_driver})
elseif(TWK_CLANGXX AND TWK_BUILD_TESTS)
  execute_process(COMMAND ${TWK_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE twk_fuzzer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${twk_fuzzer_runtime}")
    set(TWK_FUZZ_AVAILABLE TRUE)
    set(twk_fuzz_compiler ${TWK_CLANGXX})
    set(twk_fuzz_compile_flags -fsanitize=fuzzer-no-link,address)
    set(twk_fuzz_link_flags -fsanitize=fuzzer,address)
    set(twk_fuzz_driver)
  endif()
endif()

# The objects go through the compiler cache like the project's own (twk_ccache, empty without
# ccache): a clone built again compiles none of them.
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
      COMMAND ${twk_ccache} ${twk_fuzz_compiler} -std=c++20 -O1 -g0 ${twk_fuzz_compile_flags} ${defines}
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
  set_property(GLOBAL APPEND PROPERTY TWK_FUZZ_LINKED ${ARG_DEPENDS})
  set(exe ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${twk_fuzz_compiler} ${twk_fuzz_link_flags} ${ARG_OBJECTS} ${twk_fuzz_driver} -o ${exe}
            -L${CMAKE_BINARY_DIR}/bin -Wl,-rpath,${CMAKE_BINARY_DIR}/bin ${ARG_LIBS}
    DEPENDS ${ARG_OBJECTS} ${twk_fuzz_driver} ${ARG_DEPENDS}
    COMMENT "Fuzz target ${name}" COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${exe})
  if(twk_fuzz_driver)
    add_dependencies(${name}_build twk_fuzz_driver)
  endif()
endfunction()
