# stitch_job_pair: the synthetic scene written as a fisheye JPEG pair, and the decode time of a
# pair; stitch_job_bench.py runs it next to the worker and the peer tools.
add_executable(stitch_job_pair ${CMAKE_CURRENT_LIST_DIR}/stitch_job_pair.cpp)
target_link_libraries(stitch_job_pair PRIVATE orb_testing orb_image_io orb_color)
