# source_walk_bench: the marker walks of inspection and the preview's decode over a header of
# millions of segments, against djpeg on the same file.
add_executable(source_walk_bench ${CMAKE_CURRENT_LIST_DIR}/source_walk_bench.cpp)
target_link_libraries(source_walk_bench PRIVATE orb_image_io orb_testing)
