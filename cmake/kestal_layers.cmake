# The floors of the daemon: one library per folder of src, each of which sees only the
# headers of its own folder and of the libraries it names, so that an include that runs
# up the house does not compile ("No such file or directory").
#
# A library's headers are not reached through src but through an include root of its
# own below the build tree, which holds a link to each of its headers and nothing else:
# build/layers/<library>/<folder>/<header>. Its dependents get that root with the
# library. The records that a stage defines and the camera record holds (the stage's
# state, its option values) are a header-only library of their own below the camera
# record (kestal_records); the rest of the folder's headers and its code sit above it
# (kestal_floor).

set(KESTAL_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Gives `target` an include root holding links to `headers` (full paths) of `folder`.
function(kestal_include_root target folder scope)
  set(root ${KESTAL_LAYER_ROOT}/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(h ${ARGN})
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# kestal_records(FOLDER HEADERS h... [DEPENDS lib...]): kestal_<folder>_records, the
# record headers of src/<folder>.
function(kestal_records folder)
  cmake_parse_arguments(R "" "" "HEADERS;DEPENDS" ${ARGN})
  set(target kestal_${folder}_records)
  add_library(${target} INTERFACE)
  set(paths)
  foreach(h ${R_HEADERS})
    list(APPEND paths ${CMAKE_SOURCE_DIR}/src/${folder}/${h})
  endforeach()
  kestal_include_root(${target} ${folder} INTERFACE ${paths})
  if(R_DEPENDS)
    target_link_libraries(${target} INTERFACE ${R_DEPENDS})
  endif()
  set_property(TARGET ${target} PROPERTY KESTAL_SEES ${R_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY KESTAL_RECORD_HEADERS ${paths})
endfunction()

# kestal_floor(FOLDER [PUBLIC lib...] [PRIVATE lib...]): kestal_<folder>, the code of
# src/<folder> (main.cpp aside) and its headers but the records. PUBLIC: the libraries
# whose headers the folder's headers include; PRIVATE: those only its code includes.
function(kestal_floor folder)
  cmake_parse_arguments(F "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(target kestal_${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/main.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.h
                                      ${CMAKE_SOURCE_DIR}/src/${folder}/*.inc)
  get_property(records GLOBAL PROPERTY KESTAL_RECORD_HEADERS)
  if(records)
    list(REMOVE_ITEM headers ${records})
  endif()
  add_library(${target} STATIC ${sources})
  kestal_include_root(${target} ${folder} PUBLIC ${headers})
  if(TARGET kestal_${folder}_records)
    target_link_libraries(${target} PUBLIC kestal_${folder}_records)
  endif()
  target_link_libraries(${target} PUBLIC ${F_PUBLIC} PRIVATE ${F_PRIVATE})
  # What the folder's code sees, for the probes of the layer test (tests/layers).
  set_property(TARGET ${target} PROPERTY KESTAL_SEES ${F_PUBLIC} ${F_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY KESTAL_FLOORS ${target})
endfunction()
