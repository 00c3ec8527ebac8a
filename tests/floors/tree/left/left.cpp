#include "left/left.h"
#include "generated_by_the_build.h"
