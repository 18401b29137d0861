// Runs a program in a mount namespace of its own in which a given file stands in for
// /etc/hosts, so that a whole-daemon test can point a public host name (the Gmail API host,
// Microsoft Graph) at a loopback address of the test's own without touching the machine's
// name resolution or the program under test.
//
// usage: orlin_ns_run ARGS...   with ORLIN_NS_HOSTS=<hosts file> and ORLIN_NS_EXEC=<program>
// The program is executed with ARGS (argv[0] becomes the program's path). Needs the right
// to make mount namespaces (root, or CAP_SYS_ADMIN); exits 111 with a line on standard
// error when it cannot set the namespace up.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const char* hosts = std::getenv("ORLIN_NS_HOSTS");
  const char* program = std::getenv("ORLIN_NS_EXEC");
  if (hosts == nullptr || program == nullptr) {
    std::fprintf(stderr, "orlin_ns_run: ORLIN_NS_HOSTS and ORLIN_NS_EXEC must be set\n");
    return 111;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "orlin_ns_run: unshare: %s\n", std::strerror(errno));
    return 111;
  }
  // Mounts made here must not propagate back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "orlin_ns_run: make / private: %s\n", std::strerror(errno));
    return 111;
  }
  if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "orlin_ns_run: bind %s over /etc/hosts: %s\n", hosts,
                 std::strerror(errno));
    return 111;
  }
  unsetenv("ORLIN_NS_HOSTS");
  unsetenv("ORLIN_NS_EXEC");
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program, args.data());
  std::fprintf(stderr, "orlin_ns_run: exec %s: %s\n", program, std::strerror(errno));
  return 111;
}
