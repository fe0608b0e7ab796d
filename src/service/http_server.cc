#include "service/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <ctime>
#include <optional>
#include <type_traits>

#include "base/log.h"
#include "service/listen_address.h"

namespace atera {
namespace {

// Writes `text` to *error and returns false: the failure of a step that reports one.
bool failed(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Only the wait for the next request (and for the TLS handshake) is bounded, so that a peer
// that vanished without closing can't keep a connection forever; a request being answered has
// no time limit.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
// How often a connection whose request is on the pool is checked for a client that went away.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(200);

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Accept failures that pass: the listener is still good, so wait a little and try again.
bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == net::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

// The server itself: what the connections share (the handler, the worker pool, the I/O context)
// and the listener. The HttpServer owns it; every connection refers to it, and none outlives it
// (destroying the I/O context destroys the connections' pending steps; the pool is joined before
// that, so no worker posts to a dead one).
struct HttpServerCore {
  HttpServerCore(RequestHandler& h, WorkerPool& w, HttpServerOptions o)
      : handler(h), workers(w), options(std::move(o)) {}

  RequestHandler& handler;
  WorkerPool& workers;
  HttpServerOptions options;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry_timer{ioc};
  std::chrono::milliseconds retry_delay{0};
  std::string error;  // written by the accept loop before it stops the I/O thread

  void accept();
  // Runs the handler of `request` (on a worker when it may block, else here), which hands its
  // answer, now or later, to `done`; `done` must only post to the connection's executor. A
  // request whose `abandoned` flag is set by the time a worker takes it is dropped without an
  // answer; the handler sees the flag too. True when the answer may still be to come on return.
  bool runHandler(HttpRequest request, std::function<void(HttpResponse)> done);
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, in clear text or TLS. Every step runs on the connection's strand except
// the handler, so the requests of one connection are answered in order.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(tcp::socket socket, HttpServerCore& server) requires(!kTls)
      : stream_(std::move(socket)), server_(server) {}
  Session(tcp::socket socket, HttpServerCore& server,
          std::shared_ptr<ssl::context> tls) requires(kTls)
      : tls_(std::move(tls)), stream_(std::move(socket), *tls_), server_(server) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        // The handshake is bounded like the wait for a request.
        self->lowest().expires_after(kIdleTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
          if (self->phase_ != Phase::kReading) return;
          if (ec) return self->close();
          self->readRequest();
        });
      } else {
        self->readRequest();
      }
    });
  }

 private:
  // Where the connection is. Every completion looks at it first: a step that finds the
  // connection elsewhere (closed while its request was with a worker, say) does nothing.
  enum class Phase {
    kReading,    // the TLS handshake, or waiting for a request and reading it (an interim
                 // 100 Continue included)
    kAnswering,  // the request waits for a worker, runs there, or its answer is to come; the
                 // peer is watched meanwhile
    kWriting,    // the answer is being written
    kClosing,    // after the last answer: over TLS the close_notify exchange, after a refusal
                 // the unread rest of the request discarded for a moment
    kClosed,
  };

  // How the answer to the request at hand is framed.
  struct Framing {
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;
    bool refusal = false;  // a refused request: the connection ends with a lingering close
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void readRequest() {
    phase_ = Phase::kReading;
    parser_.emplace();  // the library's default header and body limits
    lowest().expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::onHeader, this->shared_from_this()));
  }

  void onHeader(error_code ec, std::size_t) {
    if (phase_ != Phase::kReading) return;
    if (ec) return onReadError(ec);
    auto& req = parser_->get();
    // Clients that wait for leave to send the body would otherwise stall for a second or so.
    if (req.version() >= 11 && !parser_->is_done() &&
        beast::iequals(req[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        req.version());
      http::async_write(stream_, *interim,
                        [self = this->shared_from_this(), interim](error_code wec, std::size_t) {
                          if (self->phase_ != Phase::kReading) return;
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, this->shared_from_this()));
  }

  void onReadError(const error_code& ec) {
    if (!isParseError(ec)) return close();  // closed by the peer, idle time-out, reset
    int status = 400;
    const char* text = "400 Bad Request";
    if (ec == http::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    } else if (ec == http::error::body_limit) {
      status = 413;
      text = "413 Request Entity Too Large";
    }
    framing_ = Framing{.version = 11, .keep_alive = false, .head = false, .refusal = true};
    write(plainTextAnswer(status, text));
  }

  void onRead(error_code ec, std::size_t) {
    if (phase_ != Phase::kReading) return;
    if (ec) return onReadError(ec);
    lowest().expires_never();
    auto& req = parser_->get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    framing_ = Framing{.version = req.version(),
                       .keep_alive = req.keep_alive(),
                       .head = req.method() == http::verb::head,
                       .refusal = false};
    parser_.reset();
    abandoned_ = std::make_shared<std::atomic<bool>>(false);
    request.abandoned = abandoned_;
    phase_ = Phase::kAnswering;
    const bool pending =
        server_.runHandler(std::move(request), [self = this->shared_from_this()](HttpResponse r) {
          net::post(self->stream_.get_executor(),
                    [self, r = std::move(r)]() mutable { self->answer(std::move(r)); });
        });
    // The answer can't have been written yet: writing runs on this strand, after this step.
    if (pending) watchPeer();
  }

  // Until the answer comes (the request waits for a worker, runs there, or its handler answers
  // later), nothing reads the connection; so look every little while whether the client closed
  // or reset it. A gone client's connection is closed right away (its descriptor goes back), its
  // request, unless already running, is skipped, and an answer that comes later is not written.
  // A connection has one wait at a time: a wait still pending when the next request comes
  // watches that one too (its first look may come sooner than the interval), and a wait that
  // finds no request waiting for its answer ends there. So a connection answering many requests
  // a second arms its timer once an interval, not once a request.
  void watchPeer() {
    if (watching_) return;
    watching_ = true;
    watch_.expires_after(kPeerCheckInterval);
    watch_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec || self->phase_ != Phase::kAnswering) return;
      if (!self->peerGone()) return self->watchPeer();
      self->close();
    });
  }

  // The peer has closed its sending side or the connection failed. Pipelined requests waiting
  // unread don't count: only the end of the stream (or an error) does.
  bool peerGone() {
    pollfd p{};
    p.fd = lowest().socket().native_handle();
    p.events = POLLRDHUP;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  template <class Body>
  void fill(http::response<Body>& msg, const HttpResponse& r) {
    msg.version(framing_.version);
    msg.result(static_cast<unsigned>(r.status));
    for (const auto& [name, value] : r.headers) {
      // Framing is the server's business.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      msg.insert(name, value);
    }
    if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, httpDate());
  }

  // The handler's answer, on this strand.
  void answer(HttpResponse r) {
    // The client left while its answer was being made: the connection is closed already.
    if (phase_ != Phase::kAnswering) return;
    write(std::move(r));
  }

  void write(HttpResponse r) {
    // A pending watch is left to end by itself (see watchPeer).
    phase_ = Phase::kWriting;
    try {
      if (framing_.head) {
        auto msg = std::make_shared<http::response<http::empty_body>>();
        fill(*msg, r);
        msg->content_length(r.body.size());
        msg->keep_alive(framing_.keep_alive);
        send(std::move(msg));
      } else {
        auto msg = std::make_shared<http::response<http::string_body>>();
        fill(*msg, r);
        msg->body() = std::move(r.body);
        msg->prepare_payload();
        msg->keep_alive(framing_.keep_alive);
        send(std::move(msg));
      }
    } catch (const std::exception& e) {
      // A response the library refuses to frame (a body on a 204, say): drop the connection.
      logLine(std::string("http server: answer ") + std::to_string(r.status) +
              " not written, connection closed: " + e.what());
      close();
    }
  }

  template <class Message>
  void send(std::shared_ptr<Message> msg) {
    http::async_write(stream_, *msg,
                      [self = this->shared_from_this(), msg](error_code ec, std::size_t) {
                        if (self->phase_ != Phase::kWriting) return;
                        if (!ec && self->framing_.refusal) return self->lingeringClose();
                        if (ec || msg->need_eof()) return self->finish();
                        self->readRequest();
                      });
  }

  // After refusing a request the client may still be sending it; closing with unread data
  // would reset the connection and could destroy the answer before the client reads it. So
  // stop sending, and read and discard for a moment before closing.
  void lingeringClose() {
    phase_ = Phase::kClosing;
    lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      // close_notify, then whatever the peer still sends until its own close_notify.
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->close(); });
    } else {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      discard();
    }
  }

  void discard() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (self->phase_ != Phase::kClosing) return;
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  // The end of a connection after a complete answer: over TLS, close_notify first (bounded).
  void finish() {
    phase_ = Phase::kClosing;
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->close(); });
    } else {
      close();
    }
  }

  // Closes the connection, whatever it was doing; a request still waiting for its answer is
  // abandoned: a worker that has not taken it yet skips it.
  void close() {
    if (phase_ == Phase::kClosed) return;
    if (phase_ == Phase::kAnswering) abandoned_->store(true);
    phase_ = Phase::kClosed;
    watch_.cancel();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().socket().close(ignored);
  }

  std::shared_ptr<ssl::context> tls_;  // before the stream, which refers to it
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServerCore& server_;
  net::steady_timer watch_{stream_.get_executor()};
  bool watching_ = false;  // a wait of watch_ is pending
  Phase phase_ = Phase::kReading;
  Framing framing_;
  // The request being answered: set when the client leaves before it is answered, read by the
  // worker that takes it.
  std::shared_ptr<std::atomic<bool>> abandoned_;
  std::array<char, 4096> discard_;
};

}  // namespace

void HttpServerCore::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec && isTemporaryAcceptError(ec)) {
      retry_delay = std::min(std::max(retry_delay * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
      retry_timer.expires_after(retry_delay);
      retry_timer.async_wait([this](error_code) { accept(); });
      return;
    }
    if (ec) {
      error = "accept tcp: " + ec.message();
      ioc.stop();
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ssl::context> tls = options.tls ? options.tls() : nullptr;
    if (tls) {
      std::make_shared<Session<TlsStream>>(std::move(socket), *this, std::move(tls))->start();
    } else {
      std::make_shared<Session<PlainStream>>(std::move(socket), *this)->start();
    }
    accept();
  });
}

bool HttpServerCore::runHandler(HttpRequest request, std::function<void(HttpResponse)> done) {
  bool blocks = true;
  try {
    blocks = handler.mayBlock(request);
  } catch (const std::exception& e) {
    logLine(std::string("http server: cannot tell whether a request may block, running it on a "
                        "worker: ") +
            e.what());
  }
  // Set by the first answer: a handler that throws after answering (perhaps from another
  // thread) must not answer twice.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Respond respond = [answered, done = std::move(done)](HttpResponse response) {
    if (!answered->exchange(true)) done(std::move(response));
  };
  auto work = [this, request = std::move(request), respond]() mutable {
    if (request.isAbandoned()) return;  // the client left while this waited
    try {
      handler.serve(request, respond);
    } catch (const std::exception& e) {
      logLine(std::string("http server: handler failed: ") + e.what());
      respond(plainTextAnswer(500, "500 Internal Server Error"));
    }
  };
  if (blocks) {
    workers.post(std::move(work));
    return true;
  }
  work();
  return !answered->load();
}

HttpServer::HttpServer(RequestHandler& handler, WorkerPool& workers, HttpServerOptions options)
    : core_(std::make_unique<HttpServerCore>(handler, workers, std::move(options))) {}

// The pool's owner has joined it by now (see the header): nothing posts to the I/O context any
// more, and what the tasks posted is dropped with it.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::listen(std::string_view host, std::string_view port, std::string* error) {
  const std::string where = hostPortText(host, port);
  const std::string name(host);
  unsigned short number = 0;
  std::string portError;
  if (!resolvePort(std::string(port), &number, &portError)) {
    return failed(error, "listen tcp " + where + ": " + portError);
  }

  error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (name.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), number);
    dualStack = true;
  } else {
    auto ip = net::ip::make_address(name, ec);
    if (ec) {
      tcp::resolver resolver(core_->ioc);
      auto results = resolver.resolve(name, "", tcp::resolver::passive, ec);
      if (ec || results.empty())
        return failed(error, "listen tcp " + where + ": lookup " + name + ": " +
                                 (ec ? ec.message() : std::string("no such host")));
      ip = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(ip, number);
  }

  auto& acceptor = core_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6: every IPv4 address instead.
    endpoint = tcp::endpoint(net::ip::address_v4::any(), number);
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed(error, "listen tcp " + where + ": socket: " + ec.message());
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return failed(error, "listen tcp " + where + ": bind: " + ec.message());
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return failed(error, "listen tcp " + where + ": listen: " + ec.message());
  }
  return true;
}

unsigned short HttpServer::port() const {
  error_code ec;
  auto endpoint = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

bool HttpServer::serve(std::string* error) {
  if (!core_->acceptor.is_open()) return failed(error, "serve: not listening");
  core_->accept();
  while (true) {
    try {
      core_->ioc.run();
      break;
    } catch (const std::exception& e) {
      // A failure inside one connection's step ends that step only; keep serving.
      logLine(std::string("http server: a connection's step failed: ") + e.what());
    }
  }
  *error = core_->error;
  return error->empty();
}

void HttpServer::stop() { core_->ioc.stop(); }

}  // namespace atera
