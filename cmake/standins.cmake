# Stand-ins for the Windows-only native pieces the client carries. They are
# built before the libraries that embed them, and packed from the build
# tree.

# The system-proxy helper tool, in the two builds the client carries (one
# source; each build is tagged so the two files differ as the real ones do).
set(qv_standins_dir ${CMAKE_BINARY_DIR}/standins)
foreach(build amd64 386)
  add_executable(qv_pac_${build} ${CMAKE_SOURCE_DIR}/standins/pac_cmd/main.cpp)
  target_link_libraries(qv_pac_${build} PRIVATE qv_platform)
  target_compile_definitions(qv_pac_${build} PRIVATE QV_PAC_BUILD="${build}")
  # Carried inside the client: no symbol tables.
  target_link_options(qv_pac_${build} PRIVATE -s)
  set_target_properties(qv_pac_${build} PROPERTIES OUTPUT_NAME pac_${build}.exe
                        RUNTIME_OUTPUT_DIRECTORY ${qv_standins_dir})
endforeach()
qv_embed_files(qv_support qv::proxyhelper::CarriedBuilds ${qv_standins_dir}
               FILES pac_amd64.exe pac_386.exe DEPENDS qv_pac_amd64 qv_pac_386)
