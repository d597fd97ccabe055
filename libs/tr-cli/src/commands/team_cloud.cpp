// `tr team cloud`: the team memory service's settings and members, through the library's dispatcher.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "commands.hpp"
#include "tr_cli/team.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_library/api.hpp"

namespace tr_cli::team {

namespace {

namespace json = tr_core::json;
using json::Value;

// Turns each cloud action into one named dispatcher request with JSON arguments and prints the
// reply for a person. The entry point at the end picks the branch by the action's type, and
// showing and changing settings share one printer, so a change is answered with the settings from
// its own reply. Most missing reply members get a fallback text, but a missing new token is an
// error. The member token and the LLM key to store are asked for by prompt, and the settings
// printer shows only whether each is set.
Value call(std::string_view name, const Value& args) { return tr_library::api::dispatch(home(), name, args); }

// A text of the reply, "-" when it is absent or empty.
std::string or_dash(const Value& object, std::string_view key) {
  auto text = json::text_member(object, key);
  return text && !text->empty() ? *text : std::string("-");
}

// Only a boolean true in the key's "set" member gives "set"; a missing flag or a text such as
// "true" counts as "not set". The value of the secret itself is not looked at.
std::string set_word(const Value& settings, std::string_view key) {
  const Value& flag = json::member(json::member(settings, key), "set");
  return flag.is_boolean() && flag.get<bool>() ? "set" : "not set";
}

void print_settings(const Value& reply) {
  const Value& settings = json::member(reply, "settings");
  out(fmt::format("Settings file: {}\n", json::text_member(reply, "env_file").value_or("")));
  out(fmt::format("Team:          {}\n", or_dash(settings, "TR_TEAM_ID")));
  out(fmt::format("You:           {}\n", or_dash(settings, "TR_USER_ID")));
  out(fmt::format("Worker:        {}\n", or_dash(settings, "TR_MEMORY_WORKER_URL")));
  out(fmt::format("Member token:  {}\n", set_word(settings, "TR_MEMORY_TOKEN")));
  out(fmt::format("LLM:           {} / {}  (key {})\n", or_dash(settings, "LLM_PROVIDER"),
                  or_dash(settings, "LLM_MODEL"), set_word(settings, "LLM_API_KEY")));
}

// An option that was not given is left out of the object altogether, so the request tells "not
// mentioned" apart from "set to an empty text".
Value set_values(const CloudAction::Set& s) {
  Value values = Value::object();
  if (s.team) values["TR_TEAM_ID"] = *s.team;
  if (s.user) values["TR_USER_ID"] = *s.user;
  if (s.worker) values["TR_MEMORY_WORKER_URL"] = *s.worker;
  if (s.llm_provider) values["LLM_PROVIDER"] = *s.llm_provider;
  if (s.llm_model) values["LLM_MODEL"] = *s.llm_model;
  // The token is read before the LLM key, so input that supplies both must hold them in this
  // order. Trimming drops white space picked up around a pasted secret.
  if (s.token_stdin)
    values["TR_MEMORY_TOKEN"] = std::string(tr_core::text::trim_unicode(read_secret("Member token: ")));
  if (s.llm_key_stdin) values["LLM_API_KEY"] = std::string(tr_core::text::trim_unicode(read_secret("LLM API key: ")));
  return values;
}

}  // namespace

void cloud_blocking(const CloudAction& action) {
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // The branch is settled at compile time for each alternative. A new action type needs its
        // own test here, because the last branch takes every type not named above it and expects
        // `name` and `args`.
        if constexpr (std::is_same_v<T, CloudAction::Show>) {
          print_settings(call("team_get", Value::object()));
        } else if constexpr (std::is_same_v<T, CloudAction::Set>) {
          print_settings(call("team_set", Value{{"values", set_values(a)}}));
        } else if constexpr (std::is_same_v<T, CloudAction::Whoami>) {
          const Value reply = call("team_whoami", Value::object());
          out(fmt::format("{} in team {} ({})\n", json::text_member(reply, "user").value_or("?"),
                          json::text_member(reply, "team").value_or("?"),
                          json::text_member(reply, "role").value_or("member")));
        } else if constexpr (std::is_same_v<T, CloudAction::Members>) {
          const Value reply = call("team_members", Value::object());
          const Value& members = json::member(reply, "members");
          if (!members.is_array()) return;
          for (const auto& m : members)
            out(fmt::format("{:<20} {:<7} added by {} {}\n", json::text_member(m, "user").value_or(""),
                            json::text_member(m, "role").value_or(""), json::text_member(m, "added_by").value_or(""),
                            json::text_member(m, "added_at").value_or("")));
        } else if constexpr (std::is_same_v<T, CloudAction::AddMember>) {
          const Value reply = call("team_member_add", Value{{"user", a.user}, {"admin", a.admin}});
          const Value& replaced = json::member(reply, "replaced");
          const auto token = json::text_member(reply, "token");
          // Checked before the first line is printed, so a reply without a token ends in an error
          // and not in a success message.
          if (!token) throw tr_core::Error("no token in reply");
          out(fmt::format(
              "{} {} as {}. Their token (shown once; they paste it into Tallowreach \u2192 Settings \u2192 Team):\n",
              replaced.is_boolean() && replaced.get<bool>() ? "Replaced the token of" : "Added",
              json::text_member(reply, "user").value_or(""), json::text_member(reply, "role").value_or("")));
          out(fmt::format("  {}\n", *token));
        } else if constexpr (std::is_same_v<T, CloudAction::RemoveMember>) {
          // The reply is not looked at: the line below prints as soon as the call returns, so a
          // failure has to arrive as an exception.
          call("team_member_remove", Value{{"user", a.user}});
          out(fmt::format("Removed {}; their token no longer works.\n", a.user));
        } else {
          Value args;
          try {
            // Only the parsing sits inside the try. The dispatcher call comes after it, so an
            // error from the action itself is not reported as bad JSON.
            args = json::parse(a.args);
          } catch (const std::exception& e) {
            throw tr_core::Error("args must be JSON", {tr_core::Error::from(e).chain()});
          }
          out(json::write(call(a.name, args)) + "\n");
        }
      },
      action.value);
}

}  // namespace tr_cli::team
