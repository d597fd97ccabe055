// patterns, edit_pattern and pattern_action.
#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/store.hpp"

namespace tr_core::api::actions {

Value patterns(store::Store& store, const llm::Router&, const Value& args) {
  // Used when "statuses" is absent or not an array; rejected patterns then appear only if asked
  // for by name.
  std::vector<learn::PatternStatus> statuses{learn::PatternStatus::pending, learn::PatternStatus::approved};
  if (auto it = args.find("statuses"); it != args.end() && it->is_array()) {
    // A given array replaces the default entirely. One without any strings leaves the list empty,
    // and the store is asked with that.
    statuses.clear();
    for (const auto& s : *it)
      if (s.is_string()) statuses.push_back(learn::parse_pattern_status(s.get_ref<const std::string&>()));
  }
  return one("patterns", store.patterns(statuses));
}

Value edit_pattern(store::Store& store, const llm::Router&, const Value& args) {
  const auto id = str_arg(args, "id");
  // Stays empty unless "scope" is given, so a "scope_value" on its own is ignored. A scope without
  // a value gets an empty one.
  std::optional<std::pair<learn::Scope, std::string>> scope;
  if (auto word = opt_str(args, "scope"))
    scope.emplace(learn::parse_scope(*word), opt_str(args, "scope_value").value_or(""));
  const auto trigger = opt_str(args, "trigger");
  const auto guidance = opt_str(args, "guidance");
  return one("pattern", store.edit_pattern(id, trigger, guidance, scope));
}

Value pattern_action(store::Store& store, const llm::Router&, const Value& args) {
  const auto id = str_arg(args, "id");
  const auto action = str_arg(args, "action");
  if (action == "approve") return one("pattern", store.set_pattern_status(id, learn::PatternStatus::approved));
  if (action == "reject") return one("pattern", store.set_pattern_status(id, learn::PatternStatus::rejected));
  if (action == "delete") {
    store.delete_pattern(id);
    // The pattern no longer exists to be returned, so the answer carries its id instead.
    return one("deleted", id);
  }
  fail("unknown pattern action {}", text::debug_quote(action));
}

}  // namespace tr_core::api::actions
