# Turns a file into a C++ source that defines `std::string_view embedded_<name>()`,
# so the relay serves its assets straight from read-only data.
set(EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(embed_asset name input)
  set(output ${CMAKE_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -P ${EMBED_SCRIPT}
    DEPENDS ${input} ${EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(EMBEDDED_ASSET_SOURCES ${EMBEDDED_ASSET_SOURCES} ${output} PARENT_SCOPE)
endfunction()
