// Stand-in for the remote junction's header-value encoding (ThirdPartyJunction of "Remote
// junctions end to end", which deletes this file): values pass unchanged.
#pragma once

class Junction;

class ThirdPartyJunction {
  public:
    // A new text (free it) encoded by the junction's request encoding, or null.
    static char* encodeHeaderValue(const Junction* junction, const char* text);
    // Tests: the junction's encoding fails from now on (null: every junction's works again).
    static void failEncodingFor(const Junction* junction);
};
