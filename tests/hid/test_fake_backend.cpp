// The backend contract, run against the scripted backend the other tests use.
#include "backend_contract.h"
#include "fake_backend.h"

namespace {

using hidcontract::BackendContract;

// Builds the scripted subject for the shared contract suite: a fake backend with one bridge
// device, plus hooks through which the suite acts as the hardware side.
hidcontract::Subject MakeFake() {
  auto backend = std::make_unique<fakehid::FakeBackend>();
  auto device = fakehid::FakeDevice::Bridge("/dev/fake-hidraw0");
  backend->Add(device);
  // Taken before the move below empties the unique_ptr. The unplug hook uses it, so it may run
  // only while the backend lives.
  fakehid::FakeBackend *raw = backend.get();
  hidcontract::Subject s;
  s.backend = std::move(backend);
  s.path = device->path();
  s.injectInput = [device](const hidcontract::Report &r) { device->InjectInput(r); };
  s.outputs = [device](size_t n, std::chrono::milliseconds timeout) {
    device->WaitForOutputs(n, timeout);
    return device->Outputs();
  };
  // Ignores both arguments and returns what is recorded now, without waiting.
  s.features = [device](size_t, std::chrono::milliseconds) { return device->Features(); };
  s.unplug = [raw, device] { raw->Unplug(device); };
  return s;
}

INSTANTIATE_TEST_SUITE_P(Fake, BackendContract,
                         ::testing::Values(hidcontract::Factory{"fake", &MakeFake}),
                         hidcontract::FactoryName);

}  // namespace
