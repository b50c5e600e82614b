# gpu_preview_bench: the preview of a 4000 x 4000 JPEG pair on the GPU path (lavapipe here) and
# on the CPU path, next to the decode of the pair alone.
add_executable(gpu_preview_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_preview_bench.cpp)
target_link_libraries(gpu_preview_bench PRIVATE orb_gpu orb_render orb_flows orb_testing
                      orb_image_io orb_color)
