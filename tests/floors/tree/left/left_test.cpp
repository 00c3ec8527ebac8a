#include "left/left.h"
#include "tests/peer.h"
