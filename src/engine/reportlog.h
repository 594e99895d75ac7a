#pragma once
// The system calls of the read thread, behind a small interface: the report
// log's file and the thread's priority. The rules (when to log, what a line
// holds, what a failure tells the user) stay in hidreadthread.cpp.
#include <string>

namespace transfer {

// A file written line by line, each line handed to the system at once (no
// user-space buffer). Used by one thread.
class ReportLogFile {
 public:
  ReportLogFile() = default;
  ~ReportLogFile();
  ReportLogFile(const ReportLogFile &) = delete;
  ReportLogFile &operator=(const ReportLogFile &) = delete;

  // Creates the file at path, or empties an existing regular file. Anything
  // else of that name (a symbolic link, a FIFO, a device, a directory) is
  // refused and left as it is, and the call never waits for another process
  // (a FIFO without a reader, a device). Returns "" or why it failed.
  std::string Create(const std::string &path);
  bool IsOpen() const { return fd_ >= 0; }
  // Returns "" or why the write failed.
  std::string Write(const std::string &text);
  void Close();

 private:
  int fd_ = -1;
};

// Raises the calling thread to the highest priority it may take; best effort.
void RaiseThreadPriority();

}  // namespace transfer
