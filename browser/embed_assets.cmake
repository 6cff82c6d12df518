# cmake -DDIST=<dir> -DOUT=<file.cpp> -P embed_assets.cmake
# Writes the C++ table of every file under DIST, named "dist/<path>", with
# this run's time as the files' modification time.
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
string(TIMESTAMP built "%s" UTC)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # An empty file still needs one element; its size stays 0.
  if(size EQUAL 0)
    set(bytes "'\\0'")
  endif()
  string(APPEND arrays "const char f${i}[] = {${bytes}};\n")
  string(APPEND entries "      {\"dist/${f}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from browser/dist by browser/embed_assets.cmake; do not edit.
#include \"cmd/runtime/asset_store.h\"

namespace vorerero::cmd {
namespace {
${arrays}}  // namespace

const assetStore& embeddedAssetStore() {
  static const assetStore store(
      {
${entries}      },
      std::chrono::sys_seconds(std::chrono::seconds(${built})));
  return store;
}

}  // namespace vorerero::cmd
")
file(RENAME "${OUT}.tmp" "${OUT}")
