# VOLK provides the reference kernels (conversion to integers, complex dot product).
pkg_check_modules(VOLK REQUIRED IMPORTED_TARGET volk)
target_link_libraries(${name} PRIVATE PkgConfig::VOLK)
