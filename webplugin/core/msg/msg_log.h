// Writing the plug-in's catalogue messages.
//
// Every message of the core runtime is written with a sub-component index of the plug-in table,
// a severity attribute and its status code, followed by the arguments that the message text
// expects. The text comes from the message tables; the formatted line goes to the message
// output (standard error unless the serviceability routing has been set up) and to an observer
// when one is installed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Severity attributes (bits 4-8 of the serviceability attribute word).
enum GTWMsgSeverity : uint32_t {
    GTW_SEV_FATAL = 0x10,
    GTW_SEV_ERROR = 0x20,
    GTW_SEV_WARNING = 0x30,
    GTW_SEV_NOTICE = 0x40,
    GTW_SEV_NOTICE_VERBOSE = 0x50,
};

// Formats the text of code with the arguments and writes it. Arguments must match the text's
// conversions exactly (%ld takes a long, %d an int, %s a text).
void gtwmsg_log(const char* file, int line, uint32_t subcomponent, uint32_t attributes,
                uint32_t code, ...);
void gtwmsg_vlog(const char* file, int line, uint32_t subcomponent, uint32_t attributes,
                 uint32_t code, va_list args);

#define GTW_MSG_LOG(sub, attr, code, ...) \
    gtwmsg_log(__FILE__, __LINE__, (sub), (attr), (code)__VA_OPT__(, ) __VA_ARGS__)

// The argument-type string of a message text ("%s%d" for "... %s ... %d").
std::string gtwmsg_argtypes(const char* text);

// Where formatted messages go, besides the message output. Used by the programs' start-up to
// hand messages to the serviceability routing, and by tests to see what was logged.
typedef void (*gtwmsg_writer_fn)(void* context, const char* file, int line, uint32_t subcomponent,
                                 uint32_t attributes, uint32_t code, const char* text);
// Installs a writer (null restores the default output to standard error). Returns the
// previous one.
gtwmsg_writer_fn gtwmsg_set_writer(gtwmsg_writer_fn writer, void* context,
                                   void** previousContext = nullptr);
