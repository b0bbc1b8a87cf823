cmake_minimum_required(VERSION 3.25)
# Every quoted include of the library names a path from the library root
# ("Folder/File.h") in a known folder, never one relative to the including
# file: a "../" include would reach past the component's include tree.
# Run by the layers_no_escapes test.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/QuotedIncludes.cmake)
set(bad "")
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file ${files})
    hc_quoted_includes(${file} paths)
    foreach(path ${paths})
      hc_include_top("${path}" top)
      if(path MATCHES "\\.\\." OR NOT top OR NOT top IN_LIST FOLDERS)
        list(APPEND bad "${file}: #include \"${path}\"")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "includes outside the library root's folders:\n${text}")
endif()
