// placeholder
#include "cryp_fixture.h"
