# optimise_bench: the stitch optimiser against decoding the same source pair.
add_executable(optimise_bench ${CMAKE_CURRENT_LIST_DIR}/optimise_bench.cpp)
target_link_libraries(optimise_bench PRIVATE orb_optimise orb_image_io orb_testing orb_color
                      orb_parallel)
