# The two set-up commands of the README. Both install what they need first.
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on children, sockets and timers (about 0.4 of a
# core each on average), so twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

.PHONY: run test build-release build-test bench setup fuzz

setup:
	./scripts/setup.sh

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Builds and starts the server on the loopback addresses (port 8765, or PORT).
run: build-release
	./build/release/kavrino-ruroz

build-test: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: build-test
	ctest --preset asan -j $(TEST_JOBS)

# Builds its own optimised tree (build/bench) with the benchmarks, whatever the other
# trees were configured with, then runs every benchmark; each line names its peer and
# target, and a missed target is printed, not a failure.
B := ./build/bench
# SOAK_ROUNDS lengthens the soak (default 12 rounds, a few minutes).
SOAK_ROUNDS ?= 12
bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	$(B)/health_bench --binary $(B)/kavrino-ruroz
	node bench/forwarder_bench.mjs $(B)/kavrino-ruroz
	$(B)/image_bench
	$(B)/vfx_bench
	$(B)/ffmpeg_ensure_bench
	node bench/chat_media_bench.mjs $(B)/kavrino-ruroz
	node bench/preview_route_bench.mjs $(B)/kavrino-ruroz
	$(B)/storage_bench --binary $(B)/kavrino-ruroz
	$(B)/chat_sync_bench
	$(B)/vault_bench --binary $(B)/kavrino-ruroz
	$(B)/claude_readers_bench
	$(B)/stream_interpreter_bench
	$(B)/shell_analysis_bench
	$(B)/reconstruction_bench
	$(B)/supervision_bench
	$(B)/codex_recovery_bench
	$(B)/line_diff_bench
	$(B)/script_tools_bench
	$(B)/patch_bench
	$(B)/turn_end_collect_bench
	node bench/requestscript_bench.mjs $(B)/kavrino-ruroz
	$(B)/skills_bench
	$(B)/user_mcp_bench
	$(B)/mcp_autoconfig_bench --binary $(B)/kavrino-ruroz
	node bench/mcp_roundtrip_bench.mjs $(B)/kavrino-ruroz
	$(B)/codex_context_bench
	$(B)/codex_supervision_bench
	$(B)/codex_output_bench
	$(B)/codex_runtime_bench
	node bench/codex_reader_bench.mjs $(B)/codex_reader_bench
	node bench/codex_prewarm_bench.mjs $(B)/kavrino-ruroz
	node bench/claude_install_bench.mjs $(B)/kavrino-ruroz $(B)/claude_install_bench
	node bench/codex_turn_bench.mjs $(B)/kavrino-ruroz
	$(B)/blender_install_bench
	node bench/setup_status_bench.mjs $(B)/kavrino-ruroz
	$(B)/plugin_hash_bench
	$(B)/prompt_overhead_bench 500
	$(B)/blender_bench --binary $(B)/kavrino-ruroz --adapter tests/fakes/blender_adapter.py
	$(B)/blender_sandbox_bench --binary $(B)/kavrino-ruroz
	$(B)/blender_broker_bench
	node bench/studio_proxy_roundtrip.mjs $(B)/kavrino-ruroz
	node bench/turn_proxy_bench.mjs $(B)/turn_proxy_bench
	$(B)/credits_bench
	node bench/video_frames_bench.mjs $(B)/kavrino-ruroz
	node bench/attachment_upload_bench.mjs $(B)/kavrino-ruroz
	$(B)/video_probe_bench
	$(B)/desktop_message_bench
	node bench/desktop_message_peak_bench.mjs $(B)/kavrino-ruroz
	node bench/soak.mjs $(B)/kavrino-ruroz $(SOAK_ROUNDS)

# Fuzzes the config.toml scanner for a minute with clang's libFuzzer (not part of `test`).
FUZZ_TIME ?= 60
fuzz: setup
	mkdir -p build/fuzz
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. tests/fuzz/toml_scanner_fuzz.cpp \
	  extensions/toml_scanner.cpp base/strings.cpp base/utf8.cpp -o build/fuzz/toml_scanner_fuzz
	cp -r tests/fuzz/corpus build/fuzz/corpus
	./build/fuzz/toml_scanner_fuzz -max_total_time=$(FUZZ_TIME) build/fuzz/corpus
