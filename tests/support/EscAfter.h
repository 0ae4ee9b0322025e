#pragma once
// Esc as the user presses it while work runs: after a given number of percent reports of the
// progress protocol the work flag is cleared, the way the program's key handler clears it, so the
// running loop sees the stop at its next step. Installed for one scope; the silent protocol is back
// when the scope ends.

#include <atomic>
#include <cstdint>

#include "TwkMem.h"

namespace twk::testing {

class EscAfterReports {
 public:
  // Esc comes with the report after `reports` earlier ones (0: with the first report).
  explicit EscAfterReports(int reports) {
    left().store(reports);
    pressed().store(false);
    seen().store(0);
    begunAfter().store(0);
    endedAfter().store(0);
    MSGBLOCK block;
    block.progressSink = sink;
    PR_InitFrameFunctions(&block);
  }
  ~EscAfterReports() {
    left().store(-1);
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
  }
  EscAfterReports(const EscAfterReports&) = delete;
  EscAfterReports& operator=(const EscAfterReports&) = delete;
  bool Pressed() const { return pressed().load(); }
  // The percent reports seen; the pieces of work begun (a reset of the bar) and ended after the Esc.
  // Work that stops at Esc ends without beginning another, so the program's status bar keeps
  // saying that it stopped.
  int Reports() const { return seen().load(); }
  int BegunAfter() const { return begunAfter().load(); }
  int EndedAfter() const { return endedAfter().load(); }

 private:
  static std::atomic<int>& left() {
    static std::atomic<int> n{-1};
    return n;
  }
  static std::atomic<bool>& pressed() {
    static std::atomic<bool> p{false};
    return p;
  }
  static std::atomic<int>& seen() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& begunAfter() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& endedAfter() {
    static std::atomic<int> n{0};
    return n;
  }
  static void sink(uint64_t value) {
    if (value == PR_MSG_RESET || value == PR_MSG_END) {
      if (pressed().load()) ++(value == PR_MSG_RESET ? begunAfter() : endedAfter());
      return;
    }
    if (value < 1 || value > 100) return;  // titles and colours are no percent reports
    ++seen();
    if (left().load() < 0) return;
    if (left().fetch_sub(1) == 0) {
      PR_SetInWorkProcess(false);
      pressed().store(true);
    }
  }
};

// Esc as pressed while the work pumps its messages: at the call of the message protocol after
// `calls` earlier ones (only the calls that pump, when `pumpsOnly`), for work whose inner loops pump
// without a percent report. Counts the percent reports that come after the Esc.
class EscAtMessage {
 public:
  EscAtMessage(int calls, bool pumpsOnly) {
    left().store(calls);
    onlyPumps().store(pumpsOnly);
    pressed().store(false);
    reportsAfter().store(0);
    MSGBLOCK block;
    block.showMessage = message;
    block.progressSink = sink;
    PR_InitFrameFunctions(&block);
  }
  ~EscAtMessage() {
    left().store(-1);
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
  }
  EscAtMessage(const EscAtMessage&) = delete;
  EscAtMessage& operator=(const EscAtMessage&) = delete;
  bool Pressed() const { return pressed().load(); }
  int ReportsAfter() const { return reportsAfter().load(); }

 private:
  static std::atomic<int>& left() {
    static std::atomic<int> n{-1};
    return n;
  }
  static std::atomic<bool>& onlyPumps() {
    static std::atomic<bool> p{false};
    return p;
  }
  static std::atomic<bool>& pressed() {
    static std::atomic<bool> p{false};
    return p;
  }
  static std::atomic<int>& reportsAfter() {
    static std::atomic<int> n{0};
    return n;
  }
  static bool message(const wchar_t*, bool pump) {
    if ((pump || !onlyPumps().load()) && left().load() >= 0 && left().fetch_sub(1) == 0) {
      PR_SetInWorkProcess(false);
      pressed().store(true);
    }
    return true;
  }
  static void sink(uint64_t value) {
    if (pressed().load() && value != PR_MSG_RESET && value != PR_MSG_END) ++reportsAfter();
  }
};

}  // namespace twk::testing
