// The removal of a reverse-proxy instance (the status "unconfig" in its file).
#pragma once

#include "reverseproxy/config/instance_run.h"

namespace vrwebcfg {

// Removes the instance: stops its service, takes it out of the policy server, removes its
// working files and its service, writes "unconfig" and renames its file to "<file>.bak".
// A login that fails, or a policy server that keeps the registration, changes nothing here
// and fails the removal. True when every step succeeded.
bool unconfigInstance(RunEnv& env, const CfgValues& values);
// The policy part of the removal and the clean-up of the instance's working files (junctions,
// server keys, authorization database, message log; the routing file with the last instance).
bool uncfgWebServer(RunEnv& env, const CfgValues& values);

}  // namespace vrwebcfg
