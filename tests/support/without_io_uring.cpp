// Starts a command with io_uring refused, as a container's seccomp profile or
// an old kernel refuses it: io_uring_setup fails with ENOSYS ("missing") or
// EPERM ("refused"). The filter holds for the command and everything it starts.
//   without_io_uring missing|refused COMMAND [ARGUMENT...]
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "missing") != 0 && std::strcmp(argv[1], "refused") != 0)) {
    std::fprintf(stderr, "usage: without_io_uring missing|refused COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const unsigned error = std::strcmp(argv[1], "missing") == 0 ? ENOSYS : EPERM;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("without_io_uring: seccomp");
    return 126;
  }
  execvp(argv[2], argv + 2);
  std::perror("without_io_uring: exec");
  return 127;
}
