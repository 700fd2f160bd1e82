# Embedded file trees: tools/embed gzips every file of a folder and packs
# them with .incbin; the generated sources join the given library.
add_executable(qv_embed ${CMAKE_SOURCE_DIR}/tools/embed/embed.cpp)
target_link_libraries(qv_embed PRIVATE ZLIB::ZLIB)

# qv_embed_files(<target> <C++ function> <folder> FILES <paths...>
#                [OVERLAY <dir> <paths...>] [DEPENDS <targets...>]):
# <function>() returns the qv::embed::Tree of the named files (relative to
# <folder>), plus the files <dir>/<path> that the build makes (each packed as
# <path>). DEPENDS names the targets that make files, so the tree is packed
# after them and again whenever they change.
function(qv_embed_files target function root)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "FILES;OVERLAY;DEPENDS")
  set(files ${arg_FILES})
  list(TRANSFORM files PREPEND ${root}/ OUTPUT_VARIABLE inputs)
  set(overlay_args)
  if(arg_OVERLAY)
    list(POP_FRONT arg_OVERLAY overlay_dir)
    list(APPEND files ${arg_OVERLAY})
    set(overlay_args --overlay ${overlay_dir})
    list(TRANSFORM arg_OVERLAY PREPEND ${overlay_dir}/ OUTPUT_VARIABLE overlay_inputs)
    list(APPEND inputs ${overlay_inputs})
  endif()
  list(SORT files)
  string(REPLACE "::" "_" stem ${function})
  set(dir ${CMAKE_BINARY_DIR}/generated/embed)
  set(out ${dir}/${stem})
  list(JOIN files "\n" listing)
  file(GENERATE OUTPUT ${out}.list CONTENT "${listing}\n")
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp ${out}.bin
    COMMAND qv_embed --root ${root} ${overlay_args} --list ${out}.list --function ${function} --out ${out}
    DEPENDS qv_embed ${out}.list ${inputs} ${arg_DEPENDS}
    COMMENT "Packing ${root}"
    VERBATIM)
  # The assembler finds the blob through its include path, and reassembles
  # when the blob changes even though the .S text stays the same.
  set_source_files_properties(${out}.S PROPERTIES COMPILE_OPTIONS "-Wa,-I${dir}" OBJECT_DEPENDS ${out}.bin)
  target_sources(${target} PRIVATE ${out}.S ${out}.cpp)
endfunction()

# qv_embed_tree(<target> <C++ function> <folder> [GENERATED <dir> <paths...>]):
# every file below <folder>, plus the generated files <dir>/<path>. Adding,
# removing or changing a file there rebuilds the tree.
function(qv_embed_tree target function root)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "GENERATED")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
  if(arg_GENERATED)
    qv_embed_files(${target} ${function} ${root} FILES ${files} OVERLAY ${arg_GENERATED})
  else()
    qv_embed_files(${target} ${function} ${root} FILES ${files})
  endif()
endfunction()

# The domain list is reviewed and extended in its readable source under
# tools/domains; the client carries the list text made from it.
set(qv_generated_assets ${CMAKE_BINARY_DIR}/generated/assets)
add_custom_command(
  OUTPUT ${qv_generated_assets}/data/domains.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_generated_assets}/data
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/tools/domains/domains.list
          -DOUT=${qv_generated_assets}/data/domains.txt -P ${CMAKE_SOURCE_DIR}/cmake/scripts/domain_list.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/domains/domains.list ${CMAKE_SOURCE_DIR}/cmake/scripts/domain_list.cmake
  COMMENT "Writing the embedded domain list"
  VERBATIM)

include(${CMAKE_SOURCE_DIR}/cmake/modules/dashboard_libs.cmake)

qv_embed_tree(qv_client qv::quendarvale::EmbeddedTree ${CMAKE_SOURCE_DIR}/assets
              GENERATED ${qv_generated_assets} data/domains.txt ${qv_dashboard_lib_files})
