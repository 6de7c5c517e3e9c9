// The upgrade's HTTP client for the coordination server, the download of
// one release file and its SHA-256 check.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/httpx/tls_util.h"
#include "internal/httpx/url.h"
#include "internal/netx/addr.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// The first request is not counted: with 10, up to eleven requests go out and the eleventh
// redirect is the error. Get's error text spells the number out, so the two change together.
constexpr int kMaxRedirects = 10;

// The URL that a Location header names, seen from base.
base::Result<httpx::Url> resolveLocation(const httpx::Url& base, const std::string& location) {
  // The order of the tests matters: "//host/x" also starts with "/", so it must be taken for a
  // host before the path test sees it.
  if (location.find("://") != std::string::npos) return httpx::ParseUrl(location);
  const std::string origin = base.scheme + "://" + base.Host();
  if (location.starts_with("//")) return httpx::ParseUrl(base.scheme + ":" + location);
  if (location.starts_with("/")) return httpx::ParseUrl(origin + location);
  std::string dir = base.raw_path.empty() ? "/" : base.raw_path;
  // Keeps the path up to and including its last slash: from "/a/b/c" the location "d" gives
  // "/a/b/" and then "/a/b/d".
  dir.resize(dir.rfind('/') + 1);
  return httpx::ParseUrl(origin + dir + location);
}

// "Get "URL": text", as the client's own request errors read.
base::Error requestError(const std::string& url, std::string_view text) {
  return base::Errorf("Get {}: {}", base::Quote(url), text);
}

// PEM certificates re-encoded one after another; empty when the text holds
// none.
std::string certificatesPEM(std::string_view text) {
  std::string out;
  // Only what parsed as a certificate reaches the output. One that cannot be encoded is left out
  // without failing the others, so the caller has to test for an empty result.
  for (const auto& cert : httpx::tls::ParseCertificates(text)) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) continue;
    if (PEM_write_bio_X509(bio, cert.get()) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // data points into the BIO's own memory, so it is copied out before BIO_free.
      if (n > 0) out.append(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  return out;
}

// write may take fewer bytes than it was given, so the loop moves on by what was taken until
// nothing is left. An interrupted call is repeated; another error may leave part of the data
// written.
base::Status writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

}  // namespace

// No name is looked up: a host that does not parse as an address counts as not loopback.
bool loopbackHost(std::string_view host) {
  auto addr = netx::Addr::Parse(host);
  return addr.has_value() && addr->IsLoopback();
}

// Follows redirects one hop at a time, so that each target passes the checks below before it is
// requested. The last response is returned whatever its status; judging that is the caller's part.
base::Result<httpx::Response> ReleaseClient::Get(const base::Context& ctx, const std::string& url) const {
  std::string current = url;
  for (int hop = 0;; hop++) {
    auto resp = http_->Do(ctx, httpx::Request::Get(current));
    if (!resp) return resp;
    const int status = resp->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = resp->headers().Get("Location");
    // A redirect status without a Location leads nowhere and is handed back like a final response.
    if (!redirect || location.empty()) return resp;
    // location is a copy, so it can still be used once the response is closed.
    resp->Close();
    if (hop + 1 > kMaxRedirects) return base::Fail(requestError(current, "stopped after 10 redirects"));
    auto from = httpx::ParseUrl(current);
    if (!from) return base::Fail(from.error());
    auto next = resolveLocation(*from, location);
    if (!next) return base::Fail(requestError(current, next.error().text()));
    // Tested at each hop against the URL just left, so a chain that has reached https stays there:
    // http to https passes, and a step from there back to http is refused.
    if (from->scheme == "https" && next->scheme != "https") {
      return base::Fail(requestError(current, "redirect from https to " + next->scheme + " refused"));
    }
    // Plain http is trusted on this host only: a redirect does not carry
    // it elsewhere.
    if (next->scheme == "http" && loopbackHost(from->hostname) && !loopbackHost(next->hostname)) {
      return base::Fail(requestError(current, "redirect to plain http on " + next->Host() + " refused"));
    }
    // Reached with another scheme only from a URL that was not https, as the https test above has
    // already refused the rest.
    if (next->scheme != "http" && next->scheme != "https") {
      return base::Fail(requestError(current, "unsupported protocol scheme " + base::Quote(next->scheme)));
    }
    current = next->String();
  }
}

base::Result<ReleaseClient> HTTPClientForCA(const std::string& caPath) {
  httpx::ClientOptions opts;
  // The dial, the handshake and the wait for the headers each get their own limit. The overall one
  // is set to zero, so no figure here depends on how long a large body takes.
  opts.timeout = base::Duration::zero();
  opts.dial_timeout = std::chrono::seconds(10);
  opts.tls_handshake_timeout = std::chrono::seconds(10);
  opts.response_header_timeout = std::chrono::seconds(30);
  // With a CA file its certificates are the only roots; with an empty path the TLS options keep
  // their defaults. The file is read up to 4 MiB.
  if (!caPath.empty()) {
    auto pem = base::ReadRegularFile(caPath, 4u << 20);
    if (!pem) return base::Fail(base::Wrapf(pem.error(), "read coord CA {}", caPath));
    std::string roots = certificatesPEM(*pem);
    // Stops here, so that a client restricted to its own roots is not built with an empty list.
    if (roots.empty()) return base::Failf("parse coord CA {}: no valid certificate found", caPath);
    opts.tls.roots = httpx::TlsClientConfig::Roots::kOnly;
    opts.tls.roots_pem = std::move(roots);
  }
  auto client = httpx::Client::New(std::move(opts));
  if (!client) return base::Fail(client.error());
  return ReleaseClient(std::move(*client));
}

// Streams the body into a new file of at most maxBytes. A shorter body is no error here: it is the
// digest check in DownloadAndVerify that catches it.
base::Status downloadFile(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                          const std::string& destination, int64_t maxBytes) {
  if (auto parsed = httpx::ParseUrl(url); !parsed)
    return base::Fail(base::Wrapf(parsed.error(), "new request {}", url));
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "GET {}", url));
  if (resp->status() != 200) {
    const int status = resp->status();
    resp->Close();
    return base::Failf("GET {}: status {}", url, status);
  }
  // A new file in the caller's private directory: nothing planted there is
  // followed or reused.
  auto file = base::OpenFile(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  // Returns without the unlink that fail does: with O_EXCL the file in the way may be one this
  // call did not create.
  if (!file) {
    resp->Close();
    return base::Fail(base::Wrapf(file.error(), "create {}", destination));
  }
  // For errors once the file exists: it closes both ends and removes the partial file, so a failed
  // download leaves nothing under the destination name.
  auto fail = [&](const base::Error& e) -> base::Status {
    resp->Close();
    file->reset();
    ::unlink(destination.c_str());
    return base::Fail(base::Wrapf(e, "write {}", destination));
  };
  int64_t written = 0;
  char chunk[64 << 10];
  for (;;) {
    auto n = resp->Read(chunk, sizeof chunk);
    if (!n) {
      if (base::Is(n.error(), base::kErrEOF)) break;
      return fail(n.error());
    }
    // An empty read is not the end of the body; only kErrEOF is.
    if (*n == 0) continue;
    // Tested before the write, so written never passes maxBytes, and by subtraction, so the sum
    // cannot overflow. With a limit of 100000 and 65536 written, a chunk of 34464 bytes still fits
    // and one of 34465 fails.
    if (static_cast<int64_t>(*n) > maxBytes - written) return fail(base::Errorf("body exceeds {} bytes", maxBytes));
    if (base::Status st = writeAll(file->get(), chunk, *n); !st) return fail(st.error());
    written += static_cast<int64_t>(*n);
  }
  resp->Close();
  return base::Ok();
}

// Hashes the file as read back from disk, so the digest covers what was stored and not just what
// was received.
base::Status verifySha256(const std::string& path, std::string_view expected) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return base::Fail(base::Wrapf(file.error(), "open {}", path));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one branch serves both failures.
    EVP_MD_CTX_free(md);
    return base::Failf("read {}: sha256 unavailable", path);
  }
  char chunk[64 << 10];
  for (;;) {
    ssize_t n = ::read(file->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as freeing the context may change errno.
      const int err = errno;
      EVP_MD_CTX_free(md);
      return base::Fail(base::Wrapf(base::PathError("read", path, err), "read {}", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, chunk, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  const std::string got = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  // Byte for byte: an absent, short or upper-case digest never matches.
  if (got != expected) return base::Failf("sha256 mismatch for {}: got {}, want {}", path, got, expected);
  return base::Ok();
}

base::Status DownloadAndVerify(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                               const std::string& destination, std::string_view expectedSha256, int64_t size) {
  // A positive size caps the body exactly; zero or a negative one means no size is known and the
  // general limit applies.
  const int64_t limit = size > 0 ? size : kMaxReleaseFileBytes;
  if (base::Status st = downloadFile(ctx, client, url, destination, limit); !st) return st;
  // downloadFile removes its own partial file, so only a complete file with the wrong digest is
  // left to remove here.
  if (base::Status st = verifySha256(destination, expectedSha256); !st) {
    ::unlink(destination.c_str());
    return st;
  }
  return base::Ok();
}

}  // namespace kavri::upgrade
