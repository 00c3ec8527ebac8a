// Stand-ins for the built-in mechanisms ("Reverse-proxy built-in mechanisms", which deletes
// this file): su_end_switch ends a switch-user session; here it reports success and restores
// nothing.
#pragma once

class VXCredsCacheEntry;

// Ends the impersonation of entry; *restored: the switching user's own session (none here).
void su_end_switch(VXCredsCacheEntry* entry, VXCredsCacheEntry** restored, unsigned long* status);
