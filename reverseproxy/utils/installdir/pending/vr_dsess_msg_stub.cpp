// Stands in for the distributed-session client's catalogue registration until that client
// is part of the library; it registers nothing.
extern "C" void vr_dsess_initialize_msg(void) {}
