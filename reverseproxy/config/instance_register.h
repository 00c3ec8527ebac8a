// Registration of a reverse-proxy instance with the policy server: the instance's server
// (its account, key directory and groups) and the policy objects that the reverse-proxy
// servers use, the object space "/Vexgard" with its ACL "default-vexgard", the instance's
// server object and the switch-user groups; and their removal.
#pragma once

#include <string>

#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/cfg_io.h"
#include "webruntime/ksadminapi/ksadminapi.h"

namespace vrwebcfg {

// The policy names of an instance. `instanceServerName` is what usesInstanceServerName says:
// "<instance>-vexgardd" and "/Vexgard/<host>-<instance>" when it holds, else the names of an
// older "default" instance, "vexgardd" and "/Vexgard/<host>".
std::string policyServerName(const CfgValues& values, bool instanceServerName = true);
std::string policyServerObject(const CfgValues& values, bool instanceServerName = true);

// A login of the run's administrator (ID, password and domain of the values). Null when it
// fails; *message then holds the response's message, empty when no response came back.
kqadmin_context adminLogin(const CfgValues& values, std::string* message);
// The same login for a run: a refusal, or no answer at all, is shown and traced.
kqadmin_context runLogin(WebConfigIO& io, const CfgValues& values);
// Ends the context and frees it; null is passed over.
void adminLogout(kqadmin_context ctx);

// Registers the instance's server with a password drawn for it (stored sealed in the instance
// file, never in the clear) and creates the policy objects (vxazn_config). A refused login is
// shown and traced; a registration that fails, or that brings no answer, is reported and
// fails the step. True when registered.
bool cfgWebServer(WebConfigIO& io, const CfgValues& values);

// The object space, ACL, server object and switch-user groups; what exists is kept. 1 on
// success, else the answer of the call that failed (its message routed).
int vxazn_config(kqadmin_context ctx, WebConfigIO& io, const CfgValues& values);

// Takes the server's member name out of its groups and deletes its server object; each
// failure is routed and the next step tried. Always 1.
int vxazn_unconfig(kqadmin_context ctx, WebConfigIO& io, const CfgValues& values,
                   bool instanceServerName);

}  // namespace vrwebcfg
