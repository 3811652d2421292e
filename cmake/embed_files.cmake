# Writes OUT, a C++ source that holds the bytes of each file in the folder DIR as an
# EmbeddedFile named by the file's name. Run with cmake -P at build time.
file(GLOB FILES LIST_DIRECTORIES false "${DIR}/*")
list(SORT FILES)
set(body "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # A trailing 0 keeps the array non-empty for an empty file; the size leaves it out.
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from web/ at build time; do not edit.
#include \"base/embedded_files.h\"

namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}    {\"\", {}},
};
}  // namespace

std::span<const EmbeddedFile> embeddedWebFiles() { return std::span(kFiles, ${i}); }
")
# Only a changed file makes what depends on it build again.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
