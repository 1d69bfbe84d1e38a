# The folders of src/ stand on each other in layers: a file may include the
# headers of its own folder and of folders in lower layers, never of one in
# its own layer or above, so that no two folders need each other.
# Run as: cmake -DSOURCE_DIR=<src> -P source_layers.cmake

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# From the bottom up; folders of one layer are separated by commas.
set(layers base system common archive,image,paths containment extract copy parallel main)

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE "," ";" layer_folders "${layer}")
  foreach(folder IN LISTS layer_folders)
    set(rank_of_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
string(REPLACE ";" " < " order "${layers}")

set(faults "")
file(GLOB folders RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES true ${SOURCE_DIR}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
    continue()
  endif()
  if(NOT DEFINED rank_of_${folder})
    string(APPEND faults "  src/${folder}: a folder in no layer\n")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/.*$" "\\1" used "${line}")
      if(used STREQUAL folder)
        continue()
      endif()
      if(NOT DEFINED rank_of_${used} OR NOT rank_of_${used} LESS rank_of_${folder})
        string(APPEND faults "  src/${source}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that go up or sideways between the layers (${order}):\n${faults}")
endif()
