# The kill soak of the block spool and the shot spool (scripts/kill-soak). A
# soak, not a benchmark: it lands outside build/bench, which `make bench` runs.
add_executable(kelvane-kill-soak kill_soak.cpp)
target_link_libraries(kelvane-kill-soak PRIVATE kelvane_spool kelvane_shots)
set_target_properties(kelvane-kill-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/soak)
