/*
 * Maps a request path to a file under a root directory and builds the response that serves it.
 * resolve_static_file percent-decodes the path, splits it into segments, drops empty and "."
 * segments, rejects ".." and backslashes, and joins the rest onto the root. A directory gets
 * "index.html" appended, then stat must find a regular file, and the canonical file must lie under
 * the canonical root. serve_static uses this for GET and HEAD, sets the content type from the
 * extension, and falls back to "/index.html".
 */
#include "local_api/http/static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

namespace tovi::api {

namespace fs = std::filesystem;

// Lowercases the extension and scans the table in order. For example, "App.JS" gives ".js" and
// text/javascript, while no extension or an unlisted one gives application/octet-stream.
std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  std::string ext = file.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two more characters. For "a%4" (size 3, i = 1), 1 + 2 >= 3 returns nullopt,
      // while "%41" (i = 0) passes and decodes to 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL, literal or decoded, is refused because the path later reaches stat as a C string,
    // which would end there.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

namespace {

// Compares whole path elements, not characters, so "/srv/www" does not contain "/srv/wwwx". A
// candidate equal to the base counts as inside.
bool is_inside(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (c == candidate.end() || *b != *c) return false;
  }
  return true;
}

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view request_path) {
  const auto decoded = percent_decode(request_path);
  if (!decoded) return std::nullopt;
  // Split only after decoding, so an encoded "/" is a separator too and an
  // encoded ".." is caught like a plain one.
  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string_view::npos) return std::nullopt;
    relative /= fs::path(std::string(segment));
  }
  fs::path candidate = root / relative;
  // A request naming a directory, including the root itself for "/", serves that directory's
  // index.html.
  if (names_directory(candidate)) candidate /= "index.html";
  if (!names_regular_file(candidate)) return std::nullopt;
  // Symbolic links must not lead out of the directory.
  std::error_code ec;
  // canonical resolves symbolic links and fails on a missing path, so both sides of is_inside are
  // real locations.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(candidate, ec);
  if (ec || !is_inside(real_root, real_file)) return std::nullopt;
  return real_file;
}

HttpResponse serve_static(const fs::path& root, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = HttpResponse::empty(405);
    r.set_header("allow", "GET,HEAD");
    return r;
  }
  auto file = resolve_static_file(root, request.path);
  // Any path that resolves to nothing, even a rejected one like "/../x", gets "/index.html"
  // instead. The response is 404 only when that file is also missing.
  if (!file) file = resolve_static_file(root, "/index.html");
  if (!file) return HttpResponse::empty(404);
  HttpResponse r;
  r.status = 200;
  r.set_header("content-type", std::string(content_type_for(*file)));
  // The interface has no inline script or style and loads nothing from
  // elsewhere, so injected markup can run nothing.
  r.set_header("content-security-policy",
               "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  // The response carries the canonical path, after symbolic links are resolved.
  r.file = std::move(*file);
  return r;
}

}  // namespace tovi::api
