find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)

# Debian installs Boost 1.81 beside the default 1.74; ask for the exact one.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)

if(ORLIN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORLIN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# MIME parsing and charset conversion (libgmime-3.0-dev); pulls GLib.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# Zstandard (libzstd-dev), which packs the bodies the IMAP backend keeps between thread reads.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The daemon's allocator, and that of the benchmarks that stand for it; sanitized builds keep
# the sanitizer's own.
if(NOT ORLIN_SANITIZE AND NOT ORLIN_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
