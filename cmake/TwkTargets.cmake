# What every test may include: TestTools.h (TWK_REQUIRE_TOOL for tests that need an outside tool) and
# TestFolder.h (the folder of its own where a test process writes its files, under TWK_TEST_TMP).
if(TWK_BUILD_TESTS AND NOT TARGET twk_test_support)
  add_library(twk_test_support INTERFACE)
  target_include_directories(twk_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)
endif()

# Precompiled headers. Headers that many translation units parse alike are compiled once per group
# and reused (PRECOMPILE_HEADERS_REUSE_FROM) by every target of the group; a reused header must have
# been built with the same code-generation flags as its users (GCC ignores it otherwise, with an
# invalid-pch warning), hence one group per flag set:
#   twk_pch_gtest_pie  test binaries without Qt (position-independent executable code)
#   twk_pch_gtest_pic  test binaries that link Qt (Qt's targets make their code -fPIC)
#   twk_pch_gtest_qt   test binaries that link Qt Widgets: the test headers and the Qt headers
#   twk_pch_qt         the Qt window libraries (static libraries with AUTOMOC that link Qt Widgets)
#   twk_pch_itk        the core's ITK families (OBJECT libraries that link twk_itk); only their
#                      sources that include ITK use it, and it never reaches a header of the core
# TWK_TEST_OPTIMISATION is added to the test binaries' flags. It is empty: -O1 saved about a fifth
# of a test source's compile, but GCC 12 then reports false out-of-bounds warnings (-Warray-bounds)
# inside std::string concatenation in several tests.
# A target that sets its own precompiled headers (the network tests) keeps them.
set(TWK_PCH_ANCHOR ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
set(TWK_PCH_STD <algorithm> <array> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <optional> <set> <sstream> <string> <string_view> <utility>
  <vector>)
set(TWK_PCH_GTEST <gtest/gtest.h>)
set(TWK_PCH_QT <QApplication> <QCheckBox> <QComboBox> <QDialog> <QDialogButtonBox> <QGridLayout>
  <QGroupBox> <QHBoxLayout> <QImage> <QKeyEvent> <QLabel> <QLineEdit> <QMouseEvent> <QPainter>
  <QPushButton> <QVBoxLayout> <QWidget>)
set(TWK_PCH_ITK <itkImage.h> <itkImageRegionConstIterator.h> <itkImageRegionIterator.h>
  <itkImageToImageFilter.h> <itkImportImageContainer.h> <itkLinearInterpolateImageFunction.h>
  <itkNearestNeighborInterpolateImageFunction.h> <itkResampleImageFilter.h>
  <itkSignedMaurerDistanceMapImageFilter.h>)
set(TWK_TEST_OPTIMISATION)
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
    target_compile_definitions(${name} PRIVATE TWK_SOURCE_DIR="${TWK_SOURCE_DIR}")
    target_compile_options(${name} PRIVATE ${TWK_TEST_OPTIMISATION})
  endif()
endfunction()

# Runs once every folder has defined its targets (deferred to the end of the top folder): sorts the
# test binaries, the Qt window libraries and the core's ITK families into their groups.
function(_twk_finish_precompiled_headers)
  _twk_all_targets(${CMAKE_SOURCE_DIR} all_targets)
  set(qt_libs)
  set(itk_families)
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
    elseif(type STREQUAL "OBJECT_LIBRARY" AND t MATCHES "^basalt_")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs AND "twk_itk" IN_LIST libs)
        list(APPEND itk_families ${t})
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

  if(itk_families)
    _twk_pch_target(twk_pch_itk HEADERS ${TWK_PCH_ITK} ${TWK_PCH_STD} LIBS twk_itk TBB::tbb)
    foreach(t ${itk_families})
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM twk_pch_itk)
      get_target_property(dir ${t} SOURCE_DIR)
      get_target_property(sources ${t} SOURCES)
      foreach(src ${sources})
        if(NOT IS_ABSOLUTE ${src})
          set(src ${dir}/${src})
        endif()
        if(NOT src MATCHES "\\.cpp$")
          continue()
        endif()
        # Only the sources that include ITK (directly or through the family headers that wrap it)
        # load the header; the others would only pay for reading it. Sources that include Eigen
        # keep their own include order: ITK carries a copy of Eigen of its own, which must not
        # come before the system's.
        file(STRINGS ${src} itk_includes REGEX "#include [<\"]([^>\"]*/)?(itk|Itk|FloatImages)")
        file(STRINGS ${src} eigen_includes REGEX "#include [<\"]Eigen/")
        if(NOT itk_includes OR eigen_includes)
          set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
    endforeach()
  endif()

  if(TWK_BUILD_TESTS)
    get_property(tests GLOBAL PROPERTY TWK_GTEST_TARGETS)
    set(groups)
    foreach(t ${tests})
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      if(own)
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
  target_compile_options(${name} PRIVATE ${TWK_TEST_OPTIMISATION})
  set_property(GLOBAL APPEND PROPERTY TWK_GTEST_TARGETS ${name})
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
