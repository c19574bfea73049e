# Boost.Lockfree (header-only) is the reference queue.
find_package(Boost 1.65 REQUIRED)
target_link_libraries(${name} PRIVATE Boost::headers Threads::Threads)
