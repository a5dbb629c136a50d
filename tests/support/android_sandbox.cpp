// Starts a command under the system-call allowlist of an Android release, as
// Android's zygote confines every app process (Termux and what it starts):
// a call on the list is let through, any other, and any call made through
// another machine's convention, is trapped, so that the kernel sends SIGSYS,
// which kills a process that has no handler for it ("Bad system call").
//   android_sandbox ALLOWLIST COMMAND [ARGUMENT...]
// ALLOWLIST holds one "name number" a line, the numbers this machine's.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
constexpr unsigned kThisMachine = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kThisMachine = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kThisMachine = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kThisMachine = AUDIT_ARCH_I386;
#else
constexpr unsigned kThisMachine = 0;  // Android runs on none other
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: android_sandbox ALLOWLIST COMMAND [ARGUMENT...]\n");
    return 2;
  }
  if (kThisMachine == 0) {
    std::fprintf(stderr, "android_sandbox: Android has no allowlists for this machine\n");
    return 126;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::fprintf(stderr, "android_sandbox: cannot read %s\n", argv[1]);
    return 126;
  }
  std::vector<unsigned> allowed;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string name;
    long number = -1;
    if (!(words >> name >> number) || number < 0) {
      std::fprintf(stderr, "android_sandbox: %s: not \"name number\": %s\n", argv[1], line.c_str());
      return 126;
    }
    allowed.push_back(static_cast<unsigned>(number));
  }
  // A classic BPF jump reaches at most 255 instructions on, so each allowed
  // number gets its own return.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisMachine, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (unsigned number : allowed) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  if (filter.size() > BPF_MAXINSNS) {
    std::fprintf(stderr, "android_sandbox: %s lists too many calls for one filter\n", argv[1]);
    return 126;
  }
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("android_sandbox: seccomp");
    return 126;
  }
  // execve is on every release's list; should it not be on this one, the
  // exec itself is trapped and this process dies of it.
  execvp(argv[2], argv + 2);
  std::perror("android_sandbox: exec");
  return 127;
}
