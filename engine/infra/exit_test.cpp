// The process ends cleanly while the runtime's never-joined threads are still inside
// OpenSSL: the helper returns from main with them digesting.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace {

int run_helper() {
  char path[] = EXIT_HELPER;
  char* argv[] = {path, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(ProcessExit, EndsCleanlyWhileRuntimeThreadsAreInOpenSsl) {
  // Each exit races the threads' OpenSSL calls: one run seldom shows a fault, forty nearly always.
  for (int i = 0; i < 40; ++i) {
    const int status = run_helper();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << i << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
  }
}

}  // namespace
