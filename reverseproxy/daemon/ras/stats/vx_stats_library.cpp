// The statistics library is the object code of its room; this file gives it a unit of its own.
extern "C" const char vxstats_library_name[] = "vxstats";
