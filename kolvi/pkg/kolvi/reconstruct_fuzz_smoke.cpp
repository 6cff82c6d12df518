// Runs the decoder's fuzz target over a fixed set of pseudo-random inputs, so
// that every test run exercises it without a fuzzing engine.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
  constexpr int kInputs = 4000;
  std::mt19937_64 rng(0x6b6f6c7669);
  std::vector<std::uint8_t> input;
  for (int n = 0; n < kInputs; ++n) {
    input.resize(rng() % 96);
    for (std::uint8_t& b : input) b = static_cast<std::uint8_t>(rng());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("kolvi_fuzz_smoke: %d inputs, no failure\n", kInputs + 1);
  return 0;
}
