# cmake -DSKILLS_DIR=<dir> -DFILES=<a,b,...> -DOLDER=<file> -DOUT=<file.cpp> -P EmbedSkills.cmake
# Writes the table of built-in skill files and the SHA-256 of every file ever
# shipped: the current files (with the version in their skill's SKILL.md) and
# the older rows listed in OLDER.
string(REPLACE "," ";" files "${FILES}")

# 32 bytes to a line of the generated file.
string(REPEAT "[0-9a-f]" 64 line_bytes)

set(file_rows "")
set(digest_rows "")
set(current_keys "")
foreach(path IN LISTS files)
  set(full "${SKILLS_DIR}/${path}")
  string(REGEX MATCH "^([^/]+)/(.+)$" _ "${path}")
  set(skill "${CMAKE_MATCH_1}")
  set(within "${CMAKE_MATCH_2}")
  if(NOT skill OR NOT within)
    message(FATAL_ERROR "${path}: expected <skill>/<path within the skill>")
  endif()
  if(NOT DEFINED version_${skill})
    file(READ "${SKILLS_DIR}/${skill}/SKILL.md" md)
    # The front matter: from the first line "---" to the next.
    string(FIND "${md}" "\n---\n" end)
    if(NOT md MATCHES "^---\n" OR end EQUAL -1)
      message(FATAL_ERROR "${skill}/SKILL.md: no front matter")
    endif()
    string(SUBSTRING "${md}" 0 ${end} front)
    if(NOT front MATCHES "\nmetadata:\n" OR NOT front MATCHES "\n  version: \"([0-9]+)\"(\n|$)")
      message(FATAL_ERROR "${skill}/SKILL.md: no version under metadata in its front matter")
    endif()
    set(version_${skill} "${CMAKE_MATCH_1}")
  endif()

  # Every byte as an escape, so that the text comes out exactly as stored.
  file(READ "${full}" hex HEX)
  string(REGEX REPLACE "(${line_bytes})" "\\1\n" text "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" "\"\n    \"" text "${text}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(APPEND file_rows "    {\"${path}\",\n     std::string_view{\"${text}\",\n                      ${length}}},\n")

  file(SHA256 "${full}" sha)
  string(APPEND digest_rows "    {\"${skill}\", \"${within}\", ${version_${skill}}, \"${sha}\"},\n")
  list(APPEND current_keys "${skill} ${within} ${version_${skill}}")
endforeach()

file(STRINGS "${OLDER}" older_lines)
foreach(line IN LISTS older_lines)
  if(line MATCHES "^#" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^([^ ]+) ([^ ]+) ([0-9]+) ([0-9a-f]+)$")
    message(FATAL_ERROR "${OLDER}: expected <skill> <path> <version> <sha256>: ${line}")
  endif()
  string(LENGTH "${CMAKE_MATCH_4}" sha_length)
  if(NOT sha_length EQUAL 64)
    message(FATAL_ERROR "${OLDER}: a digest is 64 hex digits: ${line}")
  endif()
  if("${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}" IN_LIST current_keys)
    message(FATAL_ERROR "${OLDER}: the current version of a file is not an older one: ${line}")
  endif()
  string(APPEND digest_rows "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", ${CMAKE_MATCH_3}, \"${CMAKE_MATCH_4}\"},\n")
endforeach()

set(out_text "// Generated from the files under libs/tr-core/skills by cmake/EmbedSkills.cmake.
#include <array>

#include \"tr_core/bundled_skills.hpp\"

namespace tr_core::bundled_skills {
namespace {

// clang-format off
constexpr File kFiles[] = {
${file_rows}};

constexpr ShippedDigest kDigests[] = {
${digest_rows}};
// clang-format on

}  // namespace

std::span<const File> files() { return kFiles; }
std::span<const ShippedDigest> shipped_digests() { return kDigests; }

}  // namespace tr_core::bundled_skills
")
# Rewritten only when it changed, so that nothing recompiles for nothing.
file(WRITE "${OUT}.new" "${out_text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
