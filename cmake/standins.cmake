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

# The tray library: a shared library under the name of the 64-bit build the
# client carries, exporting only the library's functions.
add_library(qv_systray SHARED ${CMAKE_SOURCE_DIR}/standins/systray/systray.cpp)
target_link_libraries(qv_systray PRIVATE Threads::Threads)
target_compile_options(qv_systray PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
target_link_options(qv_systray PRIVATE -s -Wl,--no-undefined)
set_target_properties(qv_systray PROPERTIES OUTPUT_NAME systrayamd64 PREFIX "" SUFFIX ".dll"
                      LIBRARY_OUTPUT_DIRECTORY ${qv_standins_dir})
qv_embed_files(qv_support qv::trayhost::CarriedLibrary ${qv_standins_dir}
               FILES systrayamd64.dll DEPENDS qv_systray)
# With clang the sanitizers' runtime lives in the program, so a shared
# library linked with --no-undefined cannot carry their instrumentation: the
# tray library stays uninstrumented in a fuzzing tree.
if(QV_SANITIZE STREQUAL "fuzz")
  target_compile_options(qv_systray PRIVATE -fno-sanitize=all)
  target_link_options(qv_systray PRIVATE -fno-sanitize=all)
endif()
