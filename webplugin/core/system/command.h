// Running commands: pipes to a command's standard streams, a plain run with its exit code, and a
// small ordered queue.
#pragma once

#include <cstdint>
#include <cstdio>

// Starts the command line through the shell ("/bin/sh -c") with a pipe. Mode "r": the command's
// standard output and standard error both go into the returned stream. Mode "w": the stream
// feeds the command's standard input and the command writes to the caller's standard output.
// On failure null, errno set and the status the mapped failure (0x35F02035 for a bad argument).
FILE* gtw_popen(const char* command, const char* mode, uint32_t* status);
FILE* gtw_popen_wrapper(const char* command, const char* mode);
// Starts the program argv[0] (a path) with the argument vector and no shell, in a process
// group of its own, its standard output and standard error into the returned stream (mode "r"
// only) and its standard input from /dev/null; no other descriptor of the caller reaches it.
// When the command has not ended `seconds` after its start its group is killed (SIGKILL),
// and gtw_pclose answers 128 + 9. Null on failure, as gtw_popen.
FILE* gtw_popen_argv(const char* const* argv, int seconds, uint32_t* status);
// Waits for the command of a stream from gtw_popen and closes the stream; the command's exit
// code, or -1 (errno EINVAL) for a stream that did not come from gtw_popen.
int gtw_pclose(FILE* stream);
// Runs the command line through the shell and waits; its exit code, or -1 when it could not
// be started or its exit code not be read.
int gtw_system(const char* command);

// Ordered queue of the caller's items, ascending by the caller's comparison, which is called
// as compare(new or searched item, queued item). The caller keeps a pointer to the head node,
// null while the queue does not exist; the queue never frees the items.
struct gtw_q_node {
    gtw_q_node* next;
    gtw_q_node* prev;
    void* item;  // unused in the head node
};
typedef int (*gtw_q_compare_fn)(const void* item, const void* queued);
typedef int (*gtw_q_visit_fn)(void* item, void* argument, int* result);

// Finds an item equal to item, or inserts item in order and returns it; null on failure.
void* gtw_q_search(void* item, gtw_q_node** queue, gtw_q_compare_fn compare);
// Finds an item equal to item, or null.
void* gtw_q_find(const void* item, gtw_q_node* queue, gtw_q_compare_fn compare);
// Calls visit on each item in order until it returns non-zero; then the value it stored.
int gtw_q_walk(gtw_q_node* queue, gtw_q_visit_fn visit, void* argument);
// Removes the item equal to item, or the first item when item is null; the removed item or
// null. The head is freed and *queue nulled when the queue becomes empty.
void* gtw_q_delete(const void* item, gtw_q_node** queue, gtw_q_compare_fn compare);
