#include "reverseproxy/daemon/authn/framework/authn_creds.h"
