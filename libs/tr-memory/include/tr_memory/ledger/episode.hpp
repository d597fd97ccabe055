#pragma once
// The learning record: one piece of knowledge the agents' memory keeps, its
// JSON form, its signature bytes and its text forms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include "tr_memory/ledger/procedure.hpp"

namespace tr_memory {

class Space {
 public:
  enum Value : std::uint8_t { private_, team };
  constexpr Space() : v_(private_) {}
  constexpr Space(Value v) : v_(v) {}  // NOLINT: a space is its value
  constexpr operator Value() const { return v_; }
  // "private" or "team".
  std::string_view name() const { return v_ == team ? "team" : "private"; }
  // Exactly "private" or "team" after trimming; fails with
  // "unknown memory space `{}` (use private or team)".
  static Space parse(std::string_view text);

 private:
  Value v_;
};

class Kind {
 public:
  enum Value : std::uint8_t { worked, failed, decision, environment, note, procedure };
  constexpr Kind() : v_(note) {}
  constexpr Kind(Value v) : v_(v) {}  // NOLINT: a kind is its value
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  // Lenient words typed by people and agents; anything unknown is a note.
  static Kind parse(std::string_view text);

 private:
  Value v_;
};

struct Reason {
  std::optional<std::string> why;
  std::optional<std::string> instead;
  // Trims both; blank or missing texts become absent.
  static Reason make(std::optional<std::string_view> why, std::optional<std::string_view> instead);
};

struct Episode {
  std::string uuid;
  std::string author;
  std::string created_at;
  Space space = Space::private_;
  std::string text;
  Kind kind = Kind::note;
  std::optional<std::string> project;
  std::optional<std::string> why;
  std::optional<std::string> instead;
  std::optional<std::string> team;
  std::optional<std::string> by;
  std::optional<std::string> sig;
  std::optional<std::string> agent;
  std::optional<procedure::Procedure> procedure;

  // A new learning: random v4 uuid, now in whole seconds, the text trimmed.
  static Episode make(std::string author, Space space, Kind kind, std::optional<std::string> project,
                      std::string_view text);

  // Fails with the first broken rule: uuid, author, timestamp, text.
  void validate() const;
  Episode with_reason(Reason reason) &&;

  // The text with "Why it failed" and "Instead" appended.
  std::string full_text() const;
  // The text sent to the knowledge graph.
  std::string graph_body() const;

  // The bytes every new signature covers.
  std::string signed_bytes() const;
  // The forms a received signature may cover, in order.
  std::pair<std::string, std::string> accepted_bytes() const;

  // Compact JSON text, keys in declaration order, absent fields left out.
  std::string to_json() const;
  // The same content as a value tree (keys sorted).
  nlohmann::json to_value() const;
  // Reads one learning from JSON text; throws tr_core::Error with the reader's message.
  static Episode from_json(std::string_view text);
  // from_json for readers that a long-lived process runs again and again: the learnings of
  // texts read before are kept for the process (a bounded number of them).
  static Episode from_kept_json(std::string_view text);
  // Reads one learning from a value tree.
  static Episode from_value(const nlohmann::json& value);

  friend bool operator==(const Episode&, const Episode&) = default;
};

// The name of the nearest folder at or above `folder` holding ".git", else the
// folder's own name; "home" when the path has no last component.
std::string project_name(const std::filesystem::path& folder);

// The signature bytes with a given signing domain.
std::string signature_bytes(const Episode& episode, std::string_view domain);

}  // namespace tr_memory
