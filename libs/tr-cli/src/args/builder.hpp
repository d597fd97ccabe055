#pragma once
// Declaring commands against their records: each argument is declared once,
// with the record field it fills, and the field's type decides its form (a
// bool is a flag, an optional may be left out, a vector is a list, anything
// else is required unless it has a default).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "args/tree.hpp"
#include "args/value_lists.hpp"

namespace tr_cli::build {

// Why a word is no integer of type T, as the parser reports it; none when it is one.
template <typename T>
std::optional<std::string> read_integer(std::string_view w, T& out) {
  static_assert(std::is_integral_v<T>);
  if (w.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (w.front() == '+' || w.front() == '-') {
    negative = w.front() == '-';
    w.remove_prefix(1);
    if (negative && std::is_unsigned_v<T>) return "invalid digit found in string";
    if (w.empty()) return "invalid digit found in string";
  }
  T value = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    T digit = static_cast<T>(c - '0');
    bool overflow = __builtin_mul_overflow(value, T{10}, &value);
    overflow = overflow ||
               (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value));
    if (overflow) {
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    }
  }
  out = value;
  return std::nullopt;
}

ParseError invalid_value(const std::string& word, std::string_view id);

template <typename T>
struct ValueOf;

template <>
struct ValueOf<std::string> {
  static constexpr bool utf8 = true;
  static std::vector<tree::PossibleValue> possible() { return {}; }
  static std::optional<std::string> refuse(const std::string&) { return std::nullopt; }
  static std::string parse(const std::string& w, std::string_view) { return w; }
};

template <>
struct ValueOf<std::filesystem::path> {
  static constexpr bool utf8 = false;
  static std::vector<tree::PossibleValue> possible() { return {}; }
  static std::optional<std::string> refuse(const std::string&) { return std::nullopt; }
  static std::filesystem::path parse(const std::string& w, std::string_view) { return std::filesystem::path(w); }
};

// 64-bit integers over their full range.
template <typename T>
concept Wide = std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>;

template <Wide T>
struct ValueOf<T> {
  static constexpr bool utf8 = true;
  static std::vector<tree::PossibleValue> possible() { return {}; }
  static std::optional<std::string> refuse(const std::string& w) {
    T v{};
    return read_integer(w, v);
  }
  static T parse(const std::string& w, std::string_view id) {
    T v{};
    if (read_integer(w, v)) throw invalid_value(w, id);
    return v;
  }
};

// A port: read as a signed number, then held to 0..=65535.
template <>
struct ValueOf<std::uint16_t> {
  static constexpr bool utf8 = true;
  static std::vector<tree::PossibleValue> possible() { return {}; }
  static std::optional<std::string> refuse(const std::string& w) {
    std::int64_t v = 0;
    if (auto reason = read_integer(w, v)) return reason;
    if (v < 0 || v > 65535) return std::to_string(v) + " is not in 0..=65535";
    return std::nullopt;
  }
  static std::uint16_t parse(const std::string& w, std::string_view id) {
    if (refuse(w)) throw invalid_value(w, id);
    std::int64_t v = 0;
    read_integer(w, v);
    return static_cast<std::uint16_t>(v);
  }
};

// A value list; the tree checks the word against the list before parse sees it.
template <typename E>
concept Enumeration = std::is_enum_v<E>;

template <Enumeration E>
struct ValueOf<E> {
  static constexpr bool utf8 = true;
  static std::vector<tree::PossibleValue> possible() {
    std::vector<tree::PossibleValue> out;
    for (const auto& v : lists::values_of(E{})) out.push_back({std::string(v.name), std::string(v.help)});
    return out;
  }
  static std::optional<std::string> refuse(const std::string&) { return std::nullopt; }
  static E parse(const std::string& w, std::string_view id) {
    for (const auto& v : lists::values_of(E{})) {
      if (v.name == w) return v.value;
    }
    throw invalid_value(w, id);
  }
};

// A hook event: help lists the known events, and any other word is taken as one this
// build does not know, so that an agent's newer hook never meets a usage error.
template <>
struct ValueOf<memory::HookEventArg> {
  static constexpr bool utf8 = false;
  static constexpr bool open = true;
  static std::vector<tree::PossibleValue> possible() { return ValueOf<memory::HookEvent>::possible(); }
  static std::optional<std::string> refuse(const std::string&) { return std::nullopt; }
  static memory::HookEventArg parse(const std::string& w, std::string_view) { return memory::HookEventArg::of(w); }
};

template <typename F>
struct FieldKind {
  using Value = F;
  static constexpr bool optional = false;
  static constexpr bool list = false;
};
template <typename T>
struct FieldKind<std::optional<T>> {
  using Value = T;
  static constexpr bool optional = true;
  static constexpr bool list = false;
};
template <typename T>
struct FieldKind<std::vector<T>> {
  using Value = T;
  static constexpr bool optional = false;
  static constexpr bool list = true;
};

// Fills one field from the matches; a field that must hold a value and finds
// none is the missing-required-argument error.
template <typename F>
void fill_field(F& out, const std::string& id, const tree::Matches& m) {
  const auto* vals = m.get(id);
  bool none = !vals || vals->empty();
  if constexpr (std::is_same_v<F, bool>) {
    if (none) throw tree::missing_argument(id);
    out = vals->front() == "true";
  } else {
    using K = FieldKind<F>;
    using V = typename K::Value;
    if constexpr (K::optional) {
      if (none) {
        out.reset();
      } else {
        out = ValueOf<V>::parse(vals->front(), id);
      }
    } else if constexpr (K::list) {
      out.clear();
      if (!none) {
        for (const auto& v : *vals) out.push_back(ValueOf<V>::parse(v, id));
      }
    } else {
      if (none) throw tree::missing_argument(id);
      out = ValueOf<V>::parse(vals->front(), id);
    }
  }
}

struct ArgOpts {
  char short_name = 0;
  const char* long_name = nullptr;  // default: the id with hyphens for underscores
  const char* help = "";
  const char* def = nullptr;             // default, as typed text
  std::vector<const char*> values = {};  // a plain list of accepted words
  const char* requires_ = nullptr;
  const char* conflicts = nullptr;
  bool global = false;
};

template <typename A>
class ActionSet;

// One command whose matches fill the record R.
template <typename R>
class Cmd {
 public:
  explicit Cmd(std::string name, std::string about = {}) {
    decl_.name = std::move(name);
    decl_.about = std::move(about);
  }

  // Each step has an rvalue form too, so that a declaration chained on a temporary is moved, not copied.
  Cmd& hidden() & {
    decl_.hidden = true;
    return *this;
  }
  Cmd&& hidden() && { return std::move(hidden()); }
  Cmd& version(std::string v) & {
    decl_.version = std::move(v);
    return *this;
  }
  Cmd&& version(std::string v) && { return std::move(version(std::move(v))); }
  Cmd& after_help(std::string text) & {
    decl_.after_help = std::move(text);
    return *this;
  }
  Cmd&& after_help(std::string text) && { return std::move(after_help(std::move(text))); }

  // A positional argument, matched by position in declaration order.
  template <typename F>
  Cmd& pos(const char* id, F R::*field, const ArgOpts& o = {}) & {
    return arg(id, field, o, true);
  }
  template <typename F>
  Cmd&& pos(const char* id, F R::*field, const ArgOpts& o = {}) && {
    return std::move(arg(id, field, o, true));
  }
  // An option, or a flag when the field is a bool.
  template <typename F>
  Cmd& opt(const char* id, F R::*field, const ArgOpts& o = {}) & {
    return arg(id, field, o, false);
  }
  template <typename F>
  Cmd&& opt(const char* id, F R::*field, const ArgOpts& o = {}) && {
    return std::move(arg(id, field, o, false));
  }

  // A required action set under this command.
  template <typename A>
  Cmd& actions(A R::*field, ActionSet<A> set) & {
    decl_.subs = tree::Subcommands::required;
    decl_.subcommands = std::move(set.decls_);
    set.decls_.clear();
    fills_.push_back([field, set = std::move(set)](R& r, const tree::Matches& m) { r.*field = set.from_matches(m); });
    return *this;
  }
  template <typename A>
  Cmd&& actions(A R::*field, ActionSet<A> set) && {
    return std::move(actions(field, std::move(set)));
  }
  // An optional action set: filled only when the subcommand is one of the set's.
  template <typename A>
  Cmd& actions(std::optional<A> R::*field, ActionSet<A> set) & {
    decl_.subs = tree::Subcommands::optional;
    decl_.subcommands = std::move(set.decls_);
    set.decls_.clear();
    fills_.push_back([field, set = std::move(set)](R& r, const tree::Matches& m) {
      if (m.sub && set.has(m.sub->name)) {
        r.*field = set.from_matches(m);
      } else {
        r.*field = std::nullopt;
      }
    });
    return *this;
  }
  template <typename A>
  Cmd&& actions(std::optional<A> R::*field, ActionSet<A> set) && {
    return std::move(actions(field, std::move(set)));
  }

  const tree::Command& decl() const { return decl_; }

  R from_matches(const tree::Matches& m) const {
    R r{};
    for (const auto& f : fills_) f(r, m);
    return r;
  }

 private:
  template <typename F>
  Cmd& arg(const char* id, F R::*field, const ArgOpts& o, bool positional) {
    tree::Arg a;
    a.id = id;
    if (o.long_name) {
      a.long_name = o.long_name;
    } else {
      a.long_name = id;
      for (auto& c : a.long_name) {
        if (c == '_') c = '-';
      }
    }
    a.short_name = o.short_name;
    a.help = o.help;
    a.global = o.global;
    if (o.requires_) a.requires_id = o.requires_;
    if (o.conflicts) a.conflicts_id = o.conflicts;
    if (o.def) a.default_text = o.def;
    if constexpr (std::is_same_v<F, bool>) {
      a.shape = tree::Shape::flag;
    } else {
      using K = FieldKind<F>;
      using V = typename K::Value;
      a.shape = positional ? tree::Shape::positional : tree::Shape::option;
      a.multiple = K::list;
      a.required = K::list ? positional : (!K::optional && !o.def);
      a.utf8 = ValueOf<V>::utf8;
      a.possible = ValueOf<V>::possible();
      if constexpr (requires { ValueOf<V>::open; }) a.open = ValueOf<V>::open;
      for (const char* v : o.values) a.possible.push_back({v, ""});
      a.refuse = &ValueOf<V>::refuse;
    }
    decl_.args.push_back(std::move(a));
    fills_.push_back([id = std::string(id), field](R& r, const tree::Matches& m) { fill_field(r.*field, id, m); });
    return *this;
  }

  template <typename>
  friend class ActionSet;

  tree::Command decl_;
  std::vector<std::function<void(R&, const tree::Matches&)>> fills_;
};

// The subcommands of one action set, and the record A they become.
template <typename A>
class ActionSet {
 public:
  // Takes the command's declaration for the tree and keeps only what fills its record.
  template <typename R>
  ActionSet& add(Cmd<R>&& c) {
    std::string name = c.decl_.name;
    decls_.push_back(std::move(c.decl_));
    makers_.emplace_back(std::move(name), [fills = std::move(c.fills_)](const tree::Matches& m) {
      R r{};
      for (const auto& f : fills) f(r, m);
      return A{std::move(r)};
    });
    return *this;
  }

  // True exactly for the names of this set's subcommands.
  bool has(std::string_view name) const {
    for (const auto& [n, make] : makers_) {
      if (n == name) return true;
    }
    return false;
  }

  // The action chosen in a command's matches.
  A from_matches(const tree::Matches& parent) const {
    if (!parent.sub) throw tree::missing_subcommand();
    for (const auto& [n, make] : makers_) {
      if (n == parent.sub->name) return make(*parent.sub);
    }
    throw tree::invalid_subcommand(parent.sub->name);
  }

  const std::vector<tree::Command>& decls() const { return decls_; }

 private:
  template <typename>
  friend class Cmd;

  std::vector<tree::Command> decls_;
  std::vector<std::pair<std::string, std::function<A(const tree::Matches&)>>> makers_;
};

}  // namespace tr_cli::build

namespace tr_cli {

// The action sets and records of the tree, one source file each.
build::ActionSet<PatternAction> pattern_actions();
build::ActionSet<AuthAction> auth_actions();
build::ActionSet<RelayAction> relay_actions();
build::ActionSet<BrowserLinkAction> browser_link_actions();
build::ActionSet<sync::SyncAction> sync_actions();
build::ActionSet<agent::AgentAction> agent_actions();
build::ActionSet<skills::SkillsAction> skills_actions();
build::Cmd<usage::UsageArgs> usage_command();
build::ActionSet<memory::MemoryAction> memory_actions();
build::ActionSet<team::CloudAction> cloud_actions();
build::ActionSet<team::LibraryAction> library_actions();
build::ActionSet<teams::BackupAction> backup_actions();
build::ActionSet<teams::TeamAction> team_actions();
// The root `tr` with its 31 commands, built once.
const build::Cmd<Cli>& root_command();

}  // namespace tr_cli
