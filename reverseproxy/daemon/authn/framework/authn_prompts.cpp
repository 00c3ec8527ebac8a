#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
