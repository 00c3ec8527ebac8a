#include "reverseproxy/daemon/authn/framework/authn_mechanism_select.h"
