// Audit sinks and events of the trace, statistics and audit library.
//
// Reserved: the audit core arrives here with its first callers. It will hold,
// in this header and audit.cpp beside it:
//   - sinks: VRAuditAttachSink2, VRAuditAttachSink3, VRAuditDetachSink,
//     VRAuditSetAppQualifier, VRAuditEventCheck;
//   - events: VRAuditEventStart, VRAuditEventSetNameValue, VRAuditEventSetNameVal,
//     VRAuditAddResourceAccessHTTPURL, VRAuditEventAddText, VRAuditEventAddPerfInfo;
//     KSAuditEventStart, KSAuditEventSetCredInfo, KSAuditEventAddText,
//     KSAuditEventAddCommon, KSLogEventCommit, KSLogEventDiscard (one event type
//     for both name families);
//   - log pools and agents: KSLogEventStart/AddData/Commit, KSLogEvent,
//     KSLogPoolHasObservers, KSLogAttachSink/DetachSink, KSLogConfigureAgent,
//     KSLogDestroyAgent, each agent with a writer thread, a bounded queue and
//     rollover.
// Records are written as one escaped JSON line per event, per sink file.
// Status codes from 0x308FA100 upward are kept for it.
#pragma once
