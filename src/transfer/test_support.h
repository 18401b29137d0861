#pragma once
// Fixtures of the transfer tests: private temporary directories, files, a store in one,
// and a reporter that keeps every progress it is given.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite_store.h"
#include "transfer/import_progress.h"
#include "transfer/ingest.h"

namespace orlin::transfer::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path file(std::string_view name) const { return path_ / std::string(name); }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
unsigned file_mode(const fs::path& path);

class RecordingReporter final : public ImportReporter {
 public:
  void report(const ImportProgress& progress) override { seen.push_back(progress); }
  std::vector<ImportProgress> seen;
};

// A plaintext store at `path`, opened as the daemon opens it.
std::unique_ptr<store::SqliteMailStore> open_store(const fs::path& path);

// A small RFC 5322 message; `id` empty leaves the Message-ID out.
std::string message(std::string_view id, std::string_view subject, std::string_view body,
                    std::string_view from = "Ann <ann@example.org>");

}  // namespace orlin::transfer::testing
