# The lock contracts are checked for real: with clang's analysis as `make check-threads`
# runs it, a field of the request queue read with its lock held compiles, and the same
# read without the lock does not. CLANGXX: clang++ (none: the check is skipped).
# SOURCE_DIR: the source tree. WORK_DIR: where the probes are written.
if(NOT CLANGXX)
  message("SKIP: clang++ is not installed")
  return()
endif()
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${SOURCE_DIR}/src)
file(WRITE ${WORK_DIR}/held.cpp "#include \"camera/camera_requests.h\"\n"
  "uint64_t held(camera_requests& q) { lock_hold g(q.lock); return q.posted; }\n")
file(WRITE ${WORK_DIR}/unheld.cpp "#include \"camera/camera_requests.h\"\n"
  "uint64_t unheld(camera_requests& q) { return q.posted; }\n")
execute_process(COMMAND ${CLANGXX} ${flags} ${WORK_DIR}/held.cpp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a read with the lock held was refused:\n${out}")
endif()
execute_process(COMMAND ${CLANGXX} ${flags} ${WORK_DIR}/unheld.cpp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCH "[^\n]*requires holding mutex 'q.lock'[^\n]*" line "${out}")
if(rc EQUAL 0 OR NOT line)
  message(FATAL_ERROR "a read without the lock was not refused:\n${out}")
endif()
message("ok   ${line}")
