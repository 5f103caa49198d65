#include "services/deep_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "services/hand_over_key.h"
#include "services/test_support.h"

namespace stintra::services {
namespace {

using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DeepLinkTest, OnlyCallbackLinksWithACodeGiveOne) {
  struct Case {
    const char* link;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"stintra://auth/callback?code=abc", "abc"},
      {"STINTRA://auth/callback?code=abc", "abc"},
      {"stintra://auth/callback?code=first&code=second", "first"},
      {"stintra://auth/callback?state=x&code=a%2Bb+c", "a+b c"},
      {"stintra://auth/callback?code=abc#fragment", "abc"},
      {"stintra://auth/callback?code=", std::nullopt},
      {"stintra://auth/callback?code", std::nullopt},
      {"stintra://auth/callback?code=&code=second", std::nullopt},
      {"stintra://auth/callback", std::nullopt},
      {"stintra://auth/other?code=abc", std::nullopt},
      {"stintra://auth/callback/?code=abc", std::nullopt},
      {"stintra://AUTH/callback?code=abc", std::nullopt},
      {"stintra://auth:80/callback?code=abc", std::nullopt},
      {"https://auth/callback?code=abc", std::nullopt},
      {"stintra:auth/callback?code=abc", std::nullopt},
      {"stintra://auth/callback?code=a%zz", std::nullopt},
      {"stintra://auth/callback?code=abc\n", std::nullopt},
      {" stintra://auth/callback?code=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopAuthCallbackCode(c.link), c.code) << c.link;
  }
}

TEST(DeepLinkTest, ACallbackCarriesItsStateWhenTheLinkHasOne) {
  struct Case {
    const char* link;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"stintra://auth/callback?code=abc", std::nullopt},
      {"stintra://auth/callback?code=abc&state=s-1_x", "s-1_x"},
      {"stintra://auth/callback?state=first&code=abc&state=second", "first"},
      {"stintra://auth/callback?code=abc&state=", ""},
      {"stintra://auth/callback?code=abc&state=a%2Fb", "a/b"},
  };
  for (const Case& c : cases) {
    const auto callback = desktopAuthCallback(c.link);
    ASSERT_TRUE(callback) << c.link;
    EXPECT_EQ(callback->code, "abc") << c.link;
    EXPECT_EQ(callback->state, c.state) << c.link;
  }
}

TEST(DeepLinkTest, AStartUpLinkIsForwardedOrKept) {
  const std::string link = "stintra://auth/callback?code=abc";
  struct Case {
    std::vector<std::string> args;
    bool forwardWorks;
    bool forwarded;
    std::optional<std::string> kept;
    bool exitNow;
  };
  const std::vector<Case> cases = {
      {{"stintra", link}, true, true, std::nullopt, true},
      {{"stintra", link}, false, true, link, false},
      {{"stintra"}, true, false, std::nullopt, false},
      {{"stintra", link, "--extra"}, true, false, std::nullopt, false},
      {{"stintra", "stintra://auth/callback?code="}, true, false, std::nullopt, false},
      {{"stintra", "--minimised"}, true, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    bool called = false;
    const auto got =
        resolveDesktopStartupDeepLink(c.args, [&](const std::string& l) -> base::Status {
          called = true;
          EXPECT_EQ(l, link);
          if (c.forwardWorks) return {};
          return base::Fail("connection refused");
        });
    EXPECT_EQ(called, c.forwarded) << c.args.size();
    EXPECT_EQ(got.link, c.kept) << c.args.size();
    EXPECT_EQ(got.exitNow, c.exitNow) << c.args.size();
  }
}

class CountingWindows final : public WindowManager {
 public:
  base::Status RestoreAll() override {
    ++restored;
    if (fail) return base::Fail("no window");
    return {};
  }
  int restored = 0;
  bool fail = false;
};

TEST(DeepLinkTest, HandlingALinkSignsInAndBringsTheWindowsForward) {
  struct Case {
    const char* link;
    bool callbackFails;
    bool windowFails;
    std::vector<std::string> codes;
    int restored;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"stintra://auth/callback?code=c1", false, false, {"c1"}, 1, {}},
      {"stintra://auth/callback?code=c1&state=s1", false, false, {"c1 state s1"}, 1, {}},
      {"stintra://auth/other?code=c1", false, false, {}, 0, {"deep link missing code"}},
      {"stintra://auth/callback?code=c1", true, false, {"c1"}, 0, {"HandleCallback: bad code"}},
      {"stintra://auth/callback?code=c1",
       false,
       true,
       {"c1"},
       1,
       {"show window after auth callback: no window"}},
  };
  for (const Case& c : cases) {
    base::log::Capture log;
    CountingWindows windows;
    windows.fail = c.windowFails;
    std::vector<std::string> codes;
    handleDesktopAuthCallback(
        c.link,
        [&](const AuthCallback& callback) -> base::Status {
          codes.push_back(callback.code + (callback.state ? " state " + *callback.state : ""));
          if (c.callbackFails) return base::Fail("bad code");
          return {};
        },
        windows);
    EXPECT_EQ(codes, c.codes) << c.link;
    EXPECT_EQ(windows.restored, c.restored) << c.link;
    EXPECT_EQ(log.Lines(), c.log) << c.link;
  }
}

TEST(DeepLinkTest, ALaunchURLFromTheShellSignsInWithoutWindows) {
  struct Case {
    const char* url;
    bool callbackFails;
    std::vector<std::string> codes;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"", false, {}, {}},
      {"stintra://auth/callback?code=c1", false, {"c1"}, {}},
      {"stintra://auth/callback?state=s1&code=c1", false, {"c1 state s1"}, {}},
      {"stintra://other", false, {}, {"deep link missing code"}},
      {"stintra://auth/callback?code=c1", true, {"c1"}, {"HandleCallback: bad code"}},
  };
  for (const Case& c : cases) {
    base::log::Capture log;
    std::vector<std::string> codes;
    handleDesktopLaunchURL(c.url, [&](const AuthCallback& callback) -> base::Status {
      codes.push_back(callback.code + (callback.state ? " state " + *callback.state : ""));
      if (c.callbackFails) return base::Fail("bad code");
      return {};
    });
    EXPECT_EQ(codes, c.codes) << c.url;
    EXPECT_EQ(log.Lines(), c.log) << c.url;
  }
}

// What the server handed to its handler, waited for with a deadline.
class Received {
 public:
  void Add(const std::string& link) {
    {
      std::lock_guard lock(mu_);
      links_.push_back(link);
    }
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return links_.size() >= n; });
    return links_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> links_;
};

// Where the servers of these tests keep their hand-over key, and their clients look for it.
const std::string& KeyPath() {
  static const testing::TempFolder folder;
  static const std::string path = folder.Path("hand-over.key").string();
  return path;
}

tcp::endpoint Endpoint(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// A raw peer: sends `bytes` (then half-closes when `endSending`) and reads until the server
// closes or 10 s pass.
std::string RawExchange(const std::string& address, const std::string& bytes, bool endSending) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(Endpoint(address));
  asio::write(socket, asio::buffer(bytes));
  if (endSending) socket.shutdown(tcp::socket::shutdown_send);
  std::string reply;
  asio::async_read(socket, asio::dynamic_buffer(reply), [](std::error_code, std::size_t) {});
  io.run_for(std::chrono::seconds(10));
  return reply;
}

class DeepLinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = startDesktopDeepLinkServer(
        "127.0.0.1:0", KeyPath(), [this](const std::string& link) { received_.Add(link); });
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }

  Received received_;
  std::unique_ptr<DeepLinkServer> server_;
};

TEST_F(DeepLinkServerTest, AForwardedLinkIsAcknowledgedAndHandled) {
  const std::string link = "stintra://auth/callback?code=c1";
  ASSERT_TRUE(forwardDesktopDeepLink(server_->Address(), link, KeyPath()));
  EXPECT_THAT(received_.WaitFor(1), ElementsAre(link));
  // The same code again is refused, so the sender keeps it.
  auto again = forwardDesktopDeepLink(server_->Address(), link, KeyPath());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrHandOverNotAcknowledged));
}

TEST_F(DeepLinkServerTest, WhatThePeerSendsDecidesTheReply) {
  const std::string longLink = "stintra://auth/callback?code=" + std::string(5000, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    bool endSending;
    std::string reply;
    std::optional<std::string> handled;
  };
  const std::vector<Case> cases = {
      {"blanks around", "  stintra://auth/callback?code=c2 \t\r\n", false, "ok\n",
       "stintra://auth/callback?code=c2"},
      {"more after the line feed", "stintra://auth/callback?code=c3\nrest", false, "ok\n",
       "stintra://auth/callback?code=c3"},
      {"ends without line feed", "stintra://auth/callback?code=c4", true, "ok\n",
       "stintra://auth/callback?code=c4"},
      {"longer than 4096 bytes", longLink, false, "ok\n", longLink.substr(0, kDeepLinkMaxLine)},
      {"upper-case scheme", "STINTRA://auth/callback?code=c5\n", false, "ok\n",
       "STINTRA://auth/callback?code=c5"},
      {"a link with an empty code", "stintra://auth/callback?code=\n", false, "", std::nullopt},
      {"not a link", "hello\n", false, "", std::nullopt},
      {"a blank line", " \n", false, "", std::nullopt},
      {"nothing at all", "", true, "", std::nullopt},
  };
  std::size_t handled = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(RawExchange(server_->Address(), c.bytes, c.endSending), c.reply) << c.what;
    if (c.handled) {
      const auto links = received_.WaitFor(++handled);
      ASSERT_EQ(links.size(), handled) << c.what;
      EXPECT_EQ(links.back(), *c.handled) << c.what;
    }
  }
  EXPECT_EQ(received_.WaitFor(handled).size(), handled);
}

TEST_F(DeepLinkServerTest, APeerThatNeverEndsItsLineIsCutOffAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(Endpoint(server_->Address()));
  EXPECT_EQ(RawExchange(server_->Address(), "stintra://auth/callback?code=c6", false), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kDeepLinkExchangeLimit - std::chrono::milliseconds(100));
  // Text that came before the deadline is handled as far as it goes; silence is not.
  EXPECT_THAT(received_.WaitFor(1), ElementsAre("stintra://auth/callback?code=c6"));
}

TEST_F(DeepLinkServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kDeepLinkMaxConnections; ++i) {
    idle.emplace_back(io).connect(Endpoint(server_->Address()));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(server_->Address(), "stintra://auth/callback?code=c7\n", false), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeepLinkExchangeLimit);
  idle.clear();
  // Once the idle peers are gone the next link gets through.
  const std::string link = "stintra://auth/callback?code=c8";
  bool handedOver = false;
  for (int i = 0; i < 50 && !handedOver; ++i) {
    handedOver = forwardDesktopDeepLink(server_->Address(), link, KeyPath()).has_value();
  }
  EXPECT_TRUE(handedOver);
  EXPECT_THAT(received_.WaitFor(1), ElementsAre(link));
}

TEST_F(DeepLinkServerTest, ThePortCanBeTakenOnceAndClosingIsPrompt) {
  auto second =
      startDesktopDeepLinkServer(server_->Address(), KeyPath(), [](const std::string&) {});
  ASSERT_FALSE(second);
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(Endpoint(server_->Address()));
  const auto start = std::chrono::steady_clock::now();
  server_->Close();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeepLinkExchangeLimit);
  EXPECT_FALSE(
      forwardDesktopDeepLink(server_->Address(), "stintra://auth/callback?code=c9", KeyPath()));
}

TEST(DeepLinkServerRestartTest, ARestartTakesThePortBackOverLingeringConnections) {
  struct Case {
    const char* what;
    // Leaves a connection of `address` behind; returns the peer's socket if it stays open.
    std::function<std::optional<tcp::socket>(asio::io_context&, const std::string& address)> linger;
  };
  const std::vector<Case> cases = {
      {"the server closed first (its side waits in TIME_WAIT)",
       [](asio::io_context&, const std::string& address) -> std::optional<tcp::socket> {
         // Not a link: the server closes at once, and the peer only after it read the end.
         EXPECT_EQ(RawExchange(address, "hello\n", false), "");
         return std::nullopt;
       }},
      {"an accepted connection still open when the server closed",
       [](asio::io_context& io, const std::string& address) -> std::optional<tcp::socket> {
         tcp::socket idle(io);
         idle.connect(Endpoint(address));
         // Accepted in order: once this exchange is through, so is the idle peer.
         EXPECT_TRUE(forwardDesktopDeepLink(address, "stintra://auth/callback?code=r0", KeyPath()));
         return idle;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    const auto handle = [&received](const std::string& link) { received.Add(link); };
    auto first = startDesktopDeepLinkServer("127.0.0.1:0", KeyPath(), handle);
    ASSERT_TRUE(first) << first.error().Message();
    const std::string address = (*first)->Address();
    asio::io_context io;
    auto peer = c.linger(io, address);
    (*first)->Close();

    auto second = startDesktopDeepLinkServer(address, KeyPath(), handle);
    ASSERT_TRUE(second) << second.error().Message();
    const std::string link = "stintra://auth/callback?code=r1";
    EXPECT_TRUE(forwardDesktopDeepLink(address, link, KeyPath()));
    EXPECT_EQ(received.WaitFor(peer ? 2 : 1).back(), link);
  }
}

TEST(DeepLinkServerRestartTest, APortHeldByAnotherListenerIsRefusedWithAClearReason) {
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
  auto refused = startDesktopDeepLinkServer(address, KeyPath(), [](const std::string&) {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              ::testing::StartsWith("listen tcp " + address + ": Address already in use"));
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("another program holds this port"));
}

TEST_F(DeepLinkServerTest, TheListenerProvesItHoldsItsKeyAndTakesTheLinkAfter) {
  const auto key = ReadHandOverKey(KeyPath());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(std::filesystem::status(KeyPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string link = "stintra://auth/callback?code=p1";
  EXPECT_EQ(RawExchange(server_->Address(), "prove abc\n" + link + "\n", false),
            "proof " + HandOverProof(*key, "abc") + "\nok\n");
  EXPECT_THAT(received_.WaitFor(1), ElementsAre(link));
  // One challenge per connection: a second one is a line like any other.
  EXPECT_EQ(RawExchange(server_->Address(), "prove a\nprove b\n", false),
            "proof " + HandOverProof(*key, "a") + "\n");
  server_->Close();
  EXPECT_FALSE(std::filesystem::exists(KeyPath())) << "a closed listener leaves no key";
}

// What a peer on the port does with the client's challenge and, after a good proof, the link.
struct PeerScript {
  std::function<std::string(const std::string& challenge)> proof;
  std::string answer;  // to the link, when it comes
};

// Runs `script` as the only peer on a free port; returns whether the link was handed over and
// everything the peer received.
std::pair<bool, std::string> ForwardToPeer(const PeerScript& script) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::string received;
  std::jthread peer([&] {
    tcp::socket s = acceptor.accept();
    std::error_code ec;
    std::string first;
    const std::size_t n = asio::read_until(s, asio::dynamic_buffer(first), '\n', ec);
    if (n < kHandOverChallenge.size() + 1) return;
    const std::string proof =
        script.proof(first.substr(kHandOverChallenge.size(), n - 1 - kHandOverChallenge.size()));
    asio::write(s, asio::buffer(proof), ec);
    // A peer that has nothing more to say ends its side, so the client need not wait it out.
    if (proof.empty()) s.shutdown(tcp::socket::shutdown_send, ec);
    std::string rest = first.substr(n);
    asio::read_until(s, asio::dynamic_buffer(rest), '\n', ec);
    asio::write(s, asio::buffer(script.answer), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    asio::read(s, asio::dynamic_buffer(rest), ec);  // until the client closes
    received = first.substr(0, n) + rest;
  });
  const bool handedOver =
      forwardDesktopDeepLink(address, "stintra://auth/callback?code=c1", KeyPath()).has_value();
  peer.join();
  return {handedOver, received};
}

TEST(DeepLinkClientTest, OnlyAnExactOkAfterAGoodProofCountsAsHandedOver) {
  const auto key = WriteHandOverKey(KeyPath());
  ASSERT_TRUE(key);
  const auto proves = [&](const std::string& challenge) {
    return "proof " + HandOverProof(*key, challenge) + "\n";
  };
  struct Case {
    std::string answer;
    bool handedOver;
  };
  const std::vector<Case> cases = {
      {"ok\n", true},    {"ok", false}, {"OK\n", false},
      {"okay\n", false}, {"", false},   {"ok\r\n", false},
  };
  for (const Case& c : cases) {
    const auto [handedOver, received] = ForwardToPeer({proves, c.answer});
    EXPECT_EQ(handedOver, c.handedOver) << c.answer;
    EXPECT_THAT(received, ::testing::HasSubstr("\nstintra://auth/callback?code=c1\n"));
  }
}

// Any local program can hold the port; one that cannot prove it holds this user's key never
// sees the link.
TEST(DeepLinkClientTest, AListenerWithoutTheKeyNeverSeesTheLink) {
  const auto key = WriteHandOverKey(KeyPath());
  ASSERT_TRUE(key);
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>
      impostors = {
          {"answers ok to anything", [](const std::string&) { return std::string("ok\n"); }},
          {"echoes the challenge", [](const std::string& c) { return "proof " + c + "\n"; }},
          {"proves another key",
           [](const std::string& c) { return "proof " + HandOverProof("other", c) + "\n"; }},
          {"says nothing", [](const std::string&) { return std::string(); }},
      };
  for (const auto& [what, proof] : impostors) {
    const auto [handedOver, received] = ForwardToPeer({proof, "ok\n"});
    EXPECT_FALSE(handedOver) << what;
    EXPECT_THAT(received, ::testing::Not(::testing::HasSubstr("stintra:"))) << what;
    EXPECT_THAT(received, ::testing::StartsWith("prove ")) << what;
  }
}

TEST(DeepLinkClientTest, WithoutARunningCopysKeyNothingIsSent) {
  std::filesystem::remove(KeyPath());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto forwarded = forwardDesktopDeepLink(address, "stintra://auth/callback?code=c1", KeyPath());
  ASSERT_FALSE(forwarded);
  EXPECT_TRUE(forwarded.error().Is(kErrHandOverNotAcknowledged));
  acceptor.non_blocking(true);
  std::error_code ec;
  acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the client never connected";
}

TEST(DeepLinkClientTest, NobodyListeningFailsQuickly) {
  ASSERT_TRUE(WriteHandOverKey(KeyPath()));
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  acceptor.close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(forwardDesktopDeepLink(address, "stintra://auth/callback?code=c1", KeyPath()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(
      forwardDesktopDeepLink("not an address", "stintra://auth/callback?code=c1", KeyPath()));
}

}  // namespace
}  // namespace stintra::services
