// What a test sees of the scripted module library (gtw-scripted-module.so): the answer table
// and the call log, reached through GTWScriptedModules, which resolves them with dlsym from
// the loaded library so that the modules and the test share one table.
//
// Every kind interface of a module answers an operation from the table entry
// "<module id>:<operation>" (operations: authenticate, generateAuthRequest,
// generateHTTPAuthRequest, authenticationResult, getSession, storeSession, logoutSession,
// handlePreAuthzn, handlePostAuthzn, handleResponse, handleTransaction, logout); queued
// answers are used once each, in order, the last one for every later call. An answer's action
// runs before its status is returned: "respond:<code>" sets that response code and the
// module's own response, "user:<name>" logs that user in (buildCredential), "capture" asks
// for the back end's response, "method:<name>" sets the request's method.
//
// Without an entry: authenticate logs in the user the "X-Test-User" header names (no header:
// not mine); generateAuthRequest and generateHTTPAuthRequest answer 401; the session
// interface keeps sessions in its cache under the "GTWTESTSESSION" cookie, which storeSession
// sets (a captured response's session id stands for the cookie; a request with the header
// "X-Test-Switched-User" stores a session that may not be ended, as a switched user's may
// not); authenticationResult keeps the
// status; the other operations answer not mine (transaction modules 0). Every module registers
// "/scripted/kind2" as a URI it serves without an access decision (kind 2).
#pragma once

#include <dlfcn.h>

#include <string>

extern "C" {
typedef void (*gtw_script_answer_fn)(const char* key, int status, const char* action);
typedef void (*gtw_script_reset_fn)();
typedef const char* (*gtw_script_calls_fn)();
typedef void (*gtw_script_hold_fn)(int on);
}

// The table and call log of the library as loaded from dir; empty at construction and again
// at destruction. Only while such an object exists are operations looked up and logged. The
// library must already be loaded (by a module manager).
class GTWScriptedModules {
  public:
    explicit GTWScriptedModules(const std::string& dir) {
        m_lib = dlopen((dir + "/gtw-scripted-module.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_lib != nullptr) {
            m_answer = reinterpret_cast<gtw_script_answer_fn>(dlsym(m_lib, "gtw_script_answer"));
            m_reset = reinterpret_cast<gtw_script_reset_fn>(dlsym(m_lib, "gtw_script_reset"));
            m_calls = reinterpret_cast<gtw_script_calls_fn>(dlsym(m_lib, "gtw_script_calls"));
            m_hold = reinterpret_cast<gtw_script_hold_fn>(dlsym(m_lib, "gtw_script_hold"));
        }
        reset();
        if (m_hold != nullptr)
            m_hold(1);
    }
    ~GTWScriptedModules() {
        if (m_hold != nullptr)
            m_hold(0);
        reset();
        if (m_lib != nullptr)
            dlclose(m_lib);
    }
    GTWScriptedModules(const GTWScriptedModules&) = delete;
    GTWScriptedModules& operator=(const GTWScriptedModules&) = delete;

    bool loaded() const { return m_calls != nullptr; }
    void answer(const char* key, int status, const char* action = "") {
        if (m_answer != nullptr)
            m_answer(key, status, action);
    }
    void reset() {
        if (m_reset != nullptr)
            m_reset();
    }
    // The operations asked since the last reset, "<module id>:<operation>;" each.
    std::string calls() const { return m_calls != nullptr ? m_calls() : "<not loaded>"; }
    bool called(const std::string& key) const {
        return calls().find(key + ";") != std::string::npos;
    }

  private:
    void* m_lib = nullptr;
    gtw_script_answer_fn m_answer = nullptr;
    gtw_script_reset_fn m_reset = nullptr;
    gtw_script_calls_fn m_calls = nullptr;
    gtw_script_hold_fn m_hold = nullptr;
};
