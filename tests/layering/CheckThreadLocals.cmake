# The thread_local guard: no file of src/ declares a thread_local object.
#
#   cmake -DSRC=<the src folder> -P CheckThreadLocals.cmake
#
# A thread's first use of a thread_local object takes memory the thread
# cannot refuse to be without: glibc registers a destructor (and ends the
# process, "failed to register TLS destructor: out of memory", where memory
# has run out), MinGW's emulated TLS allocates the object (and aborts when
# that fails). Short of memory every command must end with a clear message
# instead, so scratch lives on the stack or in the caller's objects.
#
# Fails naming every file and line that declares one.

file(GLOB_RECURSE sources "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")
set(found "")
foreach(f ${sources})
  file(STRINGS "${f}" lines REGEX "thread_local")
  foreach(line ${lines})
    string(STRIP "${line}" code)
    if(code MATCHES "^//")
      continue()  # a comment that names it
    endif()
    file(RELATIVE_PATH rel "${SRC}/.." "${f}")
    string(APPEND found "  ${rel}: ${code}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "thread_local objects in src/ (use scratch on the stack):\n${found}")
endif()
