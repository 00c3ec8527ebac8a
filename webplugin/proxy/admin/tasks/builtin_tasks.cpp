// The built-in administration tasks, constructed (and so registered) in this order when the
// library loads; module tasks follow in the order the modules load.
#include "webplugin/proxy/admin/task_handler.h"
#include "webplugin/proxy/admin/tasks/session_tasks.h"

namespace {

GTWHelpCommandTaskHandler g_help(GTWStringRef("help"), 0x35F023D7, gtw_task_hidden);
GTWTerminateSessionTaskHandler g_terminateSession(GTWStringRef("terminate session <session-ID>"),
                                                  0x35F023DB, gtw_task_hidden);
GTWHelpTaskHandler g_helpTerminateSession(GTWStringRef("help terminate session"), 0x35F023DB,
                                          0x35F023DC, 0x35F023DD);
GTWTerminateAllSessionsTaskHandler g_terminateAll(
    GTWStringRef("terminate all_sessions <user-ID> [-vhost <vhost-name>]"), 0x35F023DE,
    gtw_task_visible);
GTWHelpTaskHandler g_helpTerminateAll(GTWStringRef("help terminate all_sessions"), 0x35F023DE,
                                      0x35F023DF, 0x35F023E0);

}  // namespace
