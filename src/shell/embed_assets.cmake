# Build step: turns the interface's asset table (ui/dist-meta/assets.json and its Brotli streams)
# into a C++ source that defines `embedded_asset_table()`.
# Usage: cmake -DMETA_DIR=<ui/dist-meta> -DOUTPUT=<file.cpp> -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${META_DIR}/assets.json" table)

# A C++ string literal for a text of the table (keys and hash sources hold no quote or backslash
# other than the single quotes of a hash source).
function(cxx_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
string(JSON entry_count LENGTH "${table}" entries)
math(EXPR last_entry "${entry_count} - 1")
foreach(i RANGE ${last_entry})
  string(JSON key GET "${table}" entries ${i} key)
  string(JSON stored_file GET "${table}" entries ${i} file)
  string(JSON stored_size GET "${table}" entries ${i} stored_size)
  file(READ "${META_DIR}/${stored_file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  if(NOT byte_count EQUAL stored_size)
    message(FATAL_ERROR "${stored_file}: ${byte_count} bytes, the table says ${stored_size}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t kStored${i}[] = {${bytes}};\n")
  cxx_literal("${key}" key_literal)
  string(APPEND entries "    {${key_literal}, kStored${i}},\n")
endforeach()

set(global_sources "")
string(JSON global_count LENGTH "${table}" global_script_hash_sources)
if(global_count GREATER 0)
  math(EXPR last_global "${global_count} - 1")
  foreach(i RANGE ${last_global})
    string(JSON source GET "${table}" global_script_hash_sources ${i})
    cxx_literal("${source}" source_literal)
    string(APPEND global_sources "    ${source_literal},\n")
  endforeach()
endif()

# Each page's own sources: one array per page that has any, then the page list.
set(page_arrays "")
set(pages "")
string(JSON page_count LENGTH "${table}" page_script_hash_sources)
if(page_count GREATER 0)
  math(EXPR last_page "${page_count} - 1")
  foreach(p RANGE ${last_page})
    string(JSON page MEMBER "${table}" page_script_hash_sources ${p})
    string(JSON source_count LENGTH "${table}" page_script_hash_sources "${page}")
    cxx_literal("${page}" page_literal)
    if(source_count EQUAL 0)
      string(APPEND pages "    {${page_literal}, {}},\n")
    else()
      set(sources "")
      math(EXPR last_source "${source_count} - 1")
      foreach(s RANGE ${last_source})
        string(JSON source GET "${table}" page_script_hash_sources "${page}" ${s})
        cxx_literal("${source}" source_literal)
        string(APPEND sources "${source_literal}, ")
      endforeach()
      string(APPEND page_arrays "const std::string_view kPageSources${p}[] = {${sources}};\n")
      string(APPEND pages "    {${page_literal}, kPageSources${p}},\n")
    endif()
  endforeach()
endif()

set(source "// Generated from ui/dist-meta/assets.json by src/shell/embed_assets.cmake: do not edit.
#include \"shell/embedded_assets.hpp\"

namespace norvanta::shell {
namespace {

${arrays}
const AssetEntry kEntries[] = {
${entries}};

const std::string_view kGlobalScriptHashSources[] = {
${global_sources}};

${page_arrays}
const PageScriptHashSources kPageScriptHashSources[] = {
${pages}};

}  // namespace

const EmbeddedAssetTable& embedded_asset_table() {
  static const EmbeddedAssetTable table{kEntries, kGlobalScriptHashSources, kPageScriptHashSources};
  return table;
}

}  // namespace norvanta::shell
")

# Written only when it changed, so that a rebuilt interface with the same output recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL source)
  file(WRITE "${OUTPUT}" "${source}")
endif()
