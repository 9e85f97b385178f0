#include "DesktopEnvironment.h"

// Windows always has its desktop, and Qt finds its folders itself.
void PrepareDesktopEnvironment() {}
