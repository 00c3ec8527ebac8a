// The reverse-proxy daemon library's body is the object code of its rooms; this file gives the
// library one translation unit of its own.
extern "C" const char vxdaemon_library_name[] = "vxdaemon";
