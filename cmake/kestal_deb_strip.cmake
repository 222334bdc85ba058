# Run by CPack once the package's files are staged: strips the binary of its symbols and
# of the compiler's comment and note sections, as Debian's dh_strip does.
find_program(KESTAL_STRIP NAMES strip REQUIRED)
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/kestal")
if(NOT binaries)
  message(FATAL_ERROR "kestal_deb_strip: no bin/kestal below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(bin ${binaries})
  execute_process(COMMAND ${KESTAL_STRIP} --remove-section=.comment --remove-section=.note "${bin}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kestal_deb_strip: strip ${bin} failed")
  endif()
endforeach()
