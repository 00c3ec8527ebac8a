#include "reverseproxy/daemon/authn/framework/authn_outcomes.h"
