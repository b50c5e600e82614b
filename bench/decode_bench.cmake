# decode_bench: source decoding against the plain library tools (djpeg, dcraw_emu).
add_executable(decode_bench ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp)
target_link_libraries(decode_bench PRIVATE orb_image_io orb_native orb_testing)
# The worker program is the DNG develop child whose cost the bench prints.
add_dependencies(decode_bench gorvane)
target_compile_definitions(decode_bench PRIVATE ORB_WORKER_PROGRAM="$<TARGET_FILE:gorvane>")
