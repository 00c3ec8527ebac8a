#include "reverseproxy/daemon/azn/azn_authorize.h"
