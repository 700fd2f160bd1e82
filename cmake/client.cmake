# The client program, once per build profile, from the same code.
add_executable(quendarvale ${CMAKE_SOURCE_DIR}/src/client/quendarvale/main/main.cpp)
target_link_libraries(quendarvale PRIVATE qv_client)
add_executable(quendarvale-local ${CMAKE_SOURCE_DIR}/src/client/quendarvale/main/main.cpp)
target_link_libraries(quendarvale-local PRIVATE qv_client)
target_compile_definitions(quendarvale-local PRIVATE QV_PROFILE_LOCAL)
