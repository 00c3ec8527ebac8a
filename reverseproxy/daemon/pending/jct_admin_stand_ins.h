// Stand-in for the junction administration of subsystem 25 (its issue, "Reverse-proxy
// administration", deletes this file): the release of a junction reference that a request's
// virtual-host record holds, and the look-up of the standard junction that serves a decoded
// path. Junction records are not counted yet, so releasing one is a no-op that counts the call
// (tests read the count); the look-up finds the junction of the longest mounted junction point
// that begins the path (at a '/' or the path's end); nothing is mounted unless a test mounts it.
#pragma once

#include <atomic>

class Junction;

void jct_release_junction(Junction* junction);
Junction* jct_find_junction(const char* decoded_path);
// The virtual-host junction the request's Host header names (a new record the caller
// deletes), or null: no virtual-host junction is mounted yet.
class VxConnector;
class HTTPRequest;
class VxHost;
VxHost* jct_find_virtual_host(VxConnector* connector, HTTPRequest* request);
// Mounts a junction (the caller keeps it) at its junction point; null unmounts them all.
void jct_stand_in_mount(Junction* junction);
extern std::atomic<int> jct_release_junction_calls;
