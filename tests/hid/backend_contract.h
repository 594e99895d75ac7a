#pragma once
// What every hid::Backend must do, as a value-parameterised GoogleTest
// suite. A backend's test file includes this header once, in a test binary
// with a QApplication main (halvoric_test(... QT)), and instantiates it
// with a factory:
//
//   using hidcontract::BackendContract;
//   INSTANTIATE_TEST_SUITE_P(Virtual, BackendContract,
//       ::testing::Values(hidcontract::Factory{"virtual", &MakeVirtual}),
//       hidcontract::FactoryName);
//
// The factory makes a backend that lists exactly one bridge-like device
// (vendor usage page 0xFF80, usage 1; input, output and feature reports of
// 8 data bytes without report IDs, so 9 bytes with the ID byte) and hooks
// to drive and observe that device from the device side.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid/backend.h"
#include "hid/descriptor.h"

namespace hidcontract {

using Report = std::vector<uint8_t>;

struct Subject {
  std::unique_ptr<hid::Backend> backend;
  std::string path;  // the bridge's path as enumerate() lists it
  // Makes the device send one input report. `raw` is the report as it
  // travels (no report ID byte: the bridge uses none), 8 bytes.
  std::function<void(const Report &raw)> injectInput;
  // Waits up to `timeout` until the device has received at least n output
  // (or feature) reports, and returns all it received, in the connection
  // layout (byte 0 the report ID, 0 here), oldest first.
  std::function<std::vector<Report>(size_t n, std::chrono::milliseconds timeout)> outputs;
  std::function<std::vector<Report>(size_t n, std::chrono::milliseconds timeout)> features;
  // Takes the device away (emitting devicesChanged on the backend's thread
  // or from the event loop). Empty when the backend cannot unplug: those
  // tests then skip.
  std::function<void()> unplug;
};

struct Factory {
  std::string name;
  std::function<Subject()> make;
};

inline std::string FactoryName(const ::testing::TestParamInfo<Factory> &info) {
  return info.param.name;
}

// Reads one report within `timeout`, ignoring empty time-outs.
inline int ReadWithin(hid::Connection &c, uint8_t *buf, size_t len,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int n = c.readInput(buf, len, 50);
    if (n != 0 || std::chrono::steady_clock::now() >= deadline) return n;
  }
}

class BackendContract : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    s_ = GetParam().make();
    ASSERT_TRUE(s_.backend);
  }
  hid::DeviceInfo Bridge() {
    for (const hid::DeviceInfo &i : s_.backend->enumerate())
      if (i.path == s_.path) return i;
    ADD_FAILURE() << "the bridge " << s_.path << " is not listed";
    return {};
  }
  std::unique_ptr<hid::Connection> Open() {
    hid::Status why;
    auto c = s_.backend->open(s_.path, &why);
    EXPECT_TRUE(c) << why.message;
    return c;
  }
  Subject s_;
};

TEST_P(BackendContract, ListsTheBridgeWithItsCollectionAndDescriptor) {
  const hid::DeviceInfo info = Bridge();
  EXPECT_EQ(info.usagePage, 0xFF80);
  EXPECT_EQ(info.usage, 0x0001);
  EXPECT_FALSE(s_.backend->name().empty());
  hid::Status why;
  const std::vector<uint8_t> d = s_.backend->reportDescriptor(s_.path, &why);
  ASSERT_FALSE(d.empty()) << why.message;
  const hid::DescriptorParse p = hid::ParseReportDescriptor(d);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_FALSE(p.info.collections.empty());
  const THIDPCaps &caps = p.info.collections[0].caps;
  EXPECT_EQ(caps.UsagePage, 0xFF80);
  EXPECT_EQ(caps.InputReportByteLength, 9);
  EXPECT_EQ(caps.OutputReportByteLength, 9);
  EXPECT_EQ(caps.FeatureReportByteLength, 9);
  EXPECT_FALSE(p.info.usesReportIds);
}

TEST_P(BackendContract, UnknownPathsAreRefusedWithAReason) {
  hid::Status why;
  EXPECT_FALSE(s_.backend->open("/nonexistent/hidraw99", &why));
  EXPECT_FALSE(why.ok);
  EXPECT_FALSE(why.message.empty());
  hid::Status why2;
  EXPECT_TRUE(s_.backend->reportDescriptor("/nonexistent/hidraw99", &why2).empty());
}

TEST_P(BackendContract, EveryConnectionGetsEachInputReportInOrder) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  uint8_t buf[64] = {};
  EXPECT_EQ(a->readInput(buf, sizeof buf, 0), 0) << "nothing was sent yet";
  const Report r1 = {0x03, 'A', 'B', 'C', 0, 0, 0, 0};
  const Report r2 = {0x01, 0xFF, 0, 0, 0, 0, 0, 0};
  s_.injectInput(r1);
  s_.injectInput(r2);
  for (hid::Connection *c : {a.get(), b.get()}) {
    for (const Report &want : {r1, r2}) {
      const int n = ReadWithin(*c, buf, sizeof buf, std::chrono::seconds(5));
      ASSERT_EQ(n, static_cast<int>(want.size()));
      EXPECT_EQ(Report(buf, buf + n), want);
    }
  }
}

TEST_P(BackendContract, OutputAndFeatureReportsReachTheDevice) {
  auto c = Open();
  ASSERT_TRUE(c);
  const Report out = {0x00, 0x02, 'h', 'i', 0, 0, 0, 0, 0};
  ASSERT_TRUE(c->writeOutput(out.data(), out.size(), 1000).ok);
  const std::vector<Report> outs = s_.outputs(1, std::chrono::seconds(5));
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0], out);
  const Report feature = {0x00, 0x0C, 0x28, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(c->sendFeature(feature.data(), feature.size()).ok);
  const std::vector<Report> fs = s_.features(1, std::chrono::seconds(5));
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs.back(), feature);
}

// A reader thread and a writer thread, each on its own connection, as the
// HID layer uses them.
TEST_P(BackendContract, ReadAndWriteOnTwoThreadsAtOnce) {
  auto reader = Open();
  auto writer = Open();
  ASSERT_TRUE(reader && writer);
  constexpr int kReports = 20;
  std::atomic<int> received{0};
  std::thread t([&] {
    uint8_t buf[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.load() < kReports && std::chrono::steady_clock::now() < deadline)
      if (reader->readInput(buf, sizeof buf, 50) > 0) received.fetch_add(1);
  });
  for (int i = 0; i < kReports; ++i) {
    const Report out = {0x00, 0x01, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(writer->writeOutput(out.data(), out.size(), 1000).ok);
    s_.injectInput({0x01, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0});
  }
  t.join();
  EXPECT_EQ(received.load(), kReports);
  EXPECT_GE(s_.outputs(kReports, std::chrono::seconds(5)).size(), static_cast<size_t>(kReports));
}

TEST_P(BackendContract, UnplugEndsReadsFailsWritesAndIsAnnounced) {
  if (!s_.unplug) GTEST_SKIP() << GetParam().name << " cannot unplug its device";
  auto c = Open();
  ASSERT_TRUE(c);
  QSignalSpy changed(s_.backend.get(), &hid::Backend::devicesChanged);
  std::atomic<int> readResult{0};
  std::thread t([&] {
    uint8_t buf[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = 0;
    while ((n = c->readInput(buf, sizeof buf, 50)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    readResult.store(n);
  });
  s_.unplug();
  t.join();
  EXPECT_EQ(readResult.load(), -1) << "a read on an unplugged device fails";
  EXPECT_FALSE(c->lastError().message.empty());
  const Report out = {0x00, 0x01, 'x', 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(c->writeOutput(out.data(), out.size(), 200).ok);
  EXPECT_FALSE(c->sendFeature(out.data(), out.size()).ok);
  if (changed.isEmpty()) {
    EXPECT_TRUE(changed.wait(5000));
  }
  for (const hid::DeviceInfo &i : s_.backend->enumerate()) EXPECT_NE(i.path, s_.path);
  hid::Status why;
  EXPECT_FALSE(s_.backend->open(s_.path, &why));
}

// The HID layer may still hold a connection (the read thread's) when the
// controller destroys its backend: using and closing it must stay safe.
TEST_P(BackendContract, ConnectionOutlivesItsBackend) {
  auto c = Open();
  ASSERT_TRUE(c);
  s_.backend.reset();
  uint8_t buf[64];
  EXPECT_LE(c->readInput(buf, sizeof buf, 0), 0);
  c.reset();
}

}  // namespace hidcontract
