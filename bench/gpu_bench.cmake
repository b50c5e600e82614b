# gpu_preview_bench: the preview's GPU pass (lavapipe here) next to the CPU fallback.
add_executable(gpu_preview_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_preview_bench.cpp)
target_link_libraries(gpu_preview_bench PRIVATE orb_gpu orb_render)
