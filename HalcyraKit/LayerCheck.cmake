cmake_minimum_required(VERSION 3.25)
# Compiles one probe per header: each FORBIDDEN header must fail to be found
# through the component's include tree TREE, the ALLOWED one must compile.
# Run by the layers_<component> tests.
file(MAKE_DIRECTORY ${WORK})
function(probe header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK}/${name}.cpp "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${TREE} ${WORK}/${name}.cpp
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_QUIET)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

probe(${ALLOWED} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${ALLOWED} does not compile through ${TREE}:\n${output}")
endif()
foreach(header ${FORBIDDEN})
  probe(${header} result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${header} compiles through ${TREE}: the layer is open")
  endif()
  if(NOT output MATCHES "${header}: No such file or directory")
    message(FATAL_ERROR "${header} failed for another reason than the layer:\n${output}")
  endif()
  message(STATUS "refused: ${header}")
endforeach()
