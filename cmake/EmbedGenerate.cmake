# zelvix_embed_generate(<function> <root-dir> <sub-dir-or-empty> <out-file>)
#
# Writes a C++ source that defines `const base::EmbeddedFS& <function>()`
# over every file under <root-dir> (only <root-dir>/<sub-dir> when given;
# names stay relative to <root-dir>). The bytes are pulled in with the
# assembler's .incbin, so large files (models, WebAssembly) cost no compile
# time. Used at configure time (committed trees) and, in script mode, at
# build time (trees that the build itself produces).
function(zelvix_embed_generate func root sub out)
  set(pattern "${root}/*")
  if(sub)
    set(pattern "${root}/${sub}/*")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${pattern}")
  list(SORT files)
  set(asm "")
  set(table "")
  set(decls "")
  set(i 0)
  foreach(rel IN LISTS files)
    set(abs "${root}/${rel}")
    string(APPEND asm "  \".balign 16\\n\"\n  \"${func}_f${i}:\\n\"\n  \".incbin \\\"${abs}\\\"\\n\"\n  \"${func}_f${i}_end:\\n\"\n  \".byte 0\\n\"\n")
    string(APPEND table "  {\"${rel}\", ${func}_f${i}, static_cast<size_t>(${func}_f${i}_end - ${func}_f${i})},\n")
    string(APPEND decls "extern \"C\" const unsigned char ${func}_f${i}[];\nextern \"C\" const unsigned char ${func}_f${i}_end[];\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(content "// Generated from ${root}; do not edit.\n#include \"base/embedded_fs.h\"\n\n")
  if(i GREATER 0)
    string(APPEND content "__asm__(\n  \".pushsection .rodata\\n\"\n${asm}  \".popsection\\n\");\n\n${decls}\nnamespace {\nconst base::EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
    string(APPEND content "const base::EmbeddedFS& ${func}() {\n  static const base::EmbeddedFS fs(kFiles, sizeof kFiles / sizeof kFiles[0]);\n  return fs;\n}\n")
  else()
    string(APPEND content "const base::EmbeddedFS& ${func}() {\n  static const base::EmbeddedFS fs;\n  return fs;\n}\n")
  endif()
  # Always rewritten: the object must be rebuilt whenever the files behind
  # the .incbin lines were, even if the list of names stayed the same.
  file(WRITE "${out}" "${content}")
  set(ZELVIX_EMBED_FILES "${files}" PARENT_SCOPE)
endfunction()

# Script mode: cmake -DFUNC=... -DROOT=... -DSUB=... -DOUT=... -P EmbedGenerate.cmake
if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zelvix_embed_generate("${FUNC}" "${ROOT}" "${SUB}" "${OUT}")
endif()
