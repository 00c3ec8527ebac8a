#include "reverseproxy/daemon/authn/framework/authn_flow.h"
