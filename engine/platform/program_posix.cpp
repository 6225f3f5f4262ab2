#include "platform/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace engine_platform::program {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

infra::Expected<Output, infra::io::Error> run(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/')
    return infra::unexpected(infra::io::Error::custom(infra::io::ErrorKind::InvalidInput, "program path is not absolute"));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return infra::unexpected(infra::io::Error::last_os_error());
  Fd rd{p[0]}, wr{p[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return infra::unexpected(infra::io::Error::from_errno(rc));
  ::close(wr.fd);
  wr.fd = -1;

  Output o;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n > 0) {
      o.out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - o.out.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return infra::unexpected(infra::io::Error::last_os_error());
  }
  o.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

}  // namespace engine_platform::program
