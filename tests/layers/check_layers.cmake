# Builds each probe of tests/layers/CMakeLists.txt and checks that it fails on the header
# above its library, and not on the one below. CHECKS: rows "library|below|above"
# separated by commas. SOURCE_DIR: the source tree, whose includes are checked for paths
# that leave their folder.
string(REPLACE "," ";" rows "${CHECKS}")
set(failures 0)
foreach(row ${rows})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 lib)
  list(GET row 1 below)
  list(GET row 2 above)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layer_probe_${lib}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # gcc: "event/event.h: No such file or directory"; clang: "'event/event.h' file not found"
  string(REGEX MATCH "${below}(: No such file or directory|' file not found)" below_missing "${out}")
  string(REGEX MATCH "${above}(: No such file or directory|' file not found)" above_missing "${out}")
  if(rc EQUAL 0)
    message("FAIL ${lib}: ${above} compiled from ${lib}, above it")
    math(EXPR failures "${failures} + 1")
  elseif(below_missing)
    message("FAIL ${lib}: ${below}, which it may include, was not found:\n${out}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT above_missing)
    message("FAIL ${lib}: the probe failed for another reason than ${above}:\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    string(REGEX MATCH "[^\n]*${above}[^\n]*" line "${out}")
    message("ok   ${lib}: ${line}")
  endif()
endforeach()
# A quoted include is looked up beside the including file first: a path that climbs out
# of its folder ("../core/kestal.h") or starts at the root would pass every floor.
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.inc)
foreach(f ${sources})
  file(STRINGS ${f} escapes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(\\.\\.|/)")
  if(escapes)
    message("FAIL ${f}: an include that leaves its folder by its path: ${escapes}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} floor(s) let an upward include through")
endif()
