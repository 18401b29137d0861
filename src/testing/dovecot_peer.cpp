/*
 * Writes a Dovecot configuration for one pair of ports, launches the server on it and drives it
 * from tests. The constructor prepares folders, certificate and an empty user file, then picks
 * ports, writes the configuration and calls start(), trying again with new ports if that fails.
 * Those files outlive stop(), so a later start() finds the same ports, users and mail. add_user()
 * grows the user file while the server runs, and save() goes through doveadm(), which runs the
 * command-line tool against the same configuration and waits for it to end.
 */
#include "testing/dovecot_peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orlin::testing {
namespace fs = std::filesystem;

namespace {

// Dovecot's usual lower limit for mail uids is above 8, so the configuration sets first_valid_uid
// to this value as well as mail_uid.
constexpr const char* kMailUid = "8";

// Builds the whole dovecot.conf as text. Every path hangs off `root`, which keeps servers with
// different roots apart, and a leading `<` makes Dovecot read the value from the named file. The
// home pattern ends in `/home/%u`, which must match the folder add_user() creates.
std::string config_text(const fs::path& root, std::uint16_t imap, std::uint16_t imaps,
                        DovecotPeer::Capabilities caps) {
  const std::string r = root.string();
  std::ostringstream c;
  c << "instance_name = orlin-test-" << imap << "\n"
    << "base_dir = " << r << "/run\n"
    << "state_dir = " << r << "/state\n"
    << "log_path = " << r << "/log/dovecot.log\n"
    << "protocols = imap\n"
    << "listen = 127.0.0.1\n"
    << "default_internal_user = dovecot\n"
    << "default_login_user = dovenull\n"
    << "first_valid_uid = " << kMailUid << "\n"
    << "last_valid_uid = 0\n"
    << "mail_uid = " << kMailUid << "\n"
    << "mail_gid = " << kMailUid << "\n"
    << "mail_privileged_group =\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << r << "/tls/cert.pem\n"
    << "ssl_key = <" << r << "/tls/key.pem\n"
    << "ssl_min_protocol = TLSv1.2\n"
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = plain login\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r
    << "/users\n}\n"
    << "userdb {\n  driver = passwd-file\n  args = username_format=%u " << r << "/users\n"
    << "  default_fields = uid=" << kMailUid << " gid=" << kMailUid << " home=" << r
    << "/home/%u\n}\n"
    << "mail_location = maildir:~/Maildir\n"
    << "namespace inbox {\n  inbox = yes\n  separator = /\n"
    << "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n"
    << "  mailbox Sent {\n    special_use = \\Sent\n    auto = subscribe\n  }\n"
    << "  mailbox Trash {\n    special_use = \\Trash\n    auto = subscribe\n  }\n"
    << "  mailbox Junk {\n    special_use = \\Junk\n    auto = create\n  }\n"
    << "  mailbox Archive {\n    special_use = \\Archive\n    auto = create\n  }\n}\n"
    << "mail_plugins = $mail_plugins quota\n"
    << "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n"
    << "  mail_max_userip_connections = 50\n";
  // The `protocol imap` block is still open here, so this line lands inside it; the brace that
  // closes it is written afterwards in both modes. Without a leading `+`, the value replaces
  // Dovecot's own capability list instead of adding to it.
  if (caps == DovecotPeer::Capabilities::Reduced) {
    c << "  imap_capability = IMAP4rev1 LITERAL+ ENABLE\n";
  }
  c << "}\n"
    << "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n"
    << "  quota_rule = *:storage=50M\n  quota_rule2 = *:messages=10000\n}\n"
    << "service imap-login {\n"
    << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap << "\n  }\n"
    << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imaps
    << "\n    ssl = yes\n  }\n}\n";
  return c.str();
}

// Takes a path that already exists, and changes that one entry only, not what lies below it.
void chown_mail(const fs::path& p) {
  if (::chown(p.c_str(), 8, 8) != 0) {
    // Not root: the mail processes then run as this user anyway.
  }
}

}  // namespace

DovecotPeer::DovecotPeer(Capabilities caps) {
  const fs::path root = dir_.path();
  for (const char* d : {"run", "state", "log", "tls", "home"}) fs::create_directories(root / d);
  // The temporary directory itself must be reachable by the mail user.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The mail processes create each user's Maildir below this folder, so they need to own it when
  // the server runs as root.
  chown_mail(root / "home");
  CertSpec spec;
  spec.common_name = "localhost";
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  const TestCert cert = issue_cert(spec, nullptr);
  dir_.write("tls/cert.pem", cert.pem());
  dir_.write("tls/key.pem", cert.key_pem());
  fingerprint_ = cert.fingerprint_hex();
  // The passwd-file has to exist before Dovecot starts, even with no users in it; add_user()
  // appends to it later.
  dir_.write("users", "");
  // A port found free may be taken by another test's peer before dovecot listens on it
  // (dovecot then stops: "Address already in use"); such a start is tried again on others.
  for (int attempt = 0; attempt < 5; ++attempt) {
    imap_port_ = free_tcp_port();
    imaps_port_ = free_tcp_port();
    while (imaps_port_ == imap_port_) imaps_port_ = free_tcp_port();
    // Written again on each attempt because the ports are part of the text. If all five attempts
    // fail, the constructor still returns, with no process held, and running() is false.
    dir_.write("dovecot.conf", config_text(root, imap_port_, imaps_port_, caps));
    if (start()) return;
    stop();
  }
}

DovecotPeer::~DovecotPeer() = default;

bool DovecotPeer::start() {
  const fs::path& root = dir_.path();
  // `-F` keeps Dovecot in the foreground, so the process held here is the server's master itself
  // and its running() tells whether the server is alive.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", (root / "dovecot.conf").string()},
      root / "log/foreground.out");
  // The ports answering is not enough: another process may hold one of them.
  if (wait_for_port(imaps_port_) && wait_for_port(imap_port_) && process_->running()) return true;
  // Copies the server's own log to the test's error output, because the temporary folder holding
  // it may be gone by the time someone looks.
  std::ifstream log(root / "log/dovecot.log");
  std::stringstream text;
  text << log.rdbuf();
  fprintf(stderr, "dovecot did not start: %s\n", text.str().c_str());
  return false;
}

void DovecotPeer::stop() { process_.reset(); }

// An empty pointer means stopped, or never started successfully by the constructor.
bool DovecotPeer::running() const { return process_ && process_->running(); }

std::string DovecotPeer::add_user(const std::string& name) {
  {
    // The inner block closes the file before its time is set below; a write flushed later would
    // overwrite that time. The empty fields after the password leave uid, gid and home to the
    // `default_fields` of the configuration.
    std::ofstream users(dir_.path() / "users", std::ios::app);
    users << name << ":{PLAIN}" << password_of(name) << "::::::\n";
  }
  // Dovecot re-reads a passwd-file when its modification time changes; two additions within
  // one second would look unchanged, so every addition gets a time of its own.
  static long bump = 0;
  // The counter is shared by all peers in the process and only grows: two users added at the same
  // instant get times one and two seconds ahead, so the file looks changed both times.
  const auto stamp = fs::file_time_type::clock::now() + std::chrono::seconds(++bump);
  fs::last_write_time(dir_.path() / "users", stamp);
  fs::create_directories(dir_.path() / "home" / name);
  chown_mail(dir_.path() / "home" / name);
  return name;
}

// Input and output pass through two fixed files in the server's folder, so calls on one peer must
// not overlap. Using files instead of pipes means a large input or output cannot block both sides.
DovecotPeer::Outcome DovecotPeer::doveadm(const std::vector<std::string>& args,
                                          const std::string& input) const {
  const fs::path in = dir_.path() / "doveadm.in";
  const fs::path out = dir_.path() / "doveadm.out";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << input;
  }
  std::vector<std::string> argv = {"/usr/bin/doveadm", "-c", (dir_.path() / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers refer into the strings of `argv`, which must not change from here until the
  // spawn; the closing null ends the list.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so standard error is joined to standard output
  // only after that already points at the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A status of -1 stands for a tool that could not be spawned or was ended by a signal;
    // otherwise it is the tool's exit code.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  outcome.output = text.str();
  return outcome;
}

bool DovecotPeer::save(const std::string& user, const std::string& mailbox,
                       const std::string& message) const {
  return doveadm({"save", "-u", user, "-m", mailbox}, message).status == 0;
}

}  // namespace orlin::testing
