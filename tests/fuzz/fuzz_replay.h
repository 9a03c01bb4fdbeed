// Optional hooks a fuzz target may define for the replay driver (tests/fuzz/fuzz_replay.cpp).
// A target that defines neither is replayed from its corpus folders and the common
// mutation pieces alone.
#pragma once

#include <string>
#include <vector>

// Inputs built in code (too long or too binary for corpus files), replayed and mutated
// like the corpus.
std::vector<std::string> fuzzReplaySeeds() __attribute__((weak));
// Pieces of the target's own protocol that mutations insert besides the common ones.
std::vector<std::string> fuzzReplayFragments() __attribute__((weak));
