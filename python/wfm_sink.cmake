# quorvel.wfm.wfm_sink: the library's objects plus the CPython binding in one module, so it exports
# the same C functions as libqvstream.so and PyInit_wfm_sink. It is not linked with libpython
# (the interpreter provides those symbols), only with nats.c.

# NumPy 2 headers are needed to build; the module then runs on NumPy >= 1.25.
find_package(Python 3.11 COMPONENTS Interpreter Development.Module NumPy)
if(Python_NumPy_FOUND)
  set(QV_NUMPY_INCLUDE ${Python_NumPy_INCLUDE_DIRS})
  set(QV_NUMPY_VERSION ${Python_NumPy_VERSION})
else()
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include()); print(numpy.__version__)"
    OUTPUT_VARIABLE QV_NUMPY_OUT RESULT_VARIABLE QV_NUMPY_RC OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT QV_NUMPY_RC EQUAL 0)
    message(STATUS "NumPy not found for ${Python_EXECUTABLE}: wfm_sink is not built")
    return()
  endif()
  string(REPLACE "\n" ";" QV_NUMPY_OUT "${QV_NUMPY_OUT}")
  list(GET QV_NUMPY_OUT 0 QV_NUMPY_INCLUDE)
  list(GET QV_NUMPY_OUT 1 QV_NUMPY_VERSION)
endif()
if(QV_NUMPY_VERSION VERSION_LESS 2.0)
  message(STATUS "NumPy ${QV_NUMPY_VERSION} found; wfm_sink needs NumPy >= 2 to build: not built")
  return()
endif()

python_add_library(qv_wfm_sink MODULE WITH_SOABI wfm_sink_ext.c $<TARGET_OBJECTS:qvstream_obj>)
target_include_directories(qv_wfm_sink PRIVATE
  ${QV_NUMPY_INCLUDE}
  $<TARGET_PROPERTY:qvstream_obj,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(qv_wfm_sink PRIVATE ${QV_NATS_TARGET} Threads::Threads m)
target_compile_options(qv_wfm_sink PRIVATE -Wall -Wextra)
set_target_properties(qv_wfm_sink PROPERTIES
  OUTPUT_NAME wfm_sink
  LINKER_LANGUAGE CXX
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${QV_PY_TREE}/quorvel/wfm)
# The package's Python files come with the module, so a build of this target alone is importable.
add_dependencies(qv_wfm_sink qv_python_files qv_interrupt_module)
if(SKBUILD)
  install(TARGETS qv_wfm_sink LIBRARY DESTINATION quorvel/wfm)
endif()
