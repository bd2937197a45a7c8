#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "shell/web_shell_http.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"

namespace talvero::testing {

namespace web = platform::shell::web;
namespace fs = std::filesystem;

namespace {

// An entity tag: the number in 16 hex digits, quoted.
std::string etag_of(std::uint64_t v) {
  // Two quotes, 16 digits and the terminating zero make 19 bytes. 255 becomes "00000000000000ff"
  // in quotes.
  char buf[19];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(v));
  return buf;
}

// FNV-1a: enough to tell test blobs apart in an ETag.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  // unsigned char matters: a signed byte above 127 would be sign-extended and change the upper
  // bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt when unsatisfiable or malformed.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  // A list of several ranges is treated like a malformed one, which blob_reply answers with 416.
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text has to be digits: empty text, a sign, trailing characters and values beyond 64
  // bits all give nullopt.
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::string_view a = value.substr(0, dash);
  std::string_view b = value.substr(dash + 1);
  // A suffix range counts from the end: "bytes=-500" of 1000 bytes is 500 to 999, and of 200 bytes
  // it is clipped to 0 to 199.
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto first = number(a);
  // Refuses a start at or past the end. This also covers size 0, so size - 1 below cannot wrap
  // around.
  if (!first || *first >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    // An end beyond the blob is clipped: "bytes=900-2000" of 1000 bytes gives 900 to 999.
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

// Makes a unique_ptr deleter out of an OpenSSL free function, so keys and certificates are
// released when a set-up step throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback TLS set-up failed: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates: "hash" is computed from the subject's key and
  // "keyid" is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate gets its own copy, so the extension is freed here afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for key, signed with issuer_key. Without an issuer it signs itself, and
// issuer_key must then be the private half of key.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  long serial, bool is_ca) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly different clock does not reject it, and for seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // The subject has to be filled in before the issuer name is set: a self-signed certificate
  // copies its own subject there.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's authority key identifier is looked up in this extension, so the CA has to carry
    // it before a leaf is made.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions; a later change
  // would invalidate it.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// The comparison is exact, so both the argument and the stored names have to be in lower case. The
// first of several equal headers wins.
std::optional<std::string> LoopbackRequest::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers) {
    if (n == lower_name) return v;
  }
  return std::nullopt;
}

struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// One accepted connection. Its own thread does the reading and writing; the server's list owns the
// object until that thread has been joined.
struct LoopbackServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  bool done = false;  // under the server's lock

  // Returns 0 for end of stream and for errors alike; callers give up in both cases. The TLS call
  // takes an int, hence the cap at 1 GiB.
  std::size_t read_some(char* data, std::size_t size) {
    if (ssl) {
      int n = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  bool write_all(std::string_view data) {
    if (!ssl) return web::write_all(fd, data);
    // A TLS write may take part of the data, so the loop goes on with the rest.
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Everything the accept thread uses, the TLS context and the listening socket, is set up before
// that thread starts. A step that fails throws with its name.
LoopbackServer::LoopbackServer(LoopbackServerOptions options) : options_(options) {
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    PkeyPtr ca_key(EVP_EC_gen("P-256"));
    PkeyPtr server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "keys");
    // The CA signs itself and then the server's certificate. Clients are given the CA file; both
    // private keys stay in memory.
    X509Ptr ca = make_cert(ca_key.get(), "talvero test CA", nullptr, ca_key.get(), 1, true);
    X509Ptr leaf = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
    // mkdtemp writes the chosen name over the X characters, so it needs this string's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "talvero-loopback-ca-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "folder");
    ca_dir_ = tmpl;
    ca_file_ = ca_dir_ + "/ca.pem";
    // The "e" closes the file on exec, so child processes do not inherit it.
    FILE* f = std::fopen(ca_file_.c_str(), "we");
    check(f != nullptr, "CA file");
    PEM_write_X509(f, ca.get());
    std::fclose(f);
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    check(tls_->ctx != nullptr, "context");
    check(SSL_CTX_use_certificate(tls_->ctx, leaf.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) == 1, "server key");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so parallel test runs do not collide. getsockname
  // below tells which it was.
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 128) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  auto t = spawn_named_thread("talvero-loopback", [this] { accept_loop(); });
  check(t.ok(), "thread");
  accept_thread_ = std::move(t.value());
}

LoopbackServer::~LoopbackServer() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that accept_loop holds when it adds a connection: a connection is either
    // in this list or sees stopping_ and is closed there.
    stopping_ = true;
    conns = conns_;
    for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Wakes the threads that wait in wait_for_stop, in a delay or between paced slices, none of
  // which a socket shutdown would reach.
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting down the listening socket makes accept4 fail, which ends the loop. The descriptor is
  // closed after the join, so the thread never accepts on a reused number.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  // Joined without holding mu_: a connection thread takes that lock to set done as its last step
  // and would otherwise wait forever.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  // Uses the error-code form, since an exception must not leave a destructor.
  if (!ca_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(ca_dir_, ec);
  }
}

std::string LoopbackServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early does not end the server. Other errors,
      // including the one after shutdown, do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Turns off the delay for small writes, so chunks and paced slices leave when they are
    // written.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // A small send buffer keeps the kernel from taking much data ahead of the network, so the
    // limited rate also shows on the client's side.
    if (rate_limit_ > 0) {
      int sndbuf = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Reap the threads of connections that have ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      // The thread set done under the lock held here, so it needs that lock no more and the join
      // returns promptly.
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    ++connections_;
    conns_.push_back(conn);
    // A plain pointer is enough: the list keeps the object alive until the thread is joined, and
    // done cannot be seen before conn->thread is assigned, because both need mu_.
    Conn* raw = conn.get();
    auto t = spawn_named_thread("talvero-loopconn", [this, raw] {
      serve(*raw);
      if (raw->ssl) SSL_free(raw->ssl);
      ::close(raw->fd);
      std::lock_guard done_lock(mu_);
      raw->done = true;
    });
    if (t.ok()) {
      conn->thread = std::move(t.value());
    } else {
      // No thread was started, so the entry just added is taken out again and the socket is closed
      // here.
      conns_.pop_back();
      ::close(fd);
    }
  }
}

void LoopbackServer::wait_for_stop() {
  std::unique_lock lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

// Runs on the connection's thread and returns when the connection is to end; the caller then frees
// the TLS state and closes the socket. buffer lives across requests, so bytes read past one
// request are there for the next.
void LoopbackServer::serve(Conn& conn) {
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    if (!conn.ssl) return;
    SSL_set_fd(conn.ssl, conn.fd);
    // A client that does not accept the certificate ends here, before a request is recorded.
    if (SSL_accept(conn.ssl) != 1) return;
  }
  if (options_.forward) return forward(conn);
  auto read_some = [&conn](char* data, std::size_t size) { return conn.read_some(data, size); };
  std::string buffer;
  for (;;) {
    // The dummy proxy reads one head, records method and target and answers "proxied" whatever was
    // asked. Tests can thus see what a client sends to its proxy.
    if (options_.proxy) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        std::size_t n = read_some(chunk, sizeof chunk);
        if (n == 0) return;
        buffer.append(chunk, n);
      }
      std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.clear();
      LoopbackRequest r;
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = line.rfind(' ');
      r.method = line.substr(0, sp1);
      if (sp1 != std::string::npos && sp2 > sp1) r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      LoopbackReply reply;
      reply.body = "proxied";
      send_reply(conn, reply, false, false);
      return;
    }
    web::HttpRequest req;
    // Uploads may be as large as a whole diagnostics bundle.
    web::ReadStatus status = web::read_request(read_some, buffer, req, 64 * 1024 * 1024);
    if (status == web::ReadStatus::kClosed) return;
    if (status != web::ReadStatus::kRequest) {
      // A request that could not be read completely gets 400, and the connection ends because the
      // start of the next one is unknown.
      conn.write_all(web::serialize_response({400, {}, "bad request"}, false));
      return;
    }
    LoopbackRequest request{req.method, req.path, req.query, req.headers, req.body};
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a test that has its answer finds the request in
      // requests().
      requests_.push_back(request);
    }
    LoopbackReply reply = dispatch(request);
    // Holds the connection open in silence until the server stops, for tests of client time-outs.
    if (reply.never_answer) {
      wait_for_stop();
      return;
    }
    // After a broken-off, stalled or falsely declared body the client could not tell where the
    // next answer starts, and with kClose the end of the connection is the end of the body. All of
    // these close.
    bool keep_alive = req.keep_alive && !reply.close && !reply.drop_after && !reply.stall_after &&
                      !reply.claimed_length && reply.framing != BodyFraming::kClose;
    if (!send_reply(conn, reply, req.method == "HEAD", keep_alive) || !keep_alive) return;
  }
}

namespace {

// The port of "127.0.0.1:PORT"; 0 for any other host.
std::uint16_t loopback_port(std::string_view authority) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (authority.substr(0, kHost.size()) != kHost) return 0;
  std::uint16_t port = 0;
  std::string_view digits = authority.substr(kHost.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

// Copies both ways until either side closes.
void splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[64 * 1024];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error count as readable too, so that recv reports the end and the loop does
      // not spin on poll.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the opposite side: what came from a goes to b and the other way round.
      if (n <= 0 || !web::write_all(fds[1 - i].fd, std::string_view(buf, n))) return;
    }
  }
}

}  // namespace

void LoopbackServer::forward(Conn& conn) {
  std::string buffer;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    std::size_t n = conn.read_some(chunk, sizeof chunk);
    if (n == 0) return;
    buffer.append(chunk, n);
  }
  std::string line = buffer.substr(0, buffer.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  LoopbackRequest r;
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  // The same 403 answers a target that is not loopback and one where nobody listens.
  auto refuse = [&] { conn.write_all(web::serialize_response({403, {}, "refused"}, false)); };
  int upstream = -1;
  if (r.method == "CONNECT") {
    std::uint16_t port = loopback_port(r.path);
    if (port == 0 || (upstream = web::connect_loopback(port)) < 0) return refuse();
    // What followed the CONNECT head already belongs to the tunnel, for instance the start of a
    // TLS handshake. It goes to the origin once the client has its 200.
    buffer.erase(0, end + 4);
    if (!conn.write_all("HTTP/1.1 200 Connection established\r\n\r\n") ||
        (!buffer.empty() && !web::write_all(upstream, buffer))) {
      ::close(upstream);
      return;
    }
  } else {
    constexpr std::string_view kScheme = "http://";
    std::string_view target = r.path;
    if (target.substr(0, kScheme.size()) != kScheme) return refuse();
    target.remove_prefix(kScheme.size());
    std::size_t slash = target.find('/');
    std::uint16_t port = loopback_port(target.substr(0, slash));
    if (port == 0 || (upstream = web::connect_loopback(port)) < 0) return refuse();
    // One request per connection: the origin closes after its answer.
    std::string head = r.method + " " +
                       std::string(slash == std::string_view::npos ? "/" : target.substr(slash)) +
                       line.substr(sp2) + "\r\n";
    // The first header starts after the request line and its line break; end + 2 is just past the
    // last header's break. With no headers both are equal and the loop does not run.
    std::size_t at = line.size() + 2;
    while (at < end + 2) {
      std::size_t next = buffer.find("\r\n", at);
      std::string header = buffer.substr(at, next - at);
      std::string lower = text::ascii_lower(header);
      // These two headers concern the client's connection to the proxy. They are replaced by the
      // close below, which lets splice notice the end of the answer.
      if (lower.rfind("connection:", 0) != 0 && lower.rfind("proxy-connection:", 0) != 0) {
        head += header + "\r\n";
      }
      at = next + 2;
    }
    head += "Connection: close\r\n\r\n";
    // Sends along the part of the body that was already read; splice copies the rest.
    if (!web::write_all(upstream, head + buffer.substr(end + 4))) {
      ::close(upstream);
      return;
    }
  }
  splice(conn.fd, upstream);
  ::close(upstream);
}

// An exact route wins over prefixes, and among those the longest match: with "/a" and "/a/b", the
// path "/a/b/c" goes to the second. The handler is copied out and called without the lock, because
// handlers such as capture's take mu_ themselves.
LoopbackReply LoopbackServer::dispatch(const LoopbackRequest& request) {
  LoopbackHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = exact_.find(request.path); it != exact_.end()) {
      handler = it->second;
    } else {
      std::size_t best = 0;
      for (const auto& [prefix, h] : prefixes_) {
        if (request.path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = h;
        }
      }
    }
  }
  if (!handler) {
    LoopbackReply r = LoopbackReply::status_only(404);
    r.body = "not found";
    return r;
  }
  return handler(request);
}

// Pacing state of one reply. It is shared by the send_body calls for a file's blocks, so the rate
// holds across the whole body and not per block.
struct LoopbackServer::Pacer {
  std::uint64_t rate = 0;  // bytes per second; 0: unlimited
  std::uint64_t sent = 0;
  std::chrono::steady_clock::time_point first_byte{};
};

bool LoopbackServer::send_body(Conn& conn, Pacer& pacer, std::string_view data, bool chunked) {
  // In chunked framing a piece becomes one chunk with its size in hex in front: a slice of 16 KiB
  // starts with "4000".
  auto write = [&](std::string_view piece) {
    if (!chunked) return conn.write_all(piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::string framed = size;
    framed.append(piece);
    framed += "\r\n";
    return conn.write_all(framed);
  };
  // Empty data is skipped, because a chunk of size zero would tell the client that the body is
  // complete.
  if (pacer.rate == 0) return data.empty() || write(data);
  // At 65536 bytes per second the second slice is due 16384 * 1000000 / 65536 = 250000
  // microseconds after the first. Times count from the first byte, so a late slice does not push
  // back those after it.
  constexpr std::size_t kSlice = 16 * 1024;
  while (!data.empty()) {
    if (pacer.sent == 0) pacer.first_byte = std::chrono::steady_clock::now();
    // The slice goes once the time since the first byte has caught up with what was sent.
    auto due = pacer.first_byte + std::chrono::microseconds(pacer.sent * 1000000 / pacer.rate);
    {
      std::unique_lock lock(mu_);
      // Sleeps until the slice is due, but gives up at once when the server stops.
      if (stop_cv_.wait_until(lock, due, [this] { return stopping_; })) return false;
    }
    std::size_t n = std::min(kSlice, data.size());
    if (!write(data.substr(0, n))) return false;
    pacer.sent += n;
    data.remove_prefix(n);
  }
  return true;
}

// Sends one reply with its delays and breaks. It returns true only when the reply went out as a
// whole, and serve closes the connection on false.
bool LoopbackServer::send_reply(Conn& conn, const LoopbackReply& reply, bool head_only,
                                bool keep_alive) {
  Pacer pacer;
  std::chrono::milliseconds latency;
  {
    // Read once per reply, so a new limit applies from the next reply on and not in the middle of
    // a body.
    std::lock_guard lock(mu_);
    pacer.rate = rate_limit_;
    latency = first_byte_latency_;
  }
  // The server-wide latency and the reply's own delay add up.
  auto delay = latency + reply.head_delay;
  if (delay.count() > 0) {
    std::unique_lock lock(mu_);
    if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return false;
  }
  std::uint64_t length = reply.file ? reply.file_length : reply.body.size();
  // claimed_length changes what the head says and not what is sent, so a test can promise more or
  // fewer bytes than arrive.
  std::string head = web::serialize_head(reply.status, reply.headers,
                                         reply.claimed_length.value_or(length), keep_alive);
  bool chunked = reply.framing == BodyFraming::kChunked;
  if (reply.framing != BodyFraming::kLength) {
    // The length the server adds comes last; one among the reply's own headers stays.
    std::size_t at = head.rfind("Content-Length: ");
    head.erase(at, head.find("\r\n", at) + 2 - at);
    if (chunked) head.insert(at, "Transfer-Encoding: chunked\r\n");
  }
  if (!conn.write_all(head)) return false;
  // A HEAD answer carries the length the body would have had.
  if (head_only) return true;
  // With a length of 1000 and drop_after 400 the head promises 1000 bytes, 400 are sent and the
  // connection ends. When both breaks are set the smaller one limits the body.
  std::uint64_t limit = length;
  if (reply.drop_after) limit = std::min(limit, *reply.drop_after);
  if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
  bool sent = true;
  if (!reply.file) {
    sent = send_body(conn, pacer, std::string_view(reply.body).substr(0, limit), chunked);
  } else {
    std::ifstream in(*reply.file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(reply.file_offset));
    // Reads in blocks of 256 KiB, so a large file is not held in memory.
    std::string block(256 * 1024, '\0');
    while (sent && limit > 0 && in) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, block.size()));
      in.read(block.data(), static_cast<std::streamsize>(want));
      std::size_t got = static_cast<std::size_t>(in.gcount());
      // The file turned out shorter than the head promised. limit stays above 0, sent becomes
      // false and the connection is closed.
      if (got == 0) break;
      sent = send_body(conn, pacer, std::string_view(block.data(), got), chunked);
      limit -= got;
    }
    sent = sent && limit == 0;
  }
  if (!sent) return false;
  // Keeps the connection open with the body unfinished until the server stops, so the client sees
  // a stall and not an end.
  if (reply.stall_after) {
    wait_for_stop();
    return false;
  }
  if (reply.drop_after) return false;
  // The zero chunk marks a complete body. A dropped or stalled reply has returned above without
  // it, so the client can tell that it is incomplete.
  if (chunked && !reply.drop_after) return conn.write_all("0\r\n\r\n");
  return true;
}

// A second handler for the same path replaces the first, also while the server is running.
void LoopbackServer::route(std::string path, LoopbackHandler handler) {
  std::lock_guard lock(mu_);
  exact_[std::move(path)] = std::move(handler);
}

void LoopbackServer::route_prefix(std::string prefix, LoopbackHandler handler) {
  std::lock_guard lock(mu_);
  prefixes_[std::move(prefix)] = std::move(handler);
}

namespace {

// A GET or HEAD of `size` bytes, with ranges as the options say; `fill` puts the chosen slice in
// the reply. A Range with an If-Range other than the current ETag gets the whole blob.
LoopbackReply blob_reply(
    const LoopbackRequest& request, std::uint64_t size, const std::string& etag,
    const BlobOptions& options,
    const std::function<void(LoopbackReply&, std::uint64_t, std::uint64_t)>& fill) {
  if (request.method != "GET" && request.method != "HEAD") {
    return LoopbackReply::status_only(405);
  }
  LoopbackReply r;
  r.headers.push_back({"ETag", etag});
  if (options.accept_ranges) r.headers.push_back({"Accept-Ranges", options.accept_ranges_value});
  auto range = request.header("range");
  auto if_range = request.header("if-range");
  // With honour_ranges off a Range gets the whole blob with 200, even if Accept-Ranges announced
  // support.
  if (range && options.honour_ranges && (!if_range || *if_range == etag)) {
    auto byte_range = parse_range(*range, size);
    // Serves a slice other than the one asked for and names it truthfully in Content-Range. The
    // shift is capped at the end: for 90 to 94 of 100 bytes a shift of 10 becomes 5, giving 95 to
    // 99.
    if (byte_range && options.range_shift > 0) {
      std::uint64_t shift = std::min(options.range_shift, size - 1 - byte_range->last);
      byte_range->first += shift;
      byte_range->last += shift;
    }
    if (!byte_range) {
      r.status = 416;
      // The star form tells the client the actual size, so it can correct its range.
      r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
      return r;
    }
    r.status = 206;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(byte_range->first) + "-" +
                                              std::to_string(byte_range->last) + "/" +
                                              std::to_string(size)});
    fill(r, byte_range->first, byte_range->last - byte_range->first + 1);
    return r;
  }
  fill(r, 0, size);
  return r;
}

// The blob route's handler with its fault hook and request numbers.
LoopbackHandler with_fault(const BlobOptions& options, LoopbackHandler handler) {
  if (!options.fault) return handler;
  // Shared because handlers are copied for each request: every copy counts on the same number, and
  // the first request is 1. The hook runs after the normal reply is built and can change it.
  auto number = std::make_shared<std::atomic<int>>(0);
  return [number, fault = options.fault, handler](const LoopbackRequest& request) {
    LoopbackReply r = handler(request);
    fault(request, ++*number, r);
    return r;
  };
}

}  // namespace

void LoopbackServer::serve_blob(std::string path, std::string bytes, BlobOptions options) {
  // The handler is copied per request; sharing the bytes keeps a large blob from being copied with
  // it.
  auto data = std::make_shared<const std::string>(std::move(bytes));
  std::string etag = options.etag.empty() ? etag_of(fnv1a(*data)) : options.etag;
  route(std::move(path), with_fault(options, [data, etag, options](const LoopbackRequest& request) {
          return blob_reply(request, data->size(), etag, options,
                            [&](LoopbackReply& r, std::uint64_t from, std::uint64_t n) {
                              r.body = data->substr(from, n);
                            });
        }));
}

void LoopbackServer::serve_file(std::string path, fs::path file, BlobOptions options) {
  route(std::move(path), with_fault(options, [file, options](const LoopbackRequest& request) {
          std::error_code ec;
          // The size is read anew for each request, so a file may appear or grow between requests;
          // until it exists the answer is 404.
          std::uint64_t size = fs::file_size(file, ec);
          if (ec) return LoopbackReply::status_only(404);
          // The default tag comes from the size alone. Content changed at equal length keeps its
          // tag, so a test that needs a new one sets options.etag.
          std::string etag = options.etag.empty() ? etag_of(size) : options.etag;
          return blob_reply(request, size, etag, options,
                            [&](LoopbackReply& r, std::uint64_t from, std::uint64_t n) {
                              r.file = file;
                              r.file_offset = from;
                              r.file_length = n;
                            });
        }));
}

void LoopbackServer::redirect(std::string path, std::string location, int status,
                              std::string body) {
  route(std::move(path), [location, status, body](const LoopbackRequest&) {
    LoopbackReply r;
    r.status = status;
    r.headers.push_back({"Location", location});
    r.body = body;
    return r;
  });
}

// Records requests under a prefix and answers with a status that can be changed later. The first
// fail_first get 500: with 204 and 2 the answers are 500, 500, 204. Status and failure count are
// shared by all captured prefixes, so a second call resets them.
void LoopbackServer::capture(std::string prefix, int status, int fail_first) {
  {
    std::lock_guard lock(mu_);
    capture_status_ = status;
    capture_failures_left_ = fail_first;
  }
  route_prefix(std::move(prefix), [this](const LoopbackRequest& request) {
    int status;
    {
      std::lock_guard lock(mu_);
      // Recorded whatever the answer will be, so a client's repeated attempts show up one by one.
      captured_.push_back(request);
      status = capture_status_;
      if (capture_failures_left_ > 0) {
        --capture_failures_left_;
        status = 500;
      }
    }
    // Failures still owed come first, as 500; after them this status leaves the client without an
    // answer.
    if (status == kNeverAnswer) return LoopbackReply::hang();
    return LoopbackReply::status_only(status);
  });
}

void LoopbackServer::set_capture_status(int status) {
  std::lock_guard lock(mu_);
  capture_status_ = status;
}

std::vector<LoopbackRequest> LoopbackServer::captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}

// Replies that start from now on use the new values. The smaller send buffer is set at accept, so
// connections opened earlier keep theirs.
void LoopbackServer::set_rate_limit(std::uint64_t bytes_per_second,
                                    std::chrono::milliseconds first_byte_latency) {
  std::lock_guard lock(mu_);
  rate_limit_ = bytes_per_second;
  first_byte_latency_ = first_byte_latency;
}

// Returns a copy, which stays valid while connection threads add more requests.
std::vector<LoopbackRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int LoopbackServer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const LoopbackRequest& r) { return r.path == path; }));
}

// In the order the requests were recorded. Those without a Range header are left out, so the list
// can be shorter than count(path).
std::vector<std::string> LoopbackServer::ranges(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.path != path) continue;
    if (auto range = r.header("range")) out.push_back(*range);
  }
  return out;
}

// Counts connections accepted so far, not those open now; fewer connections than requests means
// that a client reused one.
int LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace talvero::testing
