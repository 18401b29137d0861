// Plays the host application against a store the daemon created: opens it with the
// host's add-on and the raw key, reads what the daemon wrote, writes one embedding row.
// usage: node host_interop.js <add-on folder> <database path>   (key in ORLIN_TEST_STORE_KEY)
'use strict';
const path = require('node:path');
const assert = require('node:assert/strict');

const [addonDir, dbPath] = process.argv.slice(2);
const Database = require(path.join(addonDir, 'node_modules', 'better-sqlite3-multiple-ciphers'));
const hex = process.env.ORLIN_TEST_STORE_KEY;
assert.match(hex, /^[0-9a-f]{64}$/);

const db = new Database(dbPath, { fileMustExist: true });
// The host's settings for our files, in this order: the SQLCipher scheme with version 4
// defaults, then the raw key.
db.pragma(`cipher='sqlcipher'`);
db.pragma('legacy=4');
db.pragma(`key="x'${hex}'"`);
db.pragma('foreign_keys=ON');

const out = {};
out.schema_version = db.prepare('SELECT version FROM schema_meta WHERE id = 1').pluck().get();
out.journal_mode = db.pragma('journal_mode', { simple: true });
out.threads = db.prepare('SELECT thread_id, subject FROM thread ORDER BY thread_id').all();
out.search = db
  .prepare(`SELECT t.thread_id FROM thread_search s JOIN thread t ON t.rowid = s.rowid
            WHERE thread_search MATCH 'quarterly'`)
  .pluck()
  .all();
const vector = Buffer.alloc(8);
vector.writeFloatLE(0.25, 0);
vector.writeFloatLE(-1.5, 4);
db.prepare(`INSERT INTO message_embedding(message_id, thread_id, account_id, model_version, vector,
            indexed_at_ms) VALUES (?, ?, ?, ?, ?, ?)`)
  .run('m1', 'imap-t1', 'acct', 'host-model-1', vector, 1234);
db.close();
process.stdout.write(JSON.stringify(out));
