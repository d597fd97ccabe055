#pragma once
// Selenium IDE projects (.side files): the four records, their ids, reading a
// file and writing one byte for byte.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_browser::side {

// The largest .side file that is read.
inline constexpr std::size_t kMaxFileBytes = 8u << 20;

// A random version 4 UUID in lower-case canonical form (36 characters).
std::string uuid();

struct SideCommand {
  std::string id;
  std::string comment;
  std::string command;
  std::string target;
  std::vector<std::pair<std::string, std::string>> targets;  // alternative locators with their labels
  std::string value;

  // A command with a fresh id and no comment or alternatives.
  static SideCommand make(std::string command, std::string target, std::string value);
  bool operator==(const SideCommand&) const = default;
};

struct SideTest {
  std::string id;
  std::string name;
  std::vector<SideCommand> commands;
  bool operator==(const SideTest&) const = default;
};

struct SideSuite {
  std::string id;
  std::string name;
  bool persistSession = false;  // NOLINT(readability-identifier-naming): the file's key
  bool parallel = false;
  std::uint64_t timeout = 300;
  std::vector<std::string> tests;
  bool operator==(const SideSuite&) const = default;
};

struct SideProject {
  std::string id;
  std::string version = "2.0";
  std::string name;
  std::string url;
  std::vector<SideTest> tests;
  std::vector<SideSuite> suites;
  std::vector<std::string> urls;
  std::vector<tr_core::json::Value> plugins;

  // One test in one "Default Suite"; ids drawn for the test, the suite, then the project.
  static SideProject single(std::string name, std::string url, std::vector<SideCommand> commands);
  // Reads a regular file of at most kMaxFileBytes: "reading {}" or "{} is not a valid .side file" with the cause.
  static SideProject load(const std::filesystem::path& path);
  // Writes the text form and a line feed, creating missing folders: "writing {}" on failure.
  void save(const std::filesystem::path& path) const;
  bool operator==(const SideProject&) const = default;
};

// The text form: two-blank pretty JSON, keys in field order, without a final line feed.
std::string to_text(const SideProject& project);
// The project in a text; throws json::ReadError naming the record ("struct SideProject").
SideProject parse(std::string_view text);

void decode(const tr_core::json::Node& node, SideCommand& out);
void decode(const tr_core::json::Node& node, SideTest& out);
void decode(const tr_core::json::Node& node, SideSuite& out);
void decode(const tr_core::json::Node& node, SideProject& out);

}  // namespace tr_browser::side
