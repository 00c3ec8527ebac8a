// The in-server plug-in's shared library: the plug-in core's rooms, its client of the
// authorization server's proxy interface and GTWCore, loaded by the web-server module.
extern "C" __attribute__((visibility("default"))) const char ksgtw_plugin_mt_version[] = "7.0.0";
