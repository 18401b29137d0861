// jemalloc's settings for the whole process, read at its first allocation (MALLOC_CONF in
// the environment still overrides them for a measurement).
//
// glibc's allocator, limited to two arenas so that what one thread frees is reused by the
// others, made every thread queue on an arena lock: the MIME parsing threads, the IMAP
// threads and the store's thread, whose SQLite allocates and frees a few small blocks per
// row. Alternating runs on one machine: the realistic 20,000-message first sync took
// 16.9-18.6 s with it and 13.0-13.7 s with these settings, peaking at 98-101 MiB against
// 106-108 (70-73 MiB restarted, against 74-75); a 20,000-message mbox import went from
// 3,100-3,600 messages a second to 5,200-5,600.
//
// jemalloc's own defaults (four arenas a core, freed pages kept ten seconds) were as quick
// but held 100 MiB once restarted, and eight arenas as much: one arena with small thread
// caches keeps glibc's peak. Two arenas each kept partly used slabs and freed pages of their
// own: a 100,000-message first sync peaked 10 MB higher with them, and took as long. Freed
// pages handed back within half a second cost the store's thread a tenth of its time in
// madvise and the page faults after it (every one of them flushes the other cores' page
// tables): two seconds, lazily freed first, cost none of that speed for a few MiB of peak.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the name jemalloc looks up.
[[gnu::visibility("default"), gnu::used]] const char* malloc_conf =
    "background_thread:true,narenas:1,tcache_max:4096,dirty_decay_ms:2000,muzzy_decay_ms:2000";
}
