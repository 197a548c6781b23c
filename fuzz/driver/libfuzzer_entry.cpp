// The libFuzzer entry of one fuzz target: FUZZ_ENTRY names the shared body it calls.
#include <cstddef>
#include <cstdint>

int FUZZ_ENTRY(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FUZZ_ENTRY(data, size);
}
