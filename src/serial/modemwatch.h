#pragma once
// Follows a port's modem lines (CTS, DSR, DCD, RI in, RTS, DTR out) for the
// window: reads them ten times a second and tells each change. A port
// without modem lines (a pseudo-terminal), or none open, is told once as
// not available, with why.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "serial/comport.h"

namespace serial {

class ModemLineWatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPollMs = 100;
  explicit ModemLineWatcher(QObject *parent = nullptr);
  // Follows `port` from now on (null: none; not owned, followed while it
  // lives). Reads at once.
  void Watch(TComPort *port);
  // Reads now, telling a change.
  void Refresh();
  const TModemLines &Lines() const { return lines_; }

 signals:
  void Changed(const TModemLines &lines);

 private:
  QPointer<TComPort> port_;
  QTimer poll_;
  TModemLines lines_;
  bool told_ = false;
};

}  // namespace serial
