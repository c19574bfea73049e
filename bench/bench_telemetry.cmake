# Boost.Lockfree (header-only) is the reference queue.
# Boost's own CMake package (Debian ships it), not CMake's FindBoost module (removed from CMake).
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW)
endif()
find_package(Boost 1.65 REQUIRED)
target_link_libraries(${name} PRIVATE Boost::headers Threads::Threads)
