// Stand-in for the request logs' state (the issue of the request logs and the custom log
// format deletes this file): whether HTTP auditing is wanted (an attached HTTP sink takes
// events) and the extended-audit switch (observers of the HTTP audit pools), both written
// once by the request-log set-up before workers start.
#pragma once

extern int httplog_http_audit_on;
extern int httplog_extended_audit;
