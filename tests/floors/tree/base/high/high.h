#pragma once
#include "base/low/low.h"
#include "base/own.h"
