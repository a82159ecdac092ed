# The layering guard: every #include "folder/..." in a file of src/<folder>/
# must name the file's own folder or a folder of a lower layer, so that the
# layers call only downwards (docs/architecture.md draws the picture).
#
#   cmake -DSRC=<the src folder> -P CheckLayers.cmake
#
# Fails naming every file that includes upwards or sideways.

# The layers, lowest first. Folders of one layer never include each other
# (maintenance and upgrade are two operations side by side). The engine is
# itself in rooms, src/paradox/<room>, layered the same way; a room's name
# here is paradox_<room>.
set(layer_paradox_platform 0)  # files, locks, threads, errors, bytes
set(layer_paradox_format 1)    # headers, code pages, collation, sort orders, file names
set(layer_paradox_table 2)     # reading and writing records, blobs, values, a table's files
set(layer_paradox_replace 2)   # the crash-safe replacement of files and its journal
set(layer_paradox_index 3)     # index trees, secondary indexes, the external sort
set(layer_paradox_rewrite 4)   # rewrites, reindex, verify, repair
set(layer_paradox_sql 5)       # the statements the version change runs
set(layer_host 10)             # what the operations report through (OperationHost)
set(layer_db 11)               # connection, table, query; recovery on open
set(layer_maintenance 12)      # Karbantartás
set(layer_upgrade 12)          # Verzióváltás
set(layer_app 13)              # what the front ends share (INI, boxes, texts, progress bar)
set(layer_demo 14)             # the demo shop database
set(layer_ui 15)               # the Qt window
set(layer_winui 15)            # the Win32 window
set(layer_cli 15)              # kalvon-upd-cli

# Folders that reach the engine only through db: they include no paradox/...
# although the engine lies below them.
set(through_db maintenance upgrade)

if(NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "CheckLayers.cmake: no folder SRC='${SRC}'")
endif()

file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")
set(faults "")
# The folder a path of src/ (or an include) belongs to: its first folder, or
# for the engine its room, paradox/<room>.
function(layer_folder path out)
  if(path MATCHES "^paradox/([^/]+)/")
    set(${out} "paradox/${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" f "${path}")
    set(${out} "${f}" PARENT_SCOPE)
  endif()
endfunction()
foreach(file IN LISTS files)
  layer_folder("${file}" folder)
  string(REPLACE "/" "_" key "${folder}")
  if(NOT DEFINED layer_${key})
    string(APPEND faults "\n  src/${file}: the folder ${folder} has no layer in CheckLayers.cmake")
    continue()
  endif()
  list(FIND through_db "${folder}" through_db_at)
  file(STRINGS "${SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"([^\"]*)\"" _ "${line}")
    set(included "${CMAKE_MATCH_1}")
    layer_folder("${included}" target)
    string(REPLACE "/" "_" targetKey "${target}")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED layer_${targetKey})
      if(IS_DIRECTORY "${SRC}/${target}")
        string(APPEND faults "\n  src/${file} includes ${included}: "
                             "the folder ${target} has no layer in CheckLayers.cmake")
      endif()
      continue()  # not one of ours
    endif()
    if(NOT layer_${targetKey} LESS layer_${key})
      string(APPEND faults "\n  src/${file} includes ${included}: "
                           "${target} is not a layer below ${folder}")
    elseif(NOT through_db_at EQUAL -1 AND target MATCHES "^paradox/")
      string(APPEND faults "\n  src/${file} includes ${included}: "
                           "${folder} reaches the engine only through db")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes against the layering (docs/architecture.md):${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of src/ include only their own folder and the layers below")
