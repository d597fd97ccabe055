#pragma once
// JSON forms of the memory records, for the modules that nest them; defined
// with their records in episode.cpp and research_record.cpp.
#include "tr_core/base/json.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/research_record.hpp"

namespace tr_memory {

void write_episode(tr_core::json::Writer& w, const Episode& e);
tr_core::json::Value episode_value(const Episode& e);
void decode(const tr_core::json::Node& n, Episode& e);
void decode(const tr_core::json::Node& n, Space& s);
void decode(const tr_core::json::Node& n, Kind& k);

namespace procedure {
void decode(const tr_core::json::Node& n, Procedure& p);
}

namespace research {
void write_research(tr_core::json::Writer& w, const Research& r);
tr_core::json::Value research_value(const Research& r);
void decode(const tr_core::json::Node& n, Research& r);
}  // namespace research

}  // namespace tr_memory
