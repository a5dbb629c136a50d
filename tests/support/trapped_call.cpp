// Makes a system call that no Android release lets an app make
// (io_uring_setup) and says so if it returns: under android_sandbox it must
// not, the process dies of SIGSYS. A program of the C library's usual start
// dies even earlier, of set_robust_list.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main() {
  const long result = syscall(__NR_io_uring_setup, 0, nullptr);
  std::printf("io_uring_setup returned %ld: the call was not trapped\n", result);
  return 1;
}
