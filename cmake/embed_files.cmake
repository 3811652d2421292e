# Writes OUT, a C++ source that holds the bytes of each file in the folder DIR (those whose names
# match PATTERN, every file without it) as an EmbeddedFile named by the file's name, returned by
# the function FUNC (embeddedWebFiles without it). Run with cmake -P at build time.
if(NOT PATTERN)
  set(PATTERN "*")
endif()
if(NOT FUNC)
  set(FUNC embeddedWebFiles)
endif()
file(GLOB FILES LIST_DIRECTORIES false "${DIR}/${PATTERN}")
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
file(WRITE "${OUT}.tmp" "// Generated from ${DIR} at build time; do not edit.
#include \"base/embedded_files.h\"

namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}    {\"\", {}},
};
}  // namespace

std::span<const EmbeddedFile> ${FUNC}() { return std::span(kFiles, ${i}); }
")
# Only a changed file makes what depends on it build again.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
