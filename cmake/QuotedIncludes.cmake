# hc_quoted_includes(<file> <out>): the paths of <file>'s quoted includes
# (#include "Folder/File.h" gives Folder/File.h), in order.
function(hc_quoted_includes file out)
  set(found "")
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
    list(APPEND found "${path}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# hc_include_top(<path> <out>): the folder an include path starts with
# ("Support" for "Support/Error.h"); empty when it names none.
function(hc_include_top path out)
  string(REGEX MATCH "^[A-Za-z]+/" top "${path}")
  string(REGEX REPLACE "/$" "" top "${top}")
  set(${out} "${top}" PARENT_SCOPE)
endfunction()
