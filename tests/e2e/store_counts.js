// Opens the daemon's store as the host application does (its SQLite add-on, the SQLCipher
// scheme with version 4 defaults, the raw key) and prints what it holds for one account as
// one JSON line: {"threads":N,"messages":M,"message_count_sum":S}.
// With a fourth argument "empty" it prints instead the account's threads that hold no
// message row: {"threads_without_messages":[ids...]}. With "thread" and a thread id it
// prints that thread of the account as stored, or null when there is none:
// {"labels":[...],"message_count":N,"messages":[ids ascending]}. With "threads" it prints
// every thread of the account in that form, one line each, its id under "thread_id". With
// "titles" it prints every thread of the account as the host lists it, one line each:
// {"thread_id":...,"subject":...,"participants":[names],"messages":[[subject, sender name]]},
// a participant or sender without a name given by its address, messages by id. With
// "states" it prints every thread's unread count and its messages' states, one line each:
// {"thread_id":ID,"unread_count":N,"unread":[ids ascending],"starred":[ids ascending]}.
// usage: node store_counts.js <add-on folder> <database path> <account id>
//        [empty|threads|titles|states]
//        node store_counts.js <add-on folder> <database path> <account id> thread <thread id>
//        (key in ORLIN_TEST_STORE_KEY)
'use strict';
const path = require('node:path');
const assert = require('node:assert/strict');

const [addonDir, dbPath, accountId, mode, threadId] = process.argv.slice(2);
const Database = require(path.join(addonDir, 'node_modules', 'better-sqlite3-multiple-ciphers'));
const hex = process.env.ORLIN_TEST_STORE_KEY;
assert.match(hex, /^[0-9a-f]{64}$/);

const db = new Database(dbPath, { fileMustExist: true });
db.pragma(`cipher='sqlcipher'`);
db.pragma('legacy=4');
db.pragma(`key="x'${hex}'"`);

const one = (sql) => db.prepare(sql).pluck().get(accountId);
if (mode === 'empty') {
  console.log(JSON.stringify({
    threads_without_messages: db.prepare(`SELECT thread_id FROM thread t WHERE account_id = ?
        AND NOT EXISTS (SELECT 1 FROM message m WHERE m.thread_id = t.thread_id)
        ORDER BY thread_id`).pluck().all(accountId),
  }));
  db.close();
  process.exit(0);
}
if (mode === 'threads') {
  const out = {};
  for (const row of db.prepare(`SELECT thread_id, labels_json, message_count FROM thread
      WHERE account_id = ? ORDER BY thread_id`).all(accountId)) {
    out[row.thread_id] = { labels: JSON.parse(row.labels_json), message_count: row.message_count,
      messages: [] };
  }
  for (const row of db.prepare(`SELECT thread_id, message_id FROM message WHERE account_id = ?
      ORDER BY message_id`).all(accountId)) {
    if (!(row.thread_id in out)) out[row.thread_id] = { labels: null, message_count: 0, messages: [] };
    out[row.thread_id].messages.push(row.message_id);
  }
  for (const [id, t] of Object.entries(out)) console.log(JSON.stringify({ thread_id: id, ...t }));
  db.close();
  process.exit(0);
}
if (mode === 'titles') {
  const name = (a) => (a.display_name ? a.display_name : a.email);
  const messages = db.prepare(`SELECT subject, from_json FROM message WHERE account_id = ?
      AND thread_id = ? ORDER BY message_id`);
  for (const row of db
           .prepare(`SELECT thread_id, subject, participants_json FROM thread
      WHERE account_id = ? ORDER BY thread_id`)
           .all(accountId)) {
    console.log(JSON.stringify({
      thread_id: row.thread_id,
      subject: row.subject,
      participants: JSON.parse(row.participants_json).map(name),
      messages: messages.all(accountId, row.thread_id)
                    .map((m) => [m.subject, name(JSON.parse(m.from_json))]),
    }));
  }
  db.close();
  process.exit(0);
}
if (mode === 'states') {
  const out = {};
  for (const row of db.prepare(`SELECT thread_id, unread_count FROM thread WHERE account_id = ?
      ORDER BY thread_id`).all(accountId)) {
    out[row.thread_id] = { unread_count: row.unread_count, unread: [], starred: [] };
  }
  for (const row of db.prepare(`SELECT thread_id, message_id, is_read, is_starred FROM message
      WHERE account_id = ? ORDER BY message_id`).all(accountId)) {
    if (!(row.thread_id in out)) out[row.thread_id] = { unread_count: null, unread: [], starred: [] };
    if (!row.is_read) out[row.thread_id].unread.push(row.message_id);
    if (row.is_starred) out[row.thread_id].starred.push(row.message_id);
  }
  for (const [id, t] of Object.entries(out)) console.log(JSON.stringify({ thread_id: id, ...t }));
  db.close();
  process.exit(0);
}
if (mode === 'thread') {
  const row = db.prepare(`SELECT labels_json, message_count FROM thread
      WHERE account_id = ? AND thread_id = ?`).get(accountId, threadId);
  console.log(JSON.stringify(row === undefined ? null : {
    labels: JSON.parse(row.labels_json),
    message_count: row.message_count,
    messages: db.prepare(`SELECT message_id FROM message WHERE account_id = ? AND thread_id = ?
        ORDER BY message_id`).pluck().all(accountId, threadId),
  }));
  db.close();
  process.exit(0);
}
console.log(JSON.stringify({
  threads: one('SELECT count(*) FROM thread WHERE account_id = ?'),
  messages: one(`SELECT count(*) FROM message m JOIN thread t ON t.thread_id = m.thread_id
                 WHERE t.account_id = ?`),
  message_count_sum: one('SELECT coalesce(sum(message_count), 0) FROM thread WHERE account_id = ?'),
}));
db.close();
