// The production image's main: the first task. The first process starts here once the
// process layer exists; until then start-up ends by powering off.
#include "kruntime/kruntime.h"

int main() { return 0; }
