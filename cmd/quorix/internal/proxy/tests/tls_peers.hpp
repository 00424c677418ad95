// Peers for the TLS and proxy tests: a test certificate authority made on the spot, an HTTPS
// gateway that records what it receives, a CONNECT proxy that records the tunnels it opens, and
// a guard that sets environment variables for one test and puts them back.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorix::proxy::testing {

// Environment variables set for one scope.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // An empty value unsets the variable.
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listening socket on a free port of 127.0.0.1; `port` gets the port.
inline int listenOnLoopback(int& port, const std::string& who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(who + " could not listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A certificate authority and the gateway certificates it issues, as PEM files in `dir`.
class TestPKI {
 public:
  explicit TestPKI(std::filesystem::path dir) : dir_(std::move(dir)) {
    caKey_ = newKey();
    caCert_ = makeCert(caKey_.get(), nullptr, "Quorix Test CA", "", true);
    write(dir_ / "ca.pem", pem(caCert_.get()));
  }
  std::filesystem::path CAFile() const { return dir_ / "ca.pem"; }

  // A folder laid out as OpenSSL looks certificates up: <subject hash>.0.
  std::filesystem::path CADir() const {
    auto d = dir_ / "ca.d";
    std::filesystem::create_directories(d);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(caCert_.get()));
    write(d / name, pem(caCert_.get()));
    return d;
  }

  // A leaf for the given names ("IP:127.0.0.1,DNS:gateway.test"); returns the cert and key paths.
  std::pair<std::string, std::string> Issue(const std::string& name, const std::string& san) const {
    auto key = newKey();
    auto cert = makeCert(key.get(), caKey_.get(), name, san, false);
    auto certPath = dir_ / (name + ".pem");
    auto keyPath = dir_ / (name + ".key");
    write(certPath, pem(cert.get()));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    write(keyPath, bioText(b));
    BIO_free(b);
    return {certPath.string(), keyPath.string()};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  Cert makeCert(EVP_PKEY* key, EVP_PKEY* issuerKey, const std::string& cn, const std::string& san, bool ca) const {
    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), static_cast<long>(++serial_));
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME* n = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c.get(), ca ? n : X509_get_subject_name(caCert_.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca ? c.get() : caCert_.get(), c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (ext == nullptr) throw std::runtime_error("certificate extension " + value);
      X509_add_ext(c.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!ca) add(NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add(NID_subject_alt_name, san);
    X509_sign(c.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return c;
  }

  static std::string bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    std::string s = bioText(b);
    BIO_free(b);
    return s;
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  Key caKey_{nullptr, EVP_PKEY_free};
  Cert caCert_{nullptr, X509_free};
  mutable long serial_ = 0;
};

// An HTTPS gateway on `host` (a loopback address) answering every POST with a small JSON reply.
class TlsGateway {
 public:
  struct Seen {
    std::string target, host, proof, body;
  };

  TlsGateway(const std::string& host, const std::pair<std::string, std::string>& certAndKey)
      : server_(certAndKey.first.c_str(), certAndKey.second.c_str()) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({req.target, req.get_header_value("Host"), req.get_header_value("X-Brisel-Device-Proof"), req.body});
      }
      res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
    });
    port_ = server_.bind_to_any_port(host.c_str());
    if (port_ <= 0) throw std::runtime_error("the TLS gateway could not listen on " + host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsGateway() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// An HTTPS gateway on 127.0.0.1 that reads one request per connection and sends `reply`, then
// closes: with TLS's close_notify first when `clean`, else by the TCP connection alone (as a cut
// or an attacker on the path would).
class CuttingTlsGateway {
 public:
  CuttingTlsGateway(const std::pair<std::string, std::string>& certAndKey, std::string reply, bool clean)
      : reply_(std::move(reply)), clean_(clean) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certAndKey.first.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certAndKey.second.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the TLS gateway could not load its certificate");
    }
    fd_ = listenOnLoopback(port_, "the TLS gateway");
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
      }
    });
  }
  ~CuttingTlsGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void serve(int c) {
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(s) == 1) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(s, reply_.data(), static_cast<int>(reply_.size()));
      if (clean_) SSL_shutdown(s);
    }
    SSL_free(s);
    ::close(c);
  }

  std::string reply_;
  bool clean_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// An HTTP proxy on 127.0.0.1 that opens CONNECT tunnels (or refuses them with `refuseStatus`).
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuseStatus = 0) : refuse_(refuseStatus) {
    fd_ = listenOnLoopback(port_, "the CONNECT proxy");
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received ("CONNECT 127.0.0.2:443 HTTP/1.1").
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }

  static bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(line);
    }
    std::string authority = line.size() > 8 ? line.substr(8, line.find(' ', 8) - 8) : "";
    auto colon = authority.rfind(':');
    int up = -1;
    if (refuse_ == 0 && line.rfind("CONNECT ", 0) == 0 && colon != std::string::npos) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
      ::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &a.sin_addr);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        up = -1;
      }
    }
    if (up < 0) {
      int status = refuse_ != 0 ? refuse_ : 502;
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n";
      sendAll(c, reply.data(), reply.size());
      ::close(c);
      return;
    }
    static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    sendAll(c, ok.data(), ok.size());
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        done = n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
      if (done) break;
    }
    ::close(up);
    ::close(c);
  }

  int refuse_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace quorix::proxy::testing
