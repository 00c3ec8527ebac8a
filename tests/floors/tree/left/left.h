#pragma once
#include "mid/mid.h"
