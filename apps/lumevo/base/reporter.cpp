/*
 * Gathers streamed text into whole events and delivers each under one lock. A ReportLine collects
 * the pieces and hands the text over from its destructor; the Reporter filters by level, then
 * records, then echoes. A ReportRecorder lends the Reporter a pointer to its own vector and locks
 * the Reporter's mutex to read it, so reading is possible while other threads still report.
 */
#include "reporter.hpp"

#include <iostream>
#include <utility>

ReportLine::ReportLine(Reporter& reporter, ReportKind kind)
    : reporter_(&reporter), kind_(kind) {}

ReportLine::ReportLine(ReportLine&& other) noexcept
    : reporter_(other.reporter_),
      kind_(other.kind_),
      text_(std::move(other.text_)) {
  // The moved-from line's destructor skips a null reporter, so one text gives one event and not a
  // second, emptied one.
  other.reporter_ = nullptr;
}

ReportLine::~ReportLine() {
  if (reporter_ != nullptr) reporter_->report(kind_, text_.str());
}

void Reporter::setLevel(ReportLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_ = level;
}

ReportLevel Reporter::level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

void Reporter::report(ReportKind kind, const std::string& text) {
  if (text.empty()) return;
  // Held through both the recording and the write, so the recorded order matches the console's.
  std::lock_guard<std::mutex> lock(mutex_);
  if (level_ == ReportLevel::kQuiet && kind == ReportKind::kProgress) return;
  if (recording_ != nullptr) recording_->push_back({kind, text});
  if (!echo_) return;
  std::ostream& stream =
      kind == ReportKind::kWarning || kind == ReportKind::kError ? std::cerr
                                                                 : std::cout;
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

Reporter& consoleReporter() {
  static Reporter console;
  return console;
}

ReportRecorder::ReportRecorder(Reporter& reporter, bool echo)
    : reporter_(reporter) {
  std::lock_guard<std::mutex> lock(reporter_.mutex_);
  reporter_.recording_ = &events_;
  oldEcho_ = reporter_.echo_;
  reporter_.echo_ = echo;
}

ReportRecorder::~ReportRecorder() {
  std::lock_guard<std::mutex> lock(reporter_.mutex_);
  reporter_.recording_ = nullptr;
  reporter_.echo_ = oldEcho_;
}

std::vector<ReportEvent> ReportRecorder::events() const {
  std::lock_guard<std::mutex> lock(reporter_.mutex_);
  return events_;
}

std::string ReportRecorder::text() const {
  std::string joined;
  // events() returns a copy taken under the lock, so the joining itself runs without holding up
  // reporting threads.
  for (const ReportEvent& event : events()) joined += event.text;
  return joined;
}

std::string ReportRecorder::text(ReportKind kind) const {
  std::string joined;
  for (const ReportEvent& event : events()) {
    if (event.kind == kind) joined += event.text;
  }
  return joined;
}

bool ReportRecorder::said(ReportKind kind, const std::string& fragment) const {
  for (const ReportEvent& event : events()) {
    if (event.kind == kind && event.text.find(fragment) != std::string::npos)
      return true;
  }
  return false;
}
