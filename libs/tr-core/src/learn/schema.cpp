/*
 * Registers the SQL for the learning tables in three numbered steps: 2 creates them, 4 and 6 add
 * columns and fill them for rows already present. Steps 4 and 6 alter tables made by 2, so they
 * depend on running after it.
 */
#include "learn/schema.hpp"

#include "tr_core/base/db.hpp"

namespace tr_core::learn {

void add_schema(db::Schema& schema) {
  // The vector tables carry no reference column: their rowid equals patterns.seq or episodes.id,
  // so those numbers must stay fixed while a vector exists. Vectors must have 384 elements. With
  // foreign keys enforced, deleting a goal or task keeps its episodes with the reference set to
  // null, while goal_patterns rows go with the goal.
  schema.add(2, R"sql(
CREATE TABLE patterns (
  seq                INTEGER PRIMARY KEY, -- stable rowid for pattern_vec
  id                 TEXT NOT NULL UNIQUE,
  trigger            TEXT NOT NULL,
  guidance           TEXT NOT NULL,
  scope              TEXT NOT NULL CHECK (scope IN ('global','repo','language','site')),
  scope_value        TEXT NOT NULL DEFAULT '',
  confidence         REAL NOT NULL,
  status             TEXT NOT NULL CHECK (status IN ('pending','approved','rejected')),
  origin             TEXT NOT NULL CHECK (origin IN ('learned','user')),
  source_episode_ids TEXT NOT NULL DEFAULT '[]',
  uses               INTEGER NOT NULL DEFAULT 0,
  last_used_at       TEXT,
  last_decay_at      TEXT NOT NULL,
  created_at         TEXT NOT NULL,
  updated_at         TEXT NOT NULL
);
-- Patterns that were given to the planner for a goal.
CREATE TABLE goal_patterns (
  goal_id    TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  pattern_id TEXT NOT NULL REFERENCES patterns(id) ON DELETE CASCADE,
  PRIMARY KEY (goal_id, pattern_id)
);
CREATE TABLE episodes (
  id            INTEGER PRIMARY KEY,
  kind          TEXT NOT NULL CHECK (kind IN ('task','replan','feedback','web_test')),
  goal_id       TEXT REFERENCES goals(id) ON DELETE SET NULL,
  task_id       TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  outcome       TEXT NOT NULL CHECK (outcome IN ('pass','fail','corrected','up','down')),
  summary       TEXT NOT NULL,
  details       TEXT NOT NULL DEFAULT '{}',
  duration_secs INTEGER,
  patterns_used TEXT NOT NULL DEFAULT '[]',
  reflected_at  TEXT,
  created_at    TEXT NOT NULL
);
CREATE INDEX episodes_unreflected ON episodes(reflected_at, id);
CREATE VIRTUAL TABLE pattern_vec USING vec0(embedding float[384] distance_metric=cosine);
CREATE VIRTUAL TABLE episode_vec USING vec0(embedding float[384] distance_metric=cosine);
)sql");
  // Existing rows get a uid before the unique index is built. A unique index in SQLite accepts
  // several nulls, so an insert without a uid succeeds and the trigger then fills in 16 hex digits
  // made from 8 random bytes.
  schema.add(4, R"sql(
ALTER TABLE episodes ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN embed_text TEXT NOT NULL DEFAULT '';
UPDATE episodes SET uid = lower(hex(randomblob(8))), embed_text = summary;
CREATE UNIQUE INDEX episodes_uid ON episodes(uid);
CREATE TRIGGER episodes_uid AFTER INSERT ON episodes WHEN NEW.uid IS NULL
BEGIN
  UPDATE episodes SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id;
END;
)sql");
  // Which embedder made each stored vector; earlier vectors came from the model.
  schema.add(6, R"sql(
ALTER TABLE patterns ADD COLUMN embedder TEXT;
ALTER TABLE episodes ADD COLUMN embedder TEXT;
UPDATE patterns SET embedder = 'minilm' WHERE seq IN (SELECT rowid FROM pattern_vec);
UPDATE episodes SET embedder = 'minilm' WHERE id IN (SELECT rowid FROM episode_vec);
)sql");
}

}  // namespace tr_core::learn
