#pragma once
// The virtual bridge's serial end: either the master side of a pseudo-terminal
// pair whose slave side plays the PC's COM port, or an existing tty opened by
// path (a real port with a cable, or a pty made by another program).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

// The name under which the PC end of the virtual bridge's pty is offered in the
// port list (the application maps it to PcPath()).
inline constexpr char kVirtualPortName[] = "ttyVBRIDGE1";

class SerialLine {
 public:
  // Makes a pty pair: the bridge keeps the master; the slave is the PC end.
  // The slave is held open by the line itself (raw, 9600 baud) so that the
  // master never sees a hang-up while no PC program has the port open.
  // nullptr with *error set when the system refuses.
  static std::unique_ptr<SerialLine> CreatePty(std::string *error);

  // Opens an existing tty as the bridge's end: raw, 8N1, receiver on, modem
  // lines ignored. nullptr with *error (path and what the system said).
  static std::unique_ptr<SerialLine> OpenTty(const std::string &path, std::string *error);

  ~SerialLine();
  SerialLine(const SerialLine &) = delete;
  SerialLine &operator=(const SerialLine &) = delete;

  // The bridge's file descriptor (non-blocking). Read it through ReadFromPc.
  int Fd() const { return fd_; }

  // Reads up to len bytes that came from the PC end, as read(2) does (-1
  // with errno EAGAIN when none wait; len 0 reads no data). *pcPurged is set
  // when the PC end purged its output (a pty line: tcflush TCOFLUSH on its
  // end) before the bytes returned were read: what the caller read from the
  // line before this call was written before the purge. The purge itself
  // drops nothing here: Linux keeps what waits in a pty through it.
  ssize_t ReadFromPc(uint8_t *buf, size_t len, bool *pcPurged);
  bool IsPty() const { return pty_; }
  // The PC end to open as a serial port (the pty slave); empty for a tty.
  const std::string &PcPath() const { return pcPath_; }
  // What the bridge opened, for messages: the tty path, or "pty master of <slave>".
  const std::string &Description() const { return description_; }

  // The PC end's line settings, read through the master (pty only; a tty's
  // far end cannot be seen). PcBaud() is 0 when unknown.
  unsigned PcBaud() const;
  bool PcHardwareFlow() const;

  // The PC end goes away and comes back, as a USB-serial adapter's port does
  // (pty only). Unplug closes the pty pair: the PC end is hung up, and its
  // node goes once the PC program closes it; the bridge's descriptor then
  // stands for a line with nothing attached (reads find nothing, what is
  // written is lost). PlugIn makes a new pair behind the same descriptor,
  // with a new PC end (PcPath()). The descriptor's number never changes, so
  // the bridge's clock may go on using it; the caller keeps it from reading
  // or writing during the switch and wakes it after. False with *error when
  // the system refuses, or for a tty.
  bool Unplug(std::string *error);
  bool PlugIn(std::string *error);
  bool PluggedIn() const { return unplugPeer_ < 0; }

  // Applies the bridge's speed and hardware flow control to a tty; a pty's
  // termios belongs to the PC end and is left alone (returns true).
  bool Configure(unsigned baud, bool hardwareFlow, std::string *error);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit SerialLine(Key) {}

 private:
  int fd_ = -1;
  int slaveKeep_ = -1;
  int unplugPeer_ = -1;  // while unplugged: the far end of the stand-in line
  bool pty_ = false;
  bool packet_ = false;  // fd_ is a pty master in packet mode (TIOCPKT)
  std::string pcPath_;
  std::string description_;
};

}  // namespace sim
