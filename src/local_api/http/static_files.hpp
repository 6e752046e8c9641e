#pragma once

// The setup web interface: files below one directory, with "index.html" at
// the top served for every path that names no file (client-side routes).

#include <filesystem>
#include <optional>
#include <string_view>

#include "local_api/http/http_types.hpp"

namespace tovi::api {

// Content type for a file name, by extension.
std::string_view content_type_for(const std::filesystem::path& file);

// Decodes %XX escapes; nothing when an escape is malformed or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The file below `root` that a request path names, or nothing when the path
// names no regular file inside the directory (including every attempt to
// leave it: "..", encoded separators, symbolic links pointing outside).
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view request_path);

// GET/HEAD: the named file, else index.html with 200, else 404.
// Other methods: 405.
HttpResponse serve_static(const std::filesystem::path& root, const HttpRequest& request);

}  // namespace tovi::api
