#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
