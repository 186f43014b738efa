# The declared request bodies, kept apart from the server so their tests need neither Beast
# nor the server's state.
add_library(velmot_server_bodies STATIC ${CMAKE_CURRENT_LIST_DIR}/bodies.cpp)
velmot_target_defaults(velmot_server_bodies)
target_link_libraries(velmot_server_bodies PUBLIC platform_json)
