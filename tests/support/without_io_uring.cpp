// Starts a command with io_uring refused, as a container's seccomp profile or
// an old kernel refuses it: io_uring_setup fails with ENOSYS ("missing") or
// EPERM ("refused"); or with a ring that is set up but then fails
// ("broken": io_uring_enter fails with EPERM, as under a profile that names
// the calls one by one). The filter holds for the command and everything it
// starts.
//   without_io_uring missing|refused|broken COMMAND [ARGUMENT...]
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
  const bool missing = argc >= 3 && std::strcmp(argv[1], "missing") == 0;
  const bool refused = argc >= 3 && std::strcmp(argv[1], "refused") == 0;
  const bool broken = argc >= 3 && std::strcmp(argv[1], "broken") == 0;
  if (!missing && !refused && !broken) {
    std::fprintf(stderr, "usage: without_io_uring missing|refused|broken COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const unsigned error = missing ? ENOSYS : EPERM;
  const unsigned call = broken ? __NR_io_uring_enter : __NR_io_uring_setup;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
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
