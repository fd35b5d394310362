#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The program's own lines (progress, information, warnings, errors) go
// through one Reporter, so that their text is written in one place and a test
// can read what a stage said as events instead of scraping a stream.
//
// The console reporter writes progress and information to standard output
// and warnings and errors to standard error, each text exactly as given (its
// own line feeds included), in one piece and flushed, so that lines of
// several threads never interleave.

enum class ReportKind { kProgress, kInformation, kWarning, kError };

// How much a reporter passes on. kQuiet drops the progress events (the
// percent counters of the long loops and the one line per photograph read),
// which a script or a person watching only for the results does not need;
// information, warnings and errors pass at every level.
enum class ReportLevel { kEverything, kQuiet };

struct ReportEvent {
  ReportKind kind;
  std::string text;
};

class Reporter;

// Collects one report with operator<< (std::ostream formatting, as the
// console's default: six significant digits) and hands it to its reporter
// when it goes out of scope, as one event.
class ReportLine {
 public:
  ReportLine(Reporter& reporter, ReportKind kind);
  ~ReportLine();
  ReportLine(ReportLine&& other) noexcept;
  ReportLine(const ReportLine&) = delete;
  ReportLine& operator=(const ReportLine&) = delete;
  ReportLine& operator=(ReportLine&&) = delete;

  template <typename T>
  ReportLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  // std::endl, std::flush and the other manipulators.
  ReportLine& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(text_);
    return *this;
  }

 private:
  Reporter* reporter_;
  ReportKind kind_;
  std::ostringstream text_;
};

class Reporter {
 public:
  // Writes to the console.
  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Writes `text` as it stands (nothing is added) and records it when a
  // recorder is attached. Empty texts are dropped.
  void report(ReportKind kind, const std::string& text);

  // Events the level leaves out are neither written nor recorded, so a
  // recorder sees what the console would show.
  void setLevel(ReportLevel level);
  ReportLevel level() const;

  ReportLine progress() { return ReportLine(*this, ReportKind::kProgress); }
  ReportLine info() { return ReportLine(*this, ReportKind::kInformation); }
  ReportLine warning() { return ReportLine(*this, ReportKind::kWarning); }
  ReportLine error() { return ReportLine(*this, ReportKind::kError); }

 private:
  friend class ReportRecorder;
  mutable std::mutex mutex_;
  std::vector<ReportEvent>* recording_ = nullptr;
  bool echo_ = true;
  ReportLevel level_ = ReportLevel::kEverything;
};

// The console of this process, which every stage reports through unless it
// is handed another; one per process, as standard output is.
Reporter& consoleReporter();

// Records every event of `reporter` for its life (for tests); with echo off
// the events are not written to the console meanwhile. One recorder at a
// time per reporter.
class ReportRecorder {
 public:
  explicit ReportRecorder(Reporter& reporter = consoleReporter(),
                          bool echo = false);
  ~ReportRecorder();
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  std::vector<ReportEvent> events() const;
  // The events of one kind, or all of them, joined as the console shows
  // them.
  std::string text() const;
  std::string text(ReportKind kind) const;
  // True when some event of this kind contains `fragment`.
  bool said(ReportKind kind, const std::string& fragment) const;

 private:
  Reporter& reporter_;
  std::vector<ReportEvent> events_;
  bool oldEcho_ = true;
};
