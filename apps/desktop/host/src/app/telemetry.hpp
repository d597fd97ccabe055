#pragma once
// The usage-telemetry upload: the outbox's lines turned into hits and posted in batches of at
// most 50 to the collection service; the lines of an accepted batch leave the outbox.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::telemetry {

inline constexpr std::size_t kBatch = 50;

// The hit of one outbox line: its properties with "v", the platform and the install id;
// none when the line is not usable.
std::optional<tr_core::json::Value> hit(std::string_view line, std::string_view install_id);

// One pass: batch after batch while the service accepts them. `origin` is the service's
// origin ("/collect/batch" is added). Returns how many requests were sent; never fails.
std::size_t upload_pass(const std::filesystem::path& home, const std::string& origin,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// A thread that runs a pass at once and then every 300 seconds after the last one ended, each while the
// process counts usage (`tr_core::telemetry::counting`).
void spawn_uploader(std::filesystem::path home, std::string origin);

}  // namespace tr_desktop_lib::telemetry
