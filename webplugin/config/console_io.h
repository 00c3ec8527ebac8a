// The console form of the configuration programs' interaction: messages on standard output
// and errors on standard error in the local code set, questions read from standard input one
// line at a time. A line longer than an answer holds (200 units) is read to its end and cut;
// the end of standard input cancels the question. Hidden answers turn echo off (only on a
// terminal) and are logged as "****". A message that would begin on the line that the last
// message left open (a catalogue text without a line feed at its end) starts a line of its
// own, as does an error; the last open line is ended when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "webplugin/config/config.h"
#include "webplugin/config/console_answers.h"

// The most units an answer holds, line feed included.
inline constexpr size_t GTWCFG_ANSWER_UNITS = 200;

class GTWConfigConsoleIO : public GTWConfigIO {
  public:
    GTWConfigConsoleIO() = default;
    ~GTWConfigConsoleIO() override;

    uint32_t error(const char* text) override;
    uint32_t message(uint32_t id, ...) override;
    uint32_t newLine() override;
    uint32_t askYesNo(uint32_t id, bool* answer) override;
    uint32_t chooseOne(uint32_t titleId, const char* const* items, uint32_t* index) override;
    uint32_t chooseSeveral(uint32_t titleId, const char* const* items,
                           std::string& indexes) override;
    uint32_t chooseSeveralById(uint32_t titleId, const uint32_t* ids,
                               std::string& indexes) override;
    uint32_t chooseOneById(uint32_t titleId, const uint32_t* ids, uint32_t* index) override;
    uint32_t promptString(uint32_t id, std::string& value, bool hidden) override;
    uint32_t promptNumber(uint32_t id, uint32_t* value) override;

  private:
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Ends the line a message left open.
    void endOpenLine();
    // One line with its line feed (when it had one), cut to the answer size; false at the
    // end of standard input. logged: write it to the logs.
    bool readLine(std::string* line, bool logged);
    // The numbered menu of texts or of catalogue messages.
    void showMenu(uint32_t titleId, const char* const* items, const uint32_t* ids,
                  uint32_t promptId, size_t* count);
    uint32_t chooseOneOf(uint32_t titleId, const char* const* items, const uint32_t* ids,
                         uint32_t* index);
    uint32_t chooseSeveralOf(uint32_t titleId, const char* const* items, const uint32_t* ids,
                             std::string& indexes);

    // The last message shown ended without a line feed and nothing has followed it since.
    bool m_lineOpen = false;
};
