#include "desktop/ws_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include "base/clock.h"
#include "base/net/http_server.h"
#include "session/session.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/ws_log.h"
#include "internal/harness/records.h"
#include "agentenv/write_path.h"

namespace kavrino::desktop {
namespace ws_conn_test {

using testing_support::TinyClient;
using WsConnTest = testing_support::DesktopServerTest;

TEST_F(WsConnTest, AFailingHandlerAnswersAndTheConnectionLivesOn) {
  setRequestHandler("explode", [](wsConn&, desktopwire::InferenceRequest&) { throw std::runtime_error("boom"); });
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());

  c.sendText(R"({"type":"explode","session_id":"chat-9"})");
  auto reply = nlohmann::json::parse(c.readText());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["session_id"], "chat-9");
  EXPECT_EQ(reply["error"], "Kavrino hit an internal error handling explode; this chat was stopped. Send your message again.");

  // Without a chat nothing is sent for the failure, and the next request is still served.
  c.sendText(R"({"type":"explode"})");
  c.sendText("not json");
  EXPECT_EQ(c.readText(), R"({"type":"error","error":"Invalid request format"})");
  setRequestHandler("explode", nullptr);
}

TEST_F(WsConnTest, RequestsEvictSessionsIdleForFifteenMinutes) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  auto idle = session::NewClaudeSession("idle-chat", "/tmp");
  idle->MarkActive();
  agentenv::sessionManager().Add("idle-chat", idle);
  int before = agentenv::sessionManager().Count();

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  clock.advance(std::chrono::minutes(14));
  c.sendText(R"({"type":"delete_session","session_id":"other"})");
  c.sendText("x");
  ASSERT_FALSE(c.readText().empty());
  EXPECT_EQ(agentenv::sessionManager().Count(), before);

  clock.advance(std::chrono::minutes(1));
  c.sendText(R"({"type":"stop","session_id":"other"})");
  ASSERT_FALSE(c.readText().empty());
  EXPECT_EQ(agentenv::sessionManager().Get("idle-chat"), nullptr);
}

// A stand-in prompt handler: the chat's turn starts and ends on the connection (which so
// prepares, and owns, the chat's session) and the request is acknowledged.
void installOwningPromptHandler() {
  setPromptHandler([](wsConn& c, desktopwire::InferenceRequest& req) {
    TurnPtr turn = c.beginTurn(req.SessionID);
    if (!agentenv::sessionManager().Get(req.SessionID)) agentenv::sessionManager().Add(req.SessionID, session::NewClaudeSession(req.SessionID, "/tmp"));
    if (turn) turn->end(std::nullopt, nullptr, nullptr);
    sendChatError(c, req.SessionID, "ack");
  });
}

bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST_F(WsConnTest, EachDesktopConnectionTakesOnlyItsOwnSessionsAndPushesGoToTheNewestOpen) {
  installOwningPromptHandler();
  auto prompt = [](TinyClient& c, const std::string& chat) {
    c.sendText(nlohmann::json({{"session_id", chat}, {"prompt", "hi"}}).dump());
    return nlohmann::json::parse(c.readText())["error"] == "ack";
  };
  auto gone = [](const std::string& chat) { return agentenv::sessionManager().Get(chat) == nullptr; };
  // Both orders: the newer connection closing first, and the older one.
  for (bool newerClosesFirst : {true, false}) {
    SCOPED_TRACE(newerClosesFirst ? "newer closes first" : "older closes first");
    ASSERT_TRUE(waitUntil([] { return agentenv::activeConnection() == nullptr; })) << "earlier tests' connections are gone";
    auto older = std::make_unique<TinyClient>(port());
    ASSERT_TRUE(older->upgraded());
    ASSERT_TRUE(prompt(*older, "chat-older"));
    auto newer = std::make_unique<TinyClient>(port());
    ASSERT_TRUE(newer->upgraded());
    ASSERT_TRUE(prompt(*newer, "chat-newer"));
    ASSERT_TRUE(agentenv::safeWriteToActiveWS(R"({"type":"push","n":1})"));
    EXPECT_EQ(newer->readText(), R"({"type":"push","n":1})");

    auto& closing = newerClosesFirst ? newer : older;
    auto& staying = newerClosesFirst ? older : newer;
    const std::string closedChat = newerClosesFirst ? "chat-newer" : "chat-older";
    const std::string keptChat = newerClosesFirst ? "chat-older" : "chat-newer";
    auto keptSession = agentenv::sessionManager().Get(keptChat);
    closing.reset();
    ASSERT_TRUE(waitUntil([&] { return gone(closedChat); })) << "its own sessions end with it";
    EXPECT_EQ(agentenv::sessionManager().Get(keptChat), keptSession);
    EXPECT_FALSE(keptSession->isKilled());
    // Pushes reach the connection still open.
    ASSERT_TRUE(agentenv::safeWriteToActiveWS(R"({"type":"push","n":2})"));
    EXPECT_EQ(staying->readText(), R"({"type":"push","n":2})");

    // The last one to close takes every session, also those no connection prepared.
    agentenv::sessionManager().Add("chat-unowned", session::NewClaudeSession("chat-unowned", "/tmp"));
    staying.reset();
    // Sessions leave the manager first and are retired right after, on the clean-up task.
    ASSERT_TRUE(waitUntil([&] { return gone(keptChat) && gone("chat-unowned") && keptSession->isRetired(); }));
    EXPECT_FALSE(agentenv::safeWriteToActiveWS("{}")) << "no desktop connection is left";
  }
  setPromptHandler(nullptr);
}

TEST_F(WsConnTest, ADesktopThatStopsReadingStallsOnlyItsOwnWrites) {
  agentenv::setDesktopWriteDeadlineForTesting(std::chrono::seconds(30));
  ASSERT_TRUE(waitUntil([] { return agentenv::activeConnection() == nullptr; }));
  TinyClient stalled(port());
  ASSERT_TRUE(stalled.upgraded());
  ASSERT_TRUE(waitUntil([] { return agentenv::activeConnection() != nullptr; }));
  agentenv::WebSocketPtr stalledConn = agentenv::activeConnection();
  TinyClient reading(port());
  ASSERT_TRUE(reading.upgraded());
  ASSERT_TRUE(waitUntil([&] { return agentenv::activeConnection() != stalledConn; }));
  agentenv::WebSocketPtr readingConn = agentenv::activeConnection();

  // One frame far larger than the socket buffers: its write cannot finish while the
  // client does not read.
  std::atomic<bool> bigWriteDone{false};
  std::thread big([&] {
    (void)agentenv::writeDesktopWS(stalledConn, std::string(64 << 20, 'x'));
    bigWriteDone = true;
  });
  ASSERT_TRUE(stalled.readable(10000)) << "the big write is under way";
  ASSERT_TRUE(agentenv::writeDesktopWS(readingConn, R"({"type":"other"})"));
  EXPECT_EQ(reading.readText(), R"({"type":"other"})");
  EXPECT_FALSE(bigWriteDone) << "the other connection's write did not wait for the stalled one";

  stalled.close();
  big.join();
  agentenv::setDesktopWriteDeadlineForTesting(agentenv::kDesktopWriteDeadline);
}

// The bridge is offered exactly the frames whose type the local-token check went by: a
// harness frame from a connection without the token never reaches it, however the frame
// spells its members.
TEST_F(WsConnTest, HarnessFramesReachTheBridgeOnlyPastTheTokenCheck) {
  std::atomic<int> bridged{0};
  setHarnessBridge([&bridged](std::string_view, const auto&) {
    ++bridged;
    return true;
  });
  setRequestHandler("other", [](wsConn& c, desktopwire::InferenceRequest& req) { sendChatError(c, req.SessionID, "handled"); });
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(R"({"type":"kavrino_harness_fs_request","request_id":"r"})");
  EXPECT_EQ(c.readText(), R"({"type":"error","error":"Harness messages need a desktop connection that presented the local token."})");
  c.sendText(R"({"type":"kavrino_harness_fs_request","TYPE":"other","session_id":"s","request_id":"r"})");
  EXPECT_EQ(c.readText(), R"({"type":"error","session_id":"s","error":"handled"})");
  EXPECT_EQ(bridged, 0);
  setHarnessBridge(nullptr);
  setRequestHandler("other", nullptr);
}

// A message of `bytes` whose member `head` opens a list of item, repeated.
std::string listMessage(std::string_view type, std::string_view head, std::string_view item, std::string_view tail,
                        size_t bytes) {
  std::string out;
  out.reserve(bytes);
  out += fmt::format(R"({{"type":"{}","session_id":"chat-big","prompt":"hi",)", type);
  out += head;
  out += item;
  // Whole runs of items at a time: a text of a hundred million small items is made fast.
  std::string run;
  while (run.size() < (64u << 10)) {
    run += ',';
    run += item;
  }
  while (out.size() + run.size() + tail.size() + 1 < bytes) out += run;
  while (out.size() + item.size() + tail.size() + 2 < bytes) {
    out += ',';
    out += item;
  }
  out += tail;
  out += '}';
  return out;
}

// A dense message is read when its dense part is one no field uses, and refused with its
// own answer when the request would have to keep it; the connection reads on either way.
TEST_F(WsConnTest, ADenseMessageIsReadOrRefusedAndTheConnectionLivesOn) {
  setRequestHandler("probe", [](wsConn& c, desktopwire::InferenceRequest& req) {
    sendChatError(c, req.SessionID, fmt::format("probed {}", req.Messages.size()));
  });
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  const size_t bytes = 12u << 20;

  c.sendText(listMessage("probe", R"("x":[)", "0", "]", bytes));
  EXPECT_EQ(c.readText(60000), R"({"type":"error","session_id":"chat-big","error":"probed 0"})");

  c.sendText(listMessage("probe", R"("messages":[)", "{}", "]", bytes));
  EXPECT_EQ(c.readText(60000),
            R"({"type":"error","error":"The message holds more values than can be read at once; it was not handled."})");

  c.sendText("not json");
  EXPECT_EQ(c.readText(), R"({"type":"error","error":"Invalid request format"})");
  c.sendText(listMessage("probe", R"("messages":[)", R"({"role":"user","content":"a line of the chat"})", "]", 1 << 20));
  auto reply = nlohmann::json::parse(c.readText(60000));
  EXPECT_GT(std::stoi(reply["error"].get<std::string>().substr(7)), 10000);
  setRequestHandler("probe", nullptr);
}

// The heap the calling thread takes while fn runs, at its peak over what it held before,
// counted in the blocks the system allocator hands out (a 16-byte step, 8 bytes of header,
// 32 bytes at least). The sanitizer's allocator hooks see every allocation of the test
// build; without them nothing is measured.
thread_local bool tHeapCounting = false;
thread_local int64_t tHeapLive = 0;
thread_local int64_t tHeapPeak = 0;

int64_t heapBlock(size_t size) { return static_cast<int64_t>(std::max<size_t>(32, (size + 8 + 15) & ~size_t{15})); }

#if defined(__SANITIZE_ADDRESS__)
void onHeapAlloc(const volatile void*, size_t size) {
  if (!tHeapCounting) return;
  tHeapLive += heapBlock(size);
  tHeapPeak = std::max(tHeapPeak, tHeapLive);
}
void onHeapFree(const volatile void* p) {
  if (tHeapCounting) tHeapLive -= heapBlock(__sanitizer_get_allocated_size(p));
}
#endif

std::optional<int64_t> peakHeapOf(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onHeapAlloc, onHeapFree) != 0;
  if (!installed) return std::nullopt;
  tHeapLive = 0;
  tHeapPeak = 0;
  tHeapCounting = true;
  fn();
  tHeapCounting = false;
  return tHeapPeak;
#else
  (void)fn;
  return std::nullopt;
#endif
}

// One message of every shape a desktop sends, and of the dense shapes a hostile one could:
// from its text to its request (log form and decode), what it holds at its peak, the text
// included, stays within three times its size, whether it is read or refused as too large
// to read. The long prompt, the images and the dense list no field uses come at the
// connection's cap; the shapes of many values, whose bound is the same share of any message
// past 8 MiB, at a quarter of it, which keeps the test's time in a sanitizer build down.
TEST(ParseDesktopFrame, AMessageHoldsAtMostThreeTimesItsSize) {
  auto probe = peakHeapOf([] { std::string s(1 << 20, 'x'); });
  if (!probe) GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator hooks";
  ASSERT_GE(*probe, 1 << 20) << "the hooks see the allocations";

  const size_t cap = kDesktopMessageMax - (64 << 10);
  const size_t quarter = cap / 4;
  auto prompt = [](size_t bytes) {
    std::string out = R"({"type":"","session_id":"chat-big","prompt":")";
    out.reserve(bytes);
    out.append(bytes - out.size() - 2, 'p');
    return out + "\"}";
  };
  auto images = [](size_t bytes) {
    const std::string image = R"({"mime_type":"image/png","data":")" + std::string((8u << 20) - 64, 'A') + R"("})";
    return listMessage("", R"("images":[)", image, "]", bytes);
  };
  struct Case {
    const char* shape;
    size_t bytes;
    std::function<std::string(size_t)> make;
    bool read;
  } cases[] = {
      {"one long prompt", cap, prompt, true},
      {"a prompt with images", cap, images, true},
      {"a dense list no field uses", cap, [](size_t b) { return listMessage("", R"("x":[)", "0", "]", b); }, true},
      {"a long chat history", quarter,
       [](size_t b) {
         return listMessage("", R"("messages":[)", R"({"role":"assistant","content":"an answer of some forty bytes, or so"})", "]", b);
       },
       true},
      {"a dense chat history", quarter, [](size_t b) { return listMessage("", R"("messages":[)", "{}", "]", b); }, false},
      {"a dense list kept as a value", quarter,
       [](size_t b) { return listMessage("", R"("render_style":{"a":[)", "0", "]}", b); }, false},
      {"a prompt of invalid bytes", quarter,
       [](size_t b) { return R"({"prompt":")" + std::string(b - 13, '\xff') + "\"}"; }, false},
      // A name no field uses is checked and never held, whatever its bytes; one that is
      // kept counts against the budget like any text.
      {"one long name", cap, [](size_t b) { return R"({"type":"",")" + std::string(b - 17, 'n') + "\":0}"; }, true},
      {"one long name of invalid bytes", quarter,
       [](size_t b) { return R"({"type":"",")" + std::string(b - 17, '\xff') + "\":0}"; }, true},
      {"a harness message with one long name", quarter,
       [](size_t b) {
         return R"({"type":"kavrino_harness_response","request_id":"r",")" + std::string(b - 57, 'n') + "\":0}";
       },
       true},
      {"one long answer name", quarter,
       [](size_t b) { return R"({"answers":{")" + std::string(b - 19, 'n') + R"(":"x"}})"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::string text = c.make(c.bytes);
    const size_t size = text.size();
    ParsedDesktopFrame frame;
    std::optional<base::Result<harness::kavrinoHarnessWSMessage>> harnessMessage;
    auto peak = peakHeapOf([&] {
      frame = parseDesktopFrame(std::move(text));
      // A harness message goes on to its own decoder, the text still held.
      if (!frame.harnessText.empty()) harnessMessage = harness::decodeWSMessage(frame.harnessText);
    });
    if (harnessMessage) {
      EXPECT_TRUE(harnessMessage->has_value()) << harnessMessage->error().text();
    }
    ASSERT_TRUE(peak);
    EXPECT_EQ(frame.request.has_value(), c.read) << (frame.request ? "" : frame.request.error().text());
    if (!c.read && !frame.request) {
      EXPECT_TRUE(frame.request.error().hasKind("too_large")) << frame.request.error().text();
    }
    EXPECT_LE(static_cast<double>(size + *peak), 3.0 * static_cast<double>(size))
        << "held " << (size + *peak) << " bytes at the peak for a message of " << size;
    EXPECT_LE(frame.forLog.size(), kLoggedFrameMax + 40);
  }
}

TEST(WsHandlerKind, Labels) {
  EXPECT_EQ(wsHandlerKind("  "), "prompt");
  EXPECT_EQ(wsHandlerKind(" stop "), "stop");
  EXPECT_EQ(wsHandlerKind(std::string(50, 'x')), std::string(40, 'x'));
}

}  // namespace
}  // namespace kavrino::desktop
