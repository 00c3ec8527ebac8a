// What the page writers ask of a request's client connection: the junction the request goes
// to, whether the local response redirect answers for it, and marking a locally written page
// (no compression, the junction detached). A null connection stands for the stages before the
// junction: the virtual host's junction, if any, is the request's junction then.
#pragma once

struct h_s_t;
class ClientConnection;
class Junction;

Junction* template_request_junction(h_s_t* context, ClientConnection* connection);
// True when the local response redirect is on for the request's junction (or, without one,
// [acnt-mgt] enable-local-response-redirect); *uri is then the redirect URI.
bool template_local_redirect(h_s_t* context, ClientConnection* connection, const char** uri);
void template_connection_local_page(ClientConnection* connection);
