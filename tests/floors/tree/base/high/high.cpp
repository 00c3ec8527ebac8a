#include "base/high/high.h"
#include "high.h"
