#include "tr_cli/routes.hpp"

#include <array>

#include "tr_core/base/error.hpp"
#include "tr_library/api.hpp"
#include "tr_sync/api.hpp"
#include "tr_team/api/handle.hpp"

namespace tr_cli::routes {

namespace {

Value teams(const Services& s, std::string_view name, const Value& args) {
  return *tr_team::api::try_handle(s.teams.get(), s.team_network.get(), name, args);
}

Value sync(const Services& s, std::string_view name, const Value& args) {
  if (!s.sync) tr_core::fail("sync is not running");
  return tr_sync::api::handle(*s.sync, name, args);
}

Value library(const Services& s, std::string_view name, const Value& args) {
  return tr_library::api::dispatch(s.home, name, args);
}

constexpr std::array<Route, 3> kRoutes = {{
    {tr_team::api::kPrefix, teams},
    {tr_sync::api::kPrefix, sync},
    {tr_library::api::kPrefix, library},
}};

}  // namespace

const Route* find(std::string_view name) {
  for (const Route& route : kRoutes)
    if (name.starts_with(route.prefix)) return &route;
  return nullptr;
}

std::optional<Value> dispatch(const Services& services, std::string_view name, const Value& args) {
  const Route* route = find(name);
  if (route == nullptr) return std::nullopt;
  return route->dispatch(services, name, args);
}

}  // namespace tr_cli::routes
