// The web security runtime's two process-wide token switches as the plug-in's modules set them:
// [ksweb-plugins] "pre-410-compatible-tokens" (default "false": triple-DES keys in CBC mode;
// "true" selects ECB) and "pre-510-compatible-tokens" (absent means false). The stanza is read
// once per process, at the first call, so the mode does not depend on which module of which
// virtual host happens to initialise last.
#pragma once

class GTWConfigMgr;

// Reads the two keys at the first call of the process and hands them to cdsso_set_use_ecbdes
// and cdsso_set_use_pre510_tokens; a defaulted "pre-410-compatible-tokens" logs 0x35F020DF
// once with the caller's virtual host and module names. Every call returns the status of that
// first reading (a failure to read "pre-510-compatible-tokens" or to register the schema).
int gtw_apply_token_switches(GTWConfigMgr* config, const char* vhostName, const char* moduleName);

