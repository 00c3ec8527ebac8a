/*
 * Reads XML through expat and hands its elements to registered handlers, and writes indented XML
 * to the same kind of stream. On reading, Parse feeds blocks to the parser, whose callbacks call
 * restoreStartTag, onCharacters and onEnd. These share m_level, the handlers that may take the
 * next tag, m_current, the one taking text now, and m_levelStack, the outer levels to return to.
 * Handlers must be registered before their tags arrive, because an unclaimed tag is a failure. On
 * writing, errors are collected until finishWrite reports them, so it has to come last.
 */
#include "reverseproxy/daemon/junctions/database/conversion/ifile.h"

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr size_t kPass = 512;

// What the callbacks share with Parse: the file, the parser, and a failure waiting to be
// thrown once the parser has returned (exceptions never cross the C library).
struct ParseState {
    ifile* file;
    XML_Parser parser;
    std::optional<migrationException_> failure;
};

// Keeps the first failure, which is the cause; later ones would only be its effects. The stop is
// final, as XML_FALSE rules out resuming.
void fail(ParseState* state, migrationException_ e) {
    if (!state->failure) {
        state->failure.emplace(std::move(e));
    }
    XML_StopParser(state->parser, XML_FALSE);
}

// Runs a callback's work and turns the exceptions caught here into a stored failure. The test at
// the top is needed because expat can still deliver a callback after the stop, such as the end of
// an empty element.
template <typename F>
void guarded(ParseState* state, F&& body) {
    if (state->failure) {
        return;
    }
    try {
        body();
    } catch (migrationException_& e) {
        fail(state, std::move(e));
    } catch (std::bad_alloc&) {
        fail(state, migrationException_("Parser failed %s", "out of memory", "Parse()"));
    }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ParseState*>(data);
    guarded(state, [&] {
        std::vector<std::string> values;
        // expat passes names and values in turn, ending with null. The names are dropped, and the
        // handler gets the values in document order.
        for (const XML_Char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
            values.emplace_back(a[1]);
        }
        state->file->restoreStartTag(name, values);
    });
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* state = static_cast<ParseState*>(data);
    guarded(state, [&] { state->file->onEnd(name); });
}

void XMLCALL on_characters(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ParseState*>(data);
    guarded(state, [&] { state->file->onCharacters(text, length); });
}

}  // namespace

bool ifilehandle::isElementName(const char* name) const {
    return std::find(m_elementNames.begin(), m_elementNames.end(), name) != m_elementNames.end();
}

bool ifilehandle::isRootName(const char* name) const {
    return std::find(m_rootNames.begin(), m_rootNames.end(), name) != m_rootNames.end();
}

// The static empty string gives the returned reference something to refer to when the handler has
// no object types.
const std::string& ifilehandle::firstObjectType() const {
    static const std::string none;
    return m_objectTypes.empty() ? none : m_objectTypes.front();
}

// Letters other than r and w open for appending. When opening fails the destructor does not run,
// and there is no stream to close.
ifile::ifile(const char* path, char mode) : m_owns(true) {
    const char* how = mode == 'r' ? "r" : mode == 'w' ? "w+" : "a";
    m_stream = path != nullptr ? fopen(path, how) : nullptr;
    if (m_stream == nullptr) {
        throw migrationException_("Failed to open file %s", path, "ifile::ifile()");
    }
}

ifile::ifile(FILE* stream, bool owns) : m_stream(stream), m_owns(owns) {}

ifile::~ifile() {
    if (m_owns && m_stream != nullptr) {
        fclose(m_stream);
    }
}

// Handlers with root KQOBJ share that name, so they count as the same only if their first object
// type matches too. A replacement takes the old place and so keeps the search order. The pointers
// are not owned here: each handler must outlive its use by Parse.
void ifile::registerHandle(ifilehandle* handler) {
    for (ifilehandle*& h : m_level) {
        bool same = strcmp(h->rootName(), handler->rootName()) == 0 &&
                    (strcmp(handler->rootName(), "KQOBJ") != 0 ||
                     h->firstObjectType() == handler->firstObjectType());
        if (same) {
            h = handler;
            return;
        }
    }
    m_level.push_back(handler);
}

size_t ifile::read(char* buffer, size_t length) { return fread(buffer, 1, length, m_stream); }

// Each round reads behind the bytes carried over. If the last '>' of a full block is at index 499,
// 500 bytes are fed, 12 move to the front and the next read asks for 500. A block is fed whole or
// up to a '>', so carry stays below kPass and there is room to read.
void ifile::Parse() {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) {
        throw migrationException_("Parser failed %s", "out of memory", "Parse()");
    }
    ParseState state{this, parser, std::nullopt};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_characters);
    char buffer[kPass];
    size_t carry = 0;
    m_passes = 0;
    bool final = false;
    while (!final) {
        size_t got = read(buffer + carry, kPass - carry);
        size_t have = carry + got;
        size_t feed = have;
        // A short read marks the end of input, so a subclass can end the document early by
        // returning less than was asked for.
        if (got < kPass - carry) {
            final = true;
        } else {
            // Cut after the last '>' so that no text between two tags is split; a block
            // without any '>' goes whole.
            const char* last = static_cast<const char*>(memrchr(buffer, '>', have));
            if (last != nullptr) {
                feed = static_cast<size_t>(last - buffer) + 1;
            }
        }
        ++m_passes;
        XML_Status result = XML_Parse(parser, buffer, static_cast<int>(feed), final ? 1 : 0);
        // The stored failure is tested before the result, since stopping the parser also makes
        // XML_Parse report an error, and that one would hide the handler's own.
        if (state.failure) {
            XML_ParserFree(parser);
            throw migrationException_(*state.failure);
        }
        if (result != XML_STATUS_OK) {
            char text[256];
            // The text is built before the parser is freed because the error code and line number
            // come from it.
            snprintf(text, sizeof text, "%s at line %d\n", XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<int>(XML_GetCurrentLineNumber(parser)));
            XML_ParserFree(parser);
            throw migrationException_("Parser failed %s", text, "Parse()");
        }
        carry = have - feed;
        memmove(buffer, buffer + feed, carry);
    }
    XML_ParserFree(parser);
}

// Picks the handler for an opening tag and makes it current, so that the text and end tag that
// follow reach the same one.
void ifile::restoreStartTag(const char* name, const std::vector<std::string>& values) {
    // Inside a root element its handlers' element names come first; at the top only a root
    // element may open.
    if (!m_levelStack.empty()) {
        for (size_t i = 0; i < m_level.size(); ++i) {
            if (m_level[i]->isElementName(name)) {
                m_current = static_cast<int32_t>(i);
                m_level[i]->startElement(name, values);
                return;
            }
        }
    }
    for (ifilehandle* h : m_level) {
        bool match = h->isRootName(name);
        // A KQOBJ tag is told apart by its attributes: one of the values must equal the handler's
        // first object type.
        if (strcmp(name, "KQOBJ") == 0) {
            match = strcmp(h->rootName(), "KQOBJ") == 0 &&
                    std::find(values.begin(), values.end(), h->firstObjectType()) != values.end();
        }
        if (match) {
            m_levelStack.push_back(m_level);
            // The level is replaced before startElement runs, so handlers registered from there
            // join the new level, behind h. The loop must be left afterwards, because assign
            // changes the vector it walks over.
            m_level.assign(1, h);
            m_current = 0;
            h->startElement(name, values);
            return;
        }
    }
    throw migrationException_("Parser encountered unexpected tag: %s", name,
                              "ifile::restoreStartTag()");
}

void ifile::onCharacters(const char* text, int length) {
    if (length <= 0 || m_level.empty()) {
        return;
    }
    if (text[0] == '\t' || text[0] == '\n' || (length >= 2 && text[0] == ' ' && text[1] == ' ')) {
        return;  // indentation between elements
    }
    ifilehandle* h = m_level[static_cast<size_t>(m_current)];
    // expat may deliver one text in several chunks. If /jct arrives as /j and ct, the handler gets
    // /j with true and then /jct with false, so it should replace what it stored, not append.
    if (m_firstChunk) {
        m_text.assign(text, static_cast<size_t>(length));
        m_firstChunk = false;
        h->characterData(m_text, true);
    } else {
        m_text.append(text, static_cast<size_t>(length));
        h->characterData(m_text, false);
    }
}

void ifile::onEnd(const char* name) {
    m_firstChunk = true;
    m_text.clear();
    if (m_level.empty()) {
        return;
    }
    // A root's handler is placed first in its level, so the front is the one to compare with the
    // closing tag. It gets endElement while its own level still stands; then the outer level
    // returns and its front handler is told through childDone.
    if (!m_levelStack.empty() && strcmp(name, m_level.front()->rootName()) == 0) {
        ifilehandle* finished = m_level.front();
        finished->endElement(name);
        m_level = m_levelStack.back();
        m_levelStack.pop_back();
        if (!m_level.empty()) {
            m_level.front()->childDone(finished);
        }
        m_current = 0;
        return;
    }
    m_level[static_cast<size_t>(m_current)]->endElement(name);
}

// Only notes a failure, so the writing methods need no checks of their own.
void ifile::put(const char* text) {
    if (fputs(text, m_stream) == EOF) {
        m_writeFailed = true;
    }
}

void ifile::putTabs() {
    for (int32_t i = 0; i < m_depth; ++i) {
        put("\t");
    }
}

void ifile::writeStartTag(const char* name, bool noLineFeed) {
    putTabs();
    put("<");
    put(name);
    put(noLineFeed ? ">" : ">\n");
    ++m_depth;
}

void ifile::writeEmptyTag(const char* name) {
    putTabs();
    put("<");
    put(name);
    put("/>\n");
}

// After text the end tag goes on the same line, without tabs. Clearing the flag lets the parent's
// end tag be indented again.
void ifile::writeEndTag(const char* name) {
    if (m_depth > 0) {
        --m_depth;
    }
    if (!m_textWritten) {
        putTabs();
    }
    put("</");
    put(name);
    put(">\n");
    m_textWritten = false;
}

// '&' and '<' are escaped, while '>' is written as it is. Null or empty text still sets the flag,
// so the end tag follows its start tag directly.
void ifile::writeText(const char* text) {
    std::string out;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '&') {
            out += "&amp;";
        } else if (*p == '<') {
            out += "&lt;";
        } else {
            out += *p;
        }
    }
    put(out.c_str());
    m_textWritten = true;
}

// The flush must come before fsync, which can only sync what has left the stream's own buffer.
void ifile::finishWrite(bool sync) {
    if (fflush(m_stream) != 0 || ferror(m_stream) != 0) {
        m_writeFailed = true;
    }
    if (!m_writeFailed && sync && fsync(fileno(m_stream)) != 0) {
        m_writeFailed = true;
    }
    if (m_writeFailed) {
        throw migrationException_("Write failure: %s", "the file could not be written",
                                  "ifile::finishWrite()");
    }
}
