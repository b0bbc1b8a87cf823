# Settings applied to the targets by what they link, once every folder was
# added (so they hold whatever a folder's own CMakeLists.txt makes):
# - precompiled headers for the heavy third-party headers: GoogleTest and the
#   JSON library in every test program, Qt's in every target that links Qt
#   Widgets or the application's libraries. Targets of one kind share one
#   precompiled header, made once by a small carrier target that links what
#   they link and is compiled with their flags (GCC uses a precompiled header
#   only with the flags and macros it was made with; -Winvalid-pch says when
#   it was not used). HC_PCH=OFF builds without them.
# - in the address-sanitizer build, the application's Qt code is checked by the
#   address sanitizer alone (as the tests' own code is): the undefined-behaviour
#   checks of Qt's inline templates double its compile time, and the library,
#   the daemon, the helper and the service keep them.
option(HC_PCH "Precompile the heavy third-party headers" ON)
# Every target's sources compiled a few at a time in one unit: the JSON
# library's, GoogleTest's and Qt's templates are instantiated and compiled
# (with the sanitizers' checks) once per batch instead of once per file, which
# about halves the time to build from nothing (and lengthens the rebuild after
# a change to one file: off by default). Names of a file's anonymous namespace
# then share the batch, so they must differ between the files of a target.
option(HC_UNITY "Compile every target's sources in batches" OFF)

set(HC_PCH_STD <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <thread> <vector>)
set(HC_PCH_TEST <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
set(HC_PCH_QT <QtCore/QObject> <QtCore/QString> <QtCore/QTimer> <QtGui/QPainter>
    <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QLabel>
    <QtWidgets/QAbstractButton> <QtWidgets/QBoxLayout>)

function(hc_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    hc_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The carrier of the precompiled header shared by the targets of one kind:
# an empty library linking what they link, with their flags.
function(hc_pch_carrier kind headers libs)
  set(carrier hc_pch_${kind})
  if(TARGET ${carrier})
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/hc_pch_${kind}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled header's carrier: nothing of its own.\n")
  endif()
  add_library(${carrier} STATIC ${source})
  target_link_libraries(${carrier} PRIVATE ${libs})
  if(HC_SANITIZE AND NOT HC_SANITIZE STREQUAL "thread")
    target_compile_options(${carrier} PRIVATE -fno-sanitize=undefined)
  endif()
  target_precompile_headers(${carrier} PRIVATE ${HC_PCH_STD} ${headers})
endfunction()

# Call once, after every folder was added.
function(hc_tune_targets)
  hc_collect_targets(${PROJECT_SOURCE_DIR} targets)
  # The carriers are made here, where the folders' packages are not seen.
  find_package(GTest QUIET)
  find_package(Qt6 QUIET COMPONENTS Widgets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(test OFF)
    if("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs)
      set(test ON)
    endif()
    set(qt ${libs})
    list(FILTER qt INCLUDE REGEX "^(Qt6::Widgets|HalcyraApp)")
    if(qt AND HC_SANITIZE AND NOT HC_SANITIZE STREQUAL "thread")
      target_compile_options(${t} PRIVATE -fno-sanitize=undefined)
    endif()
    if(HC_UNITY)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      if(test)
        # A file's anonymous-namespace fixtures are then seen from the batch.
        target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    if(NOT HC_PCH OR NOT sources)
      continue()
    endif()
    set(test_libs GTest::gtest GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
    if(test AND qt)
      hc_pch_carrier(test_qt "${HC_PCH_TEST};${HC_PCH_QT}" "${test_libs};Qt6::Widgets")
      target_precompile_headers(${t} REUSE_FROM hc_pch_test_qt)
    elseif(test)
      hc_pch_carrier(test "${HC_PCH_TEST}" "${test_libs}")
      target_precompile_headers(${t} REUSE_FROM hc_pch_test)
    elseif(qt)
      hc_pch_carrier(qt "${HC_PCH_QT}" "Qt6::Widgets;Threads::Threads")
      target_precompile_headers(${t} REUSE_FROM hc_pch_qt)
    endif()
  endforeach()
endfunction()
