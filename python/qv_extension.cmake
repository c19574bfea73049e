# qv_add_extension(TARGET OUTPUT_NAME name PACKAGE subpackage SOURCES file.c... LABEL text)
#
# A native module quorvel.<PACKAGE>.<OUTPUT_NAME> made of the library's objects plus its CPython
# binding sources. It carries the library itself, so it exports the same C functions as
# libqvstream.so besides its PyInit, and has its own copy of the interrupt pointer (which the
# binding points at the record of quorvel.interrupt.interrupt at import). It is linked with
# nats.c only, not with libpython: the interpreter provides those symbols.
#
# NumPy 2 headers are needed to build; the module then runs on NumPy >= 1.25. Without them the
# module is not built, and a status line names it by LABEL.
function(qv_add_extension target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_NAME;PACKAGE;LABEL" "SOURCES")

  find_package(Python 3.11 COMPONENTS Interpreter Development.Module NumPy)
  if(Python_NumPy_FOUND)
    set(numpy_include ${Python_NumPy_INCLUDE_DIRS})
    set(numpy_version ${Python_NumPy_VERSION})
  else()
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include()); print(numpy.__version__)"
      OUTPUT_VARIABLE numpy_out RESULT_VARIABLE numpy_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT numpy_rc EQUAL 0)
      message(STATUS "NumPy not found for ${Python_EXECUTABLE}: ${ARG_LABEL} is not built")
      return()
    endif()
    string(REPLACE "\n" ";" numpy_out "${numpy_out}")
    list(GET numpy_out 0 numpy_include)
    list(GET numpy_out 1 numpy_version)
  endif()
  if(numpy_version VERSION_LESS 2.0)
    message(STATUS "NumPy ${numpy_version} found; ${ARG_LABEL} needs NumPy >= 2 to build: not built")
    return()
  endif()

  python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES} $<TARGET_OBJECTS:qvstream_obj>)
  target_include_directories(${target} PRIVATE
    ${numpy_include}
    $<TARGET_PROPERTY:qvstream_obj,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PRIVATE ${QV_NATS_TARGET} PkgConfig::LIBCRYPTO Threads::Threads m)
  target_link_libraries(${target} PRIVATE qv_warnings)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LINKER_LANGUAGE CXX
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${QV_PY_TREE}/quorvel/${ARG_PACKAGE})
  # The package's Python files come with the module, so a build of this target alone is importable.
  add_dependencies(${target} qv_python_files qv_interrupt_module)
  if(SKBUILD)
    install(TARGETS ${target} LIBRARY DESTINATION quorvel/${ARG_PACKAGE})
  endif()
endfunction()
