// What the library's parts share; not for callers.
#pragma once

#include <string>
#include <string_view>

#include "platform/vraudutl/trace.h"
#include "platform/vraudutl/trace_settings.h"

namespace vraudutl {

// True when the record was handed out by ks_trace_register_component.
bool known_handle(const ks_trace_component_public* record);

// Opens an output named as the trace output is ("stderr", "stdout", an absolute path or one
// relative to the install root); *own tells whether the caller must close it. One that cannot
// be opened is reported and gives standard error.
int open_output(const std::string& output, bool* own);
// Writes the text to the trace output with one write.
void write_trace_output(std::string_view text);
// "2026-12-19T02:48:21.123Z": the UTC time of trace lines.
std::string time_stamp();
// Starts, changes or (interval 0) stops the periodic statistics report (stats.cpp). Called
// without the library's locks held.
void configure_stats_reporter(const StatsReportSettings& settings);

}  // namespace vraudutl
