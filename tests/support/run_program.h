#pragma once
// Runs one of the build's programs to its end, as a user would from a
// shell, within a bound: a program that does not end in time is a test
// failure and is killed.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

struct ProgramRun {
  int status = -1;  // the exit code; -1 when it crashed or was killed
  QString out;      // standard output
  QString err;      // standard error
};

inline ProgramRun RunProgram(const QString &program, const QStringList &args, int timeoutMs) {
  QProcess p;
  p.start(program, args);
  EXPECT_TRUE(p.waitForStarted(timeoutMs)) << program.toStdString();
  if (!p.waitForFinished(timeoutMs)) {
    ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString()
                  << " did not end within " << timeoutMs << " ms";
    p.kill();
    p.waitForFinished(timeoutMs);
  }
  ProgramRun r;
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

}  // namespace testsupport
