#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
