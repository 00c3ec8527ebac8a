// The check of an instance file's form before its items are loaded: lines the stanza reader
// refuses, stanzas the daemon does not read, entries that no reader of their stanza takes. Each
// finding names the file, the line and the stanza or entry as written. A name that is near a
// required stanza or entry the file lacks is taken as its misspelling: an error instead of the
// flood of missing items, and the start stops.
#pragma once

// Checks the file. With warnings, unknown stanzas (NTXWA0346W) and unknown entries of stanzas
// whose entries are fixed (NTXWA0347W) are logged, and so is an entry read as one value that is
// given again in its stanza (NTXWA0354W: the reader takes the first); errors are always
// logged: refused lines (NTXKQ0197E), a misspelt required stanza (NTXWA0348E) or entry
// (NTXWA0349E). False when there was an error (a file that cannot be read is left to the load
// to report).
bool config_check_file(const char* path, bool warnings);

// Whether the daemon reads a stanza of that name: a stanza of the item tables, another fixed
// one that a part of the daemon or its runtime reads, or "<base>:<name>" of a known base.
bool config_stanza_is_known(const char* stanza);
