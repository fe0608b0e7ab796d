/*
 * Runs a scriptable HTTP/HTTPS server and a forward proxy on loopback, both as Boost.Asio
 * coroutines over a small thread pool. An accept loop numbers each connection and spawns a session
 * for it. The server's session reads requests in turn, records them if asked, calls the handler
 * and then sends its Response or acts out the fault it names; the proxy's session serves one
 * request, as a CONNECT tunnel or as a single forwarded exchange. Handler, recordings and counters
 * are shared between threads under a mutex that is never held across a co_await. Constructors open
 * the port and spawn the accept loop before starting threads; destructors stop and join them.
 */
#include "test_server.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace atera::testserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values, which a plain
           // char above 127 can be. The size check comes first so that std::equal can't read past
           // `b`.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps wire order and repeated fields, and copies the text because Beast's views point into the
// message.
template <class Message>
HeaderList headersOf(const Message& m) {
  HeaderList out;
  for (const auto& field : m) {
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// Accepts connections on 127.0.0.1:0 and spawns `serve(socket, connection id)` for each.
struct Listener {
  // Declared before the acceptor, which is built on it, and so destroyed after it. Coroutines
  // still suspended at shutdown are destroyed together with the context.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  // Port 0 lets the system pick a free one, which the owners' port() reads back. The calls throw
  // on failure, for instance when a fixed port is taken. Address reuse lets a fixed port be bound
  // again while connections of an earlier run linger in TIME_WAIT.
  void open(unsigned short port = 0) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }
  // io_context::run returns as soon as there is no work, so the accept loop must be spawned before
  // this is called. A count of zero or less still gives one thread.
  void run(int count) {
    for (int i = 0; i < std::max(1, count); ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // Stops handing out work and waits for handlers already running to return; it doesn't wait for
  // suspended sessions. It must not be called from one of these threads, which would then join
  // itself.
  void stop() {
    ioc.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

}  // namespace

// Returns the first match, with names compared without regard to case; headerCount tells whether
// there are more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 select the 32 KiB window, and adding 16 makes zlib write a gzip header and
  // trailer in place of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  // deflateBound gives the worst-case size for compressing in one call, so the single deflate with
  // Z_FINISH below has room to finish. The 32 bytes are slack on top, and the resize cuts the
  // string to what was written.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

// ---- TestServer ----------------------------------------------------------------------------

struct TestServer::Impl {
  // Filled in only with TLS. It is declared before the listener because the sessions' streams are
  // built on it.
  std::optional<asio::ssl::context> ssl;
  bool tls = false;
  bool record = true;

  mutable std::mutex mu;  // guards handler, recorded and the counters
  Handler handler;
  std::vector<RecordedRequest> recorded;
  uint64_t next_id = 0, accepted = 0, open = 0, full = 0, resumed = 0;
  // Last, so that it goes first: pending sessions die before the state they point at.
  Listener listener;

  awaitable<void> acceptLoop() {
    for (;;) {
      // Each connection gets its own strand, so one session's steps never run at the same time
      // even with several threads, and its local state needs no lock.
      tcp::socket sock(asio::make_strand(listener.ioc));
      beast::error_code ec;
      co_await listener.acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
      // This is how a closed acceptor ends the loop. Other errors, such as a client that vanished
      // before it was accepted, concern one connection and the loop goes on.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      uint64_t id;
      {
        // Counted before the session is spawned, so a connection shows up as open even while its
        // TLS handshake is still going on.
        std::lock_guard<std::mutex> lock(mu);
        id = ++next_id;
        ++accepted;
        ++open;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock), id), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket sock, uint64_t id) {
    beast::error_code ec;
    // Read up front, while the socket is still connected. The error-code overload doesn't throw
    // when the client has already gone; the port is then 0.
    unsigned short peer = sock.remote_endpoint(ec).port();
    sock.set_option(tcp::no_delay(true), ec);
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(use_awaitable, ec));
      // A failed handshake goes straight to the close below. It was counted as accepted but adds
      // to neither handshake counter.
      if (!ec) {
        bool reused = SSL_session_reused(stream.native_handle()) == 1;
        {
          std::lock_guard<std::mutex> lock(mu);
          ++(reused ? resumed : full);
        }
        co_await serve(stream, stream.next_layer(), id, peer);
      }
      stream.next_layer().close(ec);
    } else {
      co_await serve(sock, sock, id, peer);
      sock.close(ec);
    }
    // Reached after the socket is closed, so an open count of zero means these sockets are closed
    // too.
    std::lock_guard<std::mutex> lock(mu);
    --open;
  }

  // `stream` carries the HTTP traffic and `raw` is the TCP socket under it; without TLS both are
  // the same object. Faults act on `raw`, so under TLS the connection breaks without a closing
  // alert.
  template <class Stream>
  awaitable<void> serve(Stream& stream, tcp::socket& raw, uint64_t id, unsigned short peer) {
    // Lives across the loop because a read may already pull in bytes of the next request on the
    // connection; a new buffer per request would lose them. The parser, in contrast, handles one
    // message and is made anew each time.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (uint64_t index = 0;; ++index) {
      http::request_parser<http::string_body> parser;
      // 64 shifted left by 20 bits is 67,108,864 bytes (64 MiB), above Beast's default for
      // requests. A larger body makes the read fail, which ends the connection without an answer.
      parser.body_limit(std::uint64_t{64} << 20);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.headers = headersOf(req);
      rec.body = req.body();
      rec.connection_id = id;
      rec.index_on_connection = index;
      rec.peer_port = peer;
      rec.tls = tls;
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the handler runs, so a client that has its answer can count on finding
        // the request in requests().
        if (record) recorded.push_back(rec);
        // Copied so that it runs outside the lock: a handler may then call back into requests() or
        // setHandler() without deadlock, and a slow one doesn't hold up other sessions'
        // bookkeeping. A request past this point finishes with the old handler even if it is
        // replaced meanwhile.
        h = handler;
      }
      Response r;
      if (h)
        r = h(rec);
      else
        r.status = 404;
      // The timer suspends this session and frees the thread, so many delayed answers can overlap
      // on a few threads. The delay precedes the faults below as well as normal answers.
      if (r.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, r.delay);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      if (r.fault == Fault::kCloseBeforeHeaders) {
        raw.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      if (r.fault == Fault::kResetBeforeHeaders) {
        // Lingering with a timeout of zero makes close send a TCP reset instead of an orderly end,
        // so the client sees an error and not an end of stream.
        raw.set_option(asio::socket_base::linger(true, 0), ec);
        raw.close(ec);
        co_return;
      }
      // Compressed before the fault check, so a cut falls in the middle of the gzip data.
      std::string body = r.gzip ? gzipCompress(r.body) : r.body;
      // The head is written by hand because it has to promise more than is sent: a 101-byte body
      // gives Content-Length 101 followed by 50 bytes. An empty body has nothing to cut, so the
      // answer is then complete.
      if (r.fault == Fault::kCutBodyAfterHeaders || r.fault == Fault::kStallAfterHeaders) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Cut\r\n";
        for (const auto& [n, v] : r.headers) head.append(n).append(": ").append(v).append("\r\n");
        if (r.gzip) head += "Content-Encoding: gzip\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        head += body.substr(0, body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(head),
                                   asio::redirect_error(use_awaitable, ec));
        if (r.fault == Fault::kStallAfterHeaders) {
          // Read until the client gives up; whatever it sends is ignored.
          std::array<char, 512> sink;
          while (!ec) {
            co_await stream.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(use_awaitable, ec));
          }
        }
        raw.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(r.status));
      // insert keeps repeated names, so a handler can send the same header twice; the set below
      // replaces any Content-Encoding the handler gave.
      for (const auto& [n, v] : r.headers) res.insert(n, v);
      if (r.gzip) res.set(http::field::content_encoding, "gzip");
      res.body() = std::move(body);
      // Stays open only if both the client and the handler's answer allow it. How this is
      // expressed in the headers depends on the HTTP version, so the version is set first.
      res.keep_alive(req.keep_alive() && !r.close);
      // Derives Content-Length from the body, so it must follow the line that fills it.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
      if (r.drop_after != Response::Drop::kNone) {
        // The pause gives the client time to read the whole answer and put the connection back in
        // its pool. A reset sent at once could discard data the client has not read yet.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (r.drop_after == Response::Drop::kReset) {
          raw.set_option(asio::socket_base::linger(true, 0), ec);
          raw.close(ec);
        } else {
          raw.shutdown(tcp::socket::shutdown_both, ec);
        }
        co_return;
      }
    }
  }
};

// The handler, flags and TLS context are complete before the port opens, and the threads start
// last, so no session sees a half-built server. If the port can't be opened, the constructor
// throws before any thread exists.
TestServer::TestServer(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = options.tls;
  impl_->record = options.record;
  if (options.tls) {
    const TestCertificates& certs = TestCertificates::get();
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl_->ssl;
    ctx.use_certificate_chain(asio::buffer(certs.server_cert_pem));
    ctx.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    // Resumption through the server-side cache and session tickets.
    static const unsigned char kContext[] = "atera-testserver";
    // The size is reduced by one to leave out the terminating zero: the array has 17 bytes, the
    // context 16.
    SSL_CTX_set_session_id_context(ctx.native_handle(), kContext, sizeof kContext - 1);
    SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_SERVER);
  }
  impl_->listener.open(options.port);
  asio::co_spawn(impl_->listener.ioc, impl_->acceptLoop(), asio::detached);
  impl_->listener.run(options.threads);
}

// The threads are joined before the members go, so no handler is running when the sessions' state
// is destroyed.
TestServer::~TestServer() { impl_->listener.stop(); }

unsigned short TestServer::port() const { return impl_->listener.acceptor.local_endpoint().port(); }

// `host` may be a name other than the address listened on; with TLS, the certificate covers
// localhost and 127.0.0.1.
std::string TestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

// Applies to requests whose handler has not been picked yet, also on connections already open.
void TestServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Returns a copy, so the caller can look through it while sessions keep adding.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

uint64_t TestServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

uint64_t TestServer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open;
}

uint64_t TestServer::fullHandshakes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->full;
}

uint64_t TestServer::resumedHandshakes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->resumed;
}

void TestServer::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recorded.clear();
  // The open count stays, as those sessions will still subtract themselves, and so does next_id,
  // so connection ids are not reused after a clear.
  impl_->accepted = impl_->full = impl_->resumed = 0;
}

// ---- ForwardProxy --------------------------------------------------------------------------

struct ForwardProxy::Impl {
  mutable std::mutex mu;  // guards recorded and next_id
  std::vector<RecordedRequest> recorded;
  uint64_t next_id = 0;
  Listener listener;  // last: pending sessions die before the state they point at

  awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket sock(asio::make_strand(listener.ioc));
      beast::error_code ec;
      co_await listener.acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      uint64_t id;
      {
        std::lock_guard<std::mutex> lock(mu);
        id = ++next_id;
      }
      auto ex = sock.get_executor();
      // The socket is shared because a tunnel has two coroutines using it, and either may finish
      // last.
      asio::co_spawn(ex, session(std::make_shared<tcp::socket>(std::move(sock)), id),
                     asio::detached);
    }
  }

  // Copies one direction of a tunnel until it ends or fails. The next read waits for the write, so
  // a slow receiver slows the sender and memory stays at one 16 KiB buffer. Holding both sockets
  // by value keeps them alive as long as this direction runs.
  static awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    beast::error_code ec;
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(buf),
                                                asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    // Passes the end of this direction on without closing the other, so a client that has finished
    // sending still receives the rest of the answer.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  // Every target is reached on loopback at the port asked for: this proxy exists for tests,
  // must never reach out, and lets tests use names that aren't loopback (which the client would
  // otherwise reach directly).
  static awaitable<bool> connectLoopback(tcp::socket& upstream, std::string host,
                                         std::string port) {
    // Brackets belong to the URL form of an IPv6 address and would not parse: "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec || !addr.is_loopback()) addr = asio::ip::make_address("127.0.0.1");
    tcp::endpoint ep(addr, static_cast<unsigned short>(std::atoi(port.c_str())));
    co_await upstream.async_connect(ep, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  static void splitHostPort(std::string_view hp, std::string& host, std::string& port,
                            const char* defaultPort) {
    size_t colon = hp.rfind(':');
    // A closing bracket after the last colon means that colon is part of an IPv6 address. "[::1]"
    // is therefore all host and takes the default port, whereas "[::1]:8080" splits into "[::1]"
    // and "8080".
    if (colon == std::string_view::npos || hp.find(']', colon) != std::string_view::npos) {
      host = std::string(hp);
      port = defaultPort;
    } else {
      host = std::string(hp.substr(0, colon));
      port = std::string(hp.substr(colon + 1));
    }
  }

  awaitable<void> session(std::shared_ptr<tcp::socket> client, uint64_t id) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    co_await http::async_read(*client, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.headers = headersOf(req);
    rec.body = req.body();
    rec.connection_id = id;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before connecting, so a request whose target can't be reached is listed too, with
      // its proxy headers still in place.
      recorded.push_back(rec);
    }
    // Shares the client's strand, so the two directions of a tunnel never run at the same time.
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    std::string host, port;
    if (req.method() == http::verb::connect) {
      splitHostPort(req.target(), host, port, "443");
      if (!co_await connectLoopback(*upstream, host, port)) {
        std::string refuse = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(refuse),
                                   asio::redirect_error(use_awaitable, ec));
        co_return;
      }
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(ok),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // A client may send its first tunnel bytes, such as a TLS hello, right behind the CONNECT.
      // Those already sit in `buffer`, where pipe would not see them, so they go upstream before
      // the copying starts.
      if (buffer.size() > 0) {
        co_await asio::async_write(*upstream, buffer.data(),
                                   asio::redirect_error(use_awaitable, ec));
        buffer.consume(buffer.size());
      }
      // One direction runs on its own while this coroutine carries the other. The 200 answer must
      // be out before this, or upstream bytes could reach the client ahead of it.
      asio::co_spawn(client->get_executor(), pipe(upstream, client), asio::detached);
      co_await pipe(client, upstream);
      co_return;
    }
    std::string_view target = req.target();
    // A plain proxy request carries an absolute URL; for other forms the connection is dropped
    // without an answer.
    if (!target.starts_with("http://")) co_return;
    target.remove_prefix(7);
    size_t slash = target.find('/');
    std::string_view authority = target.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    splitHostPort(authority, host, port, "80");
    if (!co_await connectLoopback(*upstream, host, port)) co_return;
    req.target(path);
    // These headers are meant for the proxy itself and must not reach the target, least of all the
    // proxy credentials.
    req.erase(http::field::proxy_authorization);
    req.erase("Proxy-Connection");
    // The session forwards one exchange, so the target is told not to keep the connection, and the
    // client is told the same in the answer below.
    req.keep_alive(false);
    co_await http::async_write(*upstream, req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer upBuffer;
    http::response_parser<http::string_body> resParser;
    // The same 64 MiB limit as on the server's requests, so large listings pass through.
    resParser.body_limit(std::uint64_t{64} << 20);
    co_await http::async_read(*upstream, upBuffer, resParser,
                              asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto res = resParser.release();
    res.keep_alive(false);
    co_await http::async_write(*client, res, asio::redirect_error(use_awaitable, ec));
    client->shutdown(tcp::socket::shutdown_send, ec);
  }
};

// Follows the server's order: port, accept loop, threads. The port is one the system picks.
ForwardProxy::ForwardProxy() : impl_(std::make_shared<Impl>()) {
  impl_->listener.open();
  asio::co_spawn(impl_->listener.ioc, impl_->acceptLoop(), asio::detached);
  impl_->listener.run(2);
}

// As with the server, stopping first means no session is running when the recordings are
// destroyed.
ForwardProxy::~ForwardProxy() { impl_->listener.stop(); }

unsigned short ForwardProxy::port() const {
  return impl_->listener.acceptor.local_endpoint().port();
}

// A copy taken under the lock, in the order the requests were read, which may differ from the
// order the connections were accepted.
std::vector<RecordedRequest> ForwardProxy::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

}  // namespace atera::testserver
