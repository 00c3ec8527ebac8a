#pragma once
#include "left/left.h"
#include "right/right_only.h"
