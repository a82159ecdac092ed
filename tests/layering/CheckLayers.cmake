# The layering guard: every #include "folder/..." in a file of src/<folder>/
# must name the file's own folder or a folder of a lower layer, so that the
# layers call only downwards (docs/architecture.md draws the picture).
#
#   cmake -DSRC=<the src folder> -P CheckLayers.cmake
#
# Fails naming every file that includes upwards or sideways.

# The layers, lowest first. Folders of one layer never include each other
# (maintenance and upgrade are two operations side by side).
set(layer_paradox 0)      # the table engine
set(layer_operation 1)    # what the operations report through (OperationHost)
set(layer_db 2)           # connection, table, query; recovery on open
set(layer_maintenance 3)  # Karbantartás
set(layer_upgrade 3)      # Verzióváltás
set(layer_app 4)          # what the front ends share (INI, boxes, texts, progress bar)
set(layer_demo 5)         # the demo shop database
set(layer_ui 6)           # the Qt window
set(layer_winui 6)        # the Win32 window
set(layer_cli 6)          # kalvon-upd-cli

if(NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "CheckLayers.cmake: no folder SRC='${SRC}'")
endif()

file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")
set(faults "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED layer_${folder})
    string(APPEND faults "\n  src/${file}: the folder ${folder} has no layer in CheckLayers.cmake")
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"(([^\"/]+)/[^\"]*)\"" _ "${line}")
    set(included "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED layer_${target})
      if(IS_DIRECTORY "${SRC}/${target}")
        string(APPEND faults "\n  src/${file} includes ${included}: "
                             "the folder ${target} has no layer in CheckLayers.cmake")
      endif()
      continue()  # not one of ours
    endif()
    if(NOT layer_${target} LESS layer_${folder})
      string(APPEND faults "\n  src/${file} includes ${included}: "
                           "${target} is not a layer below ${folder}")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes against the layering (docs/architecture.md):${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of src/ include only their own folder and the layers below")
