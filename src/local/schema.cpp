/*
 * Lays out the local database with one idempotent script and adds later columns by checking for
 * them first. create_schema runs kCreate through Conn::script; each table uses IF NOT EXISTS and
 * the single-row tables are seeded with INSERT OR IGNORE, so existing data is kept. migrate then
 * calls addColumn, which reads table_info and alters the table only when the column is absent.
 */
#include "local/schema.h"

#include <string>

namespace tarvo::local {

namespace {

// CHECK(id = 1) keeps sync_state and revision at one row each. The closing UPDATE marks runs still
// 'running' as 'interrupted', stamped in Unix milliseconds, so Journal::Append refuses any further
// frames for them.
constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS records (
  store TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (store, key)
);
CREATE TABLE IF NOT EXISTS sync_meta (
  store TEXT NOT NULL,
  key TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  edit INTEGER NOT NULL DEFAULT 0,
  modified_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (store, key)
);
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  origin TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  cursor INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER NOT NULL DEFAULT 0,
  issue TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO sync_state(id) VALUES (1);
CREATE TABLE IF NOT EXISTS revision (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO revision(id, value) VALUES(1, 0);
CREATE TABLE IF NOT EXISTS runs (
  request_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE TABLE IF NOT EXISTS run_events (
  request_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  frame BLOB NOT NULL,
  PRIMARY KEY (request_id, ordinal)
);
UPDATE runs SET state='interrupted',finished_at=unixepoch()*1000 WHERE state='running';
)sql";

}  // namespace

Status create_schema(Conn& conn) { return conn.script(kCreate); }

Status addColumn(Conn& conn, std::string_view table, std::string_view column, std::string_view definition) {
  bool present = false;
  const std::string info = "PRAGMA table_info(" + std::string(table) + ")";
  // Column 1 of table_info is the column name; a match on any row sets present.
  TARVO_TRY(conn.query(info, {}, [&](const Row& row) { present = present || row.text(1) == column; }));
  if (present) return {};
  // Names are joined into the text because SQL placeholders cannot stand for table or column
  // names.
  const std::string alter =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(definition);
  TARVO_TRY(conn.exec(alter));
  return {};
}

// The account column is added here rather than in kCreate, so files created before it gain it;
// Store::state selects account, so migrate must run first.
Status migrate(Conn& conn) { return addColumn(conn, "sync_state", "account", "TEXT NOT NULL DEFAULT ''"); }

}  // namespace tarvo::local
