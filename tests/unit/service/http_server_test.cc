#include "service/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "function_handler.h"
#include "raw_http.h"
#include "support.h"

namespace atera {
namespace {

using testing::FunctionHandler;
using testing::RawConnection;
using testing::rawRequest;

// How a fixture's server is set up: its pool's size, which requests may block (unset: all), and
// the host it listens on (an ephemeral port always).
struct Setup {
  int workers = 3;
  FunctionHandler::MayBlock may_block = {};
  std::string host = "127.0.0.1";
};

// A server on a handler made of `handler` and a pool of its own, serving on a thread of its own
// for the life of the fixture.
class ServerFixture {
 public:
  template <class AnyHandler>
  explicit ServerFixture(AnyHandler handler, Setup setup = {})
      : handler_(std::move(handler), std::move(setup.may_block)),
        workers_(setup.workers),
        server_(handler_, workers_) {
    if (server_.listen(setup.host, "0", &error_)) {
      thread_ = std::thread([this] { server_.serve(&serveError_); });
    }
  }
  ~ServerFixture() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    workers_.join();  // before the server goes: a task may still answer into it
  }
  int port() const { return server_.port(); }
  const std::string& listenError() const { return error_; }
  WorkerPool& workers() { return workers_; }

 private:
  FunctionHandler handler_;
  WorkerPool workers_;
  HttpServer server_;
  std::string error_;
  std::string serveError_;
  std::thread thread_;
};

HttpResponse echo(const HttpRequest& r) {
  HttpResponse out;
  out.headers = {{"Content-Type", "text/plain"}};
  out.body = r.method + " " + r.target;
  return out;
}

TEST(HttpServerTest, SlowHandlersDoNotDelayOtherConnections) {
  std::latch slowStarted(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerFixture server([&](const HttpRequest& r) {
    if (r.target == "/slow") {
      slowStarted.count_down();
      released.wait();
    }
    return echo(r);
  });
  ASSERT_EQ(server.listenError(), "");

  auto slow1 =
      std::async(std::launch::async, [&] { return rawRequest(server.port(), "GET", "/slow"); });
  auto slow2 =
      std::async(std::launch::async, [&] { return rawRequest(server.port(), "GET", "/slow"); });
  slowStarted.wait();  // both slow handlers are running at once

  auto quick = rawRequest(server.port(), "GET", "/quick");
  // Answered while both slow handlers still wait: nothing serialises the handlers.
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "GET /quick");
  EXPECT_EQ(slow1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow2.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.set_value();
  auto a = slow1.get();
  auto b = slow2.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /slow");
  EXPECT_EQ(b->body, "GET /slow");
}

// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(HttpServerTest, QuickRequestsPassBusyWorkersAndNoThreadIsAdded) {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerFixture server(
      [&](const HttpRequest& r) {
        if (r.target == "/slow") {
          ++started;
          released.wait();
        }
        return echo(r);
      },
      {.workers = 2, .may_block = [](const HttpRequest& r) { return r.target == "/slow"; }});
  ASSERT_EQ(server.listenError(), "");
  ASSERT_TRUE(rawRequest(server.port(), "GET", "/warm-up").has_value());
  const std::size_t threadsBefore = threadCount();

  // Twice as many blocking requests as workers: two run, two wait in the queue.
  std::vector<std::future<std::optional<testing::RawResponse>>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return rawRequest(server.port(), "GET", "/slow"); }));
  }
  for (int i = 0; i < 500 && started < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started, 2);
  // The four client threads of this test are the only new ones.
  EXPECT_EQ(threadCount(), threadsBefore + 4);

  for (const char* target : {"/", "/quick", "/x?y"}) {
    SCOPED_TRACE(target);
    auto quick = rawRequest(server.port(), "GET", target);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->body, std::string("GET ") + target);
  }
  EXPECT_EQ(started, 2) << "the queued requests wait for a free worker";

  release.set_value();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /slow");
  }
  EXPECT_EQ(started, 4);
}

TEST(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  ServerFixture server([](const HttpRequest& r) {
    if (r.target == "/first") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return echo(r);
  });
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /first");
  EXPECT_EQ(second->body, "GET /second");
}

TEST(HttpServerTest, KeepAliveFollowsProtocolVersion) {
  ServerFixture server(echo);
  struct Case {
    const char* name;
    std::string request;
    bool staysOpen;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 default", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HTTP/1.1 close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 default", "GET /a HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /a");
    if (c.staysOpen) {
      ASSERT_TRUE(conn.send(c.request));
      auto again = conn.read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "GET /a");
    } else {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

TEST(HttpServerTest, HeadSendsHeadersWithoutBody) {
  ServerFixture server(echo);
  RawConnection c(server.port());
  // The GET after the HEAD is read correctly only if the HEAD answer carried no body bytes.
  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read(/*noBody=*/true);
  auto get = c.read();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("HEAD /h").size()));
  EXPECT_EQ(head->header("Content-Type"), "text/plain");
  EXPECT_EQ(get->body, "GET /g");
}

TEST(HttpServerTest, BadRequestsAreRefusedAndClosed) {
  ServerFixture server(echo);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"body too large",
       "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(1100000, 'a'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    conn.finishSending();
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST(HttpServerTest, FailingHandlerAnswers500AndConnectionLives) {
  ServerFixture server([](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/throw") throw std::runtime_error("boom");
    return echo(r);
  });
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto failed = c.read();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "500 Internal Server Error");
  EXPECT_EQ(failed->header("X-Content-Type-Options"), "nosniff");
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ok = c.read();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "GET /ok");
}

TEST(HttpServerTest, ExpectContinueGetsInterimAnswer) {
  ServerFixture server(echo);
  RawConnection c(server.port());
  ASSERT_TRUE(
      c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read(/*noBody=*/true);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST /p");
}

// The Respond of every request an asynchronous handler took and has not answered yet.
class KeptAnswers {
 public:
  void keep(const HttpRequest& r, Respond respond) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.emplace_back(r.target, std::move(respond));
  }
  // Waits (bounded) until `n` requests are kept.
  bool waitFor(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }
  std::vector<std::pair<std::string, Respond>> takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(kept_, {});
  }

 private:
  std::mutex mutex_;  // guards kept_
  std::vector<std::pair<std::string, Respond>> kept_;
};

// Handlers that leave their answer for later free their worker at once: more such requests than
// workers are all taken, then answered from another thread in any order, on connections that
// then serve their next request.
TEST(HttpServerTest, AsyncHandlersAnswerLaterWithoutHoldingAWorker) {
  KeptAnswers kept;
  ServerFixture server(
      [&](const HttpRequest& r, Respond respond) {
        if (r.target.starts_with("/wait")) return kept.keep(r, std::move(respond));
        respond(echo(r));
      },
      {.workers = 1});
  ASSERT_EQ(server.listenError(), "");
  constexpr int kWaiting = 4;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(
        clients.back()->send("GET /wait" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(kept.waitFor(kWaiting)) << "the one worker is held by a waiting request";
  // The worker is free for requests that answer at once, too.
  auto quick = rawRequest(server.port(), "GET", "/quick");
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->body, "GET /quick");

  std::vector<std::pair<std::string, Respond>> answers = kept.takeAll();
  std::thread answering([&] {
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      HttpResponse r;
      r.body = "later " + it->first;
      it->second(std::move(r));
    }
  });
  answering.join();
  for (int i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    auto r = clients[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "later /wait" + std::to_string(i));
    ASSERT_TRUE(clients[static_cast<size_t>(i)]->send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = clients[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "GET /next");
  }
}

// A client that leaves while its answer is still to come has its connection closed; the answer
// given afterwards goes nowhere and the server goes on serving.
TEST(HttpServerTest, ClientLeavingWhileItsAnswerWaitsIsClosed) {
  KeptAnswers kept;
  ServerFixture server([&](const HttpRequest& r, Respond respond) {
    if (r.target == "/wait") return kept.keep(r, std::move(respond));
    respond(echo(r));
  });
  ASSERT_EQ(server.listenError(), "");
  RawConnection leaving(server.port(), 5);
  ASSERT_TRUE(leaving.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.waitFor(1));
  leaving.finishSending();
  // Closed by the server (within its check interval) while the handler still holds its Respond.
  EXPECT_TRUE(leaving.closedByPeer());
  std::vector<std::pair<std::string, Respond>> answers = kept.takeAll();
  ASSERT_EQ(answers.size(), 1u);
  answers[0].second(echo(HttpRequest{"GET", "/late", {}}));
  auto after = rawRequest(server.port(), "GET", "/after");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "GET /after");
}

// A request queued behind busy workers whose client leaves is never handed to the handler: its
// connection is closed as soon as the client's close is seen, and the worker that later reaches
// it skips it.
TEST(HttpServerTest, QueuedRequestWhoseClientLeftNeverRuns) {
  std::latch blockedStarted(1);
  std::latch queued(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex seenMutex;
  std::vector<std::string> seen;  // guarded by seenMutex
  // Called on the I/O thread right before the request goes to the pool's queue.
  auto mayBlock = [&](const HttpRequest& r) {
    if (r.target == "/queued") queued.count_down();
    return true;
  };
  ServerFixture server(
      [&](const HttpRequest& r) {
        {
          std::lock_guard<std::mutex> lock(seenMutex);
          seen.push_back(r.target);
        }
        if (r.target == "/block") {
          blockedStarted.count_down();
          released.wait();
        }
        return echo(r);
      },
      {.workers = 1, .may_block = mayBlock});
  ASSERT_EQ(server.listenError(), "");

  RawConnection blocking(server.port());
  ASSERT_TRUE(blocking.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  blockedStarted.wait();  // the one worker is busy
  RawConnection leaving(server.port());
  ASSERT_TRUE(leaving.send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  queued.wait();  // read and queued behind the blocked request
  leaving.finishSending();
  // The server closes the connection once it sees the client's close, while the request still
  // waits for the worker.
  EXPECT_TRUE(leaving.closedByPeer());

  release.set_value();
  auto answered = blocking.read();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->body, "GET /block");
  // With one worker taking the queue in order, this task runs after the queued request's turn.
  std::promise<void> drained;
  server.workers().post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, std::vector<std::string>{"/block"});
  }
  auto after = rawRequest(server.port(), "GET", "/after");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "GET /after");
}

// An asynchronous handler that throws gets 500 unless it had answered; either way exactly one
// answer is written, so the next request on the connection gets its own.
TEST(HttpServerTest, AsyncHandlerThatThrowsAnswersOnce) {
  ServerFixture server([](const HttpRequest& r, const Respond& respond) {
    if (r.target == "/answer-then-throw") {
      respond(echo(r));
      throw std::runtime_error("after the answer");
    }
    if (r.target == "/throw") throw std::runtime_error("before any answer");
    respond(echo(r));
  });
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/answer-then-throw", 200, "GET /answer-then-throw"},
      {"/throw", 500, "500 Internal Server Error"},
  };
  RawConnection c(server.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(c.send(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = c.read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "GET /next");
  }
}

TEST(HttpServerTest, ListensOnEveryAddressByDefault) {
  ServerFixture server(echo, {.host = ""});
  ASSERT_EQ(server.listenError(), "");
  auto r = rawRequest(server.port(), "GET", "/any");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "GET /any");
}

TEST(HttpServerTest, ListenErrors) {
  ServerFixture first(echo);
  ASSERT_EQ(first.listenError(), "");
  const std::string inUse = std::to_string(first.port());
  struct Case {
    std::string host;
    std::string port;
    std::string want;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", inUse, "listen tcp 127.0.0.1:" + inUse + ": bind: Address already in use"},
      {"", "no-such-service-name",
       "listen tcp :no-such-service-name: lookup tcp/no-such-service-name: unknown port"},
      {"127.0.0.1", "70000", "listen tcp 127.0.0.1:70000: invalid port"},
      {"::1", "70000", "listen tcp [::1]:70000: invalid port"},
      {"127.0.0.1", "", "listen tcp 127.0.0.1:: lookup tcp/: unknown port"},
      {"300.1.2.3", "0", "listen tcp 300.1.2.3:0: lookup 300.1.2.3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    FunctionHandler handler(echo);
    WorkerPool workers(1);
    HttpServer server(handler, workers);
    std::string error;
    EXPECT_FALSE(server.listen(c.host, c.port, &error));
    EXPECT_TRUE(error.starts_with(c.want)) << error;
  }
}

TEST(HttpServerTest, PortMayBeAServiceName) {
  // A name from the services database resolves to its number: whatever bind then says, it is
  // not a lookup failure.
  FunctionHandler handler(echo);
  WorkerPool workers(1);
  HttpServer server(handler, workers);
  std::string error;
  if (server.listen("127.0.0.1", "http-alt", &error)) {
    EXPECT_EQ(server.port(), 8080);
  } else {
    EXPECT_EQ(error.find("unknown port"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace atera
