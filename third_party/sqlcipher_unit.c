/* The SQLCipher amalgamation as one unit with the one thing the store changes in it: where
 * the random bytes of each encrypted page come from.
 *
 * SQLCipher fills the reserved tail of every page it encrypts (the page's IV, then room for
 * its HMAC) with fresh random bytes, asking OpenSSL's RAND_bytes for each page under a
 * process-wide mutex. A sync commits thousands of pages a second, and those calls took some
 * 6 % of the writer's time: each runs the DRBG's whole generate step for 80 bytes. Here the
 * same generator is asked for a pool of bytes at a time, per thread, and each page takes the
 * next unused stretch of it; the bytes are the DRBG's output as before, none is handed out
 * twice (a taken stretch is wiped), and what the file holds is unchanged in form. A fork
 * leaves the child an empty pool, so a child never repeats its parent's IVs. */
#include "sqlite3.c"

#include <pthread.h>

enum { ORLIN_RANDOM_POOL = 16384, ORLIN_RANDOM_POOLED_MOST = 1024 };

static _Thread_local unsigned char orlin_pool[ORLIN_RANDOM_POOL];
static _Thread_local int orlin_pool_left = 0;
static int (*orlin_provider_random)(void *, void *, int) = NULL;

static void orlin_pool_forget(void) {
  sqlcipher_memset(orlin_pool, 0, sizeof orlin_pool);
  orlin_pool_left = 0;
}

static int orlin_pooled_random(void *ctx, void *buffer, int length) {
  /* Keys and salts (rare, and larger requests) come from the generator directly. */
  if (length <= 0 || length > ORLIN_RANDOM_POOLED_MOST) {
    return orlin_provider_random(ctx, buffer, length);
  }
  if (orlin_pool_left < length) {
    if (orlin_provider_random(ctx, orlin_pool, ORLIN_RANDOM_POOL) != SQLITE_OK) {
      orlin_pool_forget();
      return SQLITE_ERROR;
    }
    orlin_pool_left = ORLIN_RANDOM_POOL;
  }
  unsigned char *from = orlin_pool + (ORLIN_RANDOM_POOL - orlin_pool_left);
  memcpy(buffer, from, (size_t)length);
  sqlcipher_memset(from, 0, (sqlite_uint64)length);
  orlin_pool_left -= length;
  return SQLITE_OK;
}

static void orlin_pool_at_fork(void) { pthread_atfork(NULL, NULL, orlin_pool_forget); }

/* Run by sqlite3_initialize (SQLITE_EXTRA_INIT): SQLCipher's own setup, then its provider's
 * random source pooled. Every codec reads the provider through the one pointer patched
 * here, and no database is open before the first initialisation. */
int orlin_sqlcipher_extra_init(const char *arg) {
  int rc = sqlcipher_extra_init(arg);
  if (rc != SQLITE_OK) return rc;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, orlin_pool_at_fork);
  sqlite3_mutex_enter(sqlcipher_mutex(SQLCIPHER_MUTEX_PROVIDER));
  if (default_provider && default_provider->random != orlin_pooled_random) {
    orlin_provider_random = default_provider->random;
    default_provider->random = orlin_pooled_random;
  }
  sqlite3_mutex_leave(sqlcipher_mutex(SQLCIPHER_MUTEX_PROVIDER));
  return SQLITE_OK;
}
