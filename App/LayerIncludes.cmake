cmake_minimum_required(VERSION 3.25)
# Every quoted include of a component names a folder it may see (its own or
# one below it in the layer table TABLE), never one above or beside it, and
# never a path relative to the including file. Run by the
# layers_app_includes test, so that an upward include fails a test as well
# as the component's build.
include(${TABLE})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/QuotedIncludes.cmake)
set(bad "")
foreach(component ${HC_APP_COMPONENTS})
  file(GLOB_RECURSE files ${ROOT}/${component}/*.h ${ROOT}/${component}/*.cpp)
  foreach(file ${files})
    hc_quoted_includes(${file} paths)
    foreach(path ${paths})
      hc_include_top("${path}" top)
      if(path MATCHES "\\.\\.")
        list(APPEND bad "${file}: #include \"${path}\"")
      elseif(top IN_LIST HC_APP_COMPONENTS AND NOT top IN_LIST HC_APP_VISIBLE_${component})
        list(APPEND bad "${file}: #include \"${path}\" (${component} may not include from ${top})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "includes that run up or across the layers:\n${text}")
endif()
