#include "platform/http/client.h"


#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_platform::http {

const char* method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::vector<std::string_view> Response::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace detail {

namespace {
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Header> parse_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) return std::nullopt;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), is_token_char)) {
    return std::nullopt;
  }
  return Header{std::string(name), std::string(trim(line.substr(colon + 1)))};
}

bool valid_header(const Header& header) {
  if (header.name.empty()) return false;
  for (const char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  for (const char c : header.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The sockets of a client's requests, open or kept alive, so that close() can end every
// request under way at once: a socket shut down wakes curl's wait on it, and the request
// ends with a transport failure. Sockets are opened and closed through the callbacks below,
// so none is shut down after curl has closed it (its number may belong to another file).
class Sockets {
 public:
  curl_socket_t open(int family, int type, int protocol) {
    std::lock_guard lock(mutex_);
    if (closed_) return CURL_SOCKET_BAD;
    const curl_socket_t fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd != CURL_SOCKET_BAD) open_.insert(fd);
    return fd;
  }
  int close(curl_socket_t fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    return ::close(fd);
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const curl_socket_t fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::set<curl_socket_t> open_;
};

// Easy handles kept for reuse: each one keeps its own live connections, so a handle taken
// again talks to the same server without a new TCP and TLS set-up.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  // Every handle's sockets: its connections are kept alive across requests.
  Sockets& sockets() { return sockets_; }

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        curl_easy_reset(handle);
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(handle);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  Sockets sockets_;  // outlives the handles: their clean-up closes sockets through it
};

}  // namespace detail

namespace {

curl_socket_t open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return static_cast<detail::Sockets*>(user)->open(address->family, address->socktype, address->protocol);
}

int close_socket(void* user, curl_socket_t fd) { return static_cast<detail::Sockets*>(user)->close(fd); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool body_too_large = false;
  Headers current;          // headers of the reply being read
  Headers earlier_cookies;  // set-cookie headers of replies that redirected
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_body) {
    transfer->body_too_large = true;
    return 0;  // makes curl stop with a write error
  }
  transfer->body.append(data, n);
  return n;
}

// The body of a request that is sent at most once, handed to curl piece by piece. Without
// a seek callback curl cannot rewind it, so it cannot send it again after a broken
// connection (it fails with CURLE_SEND_FAIL_REWIND instead).
struct OnceBody {
  std::string_view rest;
};

std::size_t on_read_once(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<OnceBody*>(user);
  const std::size_t n = std::min(size * count, body->rest.size());
  std::copy_n(body->rest.data(), n, buffer);
  body->rest.remove_prefix(n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins: keep the cookies that a redirecting reply set.
    for (auto& h : transfer->current) {
      if (iequals(h.name, "set-cookie")) transfer->earlier_cookies.push_back(std::move(h));
    }
    transfer->current.clear();
    return n;
  }
  if (auto header = detail::parse_header_line(line)) transfer->current.push_back(std::move(*header));
  return n;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

// curl's list of request headers; freed with the object.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class HandleLease {
 public:
  explicit HandleLease(detail::HandlePool& pool) : pool_(pool), handle_(pool.take()) {}
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() {
    if (handle_ != nullptr) pool_.give_back(handle_);
  }
  CURL* get() const { return handle_; }

 private:
  detail::HandlePool& pool_;
  CURL* handle_;
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<detail::HandlePool>()) {
  global_init();
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClosedText = "the connection was closed by this program";

// Sends one request on the handle (set up afresh for it) and reads its reply into
// `transfer`. The headers were checked by the caller.
CURLcode perform(CURL* curl, const Request& request, const ClientOptions& options, detail::Sockets& sockets,
                 Transfer& transfer, std::chrono::milliseconds time_left, char* errors) {
  HeaderList list;
  for (const auto& header : request.headers) {
    // curl drops "Name:" (it means "remove"); "Name;" sends the header with no value.
    list.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  const bool sends_body = request.body.has_value() || request.method == Method::Post || request.method == Method::Put;
  // curl would otherwise add a form content type and an "Expect: 100-continue" wait.
  if (sends_body && !has_header(request.headers, "Content-Type")) list.add("Content-Type:");
  list.add("Expect:");

  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  OnceBody once{body};
  curl_easy_reset(curl);  // keeps the handle's live connections
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, time_left.count())));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's CA directory stays in use, so this adds to the system roots.
  if (!options.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  // Redirects are followed here, one by one, so that none leaves the request's origin.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Decode compressed replies; a request's own Accept-Encoding header replaces curl's.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.user_agent.empty() && !has_header(request.headers, "User-Agent")) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &sockets);
  switch (request.method) {
    case Method::Get:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      break;
    case Method::Put:
    case Method::Delete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_name(request.method));
      break;
  }
  if (sends_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.send_once) {
      // A body from the read callback is sent as a POST would be, under the method set above.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read_once);
      curl_easy_setopt(curl, CURLOPT_READDATA, &once);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
  }
  return curl_easy_perform(curl);
}

// Whether any of the request may have gone out: curl got as far as sending it (the
// connection and TLS were set up) or counted bytes of it as written. A name lookup, a
// refused connection or a failed TLS set-up leaves both at zero.
bool request_may_have_left(CURL* curl) {
  curl_off_t pretransfer = 0;
  long request_bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  return pretransfer > 0 || request_bytes > 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to: 303, and 301 or 302 after a POST, turn it into a GET
// without body (as browsers do); 307 and 308 repeat it as it was.
void redirect(Request& request, long status, std::string target) {
  request.url = std::move(target);
  const bool to_get = (status == 303 && request.method != Method::Get) ||
                      ((status == 301 || status == 302) && request.method == Method::Post);
  if (!to_get) return;
  request.method = Method::Get;
  request.body.reset();
  std::erase_if(request.headers, [](const Header& h) {
    return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Encoding") ||
           iequals(h.name, "Content-Language") || iequals(h.name, "Content-Location");
  });
}

}  // namespace

std::optional<std::string> detail::origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string text = fmt::format("{}://{}:{}", scheme, host, port);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    out = std::move(text);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

std::expected<Response, HttpError> Client::send(const Request& request) const {
  const std::string shown = without_query(request.url);
  if (!(request.url.starts_with("http://") || request.url.starts_with("https://"))) {
    return std::unexpected(HttpError::make(HttpErrorKind::InvalidRequest,
                                           fmt::format("unsupported address (http or https only): {}", shown)));
  }
  for (const auto& header : request.headers) {
    if (!detail::valid_header(header)) {
      return std::unexpected(HttpError::make(HttpErrorKind::InvalidRequest,
                                             fmt::format("invalid header: {}", header.name)));
    }
  }
  const auto origin = detail::origin_of(request.url);
  if (!origin) {
    return std::unexpected(HttpError::make(HttpErrorKind::InvalidRequest, fmt::format("invalid address: {}", shown)));
  }

  if (!pool_) return std::unexpected(HttpError::make(HttpErrorKind::InvalidRequest, "client was moved from"));
  if (pool_->sockets().closed()) {
    return std::unexpected(HttpError::make(HttpErrorKind::Transport, std::string(kClosedText)));
  }
  HandleLease lease(*pool_);
  CURL* curl = lease.get();
  if (curl == nullptr) return std::unexpected(HttpError::make(HttpErrorKind::Transport, "could not create an HTTP handle"));

  Transfer transfer;
  transfer.max_body = options_.max_body_bytes;
  char errors[CURL_ERROR_SIZE] = {};
  const auto deadline = Clock::now() + request.timeout.value_or(options_.timeout);
  // The headers (cookies, tokens) and body go only where the request was addressed: a
  // redirect is followed within that origin alone, so never from https to http either.
  Request hop = request;
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    transfer.body.clear();
    const auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const CURLcode code = perform(curl, hop, options_, pool_->sockets(), transfer, time_left, errors);
    if (code != CURLE_OK) {
      // An earlier hop was answered (with a redirect), so this one is judged on its own.
      const bool sent = request_may_have_left(curl);
      if (transfer.body_too_large) {
        return std::unexpected(HttpError::make(
            HttpErrorKind::Transport,
            fmt::format("reply from {} is larger than {} bytes", shown, options_.max_body_bytes), true));
      }
      // Ended by close(): whatever curl made of it (a refused socket, a connection shut).
      if (pool_->sockets().closed()) {
        return std::unexpected(HttpError::make(HttpErrorKind::Transport, std::string(kClosedText), sent));
      }
      std::string text = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code));
      // curl wanted to send a request sent once again, its kept connection having closed
      // before any reply came: said as curl says it of a fresh connection.
      if (code == CURLE_SEND_FAIL_REWIND && hop.send_once) text = "Empty reply from server";
      return std::unexpected(HttpError::make(kind_of(code), std::move(text), sent));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (options_.max_redirects <= 0 || !is_redirect(status) || location == nullptr) break;
    std::string target(location);
    const auto target_origin = detail::origin_of(target);
    if (!target_origin) {
      return std::unexpected(HttpError::make(
          HttpErrorKind::Redirect, fmt::format("redirect refused: HTTP {} to an address that cannot be read", status),
          true));
    }
    if (*target_origin != *origin) {
      return std::unexpected(HttpError::make(
          HttpErrorKind::Redirect,
          fmt::format("redirect refused: HTTP {} to another origin ({})", status, *target_origin), true));
    }
    if (redirects == options_.max_redirects) {
      return std::unexpected(HttpError::make(
          HttpErrorKind::Redirect, fmt::format("redirect refused: more than {} redirects", options_.max_redirects),
          true));
    }
    redirect(hop, status, std::move(target));
  }

  Response response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.earlier_cookies);
  std::move(transfer.current.begin(), transfer.current.end(), std::back_inserter(response.headers));
  response.body = std::move(transfer.body);
  if (response.status >= 400) {
    HttpError error{HttpErrorKind::Status, fmt::format("{}: status code {}", shown, response.status),
                    std::move(response), true};
    return std::unexpected(std::move(error));
  }
  return response;
}

void Client::close() const {
  if (pool_) pool_->sockets().close_all();
}

std::expected<Response, HttpError> Client::get(std::string url, Headers headers) const {
  return send(Request{Method::Get, std::move(url), std::move(headers), std::nullopt, std::nullopt});
}

std::expected<Response, HttpError> Client::post(std::string url, Headers headers, std::string body) const {
  return send(Request{Method::Post, std::move(url), std::move(headers), std::move(body), std::nullopt});
}

std::expected<Response, HttpError> Client::put(std::string url, Headers headers, std::string body) const {
  return send(Request{Method::Put, std::move(url), std::move(headers), std::move(body), std::nullopt});
}

std::expected<Response, HttpError> Client::del(std::string url, Headers headers) const {
  return send(Request{Method::Delete, std::move(url), std::move(headers), std::nullopt, std::nullopt});
}

}  // namespace kestrova_platform::http
