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

# SOAK_ROUNDS lengthens the soak (default 12 rounds, a few minutes).
SOAK_ROUNDS ?= 12
bench: build-release
	./build/release/health_bench --binary ./build/release/kavrino-ruroz
	node bench/forwarder_bench.mjs ./build/release/kavrino-ruroz
	./build/release/image_bench
	./build/release/vfx_bench
	./build/release/ffmpeg_ensure_bench
	node bench/chat_media_bench.mjs ./build/release/kavrino-ruroz
	node bench/preview_route_bench.mjs ./build/release/kavrino-ruroz
	./build/release/storage_bench
	./build/release/chat_sync_bench
	./build/release/desktop_message_bench
	./build/release/vault_bench --binary ./build/release/kavrino-ruroz
	./build/release/claude_readers_bench
	./build/release/stream_interpreter_bench
	./build/release/shell_analysis_bench
	./build/release/reconstruction_bench
	./build/release/supervision_bench
	./build/release/codex_recovery_bench
	./build/release/line_diff_bench
	./build/release/script_tools_bench
	./build/release/patch_bench
	./build/release/turn_end_collect_bench
	node bench/requestscript_bench.mjs ./build/release/kavrino-ruroz
	./build/release/skills_bench
	./build/release/user_mcp_bench
	./build/release/mcp_autoconfig_bench --binary ./build/release/kavrino-ruroz
	node bench/mcp_roundtrip_bench.mjs ./build/release/kavrino-ruroz
	./build/release/codex_reader_bench
	./build/release/codex_context_bench
	./build/release/codex_supervision_bench
	./build/release/codex_output_bench
	./build/release/codex_runtime_bench
	node bench/codex_reader_bench.mjs ./build/release/codex_reader_bench
	node bench/codex_prewarm_bench.mjs ./build/release/kavrino-ruroz
	node bench/claude_install_bench.mjs ./build/release/kavrino-ruroz ./build/release/claude_install_bench
	node bench/codex_turn_bench.mjs ./build/release/kavrino-ruroz
	./build/release/blender_install_bench
	node bench/setup_status_bench.mjs ./build/release/kavrino-ruroz
	./build/release/plugin_hash_bench
	./build/release/prompt_overhead_bench 500
	./build/release/blender_bench --binary ./build/release/kavrino-ruroz --adapter tests/fakes/blender_adapter.py
	./build/release/blender_sandbox_bench --binary ./build/release/kavrino-ruroz
	./build/release/blender_broker_bench
	node bench/studio_proxy_roundtrip.mjs ./build/release/kavrino-ruroz
	node bench/turn_proxy_bench.mjs ./build/release/turn_proxy_bench
	./build/release/credits_bench
	node bench/video_frames_bench.mjs ./build/release/kavrino-ruroz
	node bench/attachment_upload_bench.mjs ./build/release/kavrino-ruroz
	./build/release/video_probe_bench
	node bench/soak.mjs ./build/release/kavrino-ruroz $(SOAK_ROUNDS)

# Fuzzes the config.toml scanner for a minute with clang's libFuzzer (not part of `test`).
FUZZ_TIME ?= 60
fuzz: setup
	mkdir -p build/fuzz
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. tests/fuzz/toml_scanner_fuzz.cpp \
	  extensions/toml_scanner.cpp base/strings.cpp base/utf8.cpp -o build/fuzz/toml_scanner_fuzz
	cp -r tests/fuzz/corpus build/fuzz/corpus
	./build/fuzz/toml_scanner_fuzz -max_total_time=$(FUZZ_TIME) build/fuzz/corpus
