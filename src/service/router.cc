// Our own router: the cleaning, redirect and 404 rules are fixed to the byte, and a router
// library would bring its own matching and answers.
#include "service/router.h"

#include "base/text.h"

namespace atera {
namespace {

// The bytes encodePath leaves as they are. "%", "?" and "#" are missing on purpose: decoded from a
// path they are data, and left bare in a Location they would start an escape, a query or a
// fragment.
bool isPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Splits a request target into the part before the path, the still-encoded path, and the
// query (without its "?"). An absolute-form target ("http://host/path") keeps its scheme and
// host in front so that the redirect names the same URL.
struct Target {
  std::string_view prefix;
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};

Target splitTarget(std::string_view target) {
  Target t;
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    t.query = target.substr(q + 1);
    t.hasQuery = true;
    target = target.substr(0, q);
  }
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find('/', scheme + 3);
      std::size_t cut = slash == std::string_view::npos ? target.size() : slash;
      t.prefix = target.substr(0, cut);
      target = target.substr(cut);
    }
  }
  t.path = target;
  return t;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Control bytes are encoded as well as non-ASCII ones: a line feed from the settings must not
// be able to end the header and start another.
std::string escapeLocation(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "%" passes unchanged, so an escape already written in the metrics path isn't encoded twice.
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      appendPercentEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Keeps the segments on a stack: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c, and
// gives "/a/c/". It works on decoded text, so callers decode first.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // After a trailing slash pos equals the size; substr still allows that and gives an empty
  // segment, which is skipped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  // The root already ends in a slash: "/a/../" gives "/", not "//".
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool percentDecodePath(std::string_view encoded, std::string* decoded) {
  return percentDecode(encoded, decoded);
}

std::string encodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (isPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

void Router::handle(std::string path, Handler handler, bool mayBlock) {
  // Wraps the handler as one that answers before it returns, so the table holds a single handler
  // type and serve has one way to call it.
  handleAsync(
      std::move(path),
      [handler = std::move(handler)](const HttpRequest& request, const Respond& respond) {
        respond(handler(request));
      },
      mayBlock);
}

void Router::handleAsync(std::string path, AsyncHandler handler, bool mayBlock) {
  // The path must be decoded and canonical already: requests are compared only once clean, so a
  // route "/a//b" would never match. Of two routes with the same path the first wins.
  routes_.push_back(Route{std::move(path), std::move(handler), mayBlock});
}

// Follows the same steps as serve. Keep the two in step, or mayBlock would judge another route
// than the one serve calls.
const Router::Route* Router::find(const HttpRequest& request) const {
  std::string path;
  if (!percentDecodePath(splitTarget(request.target).path, &path)) return nullptr;
  if (cleanPath(path) != path) return nullptr;
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool Router::mayBlock(const HttpRequest& request) {
  const Route* route = find(request);
  return route != nullptr && route->may_block;
}

void Router::serve(const HttpRequest& request, const Respond& respond) {
  Target target = splitTarget(request.target);
  std::string path;
  if (!percentDecodePath(target.path, &path))
    return respond(plainTextAnswer(400, "400 Bad Request"));
  std::string clean = cleanPath(path);
  // The decoded forms are compared, so "/%61" matches the route "/a" directly, without a redirect.
  if (clean != path) {
    std::string location(target.prefix);
    // Encoded again because clean is decoded: a line feed sent as "%0A" goes back as "%0A", not as
    // a raw byte in the header.
    location += encodePath(clean);
    // A bare "?" is dropped: "/a//?" redirects to "/a/". The query itself is passed on undecoded.
    if (target.hasQuery && !target.query.empty()) {
      location.push_back('?');
      location.append(target.query);
    }
    HttpResponse r;
    r.status = 301;
    r.headers = {{"Location", std::move(location)}};
    return respond(std::move(r));
  }
  for (const auto& route : routes_) {
    if (route.path == path) return route.handler(request, respond);
  }
  respond(plainTextAnswer(404, "404 page not found\n"));
}

HttpResponse indexHandler(const std::string& metricsPath, const HttpRequest& request) {
  std::string target = metricsPath;
  // "//host/..." names another host: cleaning it would turn it into a local path.
  if (!target.starts_with("//")) {
    std::size_t q = target.find('?');
    // Without a "?" q is npos, and substr then takes the whole text. Only the part before the "?"
    // is cleaned, so slashes in the query stay.
    std::string_view before = std::string_view(target).substr(0, q);
    std::string rest = q == std::string::npos ? std::string() : target.substr(q);
    target = cleanPath(before) + rest;
  }
  HttpResponse r;
  r.status = 308;
  r.headers = {{"Location", escapeLocation(target)}};
  if (request.method == "GET" || request.method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    r.body = "<a href=\"" + htmlEscape(target) + "\">Permanent Redirect</a>.\n\n";
  }
  return r;
}

}  // namespace atera
