// The class library's string tokenizer: hands out the pieces of a text between delimiter
// characters, skipping runs of delimiters. The default delimiters are the blanks: space, tab,
// line feed, carriage return and form feed.
#pragma once

#include <cstring>
#include <string>

class ZStringTokenizer_7_0_0 {
  public:
    static constexpr const char* kDefaultDelimiters = " \t\n\r\f";

    explicit ZStringTokenizer_7_0_0(const char* text, const char* delimiters = kDefaultDelimiters)
        : m_text(text != nullptr ? text : ""),
          m_delimiters(delimiters != nullptr ? delimiters : kDefaultDelimiters) {}

    // True when another token follows.
    bool hasMoreTokens() {
        skipDelimiters();
        return m_position < m_text.size();
    }
    // The next token; false (token emptied) when none is left.
    bool nextToken(std::string* token) {
        token->clear();
        skipDelimiters();
        if (m_position >= m_text.size()) {
            return false;
        }
        size_t end = m_text.find_first_of(m_delimiters, m_position);
        if (end == std::string::npos) {
            end = m_text.size();
        }
        token->assign(m_text, m_position, end - m_position);
        m_position = end;
        return true;
    }

  private:
    void skipDelimiters() {
        size_t next = m_text.find_first_not_of(m_delimiters, m_position);
        m_position = next == std::string::npos ? m_text.size() : next;
    }

    std::string m_text;
    std::string m_delimiters;
    size_t m_position = 0;
};
using ZStringTokenizer = ZStringTokenizer_7_0_0;
