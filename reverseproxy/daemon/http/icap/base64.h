// Standard base64 of a text, for the "Basic" authorization values the junctions send and for
// the ICAP client.
#pragma once

// A new text (free it): the bytes of the text in the standard base64 alphabet with "="
// padding; an empty text gives an empty text; null for null.
char* base64_encode(const char* text);
