// What a test sees of the scripted module library (gtw-scripted-module.so): the answer table
// and the call log. A test resolves these with dlsym from the loaded library, so that the
// module and the test share one table.
//
// Every kind interface of a module answers an operation from the table entry
// "<module id>:<operation>" (operations: authenticate, generateAuthRequest,
// generateHTTPAuthRequest, authenticationResult, getSession, storeSession, logoutSession,
// handlePreAuthzn, handlePostAuthzn, handleResponse, handleTransaction, logout); queued
// answers are used once each, in order, the last one for every later call. An answer's action
// runs before its status is returned: "respond:<code>" sets that response code and the
// module's own response, "user:<name>" logs that user in (buildCredential), "capture" asks
// for the back end's response.
//
// Without an entry: authenticate logs in the user the "X-Test-User" header names (no header:
// not mine); generateAuthRequest and generateHTTPAuthRequest answer 401; the session
// interface keeps sessions in its cache under the "GTWTESTSESSION" cookie, which storeSession
// sets (a captured response's session id stands for the cookie); authenticationResult keeps the status; the other operations answer not mine
// (transaction modules 0). Every module registers "/scripted/kind2" as a URI it serves without
// an access decision (kind 2).
#pragma once

extern "C" {
typedef void (*gtw_script_answer_fn)(const char* key, int status, const char* action);
typedef void (*gtw_script_reset_fn)();
typedef const char* (*gtw_script_calls_fn)();
}
