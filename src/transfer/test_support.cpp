/*
 * Gives the transfer tests a scratch directory tied to an object's lifetime, plus helpers that
 * write, read and stat files, open a mail store and build a message. A failed mkdtemp, write or
 * store open is recorded as a gtest failure, while the read and mode helpers answer a missing file
 * with an empty string or 0.
 */
#include "transfer/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orlin::transfer::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orlin-transfer-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a mutable buffer and path_ is
  // taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only directories; give the owner the right back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Both is_directory and chmod follow symlinks, so without the second test a link could change
    // the mode of a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::unique_ptr<store::SqliteMailStore> open_store(const fs::path& path) {
  auto s = store::MailStore::open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

std::string message(std::string_view id, std::string_view subject, std::string_view body,
                    std::string_view from) {
  std::string m = "From: " + std::string(from) + "\nTo: Bob <bob@example.org>\n";
  if (!id.empty()) m += "Message-ID: " + std::string(id) + "\n";
  m += "Subject: " + std::string(subject) + "\nDate: Tue, 01 Dec 2026 10:00:00 +0000\n\n";
  m += body;
  return m;
}

}  // namespace orlin::transfer::testing
