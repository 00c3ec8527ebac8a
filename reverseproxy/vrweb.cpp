// The reverse proxy's shared library: its body is the datastreams and utilities rooms (and, as
// it comes, the session cache).
extern "C" __attribute__((visibility("default"))) const char vrweb_version[] = "7.0.0";
