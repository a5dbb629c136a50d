// The SIGSYS handler of trapped_calls.h: a call that a seccomp filter
// trapped returns ENOSYS, which the C library and the program take as a
// kernel without that call (glibc for set_robust_list and rseq, the program
// for io_uring and statx). Any other SIGSYS (kill -SYS) acts as it would
// without the handler: deadly, or ignored where the program was started
// with SIGSYS ignored.
#include "platform/trapped_calls/trapped_calls.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>

namespace {

// The kernel's own struct sigaction, not the C library's.
struct KernelSignalAction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[64 / (8 * sizeof(unsigned long))];
};

constexpr unsigned long kSignalInfo = 0x4;        // SA_SIGINFO
constexpr unsigned long kHasRestorer = 0x4000000;  // SA_RESTORER
constexpr int kTrappedBySeccomp = 1;               // SYS_SECCOMP, si_code of a trapped call

// Set where the program was started with SIGSYS ignored (SIG_IGN).
bool started_ignoring = false;

// A null handler is the default action (SIG_DFL). `previous`, if given,
// receives the action replaced.
void SetAction(void (*handler)(int, siginfo_t*, void*), unsigned long flags,
               KernelSignalAction* previous = nullptr) {
  KernelSignalAction action;
  action.handler = handler;
  action.flags = flags;
  action.restorer = kSignalReturn;
  if (kSignalReturn != nullptr) action.flags |= kHasRestorer;
  for (unsigned long& word : action.mask) word = 0;
  // Should it fail, the program runs as it would have without it.
  RawSystemCall(__NR_rt_sigaction, SIGSYS, reinterpret_cast<long>(&action),
                reinterpret_cast<long>(previous), sizeof action.mask);
}

void AnswerSigsys(int, siginfo_t* info, void* context) {
  if (info->si_code == kTrappedBySeccomp) {
    SetTrappedCallResult(context, -ENOSYS);
    return;
  }
  // Not a trapped call: ignored as the program's start left it, or else the
  // default action, once this handler returns and the signal is no longer
  // blocked.
  if (started_ignoring) return;
  SetAction(nullptr, 0);
  RawSystemCall(__NR_kill, RawSystemCall(__NR_getpid, 0, 0, 0, 0), SIGSYS, 0, 0);
}

}  // namespace

extern "C" void AnswerTrappedCalls() {
  KernelSignalAction previous;
  previous.handler = nullptr;
  SetAction(AnswerSigsys, kSignalInfo, &previous);
  // SIG_IGN is the handler 1; a SIGSYS ignored so at exec stays ignored.
  started_ignoring = reinterpret_cast<unsigned long>(previous.handler) == 1;
}
