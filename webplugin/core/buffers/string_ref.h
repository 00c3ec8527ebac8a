// String references live with the owned strings.
#pragma once

#include "webplugin/core/buffers/string.h"
