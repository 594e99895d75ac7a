#pragma once
// What the system says about each serial port, for choosing one: its
// description (USB adapters: maker, product, serial number), whether it can
// be opened and who else has it open. Used by the Devices page's port list
// and by the headless runner's port listing.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

namespace serial {

struct PortDetails {
  QString name;          // as TComPort::EnumComPorts lists it and SetPort takes it
  QString devicePath;    // the node it opens
  QString description;   // the system's product text, or for a registered port its path
  QString manufacturer;  // may be empty
  QString serialNumber;  // a USB adapter's serial number, may be empty
  uint16_t vendorId = 0, productId = 0;
  bool hasUsbIds = false;

  // Filled by DescribePorts(PortProbe::Open) only.
  bool probed = false;
  bool canOpen = false;
  QString whyNot;       // the system's reason when it cannot be opened
  QStringList holders;  // other processes that have it open: "cat (pid 1234)"
};

enum class PortProbe {
  None,  // only what the system's port list says
  Open,  // also open each port briefly (never one this process has open)
         // and look through /proc for other holders
};

// The ports in TComPort::EnumComPorts' order, with their details.
std::vector<PortDetails> DescribePorts(PortProbe probe = PortProbe::None);

// Text from outside (a USB adapter's strings, a process's command name) as
// it may be shown: control characters (C0, DEL, C1) as \xNN, so a device
// cannot carry terminal escape sequences into a message or a listing.
QString PrintableText(const QString &text);

// "cat (pid 1234)": a process that holds a port, its name printable.
QString HolderText(const std::string &name, long pid);

// One line for a port list: "ttyUSB0 - FT232R USB UART (FTDI, serial
// A1B2C3)"; the name alone when the system says nothing more.
QString PortLabel(const PortDetails &port);
// The details' part of PortLabel: "FT232R USB UART (FTDI, serial A1B2C3)",
// each string printable.
QString PortDescription(const PortDetails &port);

}  // namespace serial
