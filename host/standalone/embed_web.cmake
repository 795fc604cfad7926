# Turns every file under SRC_DIR into a byte array in OUT, looked up by its path below SRC_DIR.
# EXTRA adds files kept elsewhere in the tree, as "served/path=source file;...".
# Run at build time; OUT is rewritten only when its content changes.
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SRC_DIR}" "${SRC_DIR}/*")
set(files "")
foreach(f IN LISTS found)
  # Hidden files (editor swap files, .DS_Store) are not part of the page.
  if(NOT f MATCHES "(^|/)\\.")
    set(source_${f} "${SRC_DIR}/${f}")
    list(APPEND files "${f}")
  endif()
endforeach()
foreach(pair IN LISTS EXTRA)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} f)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 source)
  if(DEFINED source_${f})
    message(FATAL_ERROR "embed: ${f} is both under ${SRC_DIR} and given as ${source}")
  endif()
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "embed: ${source} (served as ${f}) is missing")
  endif()
  set(source_${f} "${source}")
  list(APPEND files "${f}")
endforeach()
list(SORT files)
set(arrays "")
set(table "")
set(n 0)
foreach(f IN LISTS files)
  file(READ "${source_${f}}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "static const unsigned char kData${n}[] = {\n${bytes}0};\n")
  string(REPLACE "\\" "\\\\" cpath "${f}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND table "    {\"${cpath}\", std::string_view(reinterpret_cast<const char*>(kData${n}), ${len})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(content "// Generated from host/standalone/web/ (and the shared files it names) at build time; do not edit.
#include \"host/standalone/assets.h\"

namespace standalone {
namespace {
${arrays}
const Asset kAssets[] = {
${table}    {std::string_view(), std::string_view()},
};
}  // namespace

const Asset* FindAsset(std::string_view path) {
  for (const Asset& a : kAssets)
    if (!a.path.empty() && a.path == path) return &a;
  return nullptr;
}

}  // namespace standalone
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
