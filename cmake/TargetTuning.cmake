# Settings applied to the targets by what they link, once every folder was
# added (so they hold whatever a folder's own CMakeLists.txt makes):
# - precompiled headers for the heavy third-party headers: GoogleTest and the
#   JSON library in every test program, Qt's in every target that links Qt
#   Widgets or the application's libraries. Each target gets its own (GCC uses
#   a precompiled header only with the flags it was made with). HC_PCH=OFF
#   builds without them.
# - in the address-sanitizer build, the application's Qt code is checked by the
#   address sanitizer alone (as the tests' own code is): the undefined-behaviour
#   checks of Qt's inline templates double its compile time, and the library,
#   the daemon, the helper and the service keep them.
option(HC_PCH "Precompile the heavy third-party headers" ON)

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

# Call once, after every folder was added.
function(hc_tune_targets)
  hc_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(headers)
    if("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs)
      list(APPEND headers ${HC_PCH_TEST})
    endif()
    set(qt ${libs})
    list(FILTER qt INCLUDE REGEX "^(Qt6::Widgets|HalcyraApp)")
    if(qt)
      list(APPEND headers ${HC_PCH_QT})
    endif()
    if(qt AND HC_SANITIZE AND NOT HC_SANITIZE STREQUAL "thread")
      target_compile_options(${t} PRIVATE -fno-sanitize=undefined)
    endif()
    if(headers AND HC_PCH AND count GREATER 1)  # one source gains nothing
      target_precompile_headers(${t} PRIVATE ${HC_PCH_STD} ${headers})
    endif()
  endforeach()
endfunction()
