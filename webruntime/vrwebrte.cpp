// The web security runtime's shared library: its body is the webcore and webmsg rooms.
extern "C" __attribute__((visibility("default"))) const char vrwebrte_version[] = "7.0.0";
