# Projection, colour and detail of the two export cases from a synthetic fisheye pair.
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE orb_render orb_detail orb_testing)
