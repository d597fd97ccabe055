#pragma once
// The JSON form of an endpoint address as a JSON value, for callers that
// carry an address inside a message of their own.
#include <nlohmann/json.hpp>

#include "tr_net/address.hpp"

namespace tr_net {

nlohmann::ordered_json to_json_value(const EndpointAddr& addr);
// The reading rules of `EndpointAddr::parse_json`, except that a repeated key
// can no longer be seen in a parsed value.
EndpointAddr from_json_value(const nlohmann::json& value);

}  // namespace tr_net
