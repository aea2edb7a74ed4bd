# Fails when a file of a layer includes a header of the project that the
# layer may not use: one of a layer above it, or of the tests.
#   cmake -DLAYER=name -DROOT=source-dir "-DFILES=a|b" "-DALLOWED=dir/|dir/|name.h" -DSTAMP=file -P check-layers.cmake
# An entry of ALLOWED ending in "/" admits every header under that folder;
# any other entry admits that one file. Headers in angle brackets are the
# system's and the libraries', and are not looked at.
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" ALLOWED "${ALLOWED}")
set(wrong "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    set(admitted FALSE)
    foreach(entry IN LISTS ALLOWED)
      if(entry MATCHES "/$")
        string(FIND "${header}" "${entry}" at)
        if(at EQUAL 0)
          set(admitted TRUE)
        endif()
      elseif(header STREQUAL entry)
        set(admitted TRUE)
      endif()
    endforeach()
    if(NOT admitted)
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      string(APPEND wrong "\n  ${shown} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "${LAYER} may include only ${ALLOWED}:${wrong}")
endif()
file(WRITE "${STAMP}" "")
