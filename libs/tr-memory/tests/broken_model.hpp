#pragma once
// A ledger of its own with a broken embedding model configured: whatever needs the model fails to load it.
#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"

namespace tr_test {

struct BrokenModelLedger {
  TempDir models;
  EnvGuard env{"TR_MODELS_DIR", (write_file(models / "config.json", "{broken"), models.path().string())};
  TempDir dir;
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "ledger.db");
};

}  // namespace tr_test
