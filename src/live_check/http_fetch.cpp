#include "live_check/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/redaction.hpp"

namespace tovi::live_check {

using common::redact_secrets;
using provisioner::HttpGetRequest;
using provisioner::HttpResponse;
using provisioner::HttpResult;
using provisioner::HttpTransportError;
using provisioner::kHttpMaxBodyBytes;
using provisioner::kHttpMaxRedirects;
using provisioner::kMissingSchemeText;
using provisioner::kOffOriginRedirectText;

namespace {

using Clock = std::chrono::steady_clock;

// Only these may be reached, also through a redirect: a base URL comes from
// the draft and must not make the service read "file://" paths or the like.
constexpr const char* kAllowedProtocols = "http,https";

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct BodySink {
  std::string bytes;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->bytes.size() + n > kHttpMaxBodyBytes) {
    sink->too_large = true;
    return 0;  // Makes curl stop with a write error.
  }
  sink->bytes.append(data, n);
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::optional<Origin> origin_of(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool same_origin(const std::string& original, const std::string& target) {
  const auto a = origin_of(original);
  const auto b = origin_of(target);
  return a && b && iequals(a->scheme, b->scheme) && iequals(a->host, b->host) && a->port == b->port;
}

// curl's texts rarely carry the URL, but a URL may carry a token.
std::string scrub(std::string text, const std::vector<std::string>& urls, const std::vector<std::string>& secrets) {
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    for (std::size_t pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + 5)) {
      text.replace(pos, url.size(), "<url>");
    }
  }
  return redact_secrets(std::move(text), secrets);
}

// Exactly "http://" or "https://", in any case: libcurl would otherwise
// guess a scheme, and its guess is plain HTTP.
bool names_http_scheme(std::string_view url) {
  return std::ranges::any_of(std::array<std::string_view, 2>{"http://", "https://"}, [url](std::string_view scheme) {
    return url.size() >= scheme.size() && iequals(url.substr(0, scheme.size()), scheme);
  });
}

// Such bytes would end a header line (or, as NUL, cut it short) where the caller did not.
bool breaks_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

HttpResult perform_http_get(const HttpGetRequest& request, const provisioner::HttpClientOptions& options) {
  init_curl_once();
  const auto deadline = Clock::now() + options.timeout;

  if (breaks_line(request.url)) return std::unexpected(HttpTransportError{curl_easy_strerror(CURLE_URL_MALFORMAT)});
  if (!names_http_scheme(request.url)) return std::unexpected(HttpTransportError{std::string(kMissingSchemeText)});
  // A line break would let a value add headers of its own.
  for (const auto& [name, value] : request.headers) {
    if (breaks_line(name) || breaks_line(value) || name.empty() || name.find(':') != std::string::npos) {
      return std::unexpected(HttpTransportError{fmt::format("invalid value for request header '{}'",
                                                            redact_secrets(name, request.secrets))});
    }
  }

  HeaderList headers;
  bool has_accept = false;
  const auto append = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return false;
    (void)headers.release();
    headers.reset(list);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    has_accept = has_accept || iequals(name, "Accept");
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(HttpTransportError{"out of memory"});
    }
  }
  // Without this curl would add "Accept: */*" of its own.
  if (!has_accept && !append("Accept:")) return std::unexpected(HttpTransportError{"out of memory"});

  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpTransportError{"failed to initialise the HTTP client"});
  CURL* curl = easy.get();
  char error_buffer[CURL_ERROR_SIZE];
  BodySink sink;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Should a URL without a scheme ever get this far, it is not sent in the clear.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  // Redirects are followed below, only within the origin the user named.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  std::string url = request.url;
  const auto scrubbed = [&](std::string text) { return scrub(std::move(text), {request.url, url}, request.secrets); };
  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return std::unexpected(HttpTransportError{
          fmt::format("Operation timed out after {} milliseconds", options.timeout.count())});
    }
    error_buffer[0] = '\0';
    sink = BodySink{};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    const CURLcode code = curl_easy_perform(curl);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
      if (status <= 0) return std::unexpected(HttpTransportError{scrubbed(std::move(text))});
      // A status arrived, so the server answered; only its body is missing.
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      response.body_error = sink.too_large
                                ? fmt::format("response body is larger than {} bytes", kHttpMaxBodyBytes)
                                : scrubbed(std::move(text));
      return response;
    }

    char* location = nullptr;
    if (status >= 300 && status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      std::string next(location);
      if (!same_origin(request.url, next)) {
        // Never carry the request's credentials to a host the user did not name.
        HttpResponse response;
        response.status = static_cast<std::uint16_t>(status);
        response.body = std::string(kOffOriginRedirectText);
        response.redirect_refused = true;
        return response;
      }
      if (redirects >= kHttpMaxRedirects) {
        return std::unexpected(HttpTransportError{fmt::format("Maximum ({}) redirects followed", kHttpMaxRedirects)});
      }
      url = std::move(next);
      continue;
    }

    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.body = std::move(sink.bytes);
    return response;
  }
}

}  // namespace tovi::live_check
