# Native installation: headers, the library, a CMake package and a pkg-config file.
#
# The Python package (scikit-build-core) gets none of these: it carries the qvstream command
# instead, with the one shared library it needs beside it in quorvel/_bin (found through
# $ORIGIN), started by the console script quorvel._cli that pip puts on the venv's PATH.
if(SKBUILD)
  if(TARGET qvstream_tool)
    set_target_properties(qvstream_tool PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS qvstream_tool RUNTIME DESTINATION quorvel/_bin)
    install(TARGETS qvstream LIBRARY DESTINATION quorvel/_bin NAMELINK_SKIP)
  endif()
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS qvstream EXPORT qvstreamTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/qv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qvstreamTargets NAMESPACE qvstream:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvstream)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qvstreamConfig.cmake
"include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
pkg_check_modules(LIBNATS REQUIRED IMPORTED_TARGET libnats)
find_dependency(Threads)
include(\${CMAKE_CURRENT_LIST_DIR}/qvstreamTargets.cmake)
")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qvstreamConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvstreamConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qvstreamConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvstream)
# The .pc file finds its prefix from its own place, so it stays right under `cmake --install --prefix`.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/qvstream.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qvstream.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvstream.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The installed programs find the installed library relative to their own place
# ($ORIGIN/../lib or whatever the install directories make it), so an installed qvstream runs
# without LD_LIBRARY_PATH from any prefix, `cmake --install --prefix` included. The build-tree
# RPATH stays as CMake sets it.
# Where the library goes into a directory the loader searches anyway (/usr/lib/<multiarch>
# for the prefix /usr), no RPATH is recorded, as distributions expect.
file(RELATIVE_PATH QV_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(TARGET qvstream_tool AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set_target_properties(qvstream_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${QV_BIN_TO_LIB}")
endif()
