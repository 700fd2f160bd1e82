# Embedded file trees: tools/embed gzips every file of a folder and packs
# them with .incbin; the generated sources join the given library.
add_executable(qv_embed ${CMAKE_SOURCE_DIR}/tools/embed/embed.cpp)
target_link_libraries(qv_embed PRIVATE ZLIB::ZLIB)

# qv_embed_files(<target> <C++ function> <folder> FILES <paths...> [DEPENDS <targets...>]):
# like qv_embed_tree for files that the build itself makes (named up front,
# relative to <folder>); DEPENDS names the targets that make them, so the
# tree is packed after them and again whenever they change.
function(qv_embed_files target function root)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "FILES;DEPENDS")
  set(files ${arg_FILES})
  list(SORT files)
  string(REPLACE "::" "_" stem ${function})
  set(dir ${CMAKE_BINARY_DIR}/generated/embed)
  set(out ${dir}/${stem})
  list(JOIN files "\n" listing)
  file(GENERATE OUTPUT ${out}.list CONTENT "${listing}\n")
  list(TRANSFORM files PREPEND ${root}/ OUTPUT_VARIABLE inputs)
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp ${out}.bin
    COMMAND qv_embed --root ${root} --list ${out}.list --function ${function} --out ${out}
    DEPENDS qv_embed ${out}.list ${inputs} ${arg_DEPENDS}
    COMMENT "Packing ${root}"
    VERBATIM)
  # The assembler finds the blob through its include path, and reassembles
  # when the blob changes even though the .S text stays the same.
  set_source_files_properties(${out}.S PROPERTIES COMPILE_OPTIONS "-Wa,-I${dir}" OBJECT_DEPENDS ${out}.bin)
  target_sources(${target} PRIVATE ${out}.S ${out}.cpp)
endfunction()

# qv_embed_tree(<target> <C++ function> <folder>): <function>() returns the
# qv::embed::Tree of every file below <folder>. Adding, removing or changing
# a file there rebuilds the tree.
function(qv_embed_tree target function root)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
  qv_embed_files(${target} ${function} ${root} FILES ${files})
endfunction()

qv_embed_tree(qv_client qv::quendarvale::EmbeddedTree ${CMAKE_SOURCE_DIR}/assets)
