# quorvel.stream._stream: the receiving side for Python. Like wfm_sink it carries the library's
# objects itself (so it has its own copy of the interrupt pointer, which it points at the sibling
# module's record at import) and is linked with nats.c only, not with libpython.

# NumPy 2 headers are needed to build; the module then runs on NumPy >= 1.25.
find_package(Python 3.11 COMPONENTS Interpreter Development.Module NumPy)
if(Python_NumPy_FOUND)
  set(QV_STREAM_NUMPY_INCLUDE ${Python_NumPy_INCLUDE_DIRS})
  set(QV_STREAM_NUMPY_VERSION ${Python_NumPy_VERSION})
else()
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include()); print(numpy.__version__)"
    OUTPUT_VARIABLE QV_STREAM_NUMPY_OUT RESULT_VARIABLE QV_STREAM_NUMPY_RC OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT QV_STREAM_NUMPY_RC EQUAL 0)
    message(STATUS "NumPy not found for ${Python_EXECUTABLE}: quorvel.stream is not built")
    return()
  endif()
  string(REPLACE "\n" ";" QV_STREAM_NUMPY_OUT "${QV_STREAM_NUMPY_OUT}")
  list(GET QV_STREAM_NUMPY_OUT 0 QV_STREAM_NUMPY_INCLUDE)
  list(GET QV_STREAM_NUMPY_OUT 1 QV_STREAM_NUMPY_VERSION)
endif()
if(QV_STREAM_NUMPY_VERSION VERSION_LESS 2.0)
  message(STATUS "NumPy ${QV_STREAM_NUMPY_VERSION} found; quorvel.stream needs NumPy >= 2 to build: not built")
  return()
endif()

python_add_library(qv_stream_ext MODULE WITH_SOABI stream_ext.c $<TARGET_OBJECTS:qvstream_obj>)
target_include_directories(qv_stream_ext PRIVATE
  ${QV_STREAM_NUMPY_INCLUDE}
  $<TARGET_PROPERTY:qvstream_obj,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(qv_stream_ext PRIVATE ${QV_NATS_TARGET} Threads::Threads m)
target_compile_options(qv_stream_ext PRIVATE -Wall -Wextra)
set_target_properties(qv_stream_ext PROPERTIES
  OUTPUT_NAME _stream
  LINKER_LANGUAGE CXX
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${QV_PY_TREE}/quorvel/stream)
# The package's Python files come with the module, so a build of this target alone is importable.
add_dependencies(qv_stream_ext qv_python_files qv_interrupt_module)
if(SKBUILD)
  install(TARGETS qv_stream_ext LIBRARY DESTINATION quorvel/stream)
endif()
