// The reverse proxy's shared library: its body is the datastreams room (and, as they come, the
// utilities and the session cache).
extern "C" __attribute__((visibility("default"))) const char vrweb_version[] = "7.0.0";
