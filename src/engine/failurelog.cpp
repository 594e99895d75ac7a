/*
 * Keeps two bounded queues, one of entries and one of failures' detail lines, joined only by entry
 * id. Add feeds both and Lines searches the second. The formatters are static and use just the
 * entry passed in.
 */
#include "engine/failurelog.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace transfer {
namespace {

QDateTime Local(WallClock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count());
}

std::string Rest(const LogEntry &entry) { return "  " + entry.side + "  " + entry.text; }

}  // namespace

// The returned reference holds until Clear or until kEntries later additions push the entry out.
const LogEntry &FailureLog::Add(LogKind kind, std::string side, std::string text,
                                WallClock::time_point at, std::vector<std::string> lines) {
  LogEntry entry{at, kind, std::move(side), std::move(text), next_++};
  if (kind == LogKind::Failure) {
    kept_.push_back({entry.id, std::move(lines)});
    if (kept_.size() > kFailures) kept_.pop_front();
  }
  entries_.push_back(std::move(entry));
  if (entries_.size() > kEntries) entries_.pop_front();
  return entries_.back();
}

// Null for an id that was dropped, cleared or not a failure.
const std::vector<std::string> *FailureLog::Lines(uint64_t id) const {
  const auto found =
      std::find_if(kept_.begin(), kept_.end(), [id](const Kept &k) { return k.id == id; });
  return found == kept_.end() ? nullptr : &found->lines;
}

void FailureLog::Clear() {
  entries_.clear();
  // next_ runs on, so an old id cannot match a newer failure.
  kept_.clear();
}

std::string FailureLog::PaneLine(const LogEntry &entry) {
  return Local(entry.at).toString(QStringLiteral("hh:mm:ss.zzz")).toStdString() + Rest(entry);
}

std::string FailureLog::FileLine(const LogEntry &entry) {
  const QDateTime at = Local(entry.at);
  const int offset = at.offsetFromUtc() / 60;
  // The sign is set apart because -30 / 60 is 0 and would lose it: -210 minutes gives "-0330".
  const QString zone = QStringLiteral("%1%2%3")
                           .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                           .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                           .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
  return at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")).toStdString() +
         zone.toStdString() + Rest(entry);
}

}  // namespace transfer
