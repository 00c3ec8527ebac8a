// Stand-in of the request logs' state (see the header).
#include "reverseproxy/daemon/pending/request_log_stand_ins.h"

int httplog_http_audit_on = 0;
int httplog_extended_audit = 0;
