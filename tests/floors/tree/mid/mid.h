#pragma once
#include "base/high/high.h"
