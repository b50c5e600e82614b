# Export writers against libvips's savers on the same synthetic panoramas.
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE orb_export)
