# Writes a C++ source holding every file under ROOT as a byte array, each
# compressed with the brotli program first when COMPRESS is on.
# Inputs: ROOT, OUT, SYMBOL, COMPRESS, BROTLI, WORK.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
file(MAKE_DIRECTORY ${WORK})

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  set(src ${ROOT}/${rel})
  if(COMPRESS)
    set(packed ${WORK}/${index}.br)
    execute_process(COMMAND ${BROTLI} --best --force --output=${packed} ${src} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "brotli failed on ${src}")
    endif()
  else()
    set(packed ${src})
  endif()
  file(READ ${packed} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const unsigned char file_${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${rel}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUT}.tmp
"// Generated at build time from ${ROOT}; do not edit.
#include \"platform/shell/embedded.h\"

namespace vantore::embedded {
namespace {
${arrays}
const EmbeddedFile table[] = {
${entries}    {nullptr, nullptr, 0},
};
}  // namespace

std::span<const EmbeddedFile> ${SYMBOL}()
{
    return {table, ${index}};
}

}  // namespace vantore::embedded
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
