# Tables in the build files are lists of rows "a|b|c", as CMake's lists do
# not nest. taskdrop_split_row(ROW NAME...) sets each NAME to its field of
# ROW, and stops the configuration when the row has another number of
# fields, so that a slip in a table is not read as a shifted row.
function(taskdrop_split_row row)
  string(REPLACE "|" ";" fields "${row}")
  list(LENGTH fields have)
  list(LENGTH ARGN want)
  if(NOT have EQUAL want)
    message(FATAL_ERROR "the row \"${row}\" has ${have} fields, not ${want} (${ARGN})")
  endif()
  foreach(name value IN ZIP_LISTS ARGN fields)
    set(${name} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()
