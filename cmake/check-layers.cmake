# Fails when a file of a layer includes a header of the project that the
# layer may not use: one of a layer above it, or of the tests.
#   cmake -DLAYER=name -DROOT=source-dir "-DFILES=a|b" "-DALLOWED=dir/|dir/|name.h" -DSTAMP=file -P check-layers.cmake
# An entry of ALLOWED ending in "/" admits every header under that folder;
# any other entry admits that one file. A header in angle brackets is the
# project's, and checked as a quoted one is, when its path begins with a
# folder of ROOT (<relay/relay.h>): ROOT is searched before the system's
# folders, so that is the header it names. Any other is the system's or a
# library's, and is not looked at.
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" ALLOWED "${ALLOWED}")
set(wrong "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(header "${CMAKE_MATCH_1}")
      set(shown "\"${header}\"")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*/[^>]*)>")
      set(header "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "/.*$" "" folder "${header}")
      if(NOT IS_DIRECTORY "${ROOT}/${folder}")
        continue()
      endif()
      set(shown "<${header}>")
    else()
      continue()
    endif()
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
      file(RELATIVE_PATH where "${ROOT}" "${file}")
      string(APPEND wrong "\n  ${where} includes ${shown}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "${LAYER} may include only ${ALLOWED}:${wrong}")
endif()
file(WRITE "${STAMP}" "")
