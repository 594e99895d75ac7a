#include "serial/modemwatch.h"

namespace serial {

ModemLineWatcher::ModemLineWatcher(QObject *parent) : QObject(parent) {
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, &ModemLineWatcher::Refresh);
}

void ModemLineWatcher::Watch(TComPort *port) {
  port_ = port;
  told_ = false;
  if (port_) {
    poll_.start();
  } else {
    poll_.stop();
  }
  Refresh();
}

void ModemLineWatcher::Refresh() {
  TModemLines now;
  if (port_) {
    now = port_->ModemLines();
  } else {
    now.why = QStringLiteral("no COM port");
  }
  if (told_ && now == lines_) return;
  lines_ = now;
  told_ = true;
  emit Changed(lines_);
}

}  // namespace serial
