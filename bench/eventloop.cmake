# The loop against a hand-written edge-triggered epoll loop (the floor), and
# the costs of its immediate completions and timers. Each program prints its
# figures as ratios against a baseline measured in the same run.
add_executable(bench_eventloop_pairs ${CMAKE_CURRENT_LIST_DIR}/eventloop_pairs.cpp)
target_link_libraries(bench_eventloop_pairs PRIVATE brisklet::eventloop)

add_executable(bench_eventloop_micro ${CMAKE_CURRENT_LIST_DIR}/eventloop_micro.cpp)
target_link_libraries(bench_eventloop_micro PRIVATE brisklet::eventloop)
