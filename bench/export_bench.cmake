# Export writers against libvips's savers on the same synthetic panoramas, and the floor of the
# TIFF write (its deflate CPU and the disk's time for the same bytes).
pkg_check_modules(BENCH_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE orb_export orb_parallel PkgConfig::BENCH_LIBDEFLATE)
