// Lets a test take the policy server down between two calls: after `calls` more calls that
// would reach it, every such call answers KQADMIN_E_NO_SERVER, as a server that stopped
// answering does; -1 brings it back. Calls that need no server (the local context, values of
// local files, responses, kqadmin_free) are not counted.
#pragma once

namespace ksadmin {

void set_unreachable_after(int calls);

}  // namespace ksadmin
