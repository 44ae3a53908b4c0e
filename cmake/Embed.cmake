# grimtally_embed(target VAR file): compiles a file's bytes into the target as
# `extern const unsigned char VAR[]; extern const std::size_t VAR_size;`.
function(grimtally_embed target var file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${var}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DVAR=${var} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
