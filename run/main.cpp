#include "run/run_driver.h"

// Arguments and the environment are not used: the program always tidies the
// working directory.
int main() { return RunTikola(); }
