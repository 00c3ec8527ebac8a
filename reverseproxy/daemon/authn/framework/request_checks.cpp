#include "reverseproxy/daemon/authn/framework/request_checks.h"
