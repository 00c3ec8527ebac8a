// Audit sinks and events of the trace, statistics and audit library.
//
// A sink is a name that the settings map to a file ([audit-sinks] name = /path/file, or
// KS_AUDIT_SINKS_<NAME>); attaching a name the settings do not map gives no sink, and an
// event started on no sink is null: every event call accepts null and does nothing, so a
// missing sink stays silent. An event collects its items in call order and is written, when
// committed, as one JSON line to its sink's file (created with mode 0600):
//   {"time":"2026-12-19T06:40:00Z","qualifier":"web1","sink":"authn","type":102,
//    "outcome":0,"items":[{"name":"user","value":"alice"},{"name":"n","value":3}]}
// Texts are escaped (quote, backslash, control characters; bytes that are not UTF-8 as
// \u00XX). The caller owns a started event until KSLogEventCommit or KSLogEventDiscard
// frees it and clears the pointer. The KSAudit* calls on credentials are in
// platform/ksauthzn. Statuses from 0x308FA100.
#pragma once

#include <cstdint>

extern "C" {

inline constexpr uint32_t VRAUDIT_S_OK = 0;
inline constexpr uint32_t VRAUDIT_E_NO_SINK = 0x308FA101;   // the name is not configured
inline constexpr uint32_t VRAUDIT_E_BAD_ARGUMENT = 0x308FA102;
inline constexpr uint32_t VRAUDIT_E_WRITE = 0x308FA103;     // the sink's file cannot be written
inline constexpr uint32_t VRAUDIT_E_NO_MEMORY = 0x308FA104;

// Audit classes of VRAuditAttachSink3.
inline constexpr int VRAUDIT_CLASS_HTTP = 258;
inline constexpr int VRAUDIT_CLASS_AUTHN = 260;

typedef struct vraudit_sink_s* VRAuditSink;
typedef struct vraudit_event_s* VRAuditEvent;

VRAuditSink VRAuditAttachSink2(const char* name, int reserved1, int reserved2,
                               const char* code_set, const char* instance, uint32_t* status);
VRAuditSink VRAuditAttachSink3(const char* category, const char* name, int audit_class,
                               const char* code_set, const char* instance, uint32_t* status);
// Detaches the sink and clears the handle; events already started on it are still written.
// Waits until what was committed to its file so far is written.
void VRAuditDetachSink(VRAuditSink* sink, uint32_t* status);
// Hands the lines of the sink's file to a writer thread of the file: a commit queues its line
// and returns, and the thread writes the queued lines in commit order, in batches, about a
// millisecond after the first of each. A commit reports a failed write of an earlier batch.
// VRAuditFlush, the detaching of the file's sinks and the end of the process wait for the
// queued lines. VRAUDIT_E_BAD_ARGUMENT for no sink or a log sink.
void VRAuditSinkSetDeferred(VRAuditSink sink, uint32_t* status);
// Waits until every line committed so far to a deferred sink is in its file.
void VRAuditFlush(void);
void VRAuditSetAppQualifier(const char* qualifier);
// 1 when some attached sink would take an event of this type, else 0.
int VRAuditEventCheck(int type, int outcome);

VRAuditEvent VRAuditEventStart(VRAuditSink sink, int type, int outcome, uint32_t* status);
void VRAuditEventSetNameValue(VRAuditEvent event, const char* name, const char* value,
                              uint32_t* status);
void VRAuditEventSetNameVal(VRAuditEvent event, const char* name, int64_t value,
                            uint32_t* status);
// Items "url", "method" and the number "status" (the response's status code).
void VRAuditAddResourceAccessHTTPURL(VRAuditEvent event, const char* url, const char* method,
                                     int status_code, int reserved1, int reserved2,
                                     uint32_t* status);
// A text item "text": the whole formatted text. The size is the caller's estimate only and
// never cuts the text, which escaping may have made longer than the caller counted.
void VRAuditEventAddText(VRAuditEvent event, uint32_t* status, uint32_t size_hint,
                         const char* format, ...) __attribute__((format(printf, 4, 5)));
// kind "average" or "addition".
void VRAuditEventAddPerfInfo(VRAuditEvent event, const char* name, const char* description,
                             uint64_t count, const char* units, int64_t v1, int64_t v2,
                             int64_t v3, const char* kind, uint32_t* status);

// The same event under the KS names.
VRAuditEvent KSAuditEventStart(VRAuditSink sink, int action, int outcome, uint32_t* status);
void KSAuditEventAddText(VRAuditEvent event, uint32_t* status, uint32_t size_hint,
                         const char* format, ...) __attribute__((format(printf, 4, 5)));

// The common fields of an event; fields left zero or null are not written. Added as the
// item "common" holding the set fields by name.
typedef struct ks_audit_common_fields {
    uint32_t kind;            // "kind"
    const char* client;       // "client": the client's address
    uint32_t status;          // "status"
    uint64_t creds;           // the credential handle (not written)
    const char* resource;     // "resource": the request URI
    const char* reserved[4];
} ks_audit_common_fields_t;
void KSAuditEventAddCommon(VRAuditEvent event, const ks_audit_common_fields_t* fields,
                           uint32_t* status);
// Writes the event to its sink, frees it and clears the pointer.
void KSLogEventCommit(VRAuditEvent* event, uint32_t* status);
// Frees the event unwritten and clears the pointer.
void KSLogEventDiscard(VRAuditEvent* event, uint32_t* status);

// Log agents and pools. An agent writes the events of the pool of its name to a file, in
// the order they were committed: each agent has a writer thread and a bounded queue
// (queue_size buffers of buffer_size bytes; a producer waits while it is full), writes
// at least every flush seconds and when a buffer fills, and when the file would grow past
// rollover bytes (0: never) renames it to "<path>.<UTC time>" and starts a new one. The
// configuration text: "file path=P,flush=N,rollover=N,log=KIND,buffer_size=N,queue_size=N"
// (KIND names the record kind; unknown or missing numbers keep their defaults 20, 0, 8192
// and 48). Statuses: VRAUDIT_E_BAD_ARGUMENT for a text without a path, VRAUDIT_E_WRITE when
// the file cannot be opened.
typedef struct kslog_agent_s* KSLogAgent;
KSLogAgent KSLogConfigureAgent(const char* name, const char* config, uint32_t* status);
// Writes what is queued, stops the writer and clears the handle. A line published while the
// agent is destroyed is written all the same (by its publisher once the writer has ended).
void KSLogDestroyAgent(KSLogAgent* agent, uint32_t* status);
// Waits until everything committed so far is in the file.
void KSLogFlushAgent(KSLogAgent agent);
// For log rotation: writes everything committed so far to the file the agent has open (which
// may have been renamed meanwhile), then opens its path afresh, creating the file; returns
// once it has. A path that cannot be opened is tried again at the next write.
void KSLogReopenAgent(KSLogAgent agent);
// 1 when an agent observes the pool.
int KSLogPoolHasObservers(const char* pool);
// A sink publishing to the pool; null (VRAUDIT_E_NO_SINK) when nothing observes it.
VRAuditSink KSLogAttachSink(const char* pool, uint32_t* status);
void KSLogDetachSink(VRAuditSink* sink, uint32_t* status);
// A log event on a pool sink; its data is written as given, committed by KSLogEventCommit.
VRAuditEvent KSLogEventStart(VRAuditSink sink, uint32_t* status);
void KSLogEventAddData(VRAuditEvent event, const char* data, uint64_t length, uint32_t* status);
// The log-event calls under their VR names: VRLogEventStart is KSLogEventStart;
// VRLogEventAddText adds length bytes of text (no terminator needed); VRLogEventCommit commits
// as KSLogEventCommit (flags: 0).
VRAuditEvent VRLogEventStart(VRAuditSink sink, uint32_t* status);
void VRLogEventAddText(VRAuditEvent event, const char* text, uint64_t length, uint32_t* status);
void VRLogEventCommit(VRAuditEvent* event, int flags, uint32_t* status);
// The bytes as one log event on a pool sink, written as given: what KSLogEventStart,
// KSLogEventAddData and KSLogEventCommit do, without an event to make and free.
void KSLogPublish(VRAuditSink sink, const char* data, uint64_t length, uint32_t* status);
// One formatted event to the pool's agents.
void KSLogEvent(const char* pool, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
