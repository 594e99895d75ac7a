// libFuzzer entry: the events halvoric-vbridge reads from /dev/uhid, into
// the bridge model. Any process that can open the bridge's hidraw node
// decides the payloads of output and feature reports (and asks for
// get-reports), so each event is any bytes: a 4-byte type, then its body,
// cut anywhere. Events are separated as fields (fuzz_fields.h). Properties:
// every event is handled or refused without touching memory it does not
// own, and the model stays within its documented bounds (speed index 0..5,
// the transmit buffer at most 64 bytes, the PC queue at most 4096). Replies
// go to /dev/null, which stands for the uhid node.
#include <linux/uhid.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_fields.h"
#include "sim/bridge_model.h"
#include "sim/device_state.h"
#include "sim/serial_line.h"
#include "sim/uhid/uhid_device.h"
#include "sim/uhid/vbridge.h"

namespace {

// What halvoric-vbridge's event thread does with an event, without its
// queue and threads: the model takes the report or refuses it at once.
class ModelHandler : public sim::uhid::Handler {
 public:
  explicit ModelHandler(sim::BridgeModel &model) : model_(model) {}
  void Output(const uint8_t *data, size_t len) override {
    (void)model_.OnOutputReport({data, len});
  }
  int SetFeature(uint8_t, const uint8_t *data, size_t len) override {
    return model_.OnSetFeature({data, len}) ? 0 : EPIPE;
  }
  void OpenChanged(bool open) override {
    if (open) model_.NotifyHostReady();
  }

 private:
  sim::BridgeModel &model_;
};

struct Rig {
  std::unique_ptr<sim::BridgeModel> model;
  std::unique_ptr<sim::uhid::UhidDevice> device;
  std::unique_ptr<ModelHandler> handler;
};

Rig &TheRig() {
  static Rig rig = [] {
    Rig r;
    std::string why;
    std::unique_ptr<sim::SerialLine> line = sim::SerialLine::CreatePty(&why);
    if (!line) {
      std::fprintf(stderr, "fuzz_uhid_events: %s\n", why.c_str());
      std::abort();
    }
    r.model = std::make_unique<sim::BridgeModel>(std::move(line));
    r.model->SetInputSink([](std::span<const uint8_t>) { return true; });
    sim::uhid::Error error;
    r.device = sim::uhid::UhidDevice::Create(sim::uhid::BridgeIdentity(), &error, "/dev/null");
    if (!r.device || !r.model->Start(&why)) {
      std::fprintf(stderr, "fuzz_uhid_events: %s%s\n", error.message.c_str(), why.c_str());
      std::abort();
    }
    r.handler = std::make_unique<ModelHandler>(*r.model);
    return r;
  }();
  return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Rig &rig = TheRig();
  for (const std::string &field : fuzz::SplitFields(data, size, 32)) {
    uhid_event event{};
    const size_t length = std::min(field.size(), sizeof event);
    std::memcpy(&event, field.data(), length);
    sim::uhid::Error why;
    const int handled = rig.device->HandleEvent(event, length, *rig.handler, &why);
    FUZZ_CHECK(handled == (length >= sizeof event.type ? 1 : 0));
    FUZZ_CHECK(rig.model->SpeedIndex() <= sim::kCmdSpeedLast);
    FUZZ_CHECK(rig.model->TransmitBufferBytes() <= sim::kTransmitBufferBytes);
    FUZZ_CHECK(rig.model->PcQueueBytes() <= sim::kPcQueueBytes);
  }
  return 0;
}
