// The model-call log.
#include "store/impl.hpp"

namespace tr_core::store {

using namespace detail;

// Appends model calls to the llm_calls table and answers two questions from it: how the latest
// calls of one purpose and backend fared, and what every pair of purpose and backend used in
// total. Both answers are aggregated in SQL, so no single call is read back. A row's created_at is
// the moment of recording.
void Store::record_llm_call(const LlmCall& call) {
  guard([&] {
    exec(impl_->db,
         "INSERT INTO llm_calls (purpose, backend, model, ok, error, input_tokens, output_tokens, duration_ms, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
         call.purpose, call.backend, call.model, call.ok, call.error, call.input_tokens, call.output_tokens,
         call.duration_ms, time::format_store(time::now()));
  });
}

std::pair<std::int64_t, std::int64_t> Store::llm_success(std::string_view purpose, std::string_view backend,
                                                         std::int64_t limit) {
  return guard([&] {
    // The limit belongs in the inner query, since the outer aggregate gives one row whatever the
    // limit. With limit 3 and newest ok values 1, 0, 1 the result is {2, 3}; without calls it is
    // {0, 0}.
    auto st = prepare(impl_->db,
                      "SELECT COALESCE(SUM(ok), 0), COUNT(*) FROM\n"
                      "(SELECT ok FROM llm_calls WHERE purpose = ?1 AND backend = ?2 ORDER BY id DESC LIMIT ?3)");
    bind_all(st, purpose, backend, limit);
    st.executeStep();
    Row row(st);
    return std::pair{row.integer(0), row.integer(1)};
  });
}

std::vector<LlmUsage> Store::llm_usage() {
  return guard([&] {
    // SUM gives NULL for a group in which every token count is NULL; COALESCE makes that 0.
    auto st = prepare(impl_->db,
                      "SELECT purpose, backend, COUNT(*), SUM(ok), COALESCE(SUM(input_tokens),0), "
                      "COALESCE(SUM(output_tokens),0)\n"
                      "FROM llm_calls GROUP BY purpose, backend ORDER BY purpose, backend");
    std::vector<LlmUsage> out;
    while (st.executeStep()) {
      Row row(st);
      out.push_back({row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(4), row.integer(5)});
    }
    return out;
  });
}

}  // namespace tr_core::store
