// Stand-in for the reverse proxy's "wns" message catalogue and its handle nsupper_svc_handle,
// which the reverse-proxy utilities bring: messages of that catalogue are formatted here with
// their texts and handed to a sink (standard error unless a sink is set). Replace each call
// with the catalogue's logging call when the utilities land.
#pragma once

#include <cstdint>

void vrweb_ns_log(uint32_t msgid, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The sink gets the message id and the whole text (identifier first); null restores stderr.
void vrweb_ns_set_sink(void (*sink)(uint32_t msgid, const char* text));
