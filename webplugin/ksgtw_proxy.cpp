// The authorization server's shared library: its body is the plug-in core's rooms and the
// configuration manager.
extern "C" __attribute__((visibility("default"))) const char ksgtw_proxy_version[] = "7.0.0";
