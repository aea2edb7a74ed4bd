# Draws the program's icon at each size Windows asks for and packs them into
# one .ico: PNG frames from the SVG (rsvg-convert writes no time into them),
# the 256-pixel one kept as PNG, the others stored as bitmaps (icoutils'
# icotool). The same SVG gives the same bytes.
#
#   cmake -DSVG=packaging/reelkite.svg -DOUT=reelkite.ico -DWORK=dir -P make-icon.cmake
foreach(tool rsvg-convert icotool)
  find_program(path_${tool} ${tool})
  if(NOT path_${tool})
    message(FATAL_ERROR "${tool} is missing (Debian: librsvg2-bin, icoutils; scripts/build-windows.sh installs them)")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
set(frames)
foreach(size 16 24 32 48 64 128 256)
  execute_process(COMMAND ${path_rsvg-convert} -w ${size} -h ${size} -o ${WORK}/${size}.png ${SVG}
                  COMMAND_ERROR_IS_FATAL ANY)
  if(size EQUAL 256)
    list(APPEND frames -r ${WORK}/${size}.png)
  else()
    list(APPEND frames ${WORK}/${size}.png)
  endif()
endforeach()
execute_process(COMMAND ${path_icotool} -c -o ${OUT} ${frames} COMMAND_ERROR_IS_FATAL ANY)
