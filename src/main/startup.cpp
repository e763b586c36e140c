#include "main/startup.h"

int run_stub(int, char**) { return 1; }
