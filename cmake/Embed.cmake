include(${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake)

# zelvix_embed(<target> <function> <root-dir> [<sub-dir>])
#
# Compiles a committed tree into a static library <target> defining
# `const base::EmbeddedFS& <function>()` (see EmbedGenerate.cmake). The
# object is rebuilt when any file changes, and the file list is read again
# when files are added or removed.
function(zelvix_embed target func root)
  set(sub "")
  if(ARGC GREATER 3)
    set(sub "${ARGV3}")
  endif()
  set(pattern "${root}/*")
  if(sub)
    set(pattern "${root}/${sub}/*")
  endif()
  # Only to make CMake re-run when files are added or removed.
  file(GLOB_RECURSE watched CONFIGURE_DEPENDS LIST_DIRECTORIES false "${pattern}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cpp")
  zelvix_embed_generate(${func} "${root}" "${sub}" "${out}.tmp")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC base)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${watched}")
endfunction()

# zelvix_embed_built(<target> <function> <root-dir> <sub-dir>
#                    DEPENDS <inputs...> COMMAND <command...>)
#
# Like zelvix_embed for a tree that a build step produces: COMMAND fills
# <root-dir>/<sub-dir> whenever one of the inputs changes, and the file table
# is generated right after it, so names that change from build to build
# (hashed script names) are always current.
function(zelvix_embed_built target func root sub)
  cmake_parse_arguments(E "" "COMMENT" "DEPENDS;COMMAND" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${E_COMMAND}
    COMMAND ${CMAKE_COMMAND} -DFUNC=${func} -DROOT=${root} -DSUB=${sub} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    DEPENDS ${E_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    COMMENT "${E_COMMENT}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC base)
endfunction()
