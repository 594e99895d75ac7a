// libFuzzer entry: the texts made of what the system says about a serial
// port (sysfs and udev: product, manufacturer, serial number, the port's
// name) and of the processes that hold it (/proc/<pid>/comm), as the port
// list, the Devices page and halvoric-cli list show them. Fields 0-3: name,
// description, manufacturer, serial number (UTF-8, as Qt decodes them);
// field 4: a command name. Properties: no control character reaches the
// text, every printable character of each string is there in order.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_fields.h"
#include "serial/portlist.h"

namespace {

bool IsControl(char16_t u) { return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0); }

void CheckPrintable(const QString &text) {
  for (const QChar c : text) FUZZ_CHECK(!IsControl(c.unicode()));
}

// The printable characters of `original` appear in `shown` in order.
bool KeepsPrintable(const QString &original, const QString &shown) {
  qsizetype at = 0;
  for (const QChar c : original) {
    if (IsControl(c.unicode())) continue;
    at = shown.indexOf(c, at);
    if (at < 0) return false;
    ++at;
  }
  return true;
}

QString Text(const std::string &field) {
  return QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 5);
  serial::PortDetails port;
  port.name = Text(fuzz::Field(fields, 0));
  port.description = Text(fuzz::Field(fields, 1));
  port.manufacturer = Text(fuzz::Field(fields, 2));
  port.serialNumber = Text(fuzz::Field(fields, 3));

  const QString label = serial::PortLabel(port);
  const QString description = serial::PortDescription(port);
  CheckPrintable(label);
  CheckPrintable(description);
  FUZZ_CHECK(label.endsWith(description));
  for (const QString *part : {&port.name, &port.description, &port.serialNumber}) {
    FUZZ_CHECK(KeepsPrintable(*part, label));
  }

  const std::string &command = fuzz::Field(fields, 4);
  const QString holder = serial::HolderText(command, 4242);
  CheckPrintable(holder);
  FUZZ_CHECK(holder.endsWith(QStringLiteral(" (pid 4242)")));
  FUZZ_CHECK(KeepsPrintable(Text(command), holder));
  return 0;
}
