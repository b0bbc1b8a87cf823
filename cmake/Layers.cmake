# Components in layers, for the library and the application alike: each
# compiles with an include tree that holds only the folders it may see, so an
# include that runs up the layers fails to build.

# hc_layer_tree(<tree> <root> <folders...>): makes <tree> a folder of links to
# <root>/<folder>, one per folder.
function(hc_layer_tree tree root)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  foreach(folder ${ARGN})
    file(CREATE_LINK ${root}/${folder} ${tree}/${folder} SYMBOLIC)
  endforeach()
endfunction()

# hc_layer_tests(PREFIX <test name prefix> ROOT <source folder> TREES <folder of the trees>
#                VISIBLE <variable prefix> ALLOWED <header> COMPONENTS <names...>
#                FOLDERS <every folder...>)
# The layers, shown: for each component, an include of a header from every
# folder it may not use (those not in ${<VISIBLE><component>}) fails to
# compile through its tree, and ALLOWED compiles.
function(hc_layer_tests)
  cmake_parse_arguments(L "" "PREFIX;ROOT;TREES;VISIBLE;ALLOWED" "COMPONENTS;FOLDERS" ${ARGN})
  foreach(component ${L_COMPONENTS})
    set(forbidden "")
    foreach(folder ${L_FOLDERS})
      if(NOT folder IN_LIST ${L_VISIBLE}${component})
        file(GLOB_RECURSE headers RELATIVE ${L_ROOT} ${L_ROOT}/${folder}/*.h)
        if(headers)
          list(GET headers 0 header)
          list(APPEND forbidden ${header})
        endif()
      endif()
    endforeach()
    add_test(NAME ${L_PREFIX}${component}
      COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DTREE=${L_TREES}/${component}
        "-DFORBIDDEN=${forbidden}" -DALLOWED=${L_ALLOWED}
        -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${component}
        -P ${PROJECT_SOURCE_DIR}/HalcyraKit/LayerCheck.cmake)
    set_tests_properties(${L_PREFIX}${component} PROPERTIES LABELS build)
  endforeach()
endfunction()
